/*
 * Judges by sampling signed distances whether a cut block is still held, which deposits act as
 * welds, and what sputtered material settles in a gap. A scene is an ordered list of edits, so the
 * tests on single deposits pass over one that a later removal covers entirely. Those weld tests
 * probe a fixed lattice of points over the deposit's box. Finding a block runs in a fixed order,
 * from probe to seed to anchor, then the gaps around the anchor, and last a flood over a voxel
 * grid that takes those gaps as the block's limits. Lengths are in metres and a negative distance
 * lies inside material.
 */
#include "core/liftout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <numbers>

#include "core/numeric.hpp"

namespace quorin {
namespace {

struct LiftConstants {
    // Dimensionless: scales the factor of non-platinum welds in `needle_welds` and weighs the
    // sputtered volumes in `redeposition_weld`.
    double bond;
    double strength;  // Pa
    double density;   // kg/m³
};

// In material order.
constexpr std::array<LiftConstants, kMaterialCount> kConstants{{
    {1.0, 2e7, 2330},     // silicon
    {1.0, 2e7, 2200},     // oxide
    {1.0, 2e7, 19300},    // gold
    {1.0, 2e7, 2700},     // aluminium
    {0.0, 0, 0},          // void
    {1.0, 2e7, 8960},     // copper
    {0.3, 6e6, 2000},     // carbon
    {0.12, 2.4e6, 930},   // ice
    {0.12, 2.4e6, 1050},  // cytoplasm
    {0.12, 2.4e6, 1100},  // nucleus
    {0.12, 2.4e6, 900},   // lipid
    {0.6, 0, 21450},      // platinum_sputter
    {0.6, 0, 8000},       // platinum_gis
    {1.0, 2e7, 19300},    // tungsten
    {0.1, 2e6, 2500},     // pt_precursor
}};

// The enumeration's value is the row number, so the table and the enumeration must change
// together. A value past the table yields all zeros, hence no bond, strength or density.
const LiftConstants& constants(Material m) {
    static constexpr LiftConstants none{0, 0, 0};
    const auto i = static_cast<std::size_t>(m);
    return i < kMaterialCount ? kConstants[i] : none;
}


// Compares geometry exactly, without tolerance, and leaves kind and material out, since a removal
// is matched against a deposit. The drape counts only when both are draped.
bool same_shape(const Edit& a, const Edit& b) {
    return a.centre == b.centre && a.axes == b.axes && a.half == b.half && a.cylinder == b.cylinder &&
           a.slanted == b.slanted && a.draped == b.draped && (!a.draped || a.drape == b.drape);
}

// True when the removal `r` holds the whole box of `e` (a convex shape holds a box when it
// holds its eight corners).
bool covers(const Edit& r, const Edit& e) {
    // Must come before the draped refusal: an identical draped shape is the one case in which a
    // draped removal is accepted.
    if (same_shape(r, e)) return true;
    // A draped removal is not convex: its corners tell nothing.
    if (r.draped) return false;
    // Cheap refusals first: the box's centre must lie within the removal's bounding sphere,
    // and so must the box's own bounding sphere.
    const double rr = r.radius();
    const double er = e.radius();
    // Negated comparisons here and below also refuse a NaN, so an undefined radius or distance
    // never counts as covered.
    if (!(er <= rr * (1 + 1e-12))) return false;
    if (!((e.centre - r.centre).length() <= rr)) return false;
    constexpr double kTolerance = 1e-12;  // m, rounding of corners on a shared face
    for (int s = -1; s <= 1; s += 2)
        for (int t = -1; t <= 1; t += 2)
            for (int q = -1; q <= 1; q += 2) {
                if (!(r.distance(e.point(s, t, q)) <= kTolerance)) return false;
            }
    return true;
}

double distance(const Scene& s, Vec3 p, SpecimenScratch& scratch) { return s.apply(p, *s.edits, true, scratch).distance; }

}  // namespace

namespace liftout {

double bond_factor(Material m) { return constants(m).bond; }
double weld_strength(Material m) { return constants(m).strength; }
double density(Material m) { return constants(m).density; }

// Samples the box in its own coordinates, where -1 and 1 are opposite faces: 5 by 5 across and 3
// in depth, 75 points. Depth varies fastest, so steps (a, b, c) land at index (a * 5 + b) * 3 + c,
// and the centre (2, 2, 1) at 37.
std::array<Vec3, kLatticePoints> lattice(const Edit& e) {
    static constexpr std::array<double, 5> kSide{-1, -0.5, 0, 0.5, 1};
    static constexpr std::array<double, 3> kDepth{-1, 0, 1};
    std::array<Vec3, kLatticePoints> out{};
    std::size_t k = 0;
    for (double s : kSide)
        for (double t : kSide)
            for (double r : kDepth)
                out[k++] = e.point(s, t, r);
    return out;
}

// Only removals after the deposit count, as an earlier one acted before it existed. One removal
// must hold the whole box; two that each take half leave the deposit in force. An index past the
// end counts as not cancelled.
bool cancelled(std::span<const Edit> edits, std::size_t index) {
    if (index >= edits.size()) return false;
    const Edit& e = edits[index];
    for (std::size_t j = index + 1; j < edits.size(); ++j)
        if (edits[j].kind == EditKind::Remove && covers(edits[j], e)) return true;
    return false;
}

// A deposit is a weld when some of its lattice points lie within 0.3 µm of the needle and some,
// not necessarily the same ones, within 0.3 µm of the rest of the scene.
std::vector<Weld> needle_welds(const Scene& scene, const Needle& needle) {
    constexpr double kNear = 3e-7;
    const std::vector<Edit>& edits = *scene.edits;
    std::vector<Weld> out;
    std::vector<Edit> others;  // the scene's edits without the deposit under test
    SpecimenScratch scratch;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const Edit& e = edits[i];
        if (e.kind != EditKind::Add) continue;
        const auto points = lattice(e);
        int near = 0;
        for (const Vec3& p : points)
            if (needle.eval(p).distance < kNear) ++near;
        // The lattice count against the needle comes first because it drops distant deposits
        // before the costlier scan of later edits and the copy of the edit list.
        if (near == 0 || cancelled(edits, i)) continue;

        // The deposit is left out while the order of the rest is kept. With it in the list, its
        // own lattice points would lie in its own material and every deposit would seem to touch
        // the scene.
        others.assign(edits.begin(), edits.begin() + static_cast<std::ptrdiff_t>(i));
        others.insert(others.end(), edits.begin() + static_cast<std::ptrdiff_t>(i) + 1, edits.end());
        const bool touches = std::any_of(points.begin(), points.end(), [&](const Vec3& p) {
            return scene.apply(p, others, true, scratch).distance < kNear;
        });
        if (!touches) continue;

        // The box's full face, 4 * half[0] * half[1], scaled by near points over 25, the size of
        // one lattice layer. Ten near points on half sides of 1 µm and 2 µm give 0.4 * 8 = 3.2
        // µm²; 40 points are capped at the full 8 µm².
        const double area = std::min(near / 25.0, 1.0) * 4 * e.half[0] * e.half[1];
        // Platinum takes a flat 0.5 and its table bond is not used here. Others scale theirs, so
        // ice gets 0.35 * 0.12 = 0.042.
        const double factor = materials::is_platinum(e.material) ? 0.5 : 0.35 * bond_factor(e.material);
        out.push_back(Weld{e, area, factor});
    }
    return out;
}

// Looks for platinum around the tip along 24 upward directions, 8 around and 3 tilts. At least
// half of them must meet it within 0.8 µm, and the tip itself must be less than 1.5 µm from the
// scene's material.
bool welded(const Scene& scene, Vec3 tip) {
    // Sine and cosine of 22.5, 45 and 67.5 degrees from the vertical.
    static constexpr std::array<std::array<double, 2>, 3> kTilt{{
        {0.3826834323650898, 0.9238795325112867},
        {0.7071067811865475, 0.7071067811865475},
        {0.9238795325112867, 0.3826834323650898},
    }};
    SpecimenScratch scratch;
    const double d0 = distance(scene, tip, scratch);
    int hits = 0;
    for (int k = 0; k < 8; ++k) {
        const double phi = k * 2 * std::numbers::pi / 8;
        const double c = std::cos(phi), s = std::sin(phi);
        for (const auto& [sin_t, cos_t] : kTilt) {
            const Vec3 dir{sin_t * c, sin_t * s, cos_t};
            for (int j = 1; j <= 4; ++j) {
                const Sdf f = scene.apply(tip + dir * (j * 2e-7), *scene.edits, true, scratch);
                if (f.distance < 0 && materials::is_platinum(f.material)) {
                    ++hits;
                    // Leaving the ray at its first hit lets a direction count once, so the
                    // threshold of 12 means 12 directions and not 12 samples.
                    break;
                }
            }
        }
    }
    return hits >= 12 && d0 < 1.5e-6;
}

namespace {

// The first s = k·0.2 µm (k up to `steps`) at which four consecutive samples from `from` along
// `dir` are clear of material, or none. Each sample is evaluated once.
std::optional<double> gap_along(const Scene& scene, Vec3 from, Vec3 dir, int steps, SpecimenScratch& scratch) {
    int run = 0;
    // The three extra samples let a run that starts exactly at `steps` reach its fourth sample.
    for (int i = 0; i <= steps + 3; ++i) {
        if (distance(scene, from + dir * (i * 2e-7), scratch) >= 0) {
            // The run's start is three samples back: samples 5 to 8 clear return 5 * 0.2 = 1 µm. A
            // NaN distance fails the comparison above and ends the run as material would.
            if (++run == 4) return (i - 3) * 2e-7;
        } else {
            run = 0;
            if (i >= steps) break;  // no run can start at or before `steps` any more
        }
    }
    return std::nullopt;
}

// The narrowest shell of material joining the block to its surroundings, by a 0-1 breadth
// first search over a voxel grid in the block's frame (see `piece`).
double attached_area(const Scene& scene, Vec3 anchor, Vec3 a1, Vec3 a2, Vec3 down, double gm1, double gp1,
                     double gm2, double gp2, double gd, SpecimenScratch& scratch) {
    // The grid reaches 12 µm beyond the block's gaps on the sides and below, and starts 4 µm above
    // the anchor, which sits at u = v = w = 0.
    const double umin = -(gm1 + 1.2e-5);
    const double vmin = -(gm2 + 1.2e-5);
    const double wmin = -4e-6;
    const double wu = gm1 + gp1 + 2.4e-5;
    const double wv = gm2 + gp2 + 2.4e-5;
    const double ht = gd + 1.6e-5;
    // Chooses cubic voxels for about 300000 cells, but never finer than 0.3 µm. With every gap at
    // 10 µm the grid is 44 by 44 by 26 µm, so h is about 0.55 µm and the counts, rounded up, are
    // 80, 80 and 48.
    const double h = std::max(std::cbrt(wu * wv * ht / 300000), 3e-7);
    const auto count = [h](double w) { return static_cast<std::int64_t>(std::ceil(w / h)); };
    const std::int64_t nx = count(wu), ny = count(wv), nz = count(ht);

    const auto centre = [&](std::int64_t i, std::int64_t j, std::int64_t k) {
        const double u = umin + (i + 0.5) * h, v = vmin + (j + 0.5) * h, w = wmin + (k + 0.5) * h;
        return anchor + a1 * u + a2 * v + down * w;
    };
    const auto outside_block = [&](std::int64_t i, std::int64_t j, std::int64_t k) {
        const double u = umin + (i + 0.5) * h, v = vmin + (j + 0.5) * h, w = wmin + (k + 0.5) * h;
        // There is no upper limit: cells above the anchor but between the side gaps belong to the
        // block.
        return u < -gm1 || u > gp1 || v < -gm2 || v > gp2 || w > gd;
    };

    // The cell that holds the anchor. The flood starts from its centre, which can miss thin
    // material at the anchor itself; the area is then 0.
    const auto si = static_cast<std::int64_t>(std::floor(-umin / h));
    const auto sj = static_cast<std::int64_t>(std::floor(-vmin / h));
    const auto sk = static_cast<std::int64_t>(std::floor(4e-6 / h));
    if (!(distance(scene, centre(si, sj, sk), scratch) < 0)) return 0;

    // A label is the number of steps taken outside the block, 0 within it. It is set when a cell
    // is queued, so no cell is queued twice.
    constexpr std::uint32_t kUnvisited = std::numeric_limits<std::uint32_t>::max();
    const auto cells = static_cast<std::size_t>(nx * ny * nz);
    std::vector<std::uint32_t> label(cells, kUnvisited);
    // Whether a cell centre lies in material: 0 unknown, 1 solid, 2 clear. A clear cell may be
    // reached again from another side; its distance is evaluated once.
    std::vector<std::uint8_t> solid(cells, 0);
    const auto index = [&](std::int64_t i, std::int64_t j, std::int64_t k) {
        return static_cast<std::size_t>((k * ny + j) * nx + i);
    };
    const auto in_material = [&](std::int64_t i, std::int64_t j, std::int64_t k) {
        std::uint8_t& s = solid[index(i, j, k)];
        if (s == 0) s = distance(scene, centre(i, j, k), scratch) < 0 ? 1 : 2;
        return s == 1;
    };

    struct Cell {
        std::int64_t i, j, k;
        std::uint32_t label;
    };
    // Cells of the block go to the front and cells outside to the back, so the connected block is
    // flooded first and the shells around it then grow outwards one at a time.
    std::deque<Cell> queue;
    std::vector<std::uint64_t> histogram;
    bool boundary = false;
    label[index(si, sj, sk)] = 0;
    solid[index(si, sj, sk)] = 1;
    queue.push_back({si, sj, sk, 0});
    static constexpr std::array<std::array<int, 3>, 6> kSteps{
        {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    while (!queue.empty()) {
        const Cell c = queue.front();
        queue.pop_front();
        // Counts the solid cells of each shell; the block's own cells, label 0, stay out so that
        // its volume cannot pass for a connection.
        if (c.label > 0) {
            if (histogram.size() <= c.label) histogram.resize(c.label + 1, 0);
            ++histogram[c.label];
        }
        // Reaching a side or the bottom of the grid means joined to the surroundings. The top
        // layer, k = 0, does not count.
        if (c.i == 0 || c.j == 0 || c.i == nx - 1 || c.j == ny - 1 || c.k == nz - 1) boundary = true;
        for (const auto& st : kSteps) {
            const std::int64_t i = c.i + st[0], j = c.j + st[1], k = c.k + st[2];
            if (i < 0 || j < 0 || k < 0 || i >= nx || j >= ny || k >= nz) continue;
            const std::size_t at = index(i, j, k);
            if (label[at] != kUnvisited || !in_material(i, j, k)) continue;
            if (outside_block(i, j, k)) {
                label[at] = c.label + 1;
                queue.push_back({i, j, k, c.label + 1});
            } else {
                // Entering the block costs nothing and resets the label to 0, even when the step
                // comes from a shell outside.
                label[at] = 0;
                queue.push_front({i, j, k, 0});
            }
        }
    }
    // Material that never reaches the edge of the grid is a loose remnant around the block, so
    // nothing holds it.
    if (!boundary || histogram.size() < 2) return 0;
    const auto within = static_cast<std::size_t>(std::floor(1.2e-5 / h));
    // Shells from 1 up to, but not including, `top` compete, which keeps the search within about
    // 12 µm. At h = 0.55 µm `within` is 21 and shells 1 to 20 are compared. The lower bound of 2
    // still leaves shell 1.
    const std::size_t top = std::min(std::max<std::size_t>(within, 2), histogram.size());
    std::uint64_t least = histogram[1];
    for (std::size_t l = 2; l < top; ++l) least = std::min(least, histogram[l]);
    // Each cell stands for one voxel face: 50 cells at h = 0.55 µm make about 15 µm².
    return h * h * static_cast<double>(least);
}

}  // namespace

// Finds the block under the probe, its enclosing box as a removal shape, and the area still
// holding it. It refuses when no material is found near the probe or when no side shows a gap.
Result<LiftPiece> piece(const Scene& scene, Vec3 probe, Vec3 image_u, Vec3 image_v) {
    const Vec3 down{0, 0, -1};

    // 1. The block's frame: the horizontal parts of the image axes. An image axis without a
    // horizontal part (the first axis vertical) leaves the frame to the specimen's x and y.
    const auto flat = [](Vec3 v, double scale) -> std::optional<Vec3> {
        const Vec3 f{v.x, v.y, 0};
        const double len = f.length();
        // The limit is relative to the axis's own length, so scaling the image axes does not
        // change the outcome. The negated test also catches NaN and zero-length axes.
        if (!(len > 1e-9 * scale) || !std::isfinite(len)) return std::nullopt;
        return f / len;
    };
    Vec3 a1{1, 0, 0}, a2{0, 1, 0};
    if (const auto f1 = flat(image_u, image_u.length())) {
        a1 = *f1;
        // Taking out the part along `a1` makes the second axis perpendicular to the first even
        // when the image axes are skewed. If nothing horizontal is left, the cross product with
        // `down` supplies one.
        const Vec3 rest = image_v - a1 * image_v.dot(a1);
        const auto f2 = flat(rest, image_v.length());
        a2 = f2 ? *f2 : down.cross(a1);
    }

    // 2. Seed: material at least 1 µm thick within 5 µm below the probe.
    SpecimenScratch scratch;
    std::optional<Vec3> seed;
    for (int i = 0; i <= 25 && !seed; ++i) {
        const Vec3 p = probe + down * (i * 2e-7);
        // The second sample, 1 µm deeper, passes over thin films and debris, which would otherwise
        // become the seed.
        if (distance(scene, p, scratch) < 0 && distance(scene, p + down * 1e-6, scratch) < 0) seed = p;
    }
    if (!seed) return SimError::refused(kNoSampleText);

    // 3. Anchor: 2 µm below the seed, or a little to the side.
    std::optional<Vec3> anchor;
    const std::array<Vec3, 5> offsets{Vec3{}, a1, -a1, a2, -a2};
    // m = 0 tries the point straight below the seed; m = 1 to 3 then try 0.5, 1 and 1.5 µm to each
    // side, so the nearest fitting place wins. Material is also needed 0.5 µm further down.
    for (int m = 0; m <= 3 && !anchor; ++m)
        for (const Vec3& o : offsets) {
            const Vec3 p = *seed + down * 2e-6 + o * (m * 5e-7);
            if (distance(scene, p, scratch) < 0 && distance(scene, p + down * 5e-7, scratch) < 0) {
                anchor = p;
                break;
            }
        }
    if (!anchor) return SimError::refused(kNoSampleText);
    const Vec3 b = *anchor;

    LiftPiece out;
    out.material = scene.apply(b, *scene.edits, true, scratch).material;

    // 5-6. Gaps on the four sides and below; a side without one takes 10 µm.
    const auto gm1 = gap_along(scene, b, -a1, 750, scratch);
    const auto gp1 = gap_along(scene, b, a1, 750, scratch);
    const auto gm2 = gap_along(scene, b, -a2, 750, scratch);
    const auto gp2 = gap_along(scene, b, a2, 750, scratch);
    const auto gdn = gap_along(scene, b, down, 300, scratch);
    // A single gap is enough to go on: a block still held on other sides is reported through its
    // attached area and not refused.
    if (!gm1 && !gp1 && !gm2 && !gp2 && !gdn) return SimError::refused(kNotCutText);
    constexpr double kNoGap = 1e-5;
    const double m1 = gm1.value_or(kNoGap), p1 = gp1.value_or(kNoGap);
    const double m2 = gm2.value_or(kNoGap), p2 = gp2.value_or(kNoGap);
    const double gd = gdn.value_or(kNoGap);

    // 7. The enclosing box: each side gap, and from 16 µm above the anchor to the bottom gap.
    const Vec3 centre = b + a1 * ((p1 - m1) / 2) + a2 * ((p2 - m2) / 2) + down * ((gd - 1.6e-5) / 2);
    // Gaps of 4 µm on one side and 6 µm on the other shift the centre by 1 µm and give a half
    // width of 5 µm. A bottom gap of 10 µm gives a half height of 13 µm, centred 3 µm above the
    // anchor.
    out.shape = Edit::shape(EditKind::Remove, Material::Void, centre, {a1, a2, down},
                            {(p1 + m1) / 2, (p2 + m2) / 2, (gd + 1.6e-5) / 2}, false);

    // 8. What still holds it.
    out.attached_area = attached_area(scene, b, a1, a2, down, m1, p1, m2, p2, gd, scratch);
    return out;
}

// Casts a 24 by 24 grid of rays along the beam. Cells in the exposed window give up material;
// cells in the 3 µm margin around it measure the gap to be filled. The result is one box of
// deposit, or none when nothing was sputtered or no gap was found.
std::optional<Edit> redeposition_weld(const Scene& scene, const Scene& receiving, DistanceRef junction,
                                      const Exposure& exposure) {
    constexpr int kCells = 24;
    constexpr double kMargin = 3e-6;
    constexpr double kStep = 1e-7;
    constexpr double kMaxGap = 2.5e-6;

    const Vec3 c0 = exposure.centre;
    const Vec3 u = exposure.axis_u, v = exposure.axis_v, dir = exposure.dir;
    const double hw = exposure.half_u, hh = exposure.half_v;
    const double ew = hw + kMargin, eh = hh + kMargin;
    // Area of one grid cell. For a window of 10 by 10 µm the grid spans 16 by 16 µm, so a cell is
    // 256 / 576 = 0.44 µm² and receives 0.0044 of the charge.
    const double z = (2 * ew) * (2 * eh) / (kCells * kCells);
    const double q0 = exposure.charge * z / (4 * hw * hh);

    SpecimenScratch milled_scratch, received_scratch;
    const auto milled = [&](Vec3 p) { return scene.eval_with_needle(p, *scene.edits, milled_scratch); };
    const auto received = [&](Vec3 p) { return receiving.apply(p, *receiving.edits, true, received_scratch); };
    // Wraps the plain distance so that `trace_below` can follow it; the material is a filler and
    // is not read.
    const auto joined = [&junction](Vec3 p) { return Sdf{junction(p), Material::Void}; };

    std::array<double, kMaterialCount> removed{};
    double min_e = kInf, max_e = -kInf, min_g = kInf, max_g = -kInf;
    double top = kInf, bottom = -kInf, gap_volume = 0;
    // The gap samples' (t, gap); their extents across and their bottom are kept as they come,
    // their top needs the fill, known only at the end.
    std::vector<std::array<double, 2>> samples;

    for (int a = 0; a < kCells; ++a) {
        const double e = ((a + 0.5) * 2 / kCells - 1) * ew;
        for (int bcol = 0; bcol < kCells; ++bcol) {
            const double g = ((bcol + 0.5) * 2 / kCells - 1) * eh;
            const Vec3 h = c0 + u * e + v * g;
            if (std::abs(e) <= hw && std::abs(g) <= hh) {
                // A window cell sputters what lies under it until its charge is spent.
                const auto hit = scene::trace_below(milled, h, dir, scene::kTraceEps, scene::kTopWithNeedle);
                if (!hit) continue;
                double q = q0;
                // Samples the middle of each 0.1 µm step, down to 40 µm. Empty steps are crossed
                // without spending charge, so material under a cavity is still reached.
                for (int k = 0; k < 400 && q > 0; ++k) {
                    const Vec3 p = hit->p + dir * (5e-8 + k * kStep);
                    const Sdf f = milled(p);
                    if (!(f.distance < 0)) continue;
                    const double rate = materials::milling_rate(f.material, exposure.species);
                    const double qr = q * rate;
                    const double step_volume = z * kStep;
                    // A step gives up at most its own volume. Charge worth 2.5 steps takes 1, 1
                    // and then 0.5, which uses it up. The NaN case is split off because `std::min`
                    // would pass the NaN on into the volumes.
                    const double take = std::isnan(qr) ? step_volume : std::min(qr, step_volume);
                    removed[static_cast<std::size_t>(f.material)] += take;
                    q -= take / rate;
                }
            } else {
                // A margin cell looks for a narrow gap between the junction and the surface.
                const auto j = scene::trace_below(joined, h, dir, scene::kTraceEps, scene::kTopWithNeedle);
                const auto r = scene::trace_below(received, h, dir, scene::kTraceEps, scene::kTopWithNeedle);
                if (!j || !r) continue;
                const double t1 = (j->p - h).dot(dir);
                const double t = (r->p - h).dot(dir);
                // The shortest distance from the receiving surface to the junction, not the length
                // along the beam, so on slanted faces it can be less than t - t1.
                const double gap = junction(h + dir * t);
                // Keeps cells where the junction lies above the surface as the beam sees it and
                // the gap is under 2.5 µm; NaN values fail both tests.
                if (!(t1 < t) || !(gap < kMaxGap)) continue;
                samples.push_back({t, gap});
                min_e = std::min(min_e, e);
                max_e = std::max(max_e, e);
                min_g = std::min(min_g, g);
                max_g = std::max(max_g, g);
                bottom = std::max(bottom, t);
                gap_volume += gap * z;
            }
        }
    }

    // The weld's material: what bonds best by volume, the later material on ties.
    std::size_t best = 0;
    for (std::size_t m = 1; m < kMaterialCount; ++m)
        if (liftout::bond_factor(static_cast<Material>(m)) * removed[m] >=
            liftout::bond_factor(static_cast<Material>(best)) * removed[best])
            best = m;
    // With nothing sputtered every comparison above is a tie and the last material wins with zero
    // volume, which is caught here.
    if (!(removed[best] > 0) || samples.empty()) return std::nullopt;

    double sputtered = 0;
    for (double r : removed) sputtered += r;
    // Of the sputtered volume, 40 % settles: 10 µm³ over a gap volume of 8 µm³ fill half of it.
    // The floor on the divisor avoids dividing by zero.
    const double fill = std::min(0.4 * sputtered / std::max(gap_volume, 1e-24), 1.0);
    // Along the beam a smaller value is higher up. A surface at 5 µm with a 1 µm gap half filled
    // puts the top at 4.5 µm.
    for (const auto& [t, gap] : samples) top = std::min(top, t - gap * fill);
    // Only a completely filled gap reaches 0.2 µm into the junction and so joins it; a partial
    // fill stops short. The bottom goes 0.2 µm into the surface in either case.
    if (fill >= 1) top -= 2e-7;
    bottom += 2e-7;

    Material m = static_cast<Material>(best);
    // Cell materials settle as ice, so the weld does not pass for cytoplasm, nucleus or lipid.
    if (m == Material::Cytoplasm || m == Material::Nucleus || m == Material::Lipid) m = Material::Ice;
    const Vec3 centre = c0 + u * ((min_e + max_e) / 2) + v * ((min_g + max_g) / 2) + dir * ((top + bottom) / 2);
    // The extents come from cell centres, so half a cell, ew / kCells, is added on each side. A
    // single sample thus still gives a box one cell wide.
    return Edit::shape(EditKind::Add, m, centre, {u, v, dir},
                       {(max_e - min_e) / 2 + ew / kCells, (max_g - min_g) / 2 + eh / kCells, (bottom - top) / 2},
                       false);
}

// True when one deposit made after the piece was placed touches both the piece and what remains of
// the scene without it, each within 0.5 µm.
bool welded_down(const Scene& scene, std::size_t body) {
    constexpr double kTouch = 5e-7;
    const std::vector<Edit>& edits = *scene.edits;
    const auto& bodies = *scene.bodies;
    if (body >= bodies.size()) return false;
    const auto is_ref = [body](const Edit& e) { return e.kind == EditKind::Body && e.body == body; };
    const auto ref = std::find_if(edits.begin(), edits.end(), is_ref);
    if (ref == edits.end() || ref + 1 == edits.end()) return false;
    const auto r = static_cast<std::size_t>(ref - edits.begin());

    const Body& b = bodies[body];
    // The edits the piece was cut from, clipped at its first reference so that the list cannot
    // contain the piece itself. It is a view into `edits`, which must stay unchanged while it is
    // used.
    const std::span<const Edit> at_cut(edits.data(), std::min(b.prefix, r));
    // The scene without the piece: every reference to it gone.
    std::vector<Edit> without_piece;
    std::vector<std::size_t> origin;  // index in `edits` of each kept edit
    for (std::size_t i = 0; i < edits.size(); ++i)
        if (!is_ref(edits[i])) {
            without_piece.push_back(edits[i]);
            origin.push_back(i);
        }
    std::vector<Edit> below;
    SpecimenScratch scratch;

    for (std::size_t i = r + 1; i < edits.size(); ++i) {
        const Edit& a = edits[i];
        if (a.kind != EditKind::Add || liftout::cancelled(edits, i)) continue;
        const auto points = liftout::lattice(a);
        const bool on_piece = std::any_of(points.begin(), points.end(), [&](const Vec3& p) {
            // The piece is described where it was cut, so the point is taken back there first. The
            // larger of the two distances is the overlap of the old scene and the cut region; a
            // NaN from the region leaves the scene's distance alone.
            const Vec3 q = b.to_cut(p);
            const double d_body = scene.apply(q, at_cut, true, scratch).distance;
            const double d_shape = b.region.distance(q);
            const double d = std::isnan(d_shape) ? d_body : std::max(d_body, d_shape);
            return d < kTouch;
        });
        if (!on_piece) continue;
        below.clear();
        // The deposit under test is dropped as well, or it would count as its own support.
        // `origin` is needed because positions shift once the piece's references are gone.
        for (std::size_t k = 0; k < without_piece.size(); ++k)
            if (origin[k] != i) below.push_back(without_piece[k]);
        const bool on_below = std::any_of(points.begin(), points.end(), [&](const Vec3& p) {
            return scene.apply(p, below, true, scratch).distance < kTouch;
        });
        if (on_below) return true;
    }
    return false;
}

}  // namespace liftout

namespace state {

// Copies, in scene order, the platinum deposits closer to the tip than the pad radius that no
// later removal covers. A NaN distance leaves a deposit out.
std::vector<Edit> pad_round(std::span<const Edit> edits, Vec3 tip) {
    std::vector<Edit> out;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const Edit& e = edits[i];
        if (e.kind != EditKind::Add || !materials::is_platinum(e.material) || !(e.distance(tip) < liftout::kPadRadius)) continue;
        if (liftout::cancelled(edits, i)) continue;
        out.push_back(e);
    }
    return out;
}

}  // namespace state
}  // namespace quorin
