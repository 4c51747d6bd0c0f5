#include "core/imaging.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "core/blur.hpp"
#include "core/gis.hpp"
#include "core/numeric.hpp"
#include "core/scene.hpp"

namespace quorin {

namespace {

// The unit vectors along (8, 3, 5) and (−6, −5, 6): where the chamber detector sits as seen
// from the electron and from the ion column.
constexpr Vec3 kEtdElectron{0.8081220356417685, 0.3030457633656632, 0.5050762722761053};
constexpr Vec3 kEtdIon{-0.6092076990801715, -0.5076730825668095, 0.6092076990801715};

}  // namespace

// ---- requests and frames -------------------------------------------------------------

Result<ImageRequest> ImageRequest::resolve(const MicroscopeState& state) const {
    const BeamState& b = state.beam(beam);
    ImageRequest r = *this;
    if (r.width == 0 || r.height == 0) {
        r.width = b.resolution[0];
        r.height = b.resolution[1];
    }
    if (!r.dwell_time) r.dwell_time = b.dwell_time;
    if (!r.frames) r.frames = 1;
    QUORIN_TRY(check_range("width", static_cast<double>(r.width), 16, 8192));
    QUORIN_TRY(check_range("height", static_cast<double>(r.height), 16, 8192));
    QUORIN_TRY(check_range("dwell_time", *r.dwell_time, 1e-8, 1e-3));
    QUORIN_TRY(check_range("frames", static_cast<double>(*r.frames), 1, 64));
    return r;
}

namespace imaging {

FrameSetup frame_setup(const MicroscopeState& state, const ImageRequest& request) {
    const bool is_ion = request.beam == Beam::Ion;
    const BeamState& b = state.beam(request.beam);
    const Machine& m = state.machine;
    const SpecimenPose& pose = state.specimen;

    ColumnSettings s = b.settings();
    s.dwell_time = request.dwell_time.value_or(1e-6);
    const Optics o = column::optics(request.beam, s);

    FrameSetup f;
    f.beam = request.beam;
    f.width = request.width;
    f.height = request.height;
    f.pose = pose;
    f.miss_defocus = b.sample_distance - b.working_distance;

    // The column's image frame, turned by the scan rotation and centred on the image offset.
    const BeamFrame column = BeamFrame::of(request.beam, m.column_angle, b.scan_rotation, b.working_distance);
    const ImageToSample frame = ImageToSample::with_offset(column, pose, o.image_offset[0], o.image_offset[1]);
    f.pixel_size = b.horizontal_field_width / static_cast<double>(request.width);
    f.origin = frame.origin;
    f.u = f.pixel_size * frame.right;
    f.v = f.pixel_size * frame.up;
    f.dir = frame.dir;
    f.toward = Vec3{} - column.dir;

    // Detector model.
    double scale = 1.0;
    switch (b.detector) {
        case Detector::Etd:
            f.detector_dir = is_ion ? kEtdIon : kEtdElectron;
            f.shading = b.mode == SignalMode::Se ? 0.4 : 0.25;
            scale = b.mode == SignalMode::Se ? 1.0 : 0.4;
            break;
        case Detector::Tld: {
            f.detector_dir = {0, 0, 1};
            f.shading = 0.05;
            const double q = 0.004 / b.working_distance;
            scale = std::fmin(q * q, 1.5) * (b.mode == SignalMode::Se ? 1.6 : 0.8);
            break;
        }
        case Detector::Ice:
            f.detector_dir = {0, 0, 1};
            f.shading = b.mode == SignalMode::Si ? 0.1 : 0.15;
            scale = b.mode == SignalMode::Si ? 0.5 : 1.2;
            break;
    }
    f.materials = detector::material_signals(request.beam, b.mode);

    // Probe.
    f.probe_sigma = o.probe_diameter / 2.355 / f.pixel_size;
    f.convergence = o.convergence;
    f.astig_half = o.astigmatism * 0.5;
    f.blur_angle = o.astigmatism_angle;
    f.focus_t = b.working_distance - (is_ion ? m.fib_wd : m.sem_wd);

    const double sigma_p = o.probe_diameter / 2.355;
    const double z = b.sample_distance - b.working_distance;
    f.sigma_along = std::fmin(std::hypot(sigma_p, (z + f.astig_half) * f.convergence) / f.pixel_size, kMaxBlurSigma);
    f.sigma_across = std::fmin(std::hypot(sigma_p, (z - f.astig_half) * f.convergence) / f.pixel_size, kMaxBlurSigma);

    f.range = is_ion ? 0.0 : 6.9e-8 * std::pow(b.voltage / 1000.0, 1.67);

    double counts = o.counts_per_pixel * scale;
    if (request.frames) counts *= static_cast<double>(*request.frames);
    f.active = b.active;
    f.noise = f.active ? 1.0 / std::sqrt(std::fmax(counts, 1e-9)) : 0.02;
    f.signal_scale = f.active ? scale * o.yield_factor : 0.0;

    f.brightness = (b.brightness - 0.35) * 2.0 + 0.35;
    f.gain = std::pow(10.0, (b.contrast - 0.5) * 2.0);
    return f;
}

// ---- tracing --------------------------------------------------------------------------

namespace {

// The distances along the way to the detector at which the needle's shadow is sampled, with
// the fading weight of each; the same for every pixel.
struct ShadowSteps {
    static constexpr std::size_t kMax = 40;
    std::array<double, kMax> t{};
    std::array<double, kMax> fade{};
    std::size_t count = 0;

    // A distance of the needle from a hit beyond which no step comes near enough to cover.
    double clear = 0;

    ShadowSteps() {
        for (double d = 2e-7; d < 6e-5 && count < kMax; d = 1.2 * d, ++count) {
            t[count] = d;
            fade[count] = std::exp(-d / 2.5e-5);
        }
        clear = 1.13 * t[count - 1] + 1e-12;
    }
};

// Everything the pixels of one frame share: the frame, the scene with the edits that can be
// seen in it and their cavity margins, and the per-frame constants of the tracer.
struct FrameTracer {
    const FrameSetup& f;
    const Scene& scene;
    std::span<const CureField> cure_fields;
    std::span<const Edit> edits;
    std::span<const double> margins;
    // The rays as a strip (RayStrip): unit image right and up, the length of one pixel along
    // each, and how far the samples of a pixel's ray and hit reach off its line.
    Vec3 right, up;
    double right_step = 0, up_step = 0, off_ray = 0;
    double eps = 0;       // surface tolerance
    double h = 0;         // normal's difference step
    double top = 0;       // top of the tracing window
    double reach = 0;     // openness reach
    Vec3 light;           // detector direction in the specimen frame, unit (or NaN)
    bool shadowing = false;
    // Where the needle lies at least this far from a hit its shadow there is 1 without its
    // steps (ShadowSteps::clear; +∞ when the whole lists are asked for, which take every step).
    double shadow_clear = kInf;
    MaterialSignal gis_signal;
    ShadowSteps shadow_steps;

    // Traces the pixels of row y into `out`, with the field queries of the row sharing
    // `scratch`. `Counter` counts field and needle queries (a no-op for frames nobody measures).
    template <class Counter>
    void row(std::size_t y, FrameTrace& out, SpecimenScratch& scratch, Counter& count) const;
    // Shades pixel x of the row starting at `first` from its ray's hit, the field's normal
    // there (specimen frame) and the openness, sampling the edits of `near`.
    template <class Counter>
    void shade(std::size_t x, std::size_t first, const Trace& hit, Vec3 nl, double open, const NearEdits& near,
               FrameTrace& out, SpecimenScratch& scratch, Counter& count) const;
};

struct NoCount {
    void field() {}
    void needle() {}
    void hit() {}
    void traced(std::uint64_t) {}
};
struct Count {
    std::uint64_t fields = 0, needles = 0, hits = 0, tracing = 0;
    void field() { ++fields; }
    void needle() { ++needles; }
    void hit() { ++hits; }
    // n field queries spent marching rays to their hits.
    void traced(std::uint64_t n) {
        fields += n;
        tracing += n;
    }
};

template <class Counter>
void FrameTracer::row(std::size_t y, FrameTrace& out, SpecimenScratch& scratch, Counter& count) const {
    const Scene& sc = scene;
    // The edits that can reach the samples of the chunk of pixels under way, and their
    // cavity margins.
    NearEdits near;
    std::vector<double> near_margins;
    auto field = [&sc, &near, &scratch, &count](Vec3 p) {
        count.field();
        return sc.eval_with_needle(p, near, scratch);
    };
    // Four or eight samples together; `live` of them count (the others repeat one of those).
    auto fields = [&sc, &near, &scratch, &count](const auto& p, int live) {
        for (int k = 0; k < live; ++k) count.field();
        return sc.distances_with_needle(p, near, scratch);
    };
    auto jump = [&sc, &near, &near_margins](Vec3 p, Vec3 d) { return sc.cavity_run(near.edits, near_margins, p, d); };
    // Whether the field keeps at least the openness rays' stopping distance all along the
    // ways, which then hold no sample that could stop one. A bound of the kept edits' field
    // holds for the whole list's, which is never lower (it has only removals besides).
    const double stop = 0.005 * reach;
    auto clear = [&sc, &near, &scratch, stop](const Ways& ways, double first) {
        return sc.lower_bound(ways, near.edits, first, scratch) >= stop;
    };

    const double b = static_cast<double>(f.height) / 2.0 - static_cast<double>(y) - 0.5;
    const double half_w = static_cast<double>(f.width) / 2.0;
    const std::size_t first = y * f.width;
    RayStrip strip{.origin = f.origin, .u = right, .v = up, .b0 = b * up_step, .b1 = b * up_step, .margin = off_ray};
    // The rays of the row march four side by side (their samples taken together), a pixel
    // taking the place of one whose ray is done, in chunks of the row; then each hit of the
    // chunk is shaded in turn.
    constexpr std::size_t kChunk = 64;
    std::array<std::optional<Trace>, kChunk> hits;
    std::array<Vec3, kChunk> normals;
    std::array<scene::OpennessRays, kChunk> fans;
    std::array<scene::FreeRay, 5 * kChunk> rays;
    std::array<double, 5 * kChunk> paths;
    for (std::size_t x0 = 0; x0 < f.width; x0 += kChunk) {
        const std::size_t n = std::min(kChunk, f.width - x0);
        strip.a0 = (static_cast<double>(x0) + 0.5 - half_w) * right_step;
        strip.a1 = (static_cast<double>(x0 + n) - 0.5 - half_w) * right_step;
        near = sc.near_edits(edits, strip);
        near_margins.resize(near.from.size());
        for (std::size_t i = 0; i < near.from.size(); ++i) near_margins[i] = margins[near.from[i]];
        std::array<std::optional<scene::TraceRun>, 4> runs;
        std::array<std::size_t, 4> pixel{};
        std::size_t next = 0;
        auto start = [&](std::size_t k) {
            const double a = static_cast<double>(x0 + next) + 0.5 - half_w;
            runs[k].emplace(f.origin + f.u * a + f.v * b, f.dir, eps, top);
            pixel[k] = next++;
        };
        // A run that is done leaves its hit (with its material) and makes room for the next pixel.
        auto settle = [&](std::size_t k) {
            while (runs[k] && runs[k]->done()) {
                std::optional<Trace> tr = runs[k]->result();
                if (tr && runs[k]->material_unknown()) {
                    if (runs[k]->material_sampled()) count.traced(1);
                    tr->m = sc.eval_with_needle(tr->p, near, scratch).material;
                }
                // The normal now, while the scratch holds the hit's column.
                if (tr) {
                    normals[pixel[k]] = scene::normal(field, fields, tr->p, h);
                    fans[pixel[k]] = scene::openness_rays(tr->p, normals[pixel[k]], reach);
                }
                hits[pixel[k]] = tr;
                runs[k].reset();
                if (next < n) start(k);
            }
        };
        for (std::size_t k = 0; k < 4 && next < n; ++k) {
            start(k);
            settle(k);
        }
        for (;;) {
            std::array<Vec3, 4> at{};
            std::array<std::size_t, 4> lane{};
            int live = 0;
            for (std::size_t k = 0; k < 4; ++k)
                if (runs[k]) {
                    lane[static_cast<std::size_t>(live)] = k;
                    at[static_cast<std::size_t>(live++)] = runs[k]->point();
                }
            if (live == 0) break;
            count.traced(static_cast<std::uint64_t>(live));
            if (live == 1) {
                runs[lane[0]]->feed(sc.eval_with_needle(at[0], near, scratch), true, jump);
            } else {
                for (int j = live; j < 4; ++j) at[static_cast<std::size_t>(j)] = at[0];
                const std::array<double, 4> d = sc.distances_with_needle(at, near, scratch);
                for (int j = 0; j < live; ++j)
                    runs[lane[static_cast<std::size_t>(j)]]->feed(
                        Sdf{d[static_cast<std::size_t>(j)], Material::Void}, false, jump);
            }
            for (int j = 0; j < live; ++j) settle(lane[static_cast<std::size_t>(j)]);
        }
        // The openness of the hits: the rays' start distances four at a time, then the rays of
        // the chunk side by side. A fan whose five ways are clear from their first steps on
        // runs all five to `reach` without sampling them.
        std::array<std::size_t, kChunk> lit{};
        std::size_t m = 0;
        for (std::size_t k = 0; k < n; ++k)
            if (hits[k]) lit[m++] = k;  // a miss keeps signal 0 and the preset defocus
        std::array<std::size_t, kChunk> sampled{};  // the fans (indices into lit) that step
        std::size_t ms = 0;
        for (std::size_t i = 0; i < m; i += 4) {
            const std::size_t live = std::min<std::size_t>(4, m - i);
            std::array<double, 4> firsts{};
            if (live == 1) {
                firsts[0] = field(fans[lit[i]].start).distance;
            } else {
                std::array<Vec3, 4> at{};
                for (std::size_t j = 0; j < 4; ++j) at[j] = fans[lit[i + (j < live ? j : 0)]].start;
                firsts = fields(at, static_cast<int>(live));
            }
            for (std::size_t j = 0; j < live; ++j) {
                const scene::OpennessRays& fan = fans[lit[i + j]];
                if (scene::fan_clear(fan, firsts[j], reach, clear)) {
                    std::fill_n(&paths[5 * (i + j)], 5, reach);
                    continue;
                }
                for (std::size_t r = 0; r < 5; ++r) rays[5 * ms + r] = scene::FreeRay{fan.start, fan.rays[r], firsts[j]};
                sampled[ms++] = i + j;
            }
        }
        std::array<double, 5 * kChunk> stepped;
        scene::free_paths(field, fields, std::span<const scene::FreeRay>(rays.data(), 5 * ms), reach,
                          std::span<double>(stepped.data(), 5 * ms), clear);
        for (std::size_t k = 0; k < ms; ++k) std::copy_n(&stepped[5 * k], 5, &paths[5 * sampled[k]]);
        for (std::size_t i = 0; i < m; ++i)
            shade(x0 + lit[i], first, *hits[lit[i]], normals[lit[i]], scene::openness_of(&paths[5 * i], reach), near,
                  out, scratch, count);
    }
}

template <class Counter>
void FrameTracer::shade(std::size_t x, std::size_t first, const Trace& hit, Vec3 nl, double open,
                        const NearEdits& near, FrameTrace& out, SpecimenScratch& scratch, Counter& count) const {
    const Scene& sc = scene;
    const Needle* needle = sc.needle ? &*sc.needle : nullptr;
    const Trace* tr = &hit;
    {
        count.hit();
        const Vec3 p = tr->p;

        const Vec3 n = f.pose.direction_to_chamber(nl);

        const double cos_i = n.dot(f.toward);
        const double topography = cos_i > 0 ? std::pow(std::fmax(cos_i, 0.12), -0.8) : 0.15;
        const double shade = 1.0 + f.shading * n.dot(f.detector_dir);

        MaterialSignal ms = f.materials[static_cast<std::size_t>(tr->m)];
        if (tr->m == Material::PtPrecursor) {
            const double cured = gis::cured_at(cure_fields, p);
            ms.topographic = ms.topographic + cured * (gis_signal.topographic - ms.topographic);
            ms.flat = ms.flat + cured * (gis_signal.flat - ms.flat);
        }

        // Share of the electron range that runs through solid under the hit.
        int solid = 0;
        if (f.range > 0) {
            // Only the sign of the field joined with the needle counts: it is below zero
            // exactly where the sample or the needle is, so eight samples go together.
            constexpr int n = FrameTrace::kRangeSamples;
            static_assert(n % 8 == 0);
            for (int k0 = 0; k0 < n; k0 += 8) {
                std::array<Vec3, 8> at;
                for (std::size_t j = 0; j < 8; ++j)
                    at[j] = p + f.dir * ((static_cast<double>(k0) + static_cast<double>(j) + 0.5) * f.range /
                                         static_cast<double>(n));
                for (std::size_t j = 0; j < 8; ++j) count.field();
                for (const double d : sc.distances_with_needle(at, near, scratch))
                    if (d < 0) ++solid;
            }
        }

        // The needle's shadow towards the detector and its glow close by.
        double shadow = 1.0;
        if (needle && shadowing) {
            count.needle();
            const double here = needle->eval(p).distance;
            // Where the needle lies farther than 1.13 times the last step (`shadow_clear`), it
            // lies farther than 0.12 times each step from that step's point (its distance
            // changes no faster than the point moves): no step covers anything, and no glow, so
            // the shadow stays 1.
            if (!(here < 5e-8) && !(here >= shadow_clear)) {
                double blocked = 0.0;
                // So, too, each step when culled (`shadow_clear` finite): it is taken only where
                // the needle may lie within 0.12 times it, its distance there being at least the
                // last one taken less the way since.
                const bool cull = shadow_clear < kInf;
                double known = here, from = 0;
                for (std::size_t k = 0; k < shadow_steps.count; ++k) {
                    const double t = shadow_steps.t[k];
                    if (cull && known - 1.000001 * (t - from) - 1e-15 >= 0.121 * t) continue;
                    count.needle();
                    known = needle->eval(p + light * t).distance;
                    from = t;
                    const double s = std::clamp(known / (0.12 * t), 0.0, 1.0);
                    const double cover = 1.0 - s * s * (3.0 - 2.0 * s);
                    const double candidate = cover * shadow_steps.fade[k];
                    if (candidate > blocked) blocked = candidate;
                }
                const double glow = here < 5e-7 ? 0.6 * (1.0 - here / 5e-7) : 0.0;
                shadow = (1.0 - 0.9 * blocked) * (1.0 + glow);
            }
        }

        out.t[first + x] = tr->t;
        out.material_term[first + x] = ms.flat + open * topography * ms.topographic * shadow;
        out.shade[first + x] = shade;
        out.solid[first + x] = static_cast<std::int8_t>(solid);
    }
}

// Share of the electron range that runs through solid under a hit with `solid` of the
// kRangeSamples samples in solid; 1 without a range. (0.950212931632136 is 1 − e^-3: all of
// them in solid give 1.)
double interaction(const FrameSetup& f, std::int8_t solid) {
    if (!(f.range > 0)) return 1.0;
    constexpr double n = FrameTrace::kRangeSamples;
    return 0.35 + 0.65 * (1.0 - std::exp(-3.0 * static_cast<double>(solid) / n)) / 0.950212931632136;
}

}  // namespace

bool same_trace(const FrameSetup& a, const FrameSetup& b) {
    return a.beam == b.beam && a.width == b.width && a.height == b.height && a.pixel_size == b.pixel_size &&
           a.origin == b.origin && a.u == b.u && a.v == b.v && a.dir == b.dir && a.toward == b.toward &&
           a.detector_dir == b.detector_dir && a.shading == b.shading && a.materials == b.materials &&
           a.range == b.range && a.active == b.active && a.pose == b.pose;
}

FrameTrace trace_frame(const FrameSetup& f, const Scene& scene, std::span<const CureField> cure_fields,
                       TraceStats* stats, TraceStop stop, TraceEdits which) {
    FrameTrace trace;
    trace.width = f.width;
    trace.height = f.height;
    trace.active = f.active;
    const std::size_t w = f.width, h = f.height, n = w * h;
    if (!f.active || n == 0) return trace;
    // Sized here, filled row by row below: a row starts as missed rays, then its hits are written.
    trace.t.resize(n);
    trace.material_term.resize(n);
    trace.shade.resize(n);
    trace.solid.resize(n);

    const std::vector<Edit> edits = scene.visible_edits(f.origin, f.u * static_cast<double>(f.width),
                                                        f.v * static_cast<double>(f.height));
    const std::vector<double> margins = Scene::cavity_margins(edits);

    const Vec3 dl = f.pose.direction_to_specimen(f.detector_dir);
    const double right_step = f.u.length(), up_step = f.v.length();
    const Vec3 right = f.u / right_step, up = f.v / up_step;
    const double h_step = std::fmin(std::fmax(0.5 * f.pixel_size, 1e-9), 5e-9);
    const double reach = std::fmax(10.0 * f.pixel_size, 2e-6);
    // A pixel's samples lie on its ray but for the normal's (h off the hit) and the openness
    // rays' (within 1.02·reach of it). The strips need the rays at right angles to the image
    // axes; should they not be (or with the whole lists asked for), nothing is left out.
    const bool square = std::abs(right.dot(up)) < 1e-12 && std::abs(right.dot(f.dir)) < 1e-12 &&
                        std::abs(up.dot(f.dir)) < 1e-12 && std::abs(f.dir.length() - 1) < 1e-12;
    const FrameTracer tracer{
        .f = f,
        .scene = scene,
        .cure_fields = cure_fields,
        .edits = edits,
        .margins = margins,
        .right = right,
        .up = up,
        .right_step = right_step,
        .up_step = up_step,
        .off_ray = square && which == TraceEdits::Near ? 1.05 * reach + 2 * h_step + 1e-9 : kInf,
        .eps = std::fmax(0.05 * f.pixel_size, 5e-10),
        .h = h_step,
        .top = scene.trace_top(),
        .reach = reach,
        .light = dl / dl.length(),
        .shadowing = dl.dot(dl) > 0.01,
        .shadow_clear = which == TraceEdits::Near ? ShadowSteps{}.clear : kInf,
        .gis_signal = f.materials[static_cast<std::size_t>(Material::PlatinumGis)],
        .shadow_steps = {},
    };

    std::atomic<std::uint64_t> fields{0}, needles{0}, hits{0}, tracing{0};
    std::atomic<bool> stopped{false};
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, h, 1),
        [&](const tbb::blocked_range<std::size_t>& rows) {
            // The rows of one task share one scratch, made here and handed down.
            SpecimenScratch scratch;
            for (std::size_t y = rows.begin(); y != rows.end(); ++y) {
                if (stopped.load(std::memory_order_relaxed) || stop.requested()) {
                    stopped.store(true, std::memory_order_relaxed);
                    break;
                }
                const std::size_t first = y * w;
                std::fill_n(trace.t.begin() + static_cast<std::ptrdiff_t>(first), w, 0.0);
                std::fill_n(trace.material_term.begin() + static_cast<std::ptrdiff_t>(first), w, 0.0);
                std::fill_n(trace.shade.begin() + static_cast<std::ptrdiff_t>(first), w, 0.0);
                std::fill_n(trace.solid.begin() + static_cast<std::ptrdiff_t>(first), w, FrameTrace::kMissed);
                if (stats) {
                    Count c;
                    tracer.row(y, trace, scratch, c);
                    fields += c.fields;
                    needles += c.needles;
                    hits += c.hits;
                    tracing += c.tracing;
                } else {
                    NoCount c;
                    tracer.row(y, trace, scratch, c);
                }
            }
        },
        tbb::simple_partitioner());
    trace.stopped = stopped.load();
    if (stats) {
        stats->field_evaluations += fields;
        stats->needle_evaluations += needles;
        stats->hits += hits;
        stats->trace_evaluations += tracing;
    }
    return trace;
}

CleanSignal finish_signal(const FrameSetup& f, const FrameTrace& trace) {
    const std::size_t w = f.width, h = f.height, n = w * h;
    CleanSignal signal(n);
    if (!f.active || n == 0 || trace.stopped || trace.width != f.width || trace.height != f.height || trace.t.size() != n ||
        trace.material_term.size() != n || trace.shade.size() != n || trace.solid.size() != n) {
        std::fill(signal.begin(), signal.end(), 0.0f);
        return signal;
    }

    // A missed ray's pixel has the preset defocus; a hit's is its distance from the focus.
    FillLater<float> defocus(n);
    const auto miss_defocus = static_cast<float>(f.miss_defocus);
    // The interaction share of each count of range samples in solid.
    std::array<double, FrameTrace::kRangeSamples + 1> share{};
    for (std::size_t c = 0; c < share.size(); ++c) share[c] = interaction(f, static_cast<std::int8_t>(c));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            if (trace.solid[i] == FrameTrace::kMissed) {
                defocus[i] = miss_defocus;
                signal[i] = 0.0f;
                continue;
            }
            defocus[i] = static_cast<float>(trace.t[i] - f.focus_t);
            const auto solid = static_cast<std::size_t>(trace.solid[i]);
            const double inside = solid < share.size() ? share[solid] : interaction(f, trace.solid[i]);
            signal[i] = static_cast<float>(inside *
                                           (trace.shade[i] * (trace.material_term[i] * f.signal_scale)));
        }
    });

    const double alpha = f.blur_angle;
    directional_blur(signal, defocus, std::cos(alpha), -std::sin(alpha), f.astig_half, f);
    directional_blur(signal, defocus, std::sin(alpha), std::cos(alpha), -f.astig_half, f);
    return signal;
}

bool same_finish(const FrameSetup& a, const FrameSetup& b, const FrameTrace& trace) {
    const auto same_float = [](double x, double y) {
        return std::bit_cast<std::uint32_t>(static_cast<float>(x)) == std::bit_cast<std::uint32_t>(static_cast<float>(y));
    };
    if (a.active != b.active || a.width != b.width || a.height != b.height ||
        !same_bits(a.signal_scale, b.signal_scale) || !same_bits(a.range, b.range) ||
        !same_bits(a.blur_angle, b.blur_angle) || !same_bits(a.astig_half, b.astig_half) ||
        !same_bits(a.convergence, b.convergence) || !same_bits(a.pixel_size, b.pixel_size) ||
        !same_bits(a.probe_sigma, b.probe_sigma) || !same_float(a.miss_defocus, b.miss_defocus))
        return false;
    if (same_bits(a.focus_t, b.focus_t)) return true;
    const std::size_t n = trace.t.size();
    if (trace.solid.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (trace.solid[i] != FrameTrace::kMissed && !same_float(trace.t[i] - a.focus_t, trace.t[i] - b.focus_t))
            return false;
    return true;
}

CleanSignal clean_signal(const FrameSetup& f, const Scene& scene, std::span<const CureField> cure_fields,
                         TraceStats* stats) {
    return finish_signal(f, trace_frame(f, scene, cure_fields, stats));
}

CleanSignal clean_signal(const MicroscopeState& state, const ImageRequest& request, TraceStats* stats) {
    return clean_signal(frame_setup(state, request), *state.scene, state.cure_fields, stats);
}

// ---- noise and grey levels -----------------------------------------------------------

namespace {
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
constexpr double kTwoPow53 = 1.0 / 9007199254740992.0;  // 2^-53
}  // namespace

Uniforms noise_uniforms(std::uint64_t index, std::uint64_t seed) {
    const std::uint64_t o1 = mix64((index ^ (seed * kGolden)) + kGolden);
    const std::uint64_t o2 = mix64(o1 + kGolden);
    return {(static_cast<double>(o1 >> 11) + 0.5) * kTwoPow53, static_cast<double>(o2 >> 11) * kTwoPow53};
}

double noise_deviate(std::uint64_t index, std::uint64_t seed) {
    const Uniforms u = noise_uniforms(index, seed);
    return std::sqrt(-2.0 * std::log(u.u1)) * std::cos(2.0 * std::numbers::pi * u.u2);
}

std::uint8_t grey_level(double level) {
    if (std::isnan(level)) return 0;
    return static_cast<std::uint8_t>(std::clamp(level, 0.0, 255.0));
}

NoiseDeviates noise_deviates(std::size_t n, std::uint64_t seed) {
    NoiseDeviates made{seed, std::vector<double>(n)};
    double* g = made.g.data();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) g[i] = noise_deviate(i, seed);
    });
    return made;
}

std::vector<std::uint8_t> noise_pixels(const FrameSetup& f, std::span<const float> clean, std::uint64_t seed,
                                       const NoiseDeviates* made) {
    const std::size_t n = static_cast<std::size_t>(f.width) * f.height;
    std::vector<std::uint8_t> pixels(n);
    std::uint8_t* out = pixels.data();
    const double* ahead = made && made->seed == seed && made->g.size() >= n ? made->g.data() : nullptr;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const double s = i < clean.size() ? static_cast<double>(clean[i]) : 0.0;
            const double g = ahead ? ahead[i] : noise_deviate(i, seed);
            const double spread = f.active ? f.noise * std::sqrt(std::fmax(s, 0.05)) : f.noise;
            const double level = 255.0 * (f.brightness + f.gain * 0.3 * (s + g * spread - 1.0));
            out[i] = grey_level(level);
        }
    });
    return pixels;
}

Image add_noise(const MicroscopeState& state, const ImageRequest& request, std::span<const float> clean,
                std::uint64_t seed, const NoiseDeviates* made) {
    const FrameSetup f = frame_setup(state, request);
    Image img;
    img.state = state;
    img.pixel_size = f.pixel_size;
    img.width = request.width;
    img.height = request.height;
    img.beam = request.beam;
    img.pixels = noise_pixels(f, clean, seed, made);
    return img;
}

}  // namespace imaging
}  // namespace quorin
