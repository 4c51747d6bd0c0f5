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

constexpr double kInf = std::numeric_limits<double>::infinity();

// Ray marching of the planner: tolerance, top of the window, normal step.
constexpr double kNormalStep = 2e-9;

// Sampling of a footprint: eight bands across its height, each on three rows (shared edge
// rows traced once), nine columns along its width.
constexpr int kBands = 8;
constexpr int kRows = 2 * kBands + 1;
constexpr int kColumns = 9;
constexpr std::size_t kRays = kRows * kColumns;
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
constexpr double kMinDwell = 1e-9;       // s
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
    if (p.dwell_time) QUORIN_TRY(check_range("dwell_time", *p.dwell_time, kMinDwell, kMaxSeconds));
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

// Traces a pattern's footprint; refuses one that misses the sample.
Result<Footprint> survey(const Pattern& pat, const Scene& scene, const PatternFrame& frame, const PatternBeam& beam) {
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

    // Sample the footprint. Row r lies at t = −b + r·b/8; band i owns rows 2i, 2i + 1, 2i + 2.
    // The rays are traced independently (in parallel on a large scene) and reduced in order.
    std::array<std::optional<Trace>, kRays> hits;
    const bool parallel = scene.edits->size() >= kParallelEdits;
    for_each_index(kRays, parallel, [&](std::size_t i, SpecimenScratch& scratch) {
        const int r = static_cast<int>(i) / kColumns, k = static_cast<int>(i) % kColumns;
        const Vec3 start = p0 + axis_u * (-a + k * a / 4) + axis_v * (-b + r * b / 8);
        hits[i] = scene::trace_below(field.sharing(scratch), start, dir, scene::kTraceEps, scene::kTopWithoutNeedle);
    });
    std::array<double, kRows> row_min;
    row_min.fill(kInf);
    double d_min = kInf;
    Vec3 lowest_hit;
    for (std::size_t i = 0; i < kRays; ++i) {
        if (!hits[i]) continue;
        const double d = (hits[i]->p - p0).dot(dir);
        auto& rm = row_min[i / kColumns];
        rm = std::min(rm, d);
        if (d < d_min) {
            d_min = d;
            lowest_hit = hits[i]->p;
        }
    }
    if (!(d_min < kInf)) return SimError::refused("有图形不在样品上（束打不到样品）");

    std::array<double, 8> band_min;
    for (int i = 0; i < kBands; ++i) {
        const auto r = static_cast<std::size_t>(2 * i);
        band_min[static_cast<std::size_t>(i)] = std::min({row_min[r], row_min[r + 1], row_min[r + 2]});
    }

    SpecimenScratch scratch;
    const auto at = field.sharing(scratch);
    const auto centre_hit = scene::trace_below(at, p0, dir, scene::kTraceEps, scene::kTopWithoutNeedle);
    const Vec3 ref = centre_hit ? centre_hit->p : lowest_hit;

    const Vec3 n = scene::normal(at, ref, kNormalStep);
    double cos_i = std::clamp(-n.dot(dir), -1.0, 1.0);
    if (!std::isfinite(cos_i)) cos_i = 1;  // no gradient there: take normal incidence
    const Material material = at(ref - dir * 1e-9 + dir * 5e-9).material;
    return Footprint{axis_u, axis_v, dir, p0, ref, a, b, d_min, band_min, cos_i, material};
}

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
    for (std::size_t i = 0; i < 8; ++i) step.band_tops[i] = fp.band_min[i] - fp.d_min;
    step.probe_diameter = beam.probe_diameter;
    step.seconds = seconds;
    step.signed_depth = result_depth;
    step.centre = fp.p0;
    step.half_u = fp.a;
    step.half_v = fp.b;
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

// Builds the edits of one step placed by (y, z): centre top + y·v' + z·n.
struct StepEdits {
    const Planned& st;
    std::vector<Edit>& out;

    void put(EditKind kind, Material m, double y, double z, double a, double b, double c, bool cylinder) const {
        const Vec3 centre = st.top + st.axis_v * y + st.dir * z;
        if (!finite(centre) || !std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c)) return;
        out.push_back(Edit::shape(kind, m, centre, {st.axis_u, st.axis_v, st.dir}, {a, b, c}, cylinder));
    }

    // Calls emit(X, H, beta) for each group of neighbouring bands at the same height, between
    // lo and hi across the pattern.
    template <class Emit>
    void band_groups(double lo, double hi, const Emit& emit) const {
        const double h = st.pattern.size[1];
        const auto& beta = st.band_tops;
        int i = 0;
        while (i < kBands) {
            int e = i + 1;
            while (e < kBands && std::abs(beta[static_cast<std::size_t>(e)] - beta[static_cast<std::size_t>(i)]) < 1e-9)
                ++e;
            const double x = std::max(-h / 2 + i * h / 8, lo);
            double top = std::min(-h / 2 + e * h / 8, hi);
            const double bi = beta[static_cast<std::size_t>(i)];
            if (top > x && std::isfinite(bi)) {
                if (e < kBands) top += h / 80;
                emit(x, top, bi);
            }
            i = e;
        }
    }

    // Height of a line or circle: the higher of the two middle bands, 0 when neither was hit.
    double middle_top() const {
        const double r = std::min(st.band_tops[3], st.band_tops[4]);
        return std::isfinite(r) ? r : 0.0;
    }

    void make(double f) const {
        const double w = st.pattern.size[0], h = st.pattern.size[1];
        const double depth = std::abs(st.signed_depth);
        const double l = f * depth;
        const bool grows = st.deposit && st.signed_depth >= 0;
        if (!grows) {
            const Material none = Material::Void;
            switch (st.pattern.shape) {
                case PatternShape::Rectangle:
                    band_groups(-h / 2, h / 2, [&](double x, double top, double beta) {
                        put(EditKind::Remove, none, (x + top) / 2, beta + (l - kCutAbove) / 2, w / 2, (top - x) / 2,
                            (l + kCutAbove) / 2, false);
                    });
                    break;
                case PatternShape::CleaningCrossSection:
                    band_groups(h / 2 - f * h, h / 2, [&](double x, double top, double beta) {
                        put(EditKind::Remove, none, (x + top) / 2, beta + (depth - kCutAbove) / 2, w / 2,
                            (top - x) / 2, (depth + kCutAbove) / 2, false);
                    });
                    break;
                case PatternShape::RegularCrossSection: {
                    for (int k = 0; k < kBands; ++k) {
                        const double ak = (1 - k / 8.0) * depth * std::clamp(8 * f - (7 - k), 0.0, 1.0);
                        const double beta = st.band_tops[static_cast<std::size_t>(k)];
                        if (!(ak > 0) || !std::isfinite(beta)) continue;
                        put(EditKind::Remove, none, (k + 0.5) * h / 8 - h / 2, beta + (ak - kCutAbove) / 2, w / 2,
                            h / 16, (ak + kCutAbove) / 2, false);
                    }
                    // Sputtered material lines the finished face as the last slice goes down.
                    const double e = std::clamp(8 * f - 7, 0.0, 1.0) * depth;
                    const double lining = std::min(0.006 * e, 1.5e-7);
                    const double beta0 = st.band_tops[0];
                    if (lining > 1e-9 && !st.deposit && std::isfinite(beta0))
                        put(EditKind::Add, st.material, lining / 2 - h / 2, beta0 + e / 2, w / 2, lining / 2, e / 2,
                            false);
                    break;
                }
                case PatternShape::Line:
                    put(EditKind::Remove, none, 0, middle_top() + (l - kCutAbove) / 2, w / 2, st.probe_diameter / 2,
                        (l + kCutAbove) / 2, false);
                    break;
                case PatternShape::Circle:
                    put(EditKind::Remove, none, 0, middle_top() + (l - kCutAbove) / 2, w / 2, w / 2,
                        (l + kCutAbove) / 2, true);
                    break;
            }
        } else {
            const Material m = *st.deposit;
            const double t = l + kDepositBelow;
            switch (st.pattern.shape) {
                case PatternShape::Rectangle:
                case PatternShape::RegularCrossSection:
                case PatternShape::CleaningCrossSection:
                    band_groups(-h / 2, h / 2, [&](double x, double top, double beta) {
                        put(EditKind::Add, m, (x + top) / 2, beta - t / 2 + kDepositBelow, w / 2, (top - x) / 2, t / 2,
                            false);
                    });
                    break;
                case PatternShape::Line:
                    put(EditKind::Add, m, 0, middle_top() - t / 2 + kDepositBelow, w / 2, st.probe_diameter / 2,
                        t / 2, false);
                    break;
                case PatternShape::Circle:
                    put(EditKind::Add, m, 0, middle_top() - t / 2 + kDepositBelow, w / 2, w / 2, t / 2, true);
                    break;
            }
        }
    }
};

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
    auto fp = survey(field, scene, frame, beam);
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
        QUORIN_TRY_ASSIGN(fp, survey(p, scene, frame, beam));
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
