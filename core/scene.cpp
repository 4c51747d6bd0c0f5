#include "core/scene.hpp"


#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>

#include "core/lanes4.hpp"
#include "core/numeric.hpp"

namespace quorin {
namespace {

// max and min that ignore a NaN operand (the other one wins).
inline double maxn(double a, double b) { return (a < b || a != a) ? b : a; }
inline double minn(double a, double b) { return (b < a || a != a) ? b : a; }
// Branch-free max and min for the shape distances, whose terms are all NaN together or not
// at all for any point with NaN coordinates.
inline double bmax(double a, double b) { return a > b ? a : b; }
inline double bmin(double a, double b) { return a < b ? a : b; }

// hypot of two non-negative values; hypot(0, y) is y exactly, so the library call is spared
// whenever the point lies within the shape's extent along one of the two directions.
inline double hyp(double x, double y) {
    if (x == 0) return y;
    if (y == 0) return x;
    return std::hypot(x, y);
}

inline Vec3 rotate(const std::array<Vec3, 3>& rows, Vec3 v) {
    return {rows[0].dot(v), rows[1].dot(v), rows[2].dot(v)};
}

// Exact signed distance to a box with half extents h, given the point in the box's own
// coordinates, or, when the distance cannot be below `limit`, a cheap lower bound of it that
// is at least `limit`. Callers that only compare against `limit` get exact results either way.
inline double box_distance(double qu, double qv, double qn, const std::array<double, 3>& h, double limit) {
    const double eu = std::abs(qu) - h[0];
    const double ev = std::abs(qv) - h[1];
    const double en = std::abs(qn) - h[2];
    const double mx = bmax(bmax(eu, ev), en);
    if (mx >= limit) return mx;  // the outside part is at least the largest excess
    const double outside = hyp(hyp(bmax(eu, 0.0), bmax(ev, 0.0)), bmax(en, 0.0));
    return outside + bmin(mx, 0.0);
}

inline double cylinder_distance(double qu, double qv, double qn, const std::array<double, 3>& h, double limit) {
    const double en = std::abs(qn) - h[2];
    if (en >= limit) return en;
    // hypot(qu, qv) is at least the larger of |qu| and |qv|.
    const double er_low = bmax(std::abs(qu), std::abs(qv)) - h[0];
    if (er_low >= limit) return er_low;
    const double er = hyp(std::abs(qu), std::abs(qv)) - h[0];
    const double mx = bmax(er, en);
    if (mx >= limit) return mx;
    const double outside = hyp(bmax(er, 0.0), bmax(en, 0.0));
    return outside + bmin(mx, 0.0);
}

// The distance of a slanted shape: the largest signed distance of its faces' planes (of its
// side's and caps' for a cylinder).
inline double slanted_distance(double qu, double qv, double qn, const std::array<double, 3>& h, bool cylinder) {
    const double en = std::abs(qn) - h[2];
    if (cylinder) return bmax(hyp(std::abs(qu), std::abs(qv)) - h[0], en);
    return bmax(bmax(std::abs(qu) - h[0], std::abs(qv) - h[1]), en);
}

// The distance of a draped box: the largest of its sides' excesses, its level cap's and its
// draped cap's gap along n scaled by drape.scale, and outside the box that holds it (half
// extents `half`, centred), the Euclidean distance to that box; or, when the sides' and the
// level cap's alone reach `limit`, the larger of those (as box_distance does).
inline double draped_distance(const Edit& e, double qu, double qv, double qn, double limit) {
    const bool add = e.kind == EditKind::Add;
    const double eu = std::abs(qu) - e.half[0], ev = std::abs(qv) - e.half[1];
    const double level = bmax(bmax(eu, ev), add ? qn - e.half[2] : -qn - e.half[2]);
    if (level >= limit) return level;
    const Drape::Sample f = e.drape.sample(qu, qv, e.half[0]);
    const double gap = add ? f.depth - qn : qn - f.depth;
    const double bound = e.drape.bound(gap, qn, f, e.half[0]);
    const double draped = bmax(level, gap < 0 ? -bound : bound);
    const double en = std::abs(qn) - e.half[2];
    if (!(bmax(bmax(eu, ev), en) > 0)) return draped;
    return bmax(draped, hyp(hyp(bmax(eu, 0.0), bmax(ev, 0.0)), bmax(en, 0.0)));
}

inline double edit_distance(const Edit& e, Vec3 p, double limit) {
    const Vec3 d = p - e.centre;
    const double qu = d.dot(e.axes[0]);
    const double qv = d.dot(e.axes[1]);
    const double qn = d.dot(e.axes[2]);
    if (e.draped) return draped_distance(e, qu, qv, qn, limit);
    if (e.slanted) return slanted_distance(qu, qv, qn, e.half, e.cylinder);
    return e.cylinder ? cylinder_distance(qu, qv, qn, e.half, limit) : box_distance(qu, qv, qn, e.half, limit);
}

// The running state of one evaluation: material, distance, and the union of the removals
// not yet cut out.
struct Acc {
    Material m;
    double d;
    double removed = kInf;
};

// One edit applied to the running state. Removals gather until the next addition or coat,
// which first cuts them out; body references do nothing here.
inline void apply_edit(const Edit& e, Vec3 p, Acc& a) {
    switch (e.kind) {
        case EditKind::Remove:
            // The removals only ever act through max(d, −removed) with the current d, so a
            // removal at least −d away changes nothing: its exact distance is not needed.
            a.removed = minn(a.removed, edit_distance(e, p, minn(a.removed, -a.d)));
            break;
        case EditKind::Add: {
            const double g = maxn(a.d, -a.removed);
            a.removed = kInf;
            const double x = edit_distance(e, p, g);
            if (x < g) {
                a.m = e.material;
                a.d = x;
            } else {
                a.d = g;
            }
            break;
        }
        case EditKind::Coat: {
            const double g = maxn(a.d, -a.removed);
            a.removed = kInf;
            if (g > 0) a.m = e.material;
            a.d = g - e.thickness;
            break;
        }
        case EditKind::Body:
            break;
    }
}

// The edits of `list` applied at p to the running state `a`, and the last run of removals
// closed. With `floors` (NearEdits::floors of the list), false as soon as a close comes below
// its floor: `a` is then of no use.
inline bool apply_edits(Vec3 p, std::span<const Edit> list, const double* floors, Acc& a) {
    if (!floors) {
        for (const Edit& e : list) apply_edit(e, p, a);
        a.d = maxn(a.d, -a.removed);
        return true;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Edit& e = list[i];
        if ((e.kind == EditKind::Add || e.kind == EditKind::Coat) && !(maxn(a.d, -a.removed) >= floors[i])) return false;
        apply_edit(e, p, a);
    }
    a.d = maxn(a.d, -a.removed);
    return a.d >= floors[list.size()];
}

// How far the rectangle [a − ea, a + ea] × [b − eb, b + eb] across the rays (a point when ea and
// eb are 0) lies from the strip's own.
double strip_gap(const RayStrip& s, double a, double b, double ea = 0, double eb = 0) {
    const auto gap = [](double lo, double hi, double from, double to) { return std::max({from - hi, lo - to, 0.0}); };
    return std::hypot(gap(a - ea, a + ea, s.a0, s.a1), gap(b - eb, b + eb, s.b0, s.b1));
}

}  // namespace

// ---- Edit ------------------------------------------------------------------------------

Edit Edit::shape(EditKind kind, Material material, Vec3 centre, std::array<Vec3, 3> axes,
                 std::array<double, 3> half, bool cylinder) {
    Edit e;
    e.kind = kind;
    e.material = material;
    e.centre = centre;
    e.axes = axes;
    e.half = half;
    e.cylinder = cylinder;
    return e;
}

Edit Edit::sheared(EditKind kind, Material material, Vec3 centre, std::array<Vec3, 3> axes,
                   std::array<double, 3> half, std::array<double, 2> slope, bool cylinder) {
    Edit e = shape(kind, material, centre, axes, half, cylinder);
    if (slope[0] == 0 && slope[1] == 0) return e;
    // The plane z = s0·x + s1·y (along n against across) has the normal n − s0·u − s1·v; the
    // caps lie c/k from the middle plane along it, k that normal's length.
    const double k = std::sqrt(1 + slope[0] * slope[0] + slope[1] * slope[1]);
    e.axes[2] = (axes[2] - axes[0] * slope[0] - axes[1] * slope[1]) / k;
    e.half[2] = half[2] / k;
    e.slanted = true;
    return e;
}

Edit Edit::draped_box(EditKind kind, Material material, Vec3 centre, std::array<Vec3, 3> axes,
                      std::array<double, 3> half, const Drape& drape) {
    Edit e = shape(kind, material, centre, axes, half, false);
    e.draped = true;
    e.drape = drape;
    auto relief = drape.relief ? std::make_shared<Drape::Relief>(*drape.relief) : Drape::flat();
    const auto& depth = relief->depth;
    e.drape.lowest = *std::min_element(depth.begin(), depth.end());
    // The steepest slope of the interpolated surface in each span of nodes (at one of its
    // corners), then over each cell of either scale and the cells around it.
    constexpr std::size_t rows = Drape::kRows, columns = Drape::kColumns;
    const double du = 2 * half[0] / static_cast<double>(columns - 1), dv = drape.dv;
    const auto h = [&](std::size_t j, std::size_t k) { return static_cast<double>(depth[j * columns + k]); };
    std::vector<double> span((rows - 1) * (columns - 1));
    double steepest = 0;
    for (std::size_t j = 0; j + 1 < rows; ++j)
        for (std::size_t k = 0; k + 1 < columns; ++k) {
            double steep = 0;
            for (std::size_t jj = j; jj <= j + 1; ++jj)
                for (std::size_t kk = k; kk <= k + 1; ++kk) {
                    const double gu = (h(jj, k + 1) - h(jj, k)) / du;
                    const double gv = dv > 0 ? (h(j + 1, kk) - h(j, kk)) / dv : 0.0;
                    steep = std::max(steep, gu * gu + gv * gv);
                }
            span[j * (columns - 1) + k] = steep;
            steepest = std::max(steepest, steep);
        }
    const auto reach = [](double steep) { return 1 / (std::sqrt(1 + steep) * (1 + 1e-9)); };
    // The reach at the corners of cells of n × n spans, into `out`.
    const auto corners = [&](std::size_t n, float* out) {
        const std::size_t cr = (rows - 1) / n, cc = (columns - 1) / n;
        std::vector<double> cell(cr * cc, 0.0), around(cr * cc, 0.0);
        for (std::size_t j = 0; j + 1 < rows; ++j)
            for (std::size_t k = 0; k + 1 < columns; ++k) {
                double& c = cell[j / n * cc + k / n];
                c = std::max(c, span[j * (columns - 1) + k]);
            }
        for (std::size_t j = 0; j < cr; ++j)
            for (std::size_t k = 0; k < cc; ++k)
                for (std::size_t jj = j > 0 ? j - 1 : 0; jj <= std::min(j + 1, cr - 1); ++jj)
                    for (std::size_t kk = k > 0 ? k - 1 : 0; kk <= std::min(k + 1, cc - 1); ++kk)
                        around[j * cc + k] = std::max(around[j * cc + k], cell[jj * cc + kk]);
        for (std::size_t j = 0; j <= cr; ++j)
            for (std::size_t k = 0; k <= cc; ++k) {
                double most = 0;
                for (std::size_t jj = j > 0 ? j - 1 : 0; jj <= std::min(j, cr - 1); ++jj)
                    for (std::size_t kk = k > 0 ? k - 1 : 0; kk <= std::min(k, cc - 1); ++kk)
                        most = std::max(most, around[jj * cc + kk]);
                // Rounded to single precision from below.
                out[j * (cc + 1) + k] = static_cast<float>(reach(most) * (1 - 1e-6));
            }
    };
    corners(Drape::kNearSpans, relief->near.data());
    corners(Drape::kRefine, relief->far.data());
    e.drape.scale = reach(steepest);
    e.drape.relief = std::move(relief);
    // The box reaches the farthest node on the draped side.
    e.half[2] = std::max(half[2], kind == EditKind::Add ? -e.drape.least() : e.drape.most());
    return e;
}

Edit Edit::remove_box(Vec3 centre, std::array<double, 3> half) {
    Edit e;
    e.kind = EditKind::Remove;
    e.centre = centre;
    e.half = half;
    return e;
}

Edit Edit::add_box(Material material, Vec3 centre, std::array<double, 3> half) {
    Edit e = remove_box(centre, half);
    e.kind = EditKind::Add;
    e.material = material;
    return e;
}

Edit Edit::coat(Material material, double thickness) {
    Edit e;
    e.kind = EditKind::Coat;
    e.material = material;
    e.thickness = thickness;
    return e;
}

Edit Edit::body_ref(std::size_t index, const Edit& shape) {
    Edit e;
    e.kind = EditKind::Body;
    e.body = index;
    e.centre = shape.centre;
    e.axes = shape.axes;
    e.half = shape.half;
    e.cylinder = shape.cylinder;
    e.slanted = shape.slanted;
    e.draped = shape.draped;
    e.drape = shape.drape;
    return e;
}

double Edit::distance(Vec3 p) const { return edit_distance(*this, p, kInf); }

double Edit::radius() const {
    if (!slanted) return std::hypot(std::hypot(half[0], half[1]), half[2]);
    // A corner x, y across lies along n where its distance along m is ±c: at most
    // (c + a·|m·u| + b·|m·v|) / |m·n| from the middle.
    const double b = cylinder ? half[0] : half[1];
    const Vec3 n = axes[0].cross(axes[1]);
    const double along = (half[2] + half[0] * std::abs(axes[2].dot(axes[0])) + b * std::abs(axes[2].dot(axes[1]))) /
                         std::abs(axes[2].dot(n));
    return std::hypot(std::hypot(half[0], b), along) * (1 + 1e-12);
}

Vec3 Edit::point(double s, double t, double q) const {
    const Vec3 across = centre + axes[0] * (s * half[0]) + axes[1] * (t * half[1]);
    if (!slanted) return across + axes[2] * (q * half[2]);
    const Vec3 n = axes[0].cross(axes[1]);
    return across + n * ((q * half[2] - (across - centre).dot(axes[2])) / n.dot(axes[2]));
}

double Edit::distance_floor(const RayStrip& strip) const {
    // The Euclidean distance is at least how far the shape's outline across the rays, or the
    // sphere of `radius` about the centre, lies from the strip's rectangle, less the margin.
    const Vec3 d = centre - strip.origin;
    const double a = d.dot(strip.u), b = d.dot(strip.v);
    // The sides' direction n (the depth axis; axes[2] itself unless slanted) and, for a slanted
    // shape, the faces' normal m = axes[2] in the frame u, v, n.
    const Vec3 n = slanted ? axes[0].cross(axes[1]) : axes[2];
    const double mu = slanted ? axes[2].dot(axes[0]) : 0, mv = slanted ? axes[2].dot(axes[1]) : 0;
    const double mn = slanted ? axes[2].dot(n) : 1;
    // How far the shape reaches from its centre along unit w: a point s·a along u and t·b
    // along v lies q·c from the middle plane along m where it is k·(q·c − s·a·mu − t·b·mv) along
    // n, k = (n·w)/mn, so its reach is s·a·(u·w − k·mu) + t·b·(v·w − k·mv) + q·c·k.
    const auto extent = [&](Vec3 w) {
        const double k = n.dot(w) / mn;
        const double x = axes[0].dot(w) - k * mu, y = axes[1].dot(w) - k * mv;
        if (cylinder) return half[0] * std::hypot(x, y) + half[2] * std::abs(k);
        return half[0] * std::abs(x) + half[1] * std::abs(y) + half[2] * std::abs(k);
    };
    const double outline = strip_gap(strip, a, b, extent(strip.u), extent(strip.v));
    const double sphere = strip_gap(strip, a, b) - radius();
    // Room for the rounding of the projections and of the points the strip holds.
    const double euclidean = std::max(outline, sphere) - strip.margin - 1e-12 * (1 + d.length() / 1e-3);
    // A draped edit's distance is at least the Euclidean distance to the box that holds it.
    if (!slanted || euclidean <= 0) return euclidean;
    // A slanted shape's distance is the largest of its faces' excesses, t where a point lies on
    // the shape grown by t along each face's normal. That shape is the shape widened by t times
    // the cell |δ·u|, |δ·v|, |δ·m| ≤ 1, whose corners lie at most sqrt(2 + ((1 + |mu| + |mv|) /
    // mn)²) from its centre (a cylinder's cell lies within the box's): so the faces' excess is
    // at least the Euclidean distance over that.
    const double tall = (1 + std::abs(mu) + std::abs(mv)) / std::abs(mn);
    return euclidean / (std::sqrt(2 + tall * tall) * (1 + 1e-12));
}

Edit Edit::into_body(const Body& b) const {
    Edit e = *this;
    e.centre = b.to_cut(centre);
    for (std::size_t k = 0; k < 3; ++k) e.axes[k] = rotate(b.rotation, axes[k]);
    return e;
}

// ---- Needle ----------------------------------------------------------------------------

double Needle::body_distance(Vec3 p) const {
    const Vec3 v = p - tip;
    const double h = v.dot(axis);
    if (h < 0) return v.length() - kTipRadius;
    const double r = (v - axis * h).length();
    const double cone = (r - kTipRadius - h * kConeSin / kConeCos) * kConeCos;
    const double shaft = r - kShaftRadius;
    return maxn(cone, shaft);
}

double Needle::adaptor_distance(Vec3 p) const {
    if (!adaptor) return kInf;
    const Vec3 q = p - adaptor->centre;
    return box_distance(q.dot(adaptor->axes[0]), q.dot(adaptor->axes[1]), q.dot(adaptor->axes[2]), kAdaptorHalf,
                        kInf);
}

Sdf Needle::eval(Vec3 p) const {
    const double dn = body_distance(p);
    const double da = adaptor_distance(p);
    const double body = minn(dn, da);
    // As with scene removals, a cut at least −body away leaves max(body, −k) unchanged.
    double k = kInf;
    for (const auto& cut : cuts)
        if (cut) k = minn(k, edit_distance(*cut, p, minn(k, -body)));
    return Sdf{maxn(body, -k), da < dn ? Material::Copper : Material::Tungsten};
}

bool Needle::at_least(Vec3 p, double d) const {
    // The body is never nearer than r − R, r the distance from the axis (as body_distance
    // works it out, the square root of w·w below): so it is at least d where w·w ≥ (d + R)²,
    // with room for the roundings.
    const double need = d + kShaftRadius;
    if (!(need == need)) return false;
    if (need > 0) {
        const Vec3 v = p - tip;
        const Vec3 w = v - axis * v.dot(axis);
        if (!(w.dot(w) >= need * need * (1 + 1e-12))) return false;
    }
    // The adaptor's distance is never below the largest excess of its box, worked out as
    // box_distance does.
    if (adaptor) {
        const Vec3 q = p - adaptor->centre;
        const double mx = bmax(bmax(std::abs(q.dot(adaptor->axes[0])) - kAdaptorHalf[0],
                                    std::abs(q.dot(adaptor->axes[1])) - kAdaptorHalf[1]),
                               std::abs(q.dot(adaptor->axes[2])) - kAdaptorHalf[2]);
        if (!(mx >= d)) return false;
    }
    return true;
}

double Needle::distance_floor(const RayStrip& strip) const {
    // The bounds below take the axis for a unit vector and the adaptor's frame for an
    // orthonormal one.
    if (!(std::abs(axis.length() - 1) < 1e-9)) return -kInf;
    if (adaptor) {
        const auto& a = adaptor->axes;
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j)
                if (!(std::abs(a[i].dot(a[j]) - (i == j ? 1.0 : 0.0)) < 1e-9)) return -kInf;
    }
    // The needle's body lies within the shaft's radius of the half-line from the tip along the
    // axis: beyond the tip its distance is at least the shaft's, r − R; before it, the tip
    // sphere's, whose radius is smaller. The adaptor lies within its bounding sphere, and the
    // cuts only take material away. A point of the strip lies within the margin of a line
    // along the rays, and is at least as far from the half-line (or the adaptor's centre) as
    // its projection across the rays, onto the plane of u and v, is from theirs: so the
    // rectangle of the rays' lines there bounds the distances from below.
    const Vec3 dt = tip - strip.origin;
    const double ca = 0.5 * (strip.a0 + strip.a1), cb = 0.5 * (strip.b0 + strip.b1);
    const double ha = 0.5 * (strip.a1 - strip.a0), hb = 0.5 * (strip.b1 - strip.b0);
    // The least and the greatest value of w·(x − from) over the rectangle's points x (w and
    // from given in the plane's coordinates).
    const auto least = [&](double wa, double wb, double from_a, double from_b) {
        const double mid = wa * (ca - from_a) + wb * (cb - from_b);
        return std::array<double, 2>{mid - std::abs(wa) * ha - std::abs(wb) * hb,
                                     mid + std::abs(wa) * ha + std::abs(wb) * hb};
    };
    const double ta = dt.dot(strip.u), tb = dt.dot(strip.v);
    const double xa = axis.dot(strip.u), xb = axis.dot(strip.v);
    const double len = std::hypot(xa, xb);
    double shaft = 0;
    if (len > 0) {
        // The projected half-line runs from (ta, tb) along (xa, xb): a point lies
        // hypot(across, max(0, −along)) from it, across and along measured from its start.
        const auto across = least(-xb / len, xa / len, ta, tb);
        const auto along = least(xa / len, xb / len, ta, tb);
        shaft = std::hypot(std::max({across[0], -across[1], 0.0}), std::max(-along[1], 0.0));
    } else {
        shaft = strip_gap(strip, ta, tb);
    }
    double floor = shaft - kShaftRadius;
    if (adaptor) {
        const Vec3 dc = adaptor->centre - strip.origin;
        const double pa = dc.dot(strip.u), pb = dc.dot(strip.v);
        const double gap = strip_gap(strip, pa, pb);
        floor = std::min(floor, gap - std::hypot(std::hypot(kAdaptorHalf[0], kAdaptorHalf[1]), kAdaptorHalf[2]));
    }
    // Room for the rounding of the projections and of the needle's own arithmetic.
    const double far = std::max(dt.length(), adaptor ? (adaptor->centre - strip.origin).length() : 0.0);
    return floor - strip.margin - 1e-12 * (1 + far / 1e-3);
}

// ---- Scene -----------------------------------------------------------------------------

namespace {

// The untouched specimen at a point: alone, or with the caller's scratch.
struct SpecimenAlone {
    Sdf operator()(const SpecimenConfig& config, Vec3 p) const { return specimen::eval(config, p); }
};
struct SpecimenWith {
    SpecimenScratch& scratch;
    Sdf operator()(const SpecimenConfig& config, Vec3 p) const { return specimen::eval(config, p, scratch); }
};

// The specimen known at one point (its distance, worked out before; the material is not
// needed by the callers, which read distances only), evaluated anywhere else.
struct SpecimenKnownAt {
    Vec3 at;
    double distance;
    SpecimenScratch& scratch;
    Sdf operator()(const SpecimenConfig& config, Vec3 q) const {
        if (same_bits(q, at)) return Sdf{distance, Material::Void};
        return specimen::eval(config, q, scratch);
    }
};

// Body `index` alone at its cut-time point q, where rd is the region's distance at q.
// With `cut`, the body's prefix is evaluated over the edits of it that can reach the region
// `cut` was made for, where they tell (NearEdits::pieces).
template <class Specimen>
Sdf body_at(const Scene& s, std::size_t index, std::size_t prefix, Vec3 q, double rd, const Specimen& specimen_at,
            const NearEdits* cut = nullptr) {
    const Sdf sp = specimen_at(s.specimen, q);
    Acc a{sp.material, sp.distance};
    if (!cut || !apply_edits(q, cut->edits, cut->floors.data(), a)) {
        const auto& own = *s.edits;
        a = Acc{sp.material, sp.distance};
        apply_edits(q, std::span<const Edit>(own.data(), std::min(prefix, own.size())), nullptr, a);
    }
    a.d = maxn(a.d, rd);
    a.removed = kInf;
    for (const auto& [i, e] : *s.body_edits)
        if (i == index) apply_edit(e, q, a);
    a.d = maxn(a.d, -a.removed);
    a.d = maxn(a.d, rd);
    return Sdf{a.d, a.m};
}

// The needle at one point, worked out the first time something needs it: where the rest of the
// field is no farther than `floor` (a value the needle's distance is never below there) the
// needle cannot be strictly nearer, and is not evaluated. Without a needle it is never nearer.
struct NeedleAt {
    const Needle* needle;
    Vec3 p;
    double floor = -kInf;
    bool known = false;
    Sdf value{kInf, Material::Void};

    const Sdf& get() {
        if (!known) {
            value = needle->eval(p);
            known = true;
        }
        return value;
    }
    // Whether the needle is strictly nearer than distance d (false when d is NaN).
    bool nearer_than(double d) {
        if (!needle || d <= floor) return false;
        if (!known && needle->at_least(p, d)) return false;
        return get().distance < d;
    }
};

// The lifted bodies that `list` references joined at p to `a`, the field of the list there;
// with `near`, their prefixes over the edits near its region. With `needle`, a body that cannot
// come as near as the needle is skipped: the caller joins that needle after this, and it then
// wins whatever the body gives (it wins where strictly nearer).
template <class Specimen>
void join_bodies(const Scene& scene, Vec3 p, std::span<const Edit> list, Acc& a, const Specimen& specimen_at,
                 const NearEdits* near = nullptr, NeedleAt* needle = nullptr) {
    const auto& bs = *scene.bodies;
    if (bs.empty() || (near && near->bodies_floor >= a.d)) return;
    const std::size_t n = list.size();
    for (std::size_t k = 0; k < n; ++k) {
        const Edit& ref = list[k];
        if (ref.kind != EditKind::Body || ref.body >= bs.size()) continue;
        // A repeated reference evaluates to the same value, and a tie keeps the earlier one.
        bool repeated = false;
        for (std::size_t j = 0; j < k && !repeated; ++j)
            repeated = list[j].kind == EditKind::Body && list[j].body == ref.body;
        if (repeated) continue;

        const Body& body = bs[ref.body];
        const NearEdits* cut = near && ref.body < near->pieces.size() ? &near->pieces[ref.body] : nullptr;
        // The body's distance is never below its region's, and the coats after its first
        // reference lower it by exactly their thicknesses: skip it when that cannot win. Each
        // test below holds for any value no greater than the region's distance too (the
        // coats' subtractions keep their order), so the region's floor over the strip, then a
        // cheap bound of its distance, are tried first.
        const auto lowered = [&](double d) {
            for (std::size_t j = k + 1; j < n; ++j)
                if (list[j].kind == EditKind::Coat) d = d - list[j].thickness;
            return d;
        };
        if (cut && lowered(cut->region_floor) >= a.d) continue;
        const Vec3 q = body.to_cut(p);
        double coats = 0;
        for (std::size_t j = k + 1; j < n; ++j)
            if (list[j].kind == EditKind::Coat) coats += list[j].thickness;
        // The region's distance where it lies below the limit, a bound no greater (at least the
        // limit) elsewhere.
        const double limit = a.d + coats;
        double rd = edit_distance(body.region, q, limit);
        double bound = lowered(rd);
        if (bound >= a.d) continue;
        if (!(rd < limit)) {
            rd = body.region.distance(q);
            bound = lowered(rd);
        }
        if (needle && needle->nearer_than(bound)) continue;

        Sdf b = body_at(scene, ref.body, body.prefix, q, rd, specimen_at, cut);
        for (std::size_t j = k + 1; j < n; ++j) {
            if (list[j].kind != EditKind::Coat) continue;
            if (b.distance > 0) b.material = list[j].material;
            b.distance = b.distance - list[j].thickness;
        }
        if (a.d > b.distance) {
            a.d = b.distance;
            a.m = b.material;
        }
    }
}

// Scene::apply with the specimen evaluated by `specimen_at`.
template <class Specimen>
Sdf apply_with(const Scene& scene, Vec3 p, std::span<const Edit> list, bool with_bodies, const Specimen& specimen_at) {
    const Sdf sp = specimen_at(scene.specimen, p);
    Acc a{sp.material, sp.distance};
    apply_edits(p, list, nullptr, a);
    if (with_bodies) join_bodies(scene, p, list, a, specimen_at);
    return Sdf{a.d, a.m};
}

// apply_with over `near.whole` with bodies, worked out over the kept edits where they tell, for
// a caller that joins `needle` after it (join_bodies).
template <class Specimen>
Sdf apply_near(const Scene& scene, Vec3 p, const NearEdits& near, const Specimen& specimen_at, NeedleAt& needle) {
    const Sdf sp = specimen_at(scene.specimen, p);
    Acc a{sp.material, sp.distance};
    if (apply_edits(p, near.edits, near.floors.data(), a)) {
        join_bodies(scene, p, near.edits, a, specimen_at, &near, &needle);
        return Sdf{a.d, a.m};
    }
    a = Acc{sp.material, sp.distance};
    apply_edits(p, near.whole, nullptr, a);
    join_bodies(scene, p, near.whole, a, specimen_at, &near, &needle);
    return Sdf{a.d, a.m};
}

// The needle joined to `s`, the scene's value at p: it wins only where strictly nearer.
Sdf with_needle(const std::optional<Needle>& needle, Vec3 p, Sdf s) {
    if (needle) {
        const Sdf n = needle->eval(p);
        if (n.distance < s.distance) s = n;
    }
    return s;
}

}  // namespace

Sdf Scene::body_eval(std::size_t index, const Body& body, Vec3 p) const {
    const Vec3 q = body.to_cut(p);
    return body_at(*this, index, body.prefix, q, body.region.distance(q), SpecimenAlone{});
}

Sdf Scene::body_eval(std::size_t index, const Body& body, Vec3 p, SpecimenScratch& scratch) const {
    const Vec3 q = body.to_cut(p);
    return body_at(*this, index, body.prefix, q, body.region.distance(q), SpecimenWith{scratch});
}

Sdf Scene::apply(Vec3 p, std::span<const Edit> list, bool with_bodies) const {
    return apply_with(*this, p, list, with_bodies, SpecimenAlone{});
}

Sdf Scene::apply(Vec3 p, std::span<const Edit> list, bool with_bodies, SpecimenScratch& scratch) const {
    return apply_with(*this, p, list, with_bodies, SpecimenWith{scratch});
}

Sdf Scene::eval_with_needle(Vec3 p, std::span<const Edit> list) const {
    return with_needle(needle, p, apply_with(*this, p, list, true, SpecimenAlone{}));
}

Sdf Scene::eval_with_needle(Vec3 p, std::span<const Edit> list, SpecimenScratch& scratch) const {
    return with_needle(needle, p, apply_with(*this, p, list, true, SpecimenWith{scratch}));
}

Sdf Scene::eval_with_needle(Vec3 p, const NearEdits& near, SpecimenScratch& scratch) const {
    NeedleAt n{needle ? &*needle : nullptr, p, near.needle_floor};
    const Sdf s = apply_near(*this, p, near, SpecimenWith{scratch}, n);
    return n.nearer_than(s.distance) ? n.get() : s;
}

namespace {

// Whether the shapes of `list` are all boxes (a milled, deposited and coated scene's usual
// list, without round shapes): its edits at four points can be applied side by side.
bool boxes_only(std::span<const Edit> list) {
    for (const Edit& e : list)
        if ((e.kind == EditKind::Remove || e.kind == EditKind::Add) && e.cylinder) return false;
    return true;
}

using lanes4::abs4;
using lanes4::maxn4;
using lanes4::minn4;
using lanes4::neg4;

// Vec3::dot of (dx, dy, dz) and `a` in four lanes, in its order.
QUORIN_LANES4 __m256d dot4(__m256d dx, __m256d dy, __m256d dz, const Vec3& a) {
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, _mm256_set1_pd(a.x)), _mm256_mul_pd(dy, _mm256_set1_pd(a.y))),
                         _mm256_mul_pd(dz, _mm256_set1_pd(a.z)));
}

// box_distance(…, limit) of box `e` at the four points (px, py, pz): the largest excess where it
// is at least the limit (the common case: a point well outside the box), which the lanes work
// out together, else the exact distance, taken one lane at a time.
QUORIN_LANES4 __m256d box_distance4(const Edit& e, __m256d px, __m256d py, __m256d pz, __m256d limit) {
    const __m256d dx = _mm256_sub_pd(px, _mm256_set1_pd(e.centre.x));
    const __m256d dy = _mm256_sub_pd(py, _mm256_set1_pd(e.centre.y));
    const __m256d dz = _mm256_sub_pd(pz, _mm256_set1_pd(e.centre.z));
    const __m256d qu = dot4(dx, dy, dz, e.axes[0]), qv = dot4(dx, dy, dz, e.axes[1]), qn = dot4(dx, dy, dz, e.axes[2]);
    const __m256d eu = _mm256_sub_pd(abs4(qu), _mm256_set1_pd(e.half[0]));
    const __m256d ev = _mm256_sub_pd(abs4(qv), _mm256_set1_pd(e.half[1]));
    const __m256d en = _mm256_sub_pd(abs4(qn), _mm256_set1_pd(e.half[2]));
    // bmax(a, b) is a > b ? a : b, which is what maxpd gives.
    const __m256d mx = _mm256_max_pd(_mm256_max_pd(eu, ev), en);
    if (e.slanted) return mx;  // slanted_distance
    if (e.draped) {
        alignas(32) double u[4], w[4], n[4], lim[4], got[4];
        _mm256_store_pd(u, qu);
        _mm256_store_pd(w, qv);
        _mm256_store_pd(n, qn);
        _mm256_store_pd(lim, limit);
        for (int k = 0; k < 4; ++k) got[k] = draped_distance(e, u[k], w[k], n[k], lim[k]);
        return _mm256_load_pd(got);
    }
    const int near = ~_mm256_movemask_pd(_mm256_cmp_pd(mx, limit, _CMP_GE_OQ)) & 0xF;
    if (near == 0) return mx;
    alignas(32) double u[4], w[4], n[4], lim[4], got[4];
    _mm256_store_pd(u, qu);
    _mm256_store_pd(w, qv);
    _mm256_store_pd(n, qn);
    _mm256_store_pd(lim, limit);
    _mm256_store_pd(got, mx);
    for (int k = 0; k < 4; ++k)
        if (near & (1 << k)) got[k] = box_distance(u[k], w[k], n[k], e.half, lim[k]);
    return _mm256_load_pd(got);
}


// Whether the close g of some lane comes below floors[i] (or is NaN); never without floors.
QUORIN_LANES4 bool below_floor(__m256d g, const double* floors, std::size_t i) {
    return floors && _mm256_movemask_pd(_mm256_cmp_pd(g, _mm256_set1_pd(floors[i]), _CMP_NGE_UQ)) != 0;
}

// apply_edits' distance over a list of boxes, coats and body references (which do nothing
// there) for the four points p[0 … 3], whose specimen distances are `bare`, into `out`: each
// lane runs apply_edit's very operations. With `floors`, false when a close of some lane comes
// below its floor (`out` is then of no use).
__attribute__((target("avx2"))) bool box_edits_four(const Vec3* p, const double* bare, std::span<const Edit> list,
                                                    const double* floors, double* out) {
    const __m256d px = _mm256_setr_pd(p[0].x, p[1].x, p[2].x, p[3].x);
    const __m256d py = _mm256_setr_pd(p[0].y, p[1].y, p[2].y, p[3].y);
    const __m256d pz = _mm256_setr_pd(p[0].z, p[1].z, p[2].z, p[3].z);
    const __m256d inf = _mm256_set1_pd(kInf);
    __m256d d = _mm256_loadu_pd(bare);
    __m256d removed = inf;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Edit& e = list[i];
        switch (e.kind) {
            case EditKind::Remove:
                removed = minn4(removed, box_distance4(e, px, py, pz, minn4(removed, neg4(d))));
                break;
            case EditKind::Add: {
                const __m256d g = maxn4(d, neg4(removed));
                if (below_floor(g, floors, i)) return false;
                removed = inf;
                const __m256d x = box_distance4(e, px, py, pz, g);
                d = _mm256_blendv_pd(g, x, _mm256_cmp_pd(x, g, _CMP_LT_OQ));
                break;
            }
            case EditKind::Coat: {
                const __m256d g = maxn4(d, neg4(removed));
                if (below_floor(g, floors, i)) return false;
                d = _mm256_sub_pd(g, _mm256_set1_pd(e.thickness));
                removed = inf;
                break;
            }
            case EditKind::Body:
                break;
        }
    }
    const __m256d g = maxn4(d, neg4(removed));
    if (below_floor(g, floors, list.size())) return false;
    _mm256_storeu_pd(out, g);
    return true;
}

// apply_edits' distance at the N points p, whose specimen distances are `bare`, into `out`:
// four side by side where the list allows. With `floors`, false when a close comes below its
// floor at some point.
template <std::size_t N>
bool edit_distances(const std::array<Vec3, N>& p, const std::array<double, N>& bare, std::span<const Edit> list,
                    const double* floors, std::array<double, N>& out) {
    if (list.empty()) {
        // Only the close of no removals: the specimen's distance, a NaN made −∞.
        for (std::size_t k = 0; k < N; ++k) {
            out[k] = maxn(bare[k], -kInf);
            if (floors && !(out[k] >= floors[0])) return false;
        }
        return true;
    }
    if (boxes_only(list) && __builtin_cpu_supports("avx2")) {
        for (std::size_t g = 0; g < N; g += 4)
            if (!box_edits_four(&p[g], &bare[g], list, floors, &out[g])) return false;
        return true;
    }
    for (std::size_t k = 0; k < N; ++k) {
        Acc a{Material::Void, bare[k]};
        if (!apply_edits(p[k], list, floors, a)) return false;
        out[k] = a.d;
    }
    return true;
}

// Scene::distances_with_needle for N points, over `list` or, with `near`, over its kept edits
// where they tell.
template <std::size_t N>
std::array<double, N> distances_with_needle_at(const Scene& scene, const std::array<Vec3, N>& p,
                                               std::span<const Edit> list, const NearEdits* near,
                                               SpecimenScratch& scratch) {
    const std::array<double, N> bare = specimen::distances(scene.specimen, p, scratch);
    std::array<double, N> out{};
    if (near) {
        list = near->edits;
        if (!edit_distances(p, bare, list, near->floors.data(), out)) {
            list = near->whole;
            edit_distances(p, bare, list, nullptr, out);
        }
    } else {
        edit_distances(p, bare, list, nullptr, out);
    }
    if (!scene.needle) {
        if (!scene.bodies->empty())
            for (std::size_t k = 0; k < N; ++k) {
                Acc a{Material::Void, out[k]};
                join_bodies(scene, p[k], list, a, SpecimenKnownAt{p[k], bare[k], scratch}, near);
                out[k] = a.d;
            }
        return out;
    }
    for (std::size_t k = 0; k < N; ++k) {
        NeedleAt needle{&*scene.needle, p[k], near ? near->needle_floor : -kInf};
        if (!scene.bodies->empty()) {
            Acc a{Material::Void, out[k]};
            join_bodies(scene, p[k], list, a, SpecimenKnownAt{p[k], bare[k], scratch}, near, near ? &needle : nullptr);
            out[k] = a.d;
        }
        if (needle.nearer_than(out[k])) out[k] = needle.get().distance;
    }
    return out;
}

}  // namespace

std::array<double, 4> Scene::distances_with_needle(const std::array<Vec3, 4>& p, std::span<const Edit> list,
                                                   SpecimenScratch& scratch) const {
    return distances_with_needle_at(*this, p, list, nullptr, scratch);
}

std::array<double, 8> Scene::distances_with_needle(const std::array<Vec3, 8>& p, std::span<const Edit> list,
                                                   SpecimenScratch& scratch) const {
    return distances_with_needle_at(*this, p, list, nullptr, scratch);
}

std::array<double, 4> Scene::distances_with_needle(const std::array<Vec3, 4>& p, const NearEdits& near,
                                                   SpecimenScratch& scratch) const {
    return distances_with_needle_at(*this, p, {}, &near, scratch);
}

std::array<double, 8> Scene::distances_with_needle(const std::array<Vec3, 8>& p, const NearEdits& near,
                                                   SpecimenScratch& scratch) const {
    return distances_with_needle_at(*this, p, {}, &near, scratch);
}

namespace {

// Half the diagonal of `box` and its centre.
struct Ball {
    Vec3 centre;
    double radius;
};
Ball ball_around(const Box& box) {
    const Vec3 half = (box.hi - box.lo) * 0.5;
    return {box.lo + half, half.length() * (1 + 1e-12)};
}

// A value no greater than edit_distance(e, p, limit) for any limit at any point p within
// `ball`. Whatever it returns, edit_distance is never below the largest of the box's excesses
// (a cylinder's: its excess along its axis), which changes no faster than the point moves.
double edit_lower_bound(const Edit& e, const Ball& ball) {
    const Vec3 d = ball.centre - e.centre;
    const double qu = d.dot(e.axes[0]), qv = d.dot(e.axes[1]), qn = d.dot(e.axes[2]);
    const double en = std::abs(qn) - e.half[2];
    const double excess = e.cylinder ? en : bmax(bmax(std::abs(qu) - e.half[0], std::abs(qv) - e.half[1]), en);
    // A draped edit's distance is at least its box's excess, scaled by drape.scale beyond the
    // draped cap, and changes no faster than the point moves either.
    if (e.draped) return std::min(excess, excess * e.drape.scale) - ball.radius;
    return excess - ball.radius;
}

// A value no greater than the needle's distance at any point within `ball`. The needle is
// never nearer than its body and adaptor (the cuts only take material away); the body's
// distance is the tip sphere's on one side of the tip and the cone's and shaft's on the other,
// each changing no faster than the point moves.
double needle_lower_bound(const Needle& n, const Ball& ball) {
    const Vec3 v = ball.centre - n.tip;
    const double h = v.dot(n.axis);
    const double r = (v - n.axis * h).length();
    const double sphere = v.length() - Needle::kTipRadius;
    const double cone = (r - Needle::kTipRadius - h * Needle::kConeSin / Needle::kConeCos) * Needle::kConeCos;
    const double body = std::min(sphere, std::max(cone, r - Needle::kShaftRadius));
    return std::min(body, n.adaptor_distance(ball.centre)) - ball.radius;
}

}  // namespace

namespace {

// Scene::lower_bound over `box`, from the specimen's bound `lo` there.
double scene_bound(const Scene& scene, const Box& box, double lo, std::span<const Edit> list) {
    const Ball ball = ball_around(box);
    // The removals only raise the distance; an addition is the lesser of the distance so far
    // (or more) and its own; a coat lowers it by its thickness.
    for (const Edit& e : list) {
        switch (e.kind) {
            case EditKind::Remove:
                break;
            case EditKind::Add:
                lo = std::min(lo, edit_lower_bound(e, ball));
                break;
            case EditKind::Coat:
                lo = lo - e.thickness;
                break;
            case EditKind::Body:
                if (e.body < scene.bodies->size()) return -kInf;
                break;
        }
    }
    if (scene.needle) lo = std::min(lo, needle_lower_bound(*scene.needle, ball));
    // Room for the rounding of the edits' and the needle's arithmetic.
    return lo - 1e-15 - 1e-9 * std::abs(lo);
}

}  // namespace

double Scene::lower_bound(const Box& box, std::span<const Edit> list, SpecimenScratch& scratch) const {
    if (!box.finite()) return -kInf;
    return scene_bound(*this, box, specimen::lower_bound(specimen, box, scratch), list);
}

double Scene::lower_bound(const Ways& ways, std::span<const Edit> list, double origin_distance,
                          SpecimenScratch& scratch) const {
    if (ways.directions.empty()) return -kInf;
    const Box box = ways.box();
    if (!box.finite()) return -kInf;
    // Additions and the needle only ever lower the specimen's distance: with nothing else in
    // the list the specimen's distance at the origin is at least the scene's.
    const bool lowered_only = std::all_of(list.begin(), list.end(), [](const Edit& e) {
        return e.kind == EditKind::Add || e.kind == EditKind::Body;
    });
    const double floor = lowered_only ? origin_distance : -kInf;
    return scene_bound(*this, box, specimen::lower_bound(specimen, box, ways, floor, scratch), list);
}

std::vector<Edit> Scene::visible_edits(Vec3 c, Vec3 w, Vec3 h) const {
    const auto& all = *edits;
    if (!bodies->empty()) return all;
    const double wl = w.length();
    const double hl = h.length();
    const Vec3 wu = w / wl;
    const Vec3 hu = h / hl;
    std::vector<Edit> kept;
    kept.reserve(all.size());
    for (const Edit& e : all) {
        if (e.kind == EditKind::Coat || e.kind == EditKind::Body) {
            kept.push_back(e);
            continue;
        }
        const double r = e.radius();
        const Vec3 dc = e.centre - c;
        if (std::abs(dc.dot(wu)) < wl / 2 + r && std::abs(dc.dot(hu)) < hl / 2 + r) kept.push_back(e);
    }
    return kept;
}

NearEdits NearEdits::of(std::span<const Edit> list, const RayStrip& strip) {
    NearEdits near;
    near.whole = list;
    double floor = -kInf;  // of the run of removals under way
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Edit& e = list[i];
        if (e.kind == EditKind::Remove) {
            const double rho = e.distance_floor(strip);
            if (rho > 0) {
                floor = std::max(floor, -rho);
                continue;
            }
        }
        const bool closes = e.kind == EditKind::Add || e.kind == EditKind::Coat;
        near.edits.push_back(e);
        near.from.push_back(i);
        near.floors.push_back(closes ? floor : -kInf);
        if (closes) floor = -kInf;
    }
    near.floors.push_back(floor);
    return near;
}

NearEdits Scene::near_edits(std::span<const Edit> list, const RayStrip& strip) const {
    NearEdits near = NearEdits::of(list, strip);
    // Each body's prefix near the strip as the body's cut-time frame sees it.
    const auto& own = *edits;
    for (const Body& b : *bodies) {
        RayStrip cut = strip;
        cut.origin = b.to_cut(strip.origin);
        cut.u = rotate(b.rotation, strip.u);
        cut.v = rotate(b.rotation, strip.v);
        near.pieces.push_back(NearEdits::of(std::span<const Edit>(own.data(), std::min(b.prefix, own.size())), cut));
        // The floor holds where it is positive, the strip's points all outside the region.
        const double floor = b.region.distance_floor(cut);
        near.pieces.back().region_floor = floor > 0 ? floor : -kInf;
    }
    // The least floor of the bodies the list references, each less the coats after its
    // reference as the evaluations take them off.
    near.bodies_floor = kInf;
    for (std::size_t k = 0; k < near.edits.size(); ++k) {
        const Edit& ref = near.edits[k];
        if (ref.kind != EditKind::Body || ref.body >= near.pieces.size()) continue;
        double floor = near.pieces[ref.body].region_floor;
        for (std::size_t j = k + 1; j < near.edits.size(); ++j)
            if (near.edits[j].kind == EditKind::Coat) floor = floor - near.edits[j].thickness;
        near.bodies_floor = std::min(near.bodies_floor, floor);
    }
    if (needle) near.needle_floor = needle->distance_floor(strip);
    return near;
}

std::vector<double> Scene::cavity_margins(std::span<const Edit> list) {
    std::vector<double> margins(list.size(), -1.0);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Edit& e = list[i];
        if (e.kind != EditKind::Remove || e.cylinder) continue;
        const double ri = e.radius();
        double margin = 0;
        for (std::size_t j = i + 1; j < list.size(); ++j) {
            const Edit& later = list[j];
            if (later.kind == EditKind::Add) {
                if (ri + later.radius() > (later.centre - e.centre).length()) {
                    margin = -1;
                    break;
                }
            } else if (later.kind == EditKind::Coat) {
                margin += later.thickness;
            }
        }
        margins[i] = margin;
    }
    return margins;
}

double Scene::cavity_run(std::span<const Edit> list, std::span<const double> margins, Vec3 p, Vec3 dir) const {
    double run = 0;
    const std::size_t n = std::min(list.size(), margins.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!(margins[i] >= 0)) continue;
        const Edit& e = list[i];
        const Vec3 rel = p - e.centre;
        // A draped cut holds the box from its top down to its shallowest floor node.
        std::array<double, 3> hi = e.half;
        if (e.draped) hi[2] = std::min(e.half[2], e.drape.base + e.drape.lowest);
        std::array<double, 3> q{};
        bool inside = true;
        for (std::size_t k = 0; k < 3 && inside; ++k) {
            q[k] = rel.dot(e.axes[k]);
            inside = q[k] > -e.half[k] && q[k] < hi[k];
        }
        if (!inside) continue;
        double exit = kInf;
        for (std::size_t k = 0; k < 3; ++k) {
            const double dk = dir.dot(e.axes[k]);
            if (std::abs(dk) > 1e-12) {
                const double wall = dk > 0 ? hi[k] : -e.half[k];
                exit = minn(exit, (wall - q[k]) / dk);
            }
        }
        run = maxn(run, exit - margins[i]);
    }
    if (!(run > 0)) return 0;

    double coats = 0;
    for (const Edit& e : list)
        if (e.kind == EditKind::Coat) coats += e.thickness;
    const auto& bs = *bodies;
    for (const Edit& e : list) {
        if (e.kind != EditKind::Body || e.body >= bs.size()) continue;
        const Body& b = bs[e.body];
        run = minn(run, b.region.distance(b.to_cut(p)) - coats);
    }
    if (needle) run = minn(run, minn(needle->body_distance(p), needle->adaptor_distance(p)));
    return maxn(run, 0.0);
}

double Scene::trace_top() const { return needle ? scene::kTopWithNeedle : scene::kTopWithoutNeedle; }

}  // namespace quorin
