#include "core/patterning.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/mechanics.hpp"
#include "core/numeric.hpp"

namespace quorin {
namespace {

// Ray marching of the planner: tolerance, top of the window, normal step.
constexpr double kNormalStep = 2e-9;

// Sampling of a footprint: eight bands across its height, each on three rows (shared edge
// rows traced once), nine columns along its width for the bands' heights. Where the cells along
// the width are surveyed too, three more columns lie between each two of the nine, so each of
// the 32 cells is sampled on its two edge columns.
constexpr int kBands = static_cast<int>(patterning::kBands);
constexpr int kRows = 2 * kBands + 1;
constexpr int kColumns = 9;
constexpr std::size_t kRays = kRows * kColumns;
constexpr int kCells = static_cast<int>(patterning::kCells);
constexpr int kCellColumns = kCells + 1;
constexpr int kCellStride = kCells / (kColumns - 1);
// Two bands, or two cells of a band, lie at the same height when their tops differ by less.
constexpr double kLevel = 1e-9;

// The least spread of heights that one box of a pattern `depth` deep covers: an eighth of the
// depth, so that a box's floor lies at least seven eighths of the depth below the highest point
// of every cell it covers.
double least_spread(double depth) { return std::max(std::abs(depth) / 8, kLevel); }
// From this many scene edits on, rays and depth samples are evaluated in parallel.
constexpr std::size_t kParallelEdits = 24;

// Depth walks.
constexpr int kWalkSteps = 400;
constexpr double kFileWalkStep = 5e-7;

// Edits: how far above the surface a cut starts, and how far a deposit reaches below it.
constexpr double kCutAbove = 5e-5;
constexpr double kDepositBelow = 2e-8;

// Bounds of the pattern values the planner accepts besides the depth: the physical values
// are far inside them; they only keep zero, negative and non-finite values out, and sizes and
// dwell times so small that areas, densities or pass counts would overflow.
constexpr double kMaxLength = 1.0;       // m, size and centre
constexpr double kMinSize = 1e-9;        // m
constexpr double kMaxSeconds = 1e6;      // s, dwell and refresh time
constexpr double kMinPatternDwell = 1e-9; // s
constexpr double kMaxRotation = 1e6;     // rad
constexpr double kMaxOverlap = 1e6;      // overlap is clamped to [-3, 0.95] afterwards

struct DepositionGas {
    double yield;  // m³/C
    Material deposit;
};

DepositionGas deposition_gas(Gas g) {
    switch (g) {
        case Gas::PtDep: return {2.5e-10, Material::PlatinumGis};
        case Gas::CDep: return {1.5e-10, Material::Carbon};
        case Gas::WDep: return {1e-10, Material::PlatinumSputter};
        case Gas::InsDep: return {1e-10, Material::Oxide};
        case Gas::EnhEtch: break;
    }
    return {0, Material::Void};
}

bool is_deposition_gas(Gas g) { return g == Gas::PtDep || g == Gas::CDep || g == Gas::WDep || g == Gas::InsDep; }

// The field a pattern is traced through: milling sees the needle, deposition passes through it.
struct PlanField {
    const Scene* scene;
    bool with_needle;
    Sdf operator()(Vec3 p, SpecimenScratch& scratch) const {
        return with_needle ? scene->eval_with_needle(p, *scene->edits, scratch)
                           : scene->apply(p, *scene->edits, true, scratch);
    }
    // The field as a function of the point alone, its queries sharing `scratch`.
    auto sharing(SpecimenScratch& scratch) const {
        return [this, &scratch](Vec3 p) { return (*this)(p, scratch); };
    }
};

// Calls f(i, scratch) for every i below n, on the data-parallel pool when `parallel`; the
// calls of one task share one scratch.
template <class F>
void for_each_index(std::size_t n, bool parallel, const F& f) {
    if (!parallel) {
        SpecimenScratch scratch;
        for (std::size_t i = 0; i < n; ++i) f(i, scratch);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
        SpecimenScratch scratch;
        for (std::size_t i = r.begin(); i != r.end(); ++i) f(i, scratch);
    });
}

// The field at the middles of the 400 steps of a walk down from `from`.
std::array<Sdf, kWalkSteps> walk_samples(const PlanField& field, Vec3 from, Vec3 dir, double step, bool parallel) {
    std::array<Sdf, kWalkSteps> out;
    for_each_index(kWalkSteps, parallel, [&](std::size_t k, SpecimenScratch& scratch) {
        out[k] = field(from + dir * ((static_cast<double>(k) + 0.5) * step), scratch);
    });
    return out;
}

// Range checks of the pattern values other than the depth, in field order.
Status check_pattern(const Pattern& p) {
    for (double c : p.centre) QUORIN_TRY(check_range("centre", c, -kMaxLength, kMaxLength));
    const bool uses_height = p.shape == PatternShape::Rectangle || p.shape == PatternShape::RegularCrossSection ||
                             p.shape == PatternShape::CleaningCrossSection;
    for (int i = 0; i < (uses_height ? 2 : 1); ++i) {
        QUORIN_TRY(check_range("size", p.size[static_cast<std::size_t>(i)], kMinSize, kMaxLength));
    }
    QUORIN_TRY(check_range("rotation", p.rotation, -kMaxRotation, kMaxRotation));
    if (p.dwell_time) QUORIN_TRY(check_range("dwell_time", *p.dwell_time, kMinPatternDwell, kMaxSeconds));
    if (p.overlap) QUORIN_TRY(check_range("overlap", *p.overlap, -kMaxOverlap, kMaxOverlap));
    QUORIN_TRY(check_range("refresh_time", p.refresh_time, -kMaxSeconds, kMaxSeconds));
    return {};
}

Status check_beam(const PatternBeam& b) {
    if (!(b.current > 0) || !std::isfinite(b.current)) return SimError::out_of_range("current", b.current, 0, 1);
    if (!(b.probe_diameter > 0) || !std::isfinite(b.probe_diameter))
        return SimError::out_of_range("probe_diameter", b.probe_diameter, 0, 1);
    return {};
}

using patterning::Footprint;

// Depth along `dir` below `p0` where the surface crosses the ray that `hit` ends: a trace stops
// up to its tolerance short of the surface, more along a ray inclined to it. Where the field's
// distance changes evenly over two more short steps along the ray (a plane surface), their
// secant finds the crossing; elsewhere (an edge, a seam) the trace's own depth is kept.
template <class F>
double crossing_depth(const F& field, const Trace& hit, Vec3 p0, Vec3 dir) {
    constexpr double kStep = 2 * scene::kTraceEps;
    const double d = (hit.p - p0).dot(dir);
    const double f0 = field(hit.p).distance;
    const double f1 = field(hit.p + dir * kStep).distance;
    const double f2 = field(hit.p + dir * (2 * kStep)).distance;
    const double fall = f0 - f1;
    if (!(fall > 0) || !(std::abs(f1 - f2 - fall) <= 1e-3 * fall)) return d;
    const double ahead = kStep * f0 / fall;
    return ahead >= -kStep && ahead <= 50 * kStep ? d + ahead : d;
}

struct SampleSlopes;
std::optional<SampleSlopes> sample_slopes(const Footprint& fp);

// Two neighbouring crossings step apart when they differ by more than this against the
// surface's median slopes.
constexpr double kRefineStep = 1e-8;
constexpr int kRefine = static_cast<int>(Drape::kRefine);
constexpr int kFineRows = static_cast<int>(Footprint::kFineRows);
constexpr int kFineColumns = static_cast<int>(Footprint::kFineColumns);
static_assert(Drape::kColumns == Footprint::kFineColumns && Drape::kCellColumns == patterning::kCells);

// Traces the footprint's spans around every two neighbouring crossings that step apart (a
// wall, a steep slope, a particle that one ray meets; not a pit), or where no ray around hit,
// on the fine grid (`Footprint::fine`).
void refine(Footprint& fp, const PlanField& field, bool parallel);

// Traces a pattern's footprint; refuses one that misses the sample. `cells` surveys the cells
// along its width as well; without it each cell takes its band's height.
Result<Footprint> survey(const Pattern& pat, const Scene& scene, const PatternFrame& frame, const PatternBeam& beam,
                         bool cells) {
    const PlanField field{&scene, !patterning::is_deposition(pat)};
    const double w = pat.size[0], h = pat.size[1];
    const double c = std::cos(pat.rotation), s = std::sin(pat.rotation);
    const Vec3 axis_u = frame.u * c + frame.v * s;
    const Vec3 axis_v = frame.v * c - frame.u * s;
    const Vec3 dir = frame.dir;

    double a = 0, b = 0;
    switch (pat.shape) {
        case PatternShape::Rectangle:
        case PatternShape::RegularCrossSection:
        case PatternShape::CleaningCrossSection:
            a = w / 2;
            b = h / 2;
            break;
        case PatternShape::Line:
            a = w / 2;
            b = beam.probe_diameter / 2;
            break;
        case PatternShape::Circle:
            a = b = (w / 2) * 0.7071067811865476;
            break;
    }
    const Vec3 p0 = frame.origin + frame.u * pat.centre[0] + frame.v * pat.centre[1];

    // Sample the footprint. Row r lies at t = −b + r·b/8; band i owns rows 2i, 2i + 1, 2i + 2;
    // column k at s = −a + k·a/4. The rays are traced independently (in parallel on a large
    // scene) and reduced in order.
    std::array<std::optional<Trace>, kRays> hits;
    std::array<double, kRays> crossed;
    const bool parallel = scene.edits->size() >= kParallelEdits;
    for_each_index(kRays, parallel, [&](std::size_t i, SpecimenScratch& scratch) {
        const int r = static_cast<int>(i) / kColumns, k = static_cast<int>(i) % kColumns;
        const Vec3 start = p0 + axis_u * (-a + k * a / 4) + axis_v * (-b + r * b / kBands);
        hits[i] = scene::trace_below(field.sharing(scratch), start, dir, scene::kTraceEps, scene::kTopWithoutNeedle);
        crossed[i] = hits[i] ? crossing_depth(field.sharing(scratch), *hits[i], p0, dir) : kInf;
    });
    // Depth along the beam below the image plane of every sample on the fine grid of the cells,
    // column c at s = −a + c·a/16 (the nine columns are every fourth); +inf: no hit.
    constexpr auto rows = static_cast<std::size_t>(kRows), columns = static_cast<std::size_t>(kColumns);
    constexpr auto fine = static_cast<std::size_t>(kCellColumns), stride = static_cast<std::size_t>(kCellStride);
    std::array<double, rows * fine> depth;
    depth.fill(kInf);
    std::array<double, rows * fine> crossings;
    crossings.fill(std::numeric_limits<double>::quiet_NaN());
    std::array<double, kRows> row_min;
    row_min.fill(kInf);
    double d_min = kInf;
    Vec3 lowest_hit;
    for (std::size_t i = 0; i < kRays; ++i) {
        crossings[i / columns * fine + i % columns * stride] = crossed[i];
        if (!hits[i]) continue;
        const double d = (hits[i]->p - p0).dot(dir);
        depth[i / columns * fine + i % columns * stride] = d;
        auto& rm = row_min[i / columns];
        rm = std::min(rm, d);
        if (d < d_min) {
            d_min = d;
            lowest_hit = hits[i]->p;
        }
    }
    if (!(d_min < kInf)) return SimError::refused("有图形不在样品上（束打不到样品）");

    // The cells are surveyed only where a row is not level along the width, within the least
    // spread of the pattern's depth: the columns between the nine are traced then.
    bool level = true;
    for (std::size_t r = 0; r < rows && level; ++r) {
        double lo = kInf, hi = -kInf;
        for (std::size_t k = 0; k < columns; ++k) {
            const double d = depth[r * fine + k * stride];
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
        level = !std::isfinite(lo) || (std::isfinite(hi) && hi - lo < least_spread(pat.depth));
    }
    const bool surveyed = cells && !level;
    if (surveyed) {
        constexpr int kBetween = kCells - (kColumns - 1);  // per row
        const auto between = static_cast<std::size_t>(kRows * kBetween);
        for_each_index(between, parallel, [&](std::size_t i, SpecimenScratch& scratch) {
            const int r = static_cast<int>(i) / kBetween, j = static_cast<int>(i) % kBetween;
            const int c = j / (kCellStride - 1) * kCellStride + j % (kCellStride - 1) + 1;
            const Vec3 start = p0 + axis_u * (-a + c * a / (4 * kCellStride)) + axis_v * (-b + r * b / kBands);
            const auto hit =
                scene::trace_below(field.sharing(scratch), start, dir, scene::kTraceEps, scene::kTopWithoutNeedle);
            const auto at = static_cast<std::size_t>(r * kCellColumns + c);
            depth[at] = hit ? (hit->p - p0).dot(dir) : kInf;
            crossings[at] = hit ? crossing_depth(field.sharing(scratch), *hit, p0, dir) : kInf;
        });
    }

    std::array<double, kBands> band_min;
    CellTops cell_min;
    for (std::size_t i = 0; i < band_min.size(); ++i) {
        const std::size_t r = 2 * i;
        band_min[i] = std::min({row_min[r], row_min[r + 1], row_min[r + 2]});
        for (std::size_t j = 0; j < patterning::kCells; ++j) {
            double top = band_min[i];
            if (surveyed) {
                top = kInf;
                for (std::size_t row = r; row <= r + 2; ++row)
                    top = std::min({top, depth[row * fine + j], depth[row * fine + j + 1]});
            }
            cell_min[i][j] = top;
        }
    }

    SpecimenScratch scratch;
    const auto at = field.sharing(scratch);
    const auto centre_hit = scene::trace_below(at, p0, dir, scene::kTraceEps, scene::kTopWithoutNeedle);
    const Vec3 ref = centre_hit ? centre_hit->p : lowest_hit;

    const Vec3 n = scene::normal(at, ref, kNormalStep);
    double cos_i = std::clamp(-n.dot(dir), -1.0, 1.0);
    if (!std::isfinite(cos_i)) cos_i = 1;  // no gradient there: take normal incidence
    const Material material = at(ref - dir * 1e-9 + dir * 5e-9).material;
    Footprint fp{axis_u, axis_v, dir, p0, ref, a, b, d_min, band_min, cos_i, material, cell_min, crossings, {}};
    if (surveyed) refine(fp, field, parallel);
    return fp;
}

void fit_cells(Planned& step, const Footprint& fp);

// Plans one pattern over its surveyed footprint; the pattern has been checked.
Planned plan_on(const Pattern& pat, const Footprint& fp, const Scene& scene, const PatternBeam& beam,
                const GasSupply& supply) {
    const std::optional<Gas> gas = patterning::gas_of(pat);
    const bool deposition = gas && is_deposition_gas(*gas);
    const PlanField field{&scene, !deposition};
    const bool parallel = scene.edits->size() >= kParallelEdits;
    const double w = pat.size[0], h = pat.size[1];
    const Vec3 dir = fp.dir, ref = fp.ref;
    const double cos_i = fp.cos_i;

    double area = 0;
    switch (pat.shape) {
        case PatternShape::Rectangle:
        case PatternShape::RegularCrossSection:
        case PatternShape::CleaningCrossSection: area = w * h; break;
        case PatternShape::Line: area = w * beam.probe_diameter; break;
        case PatternShape::Circle: area = kPi * ((w / 2) * (w / 2)); break;
    }
    const double a_eff = pat.shape == PatternShape::RegularCrossSection ? area / 2 : area;

    const double dwell = patterning::effective_dwell_time(pat);
    const double ov = std::clamp(patterning::effective_overlap(pat), -3.0, 0.95);
    const double pitch = (1 - ov) * beam.probe_diameter;
    const double loop_time = dwell * std::max(a_eff / (pitch * pitch), 1.0);
    const double j = beam.current / a_eff;

    Planned step;
    step.pattern = pat;
    step.material = fp.material;
    double seconds = 0, result_depth = 0;

    if (!deposition) {
        const double g = std::min(std::pow(std::max(cos_i, 0.001), -1.6), 9 * std::max(cos_i, 0.0) + 1);
        const bool enhanced = patterning::is_enhanced(pat);
        auto local_rate = [&](Material m) {
            const double boost =
                enhanced && (m == Material::Silicon || m == Material::Oxide || m == Material::Carbon) ? 3.0 : 1.0;
            return materials::milling_rate(m, beam.species) * g * boost;
        };
        if (!pat.application) {
            // Walk the requested depth and add up the dose each layer needs.
            const double delta = pat.depth / kWalkSteps;
            const auto& walk = walk_samples(field, ref, dir, delta, parallel);
            double dose = 0;
            for (const Sdf& f : walk) {
                if (!(f.distance < 0)) continue;
                const double rate = local_rate(f.material);
                if (rate > 0) dose += delta / rate;  // what does not mill takes no dose
                if (f.material == Material::PlatinumSputter) step.sputter_volume += delta * a_eff;
            }
            seconds = a_eff * dose / beam.current;
            result_depth = pat.depth;
        } else {
            // The file's rate fixes the time; walk down to see how deep that time really gets.
            const double file_rate = application::nominal_rate(*pat.application, beam.species);
            seconds = pat.depth * a_eff / (file_rate * beam.current);
            double spent = 0, reached = 0;
            bool used_up = false;
            const auto& walk = walk_samples(field, ref, dir, kFileWalkStep, parallel);
            for (const Sdf& f : walk) {
                double cost = 0;
                if (f.distance < 0) {
                    const double rate = local_rate(f.material);
                    cost = rate > 0 ? kFileWalkStep * a_eff / (rate * beam.current) : kInf;
                    if (f.material == Material::PlatinumSputter) step.sputter_volume += kFileWalkStep * a_eff;
                }
                if (spent + cost >= seconds) {
                    reached += cost > 0 ? (seconds - spent) / cost * kFileWalkStep : kFileWalkStep;
                    used_up = true;
                    break;
                }
                spent += cost;
                reached += kFileWalkStep;
            }
            result_depth = used_up ? reached : patterning::kMaxDepth;
        }
    } else {
        const DepositionGas dg = deposition_gas(*gas);
        std::optional<double> available = supply ? supply(*gas) : std::nullopt;
        double flux = available.value_or(1.0);
        if (std::isnan(flux)) flux = 1;
        flux = std::clamp(flux, 1e-4, 1.0);
        const double refresh =
            pat.refresh_time > 0 ? 0.8 * pat.refresh_time / (std::max(loop_time, 1e-9) + pat.refresh_time) : 0.0;
        const double depletion =
            (1 - refresh) * std::sqrt(dwell / 2e-7) * std::clamp(1 + ov, 0.2, 1.9) * j / flux;
        const double efficiency = 1.8 / (1 + depletion / 6) - 0.4;
        seconds = pat.depth * a_eff / (dg.yield * beam.current);
        result_depth = pat.depth * efficiency;
        step.estimate.deposition_efficiency = efficiency;
        step.deposit = dg.deposit;
    }

    step.estimate.seconds = seconds;
    step.estimate.current_density = j;
    step.estimate.loop_time = loop_time;
    step.estimate.passes = seconds / loop_time;
    step.estimate.result_depth = result_depth;

    step.top = fp.p0 + dir * fp.d_min;
    step.axis_u = fp.axis_u;
    step.axis_v = fp.axis_v;
    step.dir = dir;
    for (std::size_t i = 0; i < patterning::kBands; ++i) {
        step.band_tops[i] = fp.band_min[i] - fp.d_min;
        for (std::size_t j = 0; j < patterning::kCells; ++j) step.cell_tops[i][j] = fp.cell_min[i][j] - fp.d_min;
    }
    step.probe_diameter = beam.probe_diameter;
    step.seconds = seconds;
    step.signed_depth = result_depth;
    step.centre = fp.p0;
    step.half_u = fp.a;
    step.half_v = fp.b;
    fit_cells(step, fp);
    return step;
}

Status check_depth(double depth) {
    if (!(depth > 0) || !(depth <= patterning::kMaxDepth))
        return SimError::out_of_range("depth", depth, 0, patterning::kMaxDepth);
    return {};
}

// A step whose time or depth is not a number would never end.
Status check_step(const Planned& step) {
    if (!std::isfinite(step.seconds) || !std::isfinite(step.signed_depth))
        return SimError::out_of_range("seconds", step.seconds, 0, std::numeric_limits<double>::max());
    return {};
}

// A job with no steps yet, planned with `beam` at `speed` from `now`.
Job empty_job(const PatternBeam& beam, double speed, Instant now) {
    Job job;
    job.start = now;
    job.current = beam.current;
    job.probe_diameter = beam.probe_diameter;
    job.species = beam.species;
    job.speed = speed;
    return job;
}

// Fraction of a step done at simulated time `sim_t` when it starts at `from`.
double fraction(double sim_t, double from, double seconds) {
    if (!(seconds > 0)) return sim_t >= from ? 1.0 : 0.0;
    const double f = (sim_t - from) / seconds;
    if (std::isnan(f)) return 0;
    return std::clamp(f, 0.0, 1.0);
}

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

using Run = CellRun;
using Runs = CellRuns;

// Whether two bands of level runs are cut alike, each run's top within `spread` of the other's.
bool level_with(const Runs& a, const Runs& b, double spread) {
    if (a.count != b.count) return false;
    for (int k = 0; k < a.count; ++k) {
        const Run &p = a.run[static_cast<std::size_t>(k)], &q = b.run[static_cast<std::size_t>(k)];
        if (p.from != q.from || p.to != q.to || !(std::abs(p.surface.top - q.surface.top) < spread)) return false;
    }
    return true;
}

// Cuts a band's cells into runs whose tops lie within `spread` of each other (cells without a
// hit join the run they are in), each hung level from its highest cell. A band that stays one
// run keeps `level`, its sampled height, when that is finite.
Runs runs_of(const std::array<double, kCells>& cells, double level, double spread) {
    Runs out;
    int j = 0;
    while (j < kCells) {
        double lo = kInf, hi = -kInf;
        int e = j;
        for (; e < kCells; ++e) {
            const double c = cells[static_cast<std::size_t>(e)];
            if (!std::isfinite(c)) continue;
            const double nlo = std::min(lo, c), nhi = std::max(hi, c);
            if (lo <= hi && !(nhi - nlo < spread)) break;
            lo = nlo;
            hi = nhi;
        }
        out.run[static_cast<std::size_t>(out.count++)] = Run{j, e, SurfacePlane{lo}};
        j = e;
    }
    if (out.count == 1 && std::isfinite(level)) out.run[0].surface.top = level;
    return out;
}

// How far the crossings of a leaning surface may stray from the plane through them and still
// count as lying on it: the roughness of the specimens' surfaces, far below what a frame shows.
// A cut shallower than that follows the plane through the rough surface's highest points.
constexpr double kRough = 1e-8;

// How far a box hung from a leaning surface overlaps its neighbours: enough that no seam stays
// between them, little enough that its floor, carried on beyond its own part of the surface,
// stays where that surface is.
constexpr double kLeaningOverlap = 1e-9;

// Whether run r hangs from a leaning surface.
bool leaning(const CellRun& r) { return r.surface.slope[0] != 0 || r.surface.slope[1] != 0; }

// Where cell boundary (or cell edge) `k` of a pattern `w` wide lies along u'.
double cell_edge(double w, double k) { return -w / 2 + k * w / kCells; }

// Builds the edits of one step placed by (x, y, z): centre top + x·u' + y·v' + z·n, the top and
// floor of each following the surface plane its run hangs from (level on a level surface).
struct StepEdits {
    const Planned& st;
    std::vector<Edit>& out;

    void put(EditKind kind, Material m, double x, double y, double z, double a, double b, double c, bool cylinder,
             std::array<double, 2> slope = {}) const {
        Vec3 centre = st.top;
        if (x != 0) centre = centre + st.axis_u * x;
        centre = centre + st.axis_v * y + st.dir * z;
        if (!finite(centre) || !std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c)) return;
        out.push_back(Edit::sheared(kind, m, centre, {st.axis_u, st.axis_v, st.dir}, {a, b, c}, slope, cylinder));
    }

    // Band i's runs: those fitted to its leaning surface, else level ones from its cells.
    Runs band(int i) const {
        const auto b = static_cast<std::size_t>(i);
        if (st.surfaces[b]) return *st.surfaces[b];
        return runs_of(st.cell_tops[b], st.band_tops[b], st.cell_spread);
    }

    // Neighbouring boxes overlap, so that no seam of untouched material stays between them: a
    // cut by w/80 along the width, by h/80 across it. The overlap is taken from one box into
    // the other, and which one matters where they hang at different heights where they meet: a
    // cut hung from a higher surface and reaching over a lower one keeps its floor above the
    // lower cut's own, while the other way round it would take a strip of the higher surface
    // down to the lower floor, a groove far deeper than the cut. So a cut reaches from the
    // higher box into the lower, a deposit from the lower into the higher (its top then stays
    // under the higher deposit's). Level boxes, and a box beside one that no ray hit, reach
    // forward (towards +u', +v'). A box hung from a leaning surface reaches kLeaningOverlap
    // only.
    static bool may_reach(EditKind kind, double from_top, double into_top) {
        if (!std::isfinite(into_top) || from_top == into_top) return true;
        return kind == EditKind::Add ? from_top > into_top : from_top < into_top;
    }

    // Depth of run r's surface at the middle of cells [from, to), y across.
    double depth_at(const Run& r, int from, int to, double y) const {
        return r.surface.at(cell_edge(st.pattern.size[0], (from + to) / 2.0), y);
    }

    // Whether run n of `runs` (a band around y) overlaps its neighbour before it, and the one
    // after it, along the width.
    std::pair<bool, bool> reaches_along(EditKind kind, const Runs& runs, int n, double y) const {
        const auto run = [&](int k) -> const Run& { return runs.run[static_cast<std::size_t>(k)]; };
        // Depths of runs k and k + 1 where they meet.
        const auto meet = [&](int k) {
            const int edge = run(k).to;
            return std::pair{depth_at(run(k), edge, edge, y), depth_at(run(k + 1), edge, edge, y)};
        };
        bool after = false, before = false;
        if (n + 1 < runs.count) {
            const auto [self, next] = meet(n);
            after = may_reach(kind, self, next);
        }
        if (n > 0 && std::isfinite(run(n - 1).surface.top)) {
            const auto [prev, self] = meet(n - 1);
            before = !may_reach(kind, prev, self);
        }
        return {before, after};
    }

    // Where run n of `runs` lies along the width: its centre and half extent.
    std::pair<double, double> across(EditKind kind, const Runs& runs, int n, double y) const {
        const Run& r = runs.run[static_cast<std::size_t>(n)];
        const double w = st.pattern.size[0];
        if (r.from == 0 && r.to == kCells) return {0.0, w / 2};
        double from = cell_edge(w, r.from);
        double to = cell_edge(w, r.to);
        const auto [before, after] = reaches_along(kind, runs, n, y);
        const double overlap = leaning(r) ? kLeaningOverlap : w / 80;
        if (before) from -= overlap;
        if (after) to += overlap;
        return {(from + to) / 2, (to - from) / 2};
    }

    // Calls f(n, x, half_x, surface) for each run n of `runs` (a band around y) that was hit,
    // worked by edits of `kind`.
    template <class F>
    void each_run(EditKind kind, const Runs& runs, double y, const F& f) const {
        for (int n = 0; n < runs.count; ++n) {
            const Run& r = runs.run[static_cast<std::size_t>(n)];
            if (!std::isfinite(r.surface.top)) continue;
            const auto [xc, xh] = across(kind, runs, n, y);
            f(n, xc, xh, r.surface);
        }
    }

    // Whether run n of `runs` may overlap across the band edge at y into `next` (the runs of
    // the neighbouring group): into every run of it under the run's cells, with those it
    // overlaps along the width.
    bool may_reach_group(EditKind kind, const Runs& runs, int n, const Runs& next, double y) const {
        const Run& r = runs.run[static_cast<std::size_t>(n)];
        const auto [before, after] = reaches_along(kind, runs, n, y);
        const int from = r.from - (before ? 1 : 0), to = r.to + (after ? 1 : 0);
        for (int k = 0; k < next.count; ++k) {
            const Run& q = next.run[static_cast<std::size_t>(k)];
            if (!(q.to > from && q.from < to)) continue;
            const int lo = std::max(from, q.from), hi = std::min(to, q.to);
            if (!may_reach(kind, depth_at(r, lo, hi, y), depth_at(q, lo, hi, y))) return false;
        }
        return true;
    }

    // Whether some hit run of `runs` under run n of `next` does not overlap into `next` at y.
    bool leaves_seam(EditKind kind, const Runs& runs, const Runs& next, int n, double y) const {
        const Run& q = next.run[static_cast<std::size_t>(n)];
        for (int k = 0; k < runs.count; ++k) {
            const Run& r = runs.run[static_cast<std::size_t>(k)];
            if (r.to > q.from && r.from < q.to && std::isfinite(r.surface.top) &&
                !may_reach_group(kind, runs, k, next, y))
                return true;
        }
        return false;
    }

    // Calls emit(x, half_x, X, H, surface) for each run of each group of neighbouring bands,
    // between lo and hi across the pattern. Bands that lean against the beam group as fitted
    // (`Planned::surfaces`). Level bands of one run each group while their heights differ by
    // less than kLevel; level bands cut into several runs group while they are cut alike and
    // their runs' tops lie within the least spread, each run hung from the highest of its
    // bands. Neighbouring groups overlap by h/80 as `may_reach` allows: a run reaches into the
    // next group where it may over every run it meets there, else the runs of the next group
    // reach back into it where they may (never below lo); where neither may (the heights
    // crossing along the width), the two boxes only meet.
    template <class Emit>
    void band_groups(EditKind kind, double lo, double hi, const Emit& emit) const {
        const double h = st.pattern.size[1];
        std::array<Runs, kBands> runs;
        for (int i = 0; i < kBands; ++i) runs[static_cast<std::size_t>(i)] = band(i);
        struct Group {
            int from, to;  // bands
            Runs runs;
        };
        std::array<Group, kBands> groups;
        int count = 0;
        for (int i = 0; i < kBands;) {
            const auto& fitted = st.surfaces[static_cast<std::size_t>(i)];
            const Runs& base = runs[static_cast<std::size_t>(i)];
            Runs first = base;
            int e = i + 1;
            if (fitted) {
                while (e < kBands && st.surfaces[static_cast<std::size_t>(e)] == fitted) ++e;
            } else {
                const double spread = base.count == 1 ? kLevel : least_spread(st.signed_depth);
                for (; e < kBands && !st.surfaces[static_cast<std::size_t>(e)] &&
                       level_with(runs[static_cast<std::size_t>(e)], base, spread);
                     ++e) {
                    if (base.count == 1) continue;
                    for (std::size_t k = 0; k < static_cast<std::size_t>(base.count); ++k)
                        first.run[k].surface.top =
                            std::min(first.run[k].surface.top, runs[static_cast<std::size_t>(e)].run[k].surface.top);
                }
            }
            groups[static_cast<std::size_t>(count++)] = Group{i, e, first};
            i = e;
        }
        const auto start = [&](const Group& g) { return std::max(-h / 2 + g.from * h / kBands, lo); };
        const auto end = [&](const Group& g) { return std::min(-h / 2 + g.to * h / kBands, hi); };
        for (int g = 0; g < count; ++g) {
            const Group& group = groups[static_cast<std::size_t>(g)];
            const double x = start(group), top = end(group);
            if (!(top > x)) continue;
            const Group* next = g + 1 < count ? &groups[static_cast<std::size_t>(g + 1)] : nullptr;
            const Group* prev = g > 0 ? &groups[static_cast<std::size_t>(g - 1)] : nullptr;
            if (prev && !(end(*prev) > start(*prev))) prev = nullptr;
            each_run(kind, group.runs, (x + top) / 2, [&](int n, double xc, double xh, const SurfacePlane& surface) {
                const double overlap = leaning(group.runs.run[static_cast<std::size_t>(n)]) ? kLeaningOverlap : h / 80;
                double from = x, to = top;
                if (next && may_reach_group(kind, group.runs, n, next->runs, top)) to += overlap;
                if (prev && leaves_seam(kind, prev->runs, group.runs, n, x) &&
                    may_reach_group(kind, group.runs, n, prev->runs, x))
                    from = std::max(x - overlap, lo);
                emit(xc, xh, from, to, surface);
            });
        }
    }

    // A line's runs: those of its two middle bands when they lean as one, else the higher of
    // the two in each cell, placed at 0 where neither was hit.
    Runs middle() const {
        if (st.surfaces[3] && st.surfaces[3] == st.surfaces[4]) return *st.surfaces[3];
        std::array<double, kCells> cells;
        for (std::size_t j = 0; j < cells.size(); ++j) cells[j] = std::min(st.cell_tops[3][j], st.cell_tops[4][j]);
        Runs r = runs_of(cells, std::min(st.band_tops[3], st.band_tops[4]), st.cell_spread);
        if (r.count == 1 && !std::isfinite(r.run[0].surface.top)) r.run[0].surface.top = 0;
        return r;
    }

    // The surface of a circle: the fitted one when all bands lean as one run, else level at the
    // higher of the two middle bands, 0 when neither was hit.
    SurfacePlane round() const {
        const auto& all = st.surfaces[0];
        if (all && all->count == 1 &&
            std::all_of(st.surfaces.begin(), st.surfaces.end(), [&](const auto& s) { return s == all; }))
            return all->run[0].surface;
        const double r = std::min(st.band_tops[3], st.band_tops[4]);
        return SurfacePlane{std::isfinite(r) ? r : 0.0};
    }

    // A draped edit (`Planned::drape`) across the whole width between y0 and y1 across the
    // pattern, over the surface of footprint rows r0 − rows to r0 + 3·rows, `rows` apart (the
    // band's own three and the nearest of either neighbour, which its box may reach into; rows
    // beyond the footprint repeat its edge row; one row throughout when `rows` is 0), on the
    // fine grid between them: a cut `l` below the surface, its top kCutAbove above the highest
    // of them; or (Add) material whose top stands `l` above the surface and whose floor lies
    // `below` under the lowest of them.
    void drape(EditKind kind, Material m, double y0, double y1, int r0, int rows, double l, double below) const {
        const auto& grid = *st.drape;
        const double a = st.half_u, b = st.half_v;
        std::array<double, Drape::kRows * Drape::kColumns> surface{};
        double hi = kInf, lo = -kInf;
        for (std::size_t j = 0; j < Drape::kRows; ++j) {
            const int r = std::clamp(r0 * kRefine + (static_cast<int>(j) - kRefine) * rows, 0, kFineRows - 1);
            for (std::size_t k = 0; k < Drape::kColumns; ++k) {
                const double d = grid[static_cast<std::size_t>(r) * Drape::kColumns + k];
                surface[j * Drape::kColumns + k] = d;
                hi = std::min(hi, d);
                lo = std::max(lo, d);
            }
        }
        // The level cap, the farthest point of the draped cap and how far the draped cap lies
        // below the surface.
        const bool add = kind == EditKind::Add;
        const double cap = add ? lo + below : hi - kCutAbove;
        const double far = add ? hi - l : lo + l;
        const double under = add ? -l : l;
        const double z = (cap + far) / 2, c = std::abs(far - cap) / 2;
        const double yc = (y0 + y1) / 2, yh = (y1 - y0) / 2;
        Drape d;
        auto relief = Drape::flat();
        for (std::size_t i = 0; i < surface.size(); ++i) relief->depth[i] = static_cast<float>(surface[i] - hi);
        d.relief = std::move(relief);
        d.base = hi + under - z;
        d.v0 = -b + (r0 - rows) * b / kBands - yc;
        d.dv = rows * b / (kBands * kRefine);
        const Vec3 centre = st.top + st.axis_v * yc + st.dir * z;
        if (!finite(centre) || !std::isfinite(c)) return;
        Edit e = Edit::draped_box(kind, m, centre, {st.axis_u, st.axis_v, st.dir}, {a, yh, c}, d);
        if (std::isfinite(e.drape.scale)) out.push_back(std::move(e));
    }

    // The edits of a step on a draped surface; false for a circle, which hangs level.
    bool make_draped(double f) const {
        const double h = st.pattern.size[1];
        const double depth = std::abs(st.signed_depth);
        const double l = f * depth;
        const bool grows = st.deposit && st.signed_depth >= 0;
        const double band = h / kBands;
        // Band i between lo and hi across the pattern, reaching half a band (a row) into the
        // next: the two follow the same surface there, so their union has no seam, however
        // coarse the frame that shows it.
        const auto bands = [&](EditKind kind, Material m, double lo, double hi, double along, double below) {
            for (int i = 0; i < kBands; ++i) {
                const double y0 = std::max(-h / 2 + i * band, lo);
                const double y1 = std::min(-h / 2 + (i + 1) * band, hi);
                if (!(y1 > y0)) continue;
                drape(kind, m, y0, i + 1 < kBands && y1 < hi ? std::min(y1 + band / 2, hi) : y1, 2 * i, 1, along, below);
            }
        };
        const PatternShape shape = st.pattern.shape;
        if (shape == PatternShape::Circle) return false;
        if (grows) {
            const Material m = *st.deposit;
            if (shape == PatternShape::Line)
                drape(EditKind::Add, m, -st.probe_diameter / 2, st.probe_diameter / 2, kBands, 0, l, kDepositBelow);
            else
                bands(EditKind::Add, m, -h / 2, h / 2, l, kDepositBelow);
            return true;
        }
        switch (shape) {
            case PatternShape::Rectangle: bands(EditKind::Remove, Material::Void, -h / 2, h / 2, l, 0); break;
            case PatternShape::CleaningCrossSection:
                bands(EditKind::Remove, Material::Void, h / 2 - f * h, h / 2, depth, 0);
                break;
            case PatternShape::RegularCrossSection: {
                // Slice k is cut ak deep; of two neighbouring slices the shallower reaches half a
                // band into the deeper, where the deeper one's floor stays.
                const auto slice_depth = [&](int k) {
                    if (k < 0 || k >= kBands) return 0.0;
                    return (1 - k / double{kBands}) * depth * std::clamp(kBands * f - (kBands - 1 - k), 0.0, 1.0);
                };
                for (int k = 0; k < kBands; ++k) {
                    const double ak = slice_depth(k), before = slice_depth(k - 1), after = slice_depth(k + 1);
                    if (!(ak > 0)) continue;
                    const double y0 = -h / 2 + k * band, y1 = y0 + band;
                    drape(EditKind::Remove, Material::Void, before > 0 && ak <= before ? y0 - band / 2 : y0,
                          after > 0 && ak < after ? y1 + band / 2 : y1, 2 * k, 1, ak, 0);
                }
                // Sputtered material lines the finished face as the last slice goes down: from
                // the surface down to where the face's shallowest floor lies.
                const double e = std::clamp(kBands * f - (kBands - 1), 0.0, 1.0) * depth;
                const double lining = std::min(0.006 * e, 1.5e-7);
                if (lining > 1e-9 && !st.deposit) {
                    double spread = 0;
                    const auto& grid = *st.drape;
                    double hi = kInf, lo = -kInf;
                    for (std::size_t r = 0; r <= 2 * Drape::kRefine; ++r)
                        for (std::size_t k = 0; k < Drape::kColumns; ++k) {
                            hi = std::min(hi, grid[r * Drape::kColumns + k]);
                            lo = std::max(lo, grid[r * Drape::kColumns + k]);
                        }
                    spread = lo - hi;
                    if (e > spread) drape(EditKind::Add, st.material, -h / 2, -h / 2 + lining, 0, 1, 0, e - spread);
                }
                break;
            }
            case PatternShape::Line:
                drape(EditKind::Remove, Material::Void, -st.probe_diameter / 2, st.probe_diameter / 2, kBands, 0, l, 0);
                break;
            case PatternShape::Circle: break;
        }
        return true;
    }

    void make(double f) const {
        if (st.drape && make_draped(f)) return;
        const double w = st.pattern.size[0], h = st.pattern.size[1];
        const double depth = std::abs(st.signed_depth);
        const double l = f * depth;
        const bool grows = st.deposit && st.signed_depth >= 0;
        const auto each = [&](EditKind kind, const Runs& runs, double y, const auto& g) {
            each_run(kind, runs, y, [&](int, double xc, double xh, const SurfacePlane& s) { g(xc, xh, s); });
        };
        if (!grows) {
            const Material none = Material::Void;
            // A cut `to` deep below the surface s across x ± xh, y ± yh.
            const auto cut = [&](double x, double y, double xh, double yh, double to, const SurfacePlane& s) {
                put(EditKind::Remove, none, x, y, s.at(x, y) + (to - kCutAbove) / 2, xh, yh, (to + kCutAbove) / 2,
                    false, s.slope);
            };
            switch (st.pattern.shape) {
                case PatternShape::Rectangle:
                    band_groups(EditKind::Remove, -h / 2, h / 2,
                                [&](double xc, double xh, double x, double top, const SurfacePlane& s) {
                        cut(xc, (x + top) / 2, xh, (top - x) / 2, l, s);
                    });
                    break;
                case PatternShape::CleaningCrossSection:
                    band_groups(EditKind::Remove, h / 2 - f * h, h / 2,
                                [&](double xc, double xh, double x, double top, const SurfacePlane& s) {
                        cut(xc, (x + top) / 2, xh, (top - x) / 2, depth, s);
                    });
                    break;
                case PatternShape::RegularCrossSection: {
                    for (int k = 0; k < kBands; ++k) {
                        const double ak = (1 - k / double{kBands}) * depth * std::clamp(kBands * f - (kBands - 1 - k), 0.0, 1.0);
                        if (!(ak > 0)) continue;
                        const double y = (k + 0.5) * h / kBands - h / 2;
                        each(EditKind::Remove, band(k), y, [&](double xc, double xh, const SurfacePlane& s) {
                            cut(xc, y, xh, h / (2 * kBands), ak, s);
                        });
                    }
                    // Sputtered material lines the finished face as the last slice goes down.
                    const double e = std::clamp(kBands * f - (kBands - 1), 0.0, 1.0) * depth;
                    const double lining = std::min(0.006 * e, 1.5e-7);
                    const double y = lining / 2 - h / 2;
                    if (lining > 1e-9 && !st.deposit)
                        each(EditKind::Add, band(0), y, [&](double xc, double xh, const SurfacePlane& s) {
                            put(EditKind::Add, st.material, xc, y, s.at(xc, y) + e / 2, xh, lining / 2, e / 2, false,
                                s.slope);
                        });
                    break;
                }
                case PatternShape::Line:
                    each(EditKind::Remove, middle(), 0, [&](double xc, double xh, const SurfacePlane& s) {
                        cut(xc, 0, xh, st.probe_diameter / 2, l, s);
                    });
                    break;
                case PatternShape::Circle: {
                    const SurfacePlane s = round();
                    put(EditKind::Remove, none, 0, 0, s.at(0, 0) + (l - kCutAbove) / 2, w / 2, w / 2,
                        (l + kCutAbove) / 2, true, s.slope);
                    break;
                }
            }
        } else {
            const Material m = *st.deposit;
            const double t = l + kDepositBelow;
            // A deposit across x ± xh, y ± yh, from l above the surface s to kDepositBelow under it.
            const auto grow = [&](double x, double y, double xh, double yh, bool cylinder, const SurfacePlane& s) {
                put(EditKind::Add, m, x, y, s.at(x, y) - t / 2 + kDepositBelow, xh, yh, t / 2, cylinder, s.slope);
            };
            switch (st.pattern.shape) {
                case PatternShape::Rectangle:
                case PatternShape::RegularCrossSection:
                case PatternShape::CleaningCrossSection:
                    band_groups(EditKind::Add, -h / 2, h / 2,
                                [&](double xc, double xh, double x, double top, const SurfacePlane& s) {
                        grow(xc, (x + top) / 2, xh, (top - x) / 2, false, s);
                    });
                    break;
                case PatternShape::Line:
                    each(EditKind::Add, middle(), 0, [&](double xc, double xh, const SurfacePlane& s) {
                        grow(xc, 0, xh, st.probe_diameter / 2, false, s);
                    });
                    break;
                case PatternShape::Circle:
                    grow(0, 0, w / 2, w / 2, true, round());
                    break;
            }
        }
    }
};

// A plane fitted (least squares) through the crossings of footprint rows [r0, r1] and the
// columns c of [c0, c1] (the edges of cells c0 to c1 − 1) that `keep(c)` keeps, lifted to the highest of them, as a SurfacePlane below the footprint's
// highest sample; and the crossings' residues below it. None when a ray there missed.
struct FittedPlane {
    SurfacePlane plane;
    double spread = 0;  // how far the lowest crossing lies below the plane
};
// With `hits_only`, the crossings of rays that missed are left out instead.
template <class Keep>
std::optional<FittedPlane> fit_plane(const Footprint& fp, int r0, int r1, int c0, int c1, const Keep& keep,
                                     bool hits_only = false) {
    const auto each = [&](const auto& f) {
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c) {
                if (!keep(c)) continue;
                const double d = fp.crossings[static_cast<std::size_t>(r * kCellColumns + c)];
                if (hits_only && !std::isfinite(d)) continue;
                if (!std::isnan(d)) f(-fp.a + c * 2 * fp.a / kCells, -fp.b + r * fp.b / kBands, d - fp.d_min);
            }
    };
    double n = 0, ms = 0, mt = 0, md = 0;
    bool missed = false;
    each([&](double s, double t, double d) {
        missed = missed || !std::isfinite(d);
        n += 1;
        ms += s;
        mt += t;
        md += d;
    });
    if (missed || n < 3) return std::nullopt;
    ms /= n;
    mt /= n;
    md /= n;
    double ss = 0, tt = 0, st = 0, sd = 0, td = 0;
    each([&](double s, double t, double d) {
        ss += (s - ms) * (s - ms);
        tt += (t - mt) * (t - mt);
        st += (s - ms) * (t - mt);
        sd += (s - ms) * (d - md);
        td += (t - mt) * (d - md);
    });
    const double det = ss * tt - st * st;
    if (!(det > 0)) return std::nullopt;
    const std::array<double, 2> slope{(sd * tt - td * st) / det, (td * ss - sd * st) / det};
    double top = kInf, bottom = -kInf;
    each([&](double s, double t, double d) {
        const double rest = d - slope[0] * s - slope[1] * t;
        top = std::min(top, rest);
        bottom = std::max(bottom, rest);
    });
    return FittedPlane{SurfacePlane{top, slope}, bottom - top};
}
std::optional<FittedPlane> fit_plane(const Footprint& fp, int r0, int r1, int c0, int c1) {
    return fit_plane(fp, r0, r1, c0, c1, [](int) { return true; });
}

// Fits `Planned::surfaces` with cells of `cell_spread` (kRough at least: the spread below),
// when the surface under the pattern leans against the beam (the plane through all its
// crossings falls over it by a 64th of the depth or more, and kLevel) and is a plane piece by
// piece: each band is cut into runs of neighbouring cells whose crossings lie within the spread
// against the band's plane, neighbouring runs joined while one plane fits them within the
// spread, and each run hangs from the plane through its own crossings, which must fit them
// within the spread. Where a band fails that (a step across it, a ray that missed), no band
// keeps its runs, and the result is true: the surface leans but is not a plane piece by piece
// (every band is then draped over it, `drape_surface`). Neighbouring bands of one run each
// group while one plane fits all their crossings within the spread.
bool fit_surfaces(Planned& step, const Footprint& fp, double cell_spread) {
    step.surfaces = {};
    const double spread = std::max(cell_spread, kRough);
    const auto leans = [&](const std::optional<FittedPlane>& p) {
        return p && std::abs(p->plane.slope[0]) * 2 * fp.a + std::abs(p->plane.slope[1]) * 2 * fp.b >=
                        std::max(kLevel, std::abs(step.signed_depth) / 64);
    };
    const auto whole = fit_plane(fp, 0, 2 * kBands, 0, kCells);
    if (!whole) return leans(fit_plane(fp, 0, 2 * kBands, 0, kCells, [](int) { return true; }, true));
    if (!leans(whole)) return false;
    for (int i = 0; i < kBands; ++i) {
        const int r0 = 2 * i, r1 = 2 * i + 2;
        const auto fit = fit_plane(fp, r0, r1, 0, kCells);
        if (!fit) {
            step.surfaces = {};
            return true;
        }
        // Each column's highest crossing against the band's plane (NaN: not traced), and each
        // cell's from the traced columns at and around its edges.
        std::array<double, kCellColumns> column;
        column.fill(std::numeric_limits<double>::quiet_NaN());
        for (int r = r0; r <= r1; ++r)
            for (int c = 0; c < kCellColumns; ++c) {
                const double d = fp.crossings[static_cast<std::size_t>(r * kCellColumns + c)];
                if (std::isnan(d)) continue;
                const double rest = d - fp.d_min - fit->plane.slope[0] * (-fp.a + c * 2 * fp.a / kCells) -
                                    fit->plane.slope[1] * (-fp.b + r * fp.b / kBands);
                double& top = column[static_cast<std::size_t>(c)];
                top = std::isnan(top) ? rest : std::min(top, rest);
            }
        std::array<double, kCells> cells;
        for (int j = 0; j < kCells; ++j) {
            int lo = j, hi = j + 1;
            while (lo > 0 && std::isnan(column[static_cast<std::size_t>(lo)])) --lo;
            while (hi < kCells && std::isnan(column[static_cast<std::size_t>(hi)])) ++hi;
            cells[static_cast<std::size_t>(j)] =
                std::min(column[static_cast<std::size_t>(lo)], column[static_cast<std::size_t>(hi)]);
        }
        const Runs across = runs_of(cells, kInf, spread);
        // A run's crossings: those of its columns that lie with its cells (an edge column it
        // shares with a cell beyond a step may lie beyond the step).
        const auto of_run = [&](int from, int to) {
            const double top = *std::min_element(cells.begin() + from, cells.begin() + to);
            return [&column, top, spread](int c) { return column[static_cast<std::size_t>(c)] - top < spread; };
        };
        // Join neighbouring runs while one plane fits them, then hang each.
        Runs runs;
        for (int n = 0; n < across.count; ++n) {
            const Run& r = across.run[static_cast<std::size_t>(n)];
            if (runs.count > 0) {
                Run& last = runs.run[static_cast<std::size_t>(runs.count - 1)];
                const auto both = fit_plane(fp, r0, r1, last.from, r.to);
                if (both && both->spread < spread) {
                    last.to = r.to;
                    continue;
                }
            }
            runs.run[static_cast<std::size_t>(runs.count++)] = r;
        }
        for (int n = 0; n < runs.count; ++n) {
            Run& r = runs.run[static_cast<std::size_t>(n)];
            const auto own = fit_plane(fp, r0, r1, r.from, r.to, of_run(r.from, r.to));
            if (!own || !(own->spread < spread)) {
                step.surfaces = {};
                return true;
            }
            r.surface = own->plane;
        }
        step.surfaces[static_cast<std::size_t>(i)] = runs;
    }
    // Neighbouring bands of one run each that lie on one plane: one box.
    for (int i = 0; i < kBands;) {
        int e = i + 1;
        if (step.surfaces[static_cast<std::size_t>(i)]->count == 1) {
            std::optional<FittedPlane> all;
            for (; e < kBands && step.surfaces[static_cast<std::size_t>(e)]->count == 1; ++e) {
                const auto more = fit_plane(fp, 2 * i, 2 * e + 2, 0, kCells);
                if (!more || !(more->spread < spread)) break;
                all = more;
            }
            if (all)
                for (int k = i; k < e; ++k)
                    step.surfaces[static_cast<std::size_t>(k)] = Runs{{Run{0, kCells, all->plane}}, 1};
        }
        i = e;
    }
    return false;
}

// The median of the first n values of v (n > 0), which it reorders.
template <std::size_t N>
double median_of(std::array<double, N>& v, std::size_t n) {
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.begin() + static_cast<std::ptrdiff_t>(n));
    if (n % 2 == 1) return *mid;
    return (*mid + *std::max_element(v.begin(), mid)) / 2;
}

// The footprint's samples as the planner drapes them: the traced columns (every one when the
// cells were surveyed, else every kCellStride-th) and the slopes of the surface along u' and
// across it, each the median of the slopes between neighbouring samples that hit. Unlike a
// least-squares plane, the median slope is that of the surface's plane parts, whatever steps,
// pits or particles lie between them.
struct SampleSlopes {
    int step = 1;
    std::array<double, 2> slope{};
    // How far the slopes between neighbouring samples stray from the median ones, in the median
    // (as a depth difference between neighbours, m).
    double roughness = 0;
};
std::optional<SampleSlopes> sample_slopes(const Footprint& fp) {
    SampleSlopes out;
    out.step = std::isnan(fp.crossings[static_cast<std::size_t>(kCellColumns + 1)]) ? kCellStride : 1;
    const int step = out.step;
    const double du = step * 2 * fp.a / kCells, dv = fp.b / kBands;
    constexpr std::size_t kMost = 2 * kRows * kCellColumns;
    std::array<double, kMost> along{}, across{};
    std::size_t na = 0, nc = 0;
    const auto at = [&](int r, int c) { return fp.crossings[static_cast<std::size_t>(r * kCellColumns + c)]; };
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCellColumns; c += step) {
            const double d = at(r, c);
            if (!std::isfinite(d)) continue;
            if (c + step <= kCells && std::isfinite(at(r, c + step))) along[na++] = (at(r, c + step) - d) / du;
            if (r + 1 < kRows && std::isfinite(at(r + 1, c))) across[nc++] = (at(r + 1, c) - d) / dv;
        }
    if (na == 0 || nc == 0) return std::nullopt;
    std::array<double, kMost> a = along, b = across;
    out.slope = {median_of(a, na), median_of(b, nc)};
    std::array<double, 2 * kMost> off{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < na; ++i) off[n++] = std::abs(along[i] - out.slope[0]) * du;
    for (std::size_t i = 0; i < nc; ++i) off[n++] = std::abs(across[i] - out.slope[1]) * dv;
    out.roughness = median_of(off, n);
    return out;
}

void refine(Footprint& fp, const PlanField& field, bool parallel) {
    const auto slopes = sample_slopes(fp);
    if (!slopes) return;
    const int step = slopes->step;
    const auto at = [&](int r, int c) { return fp.crossings[static_cast<std::size_t>(r * kCellColumns + c)]; };
    const auto rest = [&](int r, int c) {
        return at(r, c) - slopes->slope[0] * (c * 2 * fp.a / kCells) - slopes->slope[1] * (r * fp.b / kBands);
    };
    // Each traced sample against the median of those around it, itself included: a sample that
    // lies deeper (a pit a ray happens to meet) or missed takes the median, as the planner
    // cleans it when draping, so that it asks for no finer survey; one that stands out above
    // it (a particle) stays, and the spans around it are traced finely.
    std::array<double, kRows * kCellColumns> clean;
    clean.fill(std::numeric_limits<double>::quiet_NaN());
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCellColumns; c += step) {
            std::array<double, 9> hits{};
            std::size_t n = 0;
            for (int i = std::max(r - 1, 0); i <= std::min(r + 1, kRows - 1); ++i)
                for (int j = std::max(c - step, 0); j <= std::min(c + step, kCells); j += step)
                    if (std::isfinite(at(i, j))) hits[n++] = rest(i, j);
            if (n == 0) continue;
            const double m = median_of(hits, n);
            const double own = std::isfinite(at(r, c)) ? rest(r, c) : kInf;
            clean[static_cast<std::size_t>(r * kCellColumns + c)] = own - m <= kRefineStep ? own : m;
        }
    const auto apart = [&](int r0, int c0, int r1, int c1) {
        const double d0 = clean[static_cast<std::size_t>(r0 * kCellColumns + c0)];
        const double d1 = clean[static_cast<std::size_t>(r1 * kCellColumns + c1)];
        return !std::isfinite(d0) || !std::isfinite(d1) || std::abs(d1 - d0) > kRefineStep;
    };
    // The spans (row r to r + 1, traced column c to c + step) to refine.
    std::vector<char> span(static_cast<std::size_t>(kRows * kCellColumns), 0);
    const auto mark = [&](int r, int c) {
        if (r >= 0 && r < kRows - 1 && c >= 0 && c < kCells) span[static_cast<std::size_t>(r * kCellColumns + c)] = 1;
    };
    bool any = false;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCellColumns; c += step) {
            if (c + step <= kCells && apart(r, c, r, c + step)) {
                mark(r - 1, c);
                mark(r, c);
                any = true;
            }
            if (r + 1 < kRows && apart(r, c, r + 1, c)) {
                mark(r, c - step);
                mark(r, c);
                any = true;
            }
        }
    if (!any) return;
    constexpr auto columns = static_cast<std::size_t>(kFineColumns);
    fp.fine.assign(static_cast<std::size_t>(kFineRows) * columns, std::numeric_limits<double>::quiet_NaN());
    // The nodes to trace: those of the spans marked, the survey's own taken as they are.
    std::vector<std::size_t> nodes;
    std::vector<char> wanted(fp.fine.size(), 0);
    for (int r = 0; r + 1 < kRows; ++r)
        for (int c = 0; c < kCells; c += step) {
            if (!span[static_cast<std::size_t>(r * kCellColumns + c)]) continue;
            for (int i = r * kRefine; i <= (r + 1) * kRefine; ++i)
                for (int j = c * kRefine; j <= (c + step) * kRefine; ++j) {
                    const auto n = static_cast<std::size_t>(i) * columns + static_cast<std::size_t>(j);
                    if (wanted[n]) continue;
                    wanted[n] = 1;
                    if (i % kRefine == 0 && j % (kRefine * step) == 0) fp.fine[n] = at(i / kRefine, j / kRefine);
                    else nodes.push_back(n);
                }
        }
    std::vector<double> crossed(nodes.size());
    for_each_index(nodes.size(), parallel || nodes.size() >= 64, [&](std::size_t k, SpecimenScratch& scratch) {
        const auto i = static_cast<double>(nodes[k] / columns), j = static_cast<double>(nodes[k] % columns);
        const Vec3 start = fp.p0 + fp.axis_u * (-fp.a + j * 2 * fp.a / (kFineColumns - 1)) +
                           fp.axis_v * (-fp.b + i * 2 * fp.b / (kFineRows - 1));
        const auto hit = scene::trace_below(field.sharing(scratch), start, fp.dir, scene::kTraceEps,
                                            scene::kTopWithoutNeedle);
        crossed[k] = hit ? crossing_depth(field.sharing(scratch), *hit, fp.p0, fp.dir) : kInf;
    });
    for (std::size_t k = 0; k < nodes.size(); ++k) fp.fine[nodes[k]] = crossed[k];
}

// The mean of the values other than NaN that `visit(f)` passes to f; NaN when there are none.
template <class Visit>
double mean_of(const Visit& visit) {
    double sum = 0;
    int n = 0;
    visit([&](double v) {
        if (!std::isnan(v)) {
            sum += v;
            ++n;
        }
    });
    return n > 0 ? sum / n : std::numeric_limits<double>::quiet_NaN();
}

// How far above its neighbourhood, in depths of the cut, a sample that stands out may lie for
// the pattern to be draped without the fine survey: what such a feature (a bead a ray happens
// to meet) is like between the samples is not known, and a floor drawn from the samples around
// it would shave its top, so the pattern keeps the level boxes hung from each band's highest
// sample.
constexpr double kTallFeature = 4;

// On the fine grid, a step is lifted (below) only where it is deeper than this many depths of
// the cut: there a floor drawn down through the higher side would cut a groove far deeper than
// the cut into its edge (what nanometres of imaging damage would show as a line along every
// wall), while a floor kept up leaves no more than the cut's own depth standing beside it.
constexpr double kLiftedStep = 8;

// The footprint's surface for draping (`Planned::drape`): the crossings' depths below the
// highest sample, on the fine grid. Against the median slopes (`sample_slopes`), a traced
// survey sample whose residue stands out of the median of its neighbourhood (itself and the
// traced samples around it) by more than `tolerance`, or whose ray missed, takes that median: a
// pit or a particle a ray happens to meet (without the fine survey the particle goes with the
// cut), or a ray that misses, moves no floor, while a step that runs across several samples (an earlier cut's
// wall) holds the median on either side and stays. Samples with no hit around them take their
// neighbours' mean, outward from the hits; the columns not traced lie on the line between the
// traced ones of their row, and the fine grid on the surface interpolated between the survey's
// samples, except where the footprint was traced finely (`Footprint::fine`): there the fine
// crossings stand as they are (a feature the survey met is followed, not taken for a stray
// sample), missed rays filled in, and a node below a neighbour across a step deeper than
// kLiftedStep depths takes the neighbour's height. Without the fine survey, a sample below a
// neighbour by more than twice the tolerance takes the neighbour's height. None when no two
// neighbouring rays hit, and without the fine survey when a sample stands out above its
// neighbourhood by more than kTallFeature depths.
std::optional<std::vector<double>> drape_surface(const Footprint& fp, double depth, double tolerance) {
    const auto slopes = sample_slopes(fp);
    if (!slopes) return std::nullopt;
    const int step = slopes->step;
    constexpr int kN = kRows * kCellColumns;
    const auto at = [](int r, int c) { return static_cast<std::size_t>(r * kCellColumns + c); };
    const auto plane = [&](double r, double c) {
        return slopes->slope[0] * (-fp.a + c * 2 * fp.a / kCells) + slopes->slope[1] * (-fp.b + r * fp.b / kBands);
    };
    std::array<double, kN> rest;
    rest.fill(std::numeric_limits<double>::quiet_NaN());
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCellColumns; c += step) rest[at(r, c)] = fp.crossings[at(r, c)] - fp.d_min - plane(r, c);
    // Calls f(value) for the traced samples around (r, c), itself included.
    const auto around = [&](const std::array<double, kN>& v, int r, int c, const auto& f) {
        for (int i = std::max(r - 1, 0); i <= std::min(r + 1, kRows - 1); ++i)
            for (int j = std::max(c - step, 0); j <= std::min(c + step, kCells); j += step) f(v[at(i, j)]);
    };
    std::array<double, kN> clean;
    clean.fill(std::numeric_limits<double>::quiet_NaN());
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCellColumns; c += step) {
            std::array<double, 9> hits{};
            std::size_t n = 0;
            around(rest, r, c, [&](double v) {
                if (std::isfinite(v)) hits[n++] = v;
            });
            if (n == 0) continue;
            const double own = rest[at(r, c)];
            const double m = median_of(hits, n);
            if (fp.fine.empty() && m - own > kTallFeature * depth && m - own > tolerance) return std::nullopt;
            clean[at(r, c)] = std::isfinite(own) && std::abs(own - m) <= tolerance ? own : m;
        }
    for (bool left = true; left;) {
        left = false;
        std::array<double, kN> next = clean;
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCellColumns; c += step) {
                if (!std::isnan(clean[at(r, c)])) continue;
                const double m = mean_of([&](const auto& f) { around(clean, r, c, f); });
                if (!std::isnan(m)) next[at(r, c)] = m;
                else left = true;
            }
        clean = next;
    }
    // Without the fine survey (the imaging damage's), a sample below a neighbour by more than
    // twice the tolerance takes the neighbour's height: a floor drawn between the survey's
    // samples never reaches under the higher side of a step by more than that.
    if (fp.fine.empty()) {
        std::array<double, kN> lifted = clean;
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCellColumns; c += step) {
                double high = kInf;
                around(clean, r, c, [&](double v) {
                    if (!std::isnan(v)) high = std::min(high, v);
                });
                if (clean[at(r, c)] - high > 2 * tolerance) lifted[at(r, c)] = high;
            }
        clean = lifted;
    }
    // Every column of the survey's rows, then the fine grid between them.
    std::array<double, kN> coarse;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCellColumns; ++c) {
            const int c0 = c / step * step, c1 = std::min(c0 + step, kCells);
            const double w = c1 > c0 ? static_cast<double>(c - c0) / (c1 - c0) : 0.0;
            coarse[at(r, c)] = clean[at(r, c0)] + (clean[at(r, c1)] - clean[at(r, c0)]) * w;
        }
    constexpr auto columns = static_cast<std::size_t>(kFineColumns);
    const auto node = [](int i, int j) { return static_cast<std::size_t>(i) * columns + static_cast<std::size_t>(j); };
    std::vector<double> out(static_cast<std::size_t>(kFineRows) * columns);
    for (int i = 0; i < kFineRows; ++i)
        for (int j = 0; j < kFineColumns; ++j) {
            const int r = std::min(i / kRefine, kRows - 2), c = std::min(j / kRefine, kCells - 1);
            const double fv = static_cast<double>(i - r * kRefine) / kRefine, fu = static_cast<double>(j - c * kRefine) / kRefine;
            const double lo = coarse[at(r, c)] + (coarse[at(r, c + 1)] - coarse[at(r, c)]) * fu;
            const double hi = coarse[at(r + 1, c)] + (coarse[at(r + 1, c + 1)] - coarse[at(r + 1, c)]) * fu;
            out[node(i, j)] = lo + (hi - lo) * fv;
        }
    if (!fp.fine.empty()) {
        const auto fine_plane = [&](int i, int j) {
            return plane(static_cast<double>(i) / kRefine, static_cast<double>(j) / kRefine);
        };
        const auto traced = [&](int i, int j) { return !std::isnan(fp.fine[node(i, j)]); };
        // Calls f(value) for the nodes around (i, j), itself included.
        const auto near = [&](const std::vector<double>& v, int i, int j, const auto& f) {
            for (int ii = std::max(i - 1, 0); ii <= std::min(i + 1, kFineRows - 1); ++ii)
                for (int jj = std::max(j - 1, 0); jj <= std::min(j + 1, kFineColumns - 1); ++jj) f(v[node(ii, jj)]);
        };
        std::vector<double> fine = out;
        bool missed = false;
        for (int i = 0; i < kFineRows; ++i)
            for (int j = 0; j < kFineColumns; ++j)
                if (traced(i, j)) {
                    const double d = fp.fine[node(i, j)];
                    fine[node(i, j)] = std::isfinite(d) ? d - fp.d_min - fine_plane(i, j) : std::numeric_limits<double>::quiet_NaN();
                    missed = missed || !std::isfinite(d);
                }
        for (bool filled = true; missed && filled;) {
            missed = filled = false;
            std::vector<double> next = fine;
            for (int i = 0; i < kFineRows; ++i)
                for (int j = 0; j < kFineColumns; ++j) {
                    if (!std::isnan(fine[node(i, j)])) continue;
                    const double m = mean_of([&](const auto& f) { near(fine, i, j, f); });
                    if (!std::isnan(m)) {
                        next[node(i, j)] = m;
                        filled = true;
                    } else {
                        missed = true;
                    }
                }
            fine.swap(next);
        }
        // A node below a neighbour by more than twice the tolerance takes the neighbour's height
        // where that is a step: where the surface on either side of the two does not fall as
        // steeply on along the line through them (a steep slope, which the fine grid follows,
        // keeps its nodes).
        out = fine;
        const auto inside = [](int i, int j) { return i >= 0 && i < kFineRows && j >= 0 && j < kFineColumns; };
        for (int i = 0; i < kFineRows; ++i)
            for (int j = 0; j < kFineColumns; ++j) {
                if (!traced(i, j)) continue;
                const double x = fine[node(i, j)];
                double& to = out[node(i, j)];
                for (int di = -1; di <= 1; ++di)
                    for (int dj = -1; dj <= 1; ++dj) {
                        if ((di == 0 && dj == 0) || !inside(i + di, j + dj)) continue;
                        const double y = fine[node(i + di, j + dj)];
                        const double jump = x - y;
                        if (!(jump > 2 * tolerance)) continue;
                        double along = -kInf;
                        if (inside(i + 2 * di, j + 2 * dj)) along = y - fine[node(i + 2 * di, j + 2 * dj)];
                        if (inside(i - di, j - dj)) along = std::max(along, fine[node(i - di, j - dj)] - x);
                        if (jump - along > 2 * tolerance && jump > kLiftedStep * depth) to = std::min(to, y);
                    }
            }
    }
    for (int i = 0; i < kFineRows; ++i)
        for (int j = 0; j < kFineColumns; ++j)
            out[node(i, j)] += plane(static_cast<double>(i) / kRefine, static_cast<double>(j) / kRefine);
    return out;
}

// Whether a surface that leans and is not a plane piece by piece is uneven enough to drape
// (not a level surface whose least-squares plane only leans over a step between its level
// parts, which level boxes follow): its median slopes lean as `fit_surfaces` asks, or the
// slopes between neighbouring samples stray from them by more than half the tolerance in the
// median.
bool uneven(const Footprint& fp, double depth, double tolerance) {
    const auto slopes = sample_slopes(fp);
    if (!slopes) return false;
    const double lean = std::abs(slopes->slope[0]) * 2 * fp.a + std::abs(slopes->slope[1]) * 2 * fp.b;
    return lean >= std::max(kLevel, depth / 64) || slopes->roughness > tolerance / 2;
}

// Chooses the spread within which neighbouring cells of a band share one box: the least spread,
// widened by doubling until the finished step makes at most kMaxEdits cuts or deposits (the
// lining a milled cross-section adds to its face is not counted).
void fit_cells(Planned& step, const Footprint& fp) {
    step.cell_spread = least_spread(step.signed_depth);
    std::vector<Edit> edits;
    while (std::isfinite(step.cell_spread)) {
        const bool drape = fit_surfaces(step, fp, step.cell_spread);
        edits.clear();
        StepEdits{step, edits}.make(1);
        const auto lining = step.deposit ? 0 : std::count_if(edits.begin(), edits.end(), [](const Edit& e) {
            return e.kind == EditKind::Add;
        });
        if (edits.size() - static_cast<std::size_t>(lining) <= patterning::kMaxEdits) {
            // A leaning surface that is not a plane piece by piece: every band follows it.
            const double tolerance = least_spread(step.signed_depth);
            if (drape && uneven(fp, std::abs(step.signed_depth), tolerance))
                if (auto surface = drape_surface(fp, std::abs(step.signed_depth), tolerance))
                    step.drape = std::make_shared<const std::vector<double>>(std::move(*surface));
            return;
        }
        step.cell_spread *= 2;
    }
}

}  // namespace

namespace patterning {

std::optional<Gas> gas_of(const Pattern& p) {
    if (p.application) return application::gas(*p.application);
    return p.gas;
}

bool is_deposition(const Pattern& p) {
    const auto g = gas_of(p);
    return g && is_deposition_gas(*g);
}

bool is_enhanced(const Pattern& p) { return gas_of(p) == Gas::EnhEtch; }

double effective_dwell_time(const Pattern& p) {
    if (p.dwell_time) return *p.dwell_time;
    return is_deposition(p) ? 2e-7 : 1e-6;
}

double effective_overlap(const Pattern& p) {
    if (p.overlap) return *p.overlap;
    return is_deposition(p) ? -0.5 : 0.5;
}

std::optional<Edit> spread_coat(const Job& job, Instant now) {
    const double thickness = kSpreadPerVolume * job.sputter_volume(now);
    if (!(thickness > 0)) return std::nullopt;
    return Edit::coat(Material::PlatinumSputter, thickness);
}

GasSupply gis_supply(const Gis& gis, Instant now) {
    return [&gis, now](Gas g) -> std::optional<double> {
        const Port& port = gis.port(g);
        return port.flux(now) * port.flow / 100;
    };
}

std::optional<DamageSurvey> survey_damage(const Scene& scene, const PatternFrame& frame, const PatternBeam& beam,
                                          double field_width) {
    Pattern field;
    field.shape = PatternShape::Rectangle;
    field.size = {field_width, 2 * field_width / 3};
    field.depth = 1e-7;
    if (!check_pattern(field) || !check_beam(beam)) return std::nullopt;
    auto fp = survey(field, scene, frame, beam, false);
    if (!fp) return std::nullopt;
    const Planned reference = plan_on(field, *fp, scene, beam, {});
    if (!check_step(reference)) return std::nullopt;
    return DamageSurvey{field, *fp, reference.seconds};
}

std::vector<Edit> imaging_damage(const DamageSurvey& survey, const Scene& scene, const PatternBeam& beam,
                                 Instant since, Instant now) {
    const double t = elapsed(since, now);
    if (!(t > 0)) return {};
    const double depth = t * 1e-7 / std::max(survey.reference_seconds, 1e-12);
    if (!(depth >= 3e-10)) return {};
    // Past the depth limit the field is milled to the limit: what was milled never vanishes.
    Pattern field = survey.field;
    field.depth = std::min(depth, kMaxDepth);
    Job job = empty_job(beam, 1, since);
    job.steps.push_back(plan_on(field, survey.footprint, scene, beam, {}));
    if (!check_step(job.steps[0])) return {};
    std::vector<Edit> out;
    job.append_edits_at(job.total(), out);
    return out;
}

std::vector<Edit> imaging_damage(const Scene& scene, const PatternFrame& frame, const PatternBeam& beam,
                                 double field_width, Instant since, Instant now) {
    if (!(elapsed(since, now) > 0)) return {};
    const auto survey = survey_damage(scene, frame, beam, field_width);
    if (!survey) return {};
    return imaging_damage(*survey, scene, beam, since, now);
}

}  // namespace patterning

Result<Job> Job::plan(const std::vector<Pattern>& patterns, const Scene& scene, const PatternFrame& frame,
                      const PatternBeam& beam, double speed, const GasSupply& gas_supply, Instant now) {
    if (patterns.empty()) return SimError::refused("还没有画图形");
    QUORIN_TRY(check_range("speed", speed, patterning::kMinSpeed, patterning::kMaxSpeed));
    QUORIN_TRY(check_beam(beam));
    Job job = empty_job(beam, speed, now);
    job.steps.reserve(patterns.size());
    for (const Pattern& p : patterns) {
        QUORIN_TRY(check_depth(p.depth));
        QUORIN_TRY(check_pattern(p));
        QUORIN_TRY_ASSIGN(fp, survey(p, scene, frame, beam, p.shape != PatternShape::Circle));
        Planned step = plan_on(p, fp, scene, beam, gas_supply);
        QUORIN_TRY(check_step(step));
        job.steps.push_back(std::move(step));
    }
    return job;
}

double Job::simulated(Instant now) const { return elapsed(start, now) * speed; }

double Job::total() const {
    double sum = 0;
    for (const Planned& s : steps) sum += s.seconds;
    return sum;
}

double Job::progress(Instant now) const {
    const double p = simulated(now) / total();
    return std::isnan(p) ? 1.0 : std::min(p, 1.0);
}

JobStatus Job::status(Instant now) const {
    const double sim_t = simulated(now);
    JobStatus st;
    st.count = static_cast<std::uint32_t>(steps.size());
    st.total = total();
    bool found = false;
    double from = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const double secs = steps[i].seconds;
        if (from + secs > sim_t) {
            st.current = static_cast<std::uint32_t>(i);
            const double cp = (sim_t - from) / secs;
            st.current_progress = std::isnan(cp) ? 0.0 : std::clamp(cp, 0.0, 1.0);
            found = true;
            break;
        }
        from += secs;
    }
    if (!found) {
        st.current = st.count > 0 ? st.count - 1 : 0;
        st.current_progress = 1;
    }
    const double p = sim_t / st.total;
    st.progress = std::isnan(p) ? 1.0 : std::min(p, 1.0);
    st.elapsed = std::min(sim_t, st.total);
    return st;
}

void Job::append_edits_at(double sim_t, std::vector<Edit>& out) const {
    double from = 0;
    for (const Planned& st : steps) {
        const double f = fraction(sim_t, from, st.seconds);
        from += st.seconds;
        if (f > 0) StepEdits{st, out}.make(f);
    }
}

void Job::append_edits(Instant now, std::vector<Edit>& out) const { append_edits_at(simulated(now), out); }

std::vector<Edit> Job::edits(Instant now) const {
    std::vector<Edit> out;
    append_edits(now, out);
    return out;
}

std::vector<Exposure> Job::exposures(Instant now) const {
    const double sim_t = simulated(now);
    std::vector<Exposure> out;
    double from = 0;
    for (const Planned& st : steps) {
        const double secs = st.seconds;
        double run = std::isfinite(secs) ? std::clamp(sim_t - from, 0.0, std::max(secs, 0.0)) : 0.0;
        from += secs;
        if (!(run > 0) || st.deposit) continue;
        out.push_back(Exposure{st.centre, st.axis_u, st.axis_v, st.dir, st.half_u, st.half_v, run * current, species});
    }
    return out;
}

double Job::sputter_volume(Instant now) const {
    const double sim_t = simulated(now);
    double sum = 0, from = 0;
    for (const Planned& st : steps) {
        sum += fraction(sim_t, from, st.seconds) * st.sputter_volume;
        from += st.seconds;
    }
    return sum;
}

std::vector<PatternEstimate> Job::estimates() const {
    std::vector<PatternEstimate> out;
    out.reserve(steps.size());
    for (const Planned& s : steps) out.push_back(s.estimate);
    return out;
}

namespace state {

std::vector<std::pair<std::size_t, Body>> pieces(const std::vector<Edit>& edits, const Scene& scene) {
    std::vector<std::pair<std::size_t, Body>> out;
    const auto& bodies = *scene.bodies;
    for (const Edit& e : edits)
        if (e.kind == EditKind::Body && e.body < bodies.size()) out.emplace_back(e.body, bodies[e.body]);
    return out;
}

std::vector<std::pair<std::size_t, Edit>> into_pieces(const std::vector<Edit>& edits,
                                                      const std::vector<std::pair<std::size_t, Body>>& pieces) {
    std::vector<std::pair<std::size_t, Edit>> out;
    if (pieces.empty()) return out;
    for (const Edit& e : edits) {
        if (e.kind != EditKind::Remove && e.kind != EditKind::Add) continue;
        const double re = e.radius();
        for (const auto& [index, body] : pieces) {
            // The piece's region centre where the piece now is: Rᵀ·x₀ + T.
            const Vec3 now_centre = mechanics::place(body, body.region.centre);
            if (re + body.region.radius() > (e.centre - now_centre).length()) out.emplace_back(index, e.into_body(body));
        }
    }
    return out;
}

}  // namespace state

}  // namespace quorin
