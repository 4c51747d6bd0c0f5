/*
 * Finds beam settings by rendering trial frames and scoring their pixels. run wraps the caller's
 * render function to notice whether frames differ, builds a Trial on the snapshot and calls the
 * search for the chosen function. Focus and stigmator searches go from scan, which brackets the
 * best point on a grid, to golden_section, which narrows the bracket; both score by sharpness.
 * Contrast and brightness need a single frame, whose grey levels are turned back into signal and
 * solved for directly. Frames are rendered on several threads, so scores must not write shared
 * state without a lock.
 */
#include "core/autofunction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/text.hpp"

namespace quorin::autofunction {

namespace {

// The most negative finite double, where a search for the best score starts; a score of NaN or
// minus infinity cannot beat it.
constexpr double kLowest = -1.7976931348623157e308;

// Sharpness frames: dark enough that bright detail does not clip.
constexpr double kSharpBrightness = 0.3, kSharpContrast = 0.0;
// The level-reading frame: brightness 0.5, contrast 0 (gain 0.1).
constexpr double kLevelBrightness = 0.5, kLevelContrast = 0.0, kLevelGain = 0.1;

// With 12 steps on each side, the first focus scan reaches 3 mm either way from the current
// working distance.
constexpr double kCoarseFocusStep = 0.00025;
constexpr int kScanHalf = 12;          // focus scans: k = -12 … 12
constexpr int kFocusGoldenSteps = 12;
constexpr int kStigHalf = 8;           // stigmator scans: l = -8 … 8
constexpr int kStigFocusHalf = 2;      // focus offsets k = -2 … 2 of each stigmator score
constexpr int kStigGoldenSteps = 10;
constexpr int kStigPasses = 2;

constexpr double kLowPercentile = 0.02, kHighPercentile = 0.98;
constexpr double kGreyLow = 0.15, kGreySpan = 0.65;
constexpr double kMinContrast = 0.15, kMaxContrast = 0.85;
constexpr double kMinSpread = 0.05;

// Runs f(0), then f(1) … f(n − 1) side by side on the free threads. The trial frames of a scan
// or of one score are independent; the first goes alone so that the trace every later frame
// is finished from is made once, with every thread, before the others ask for it. Each item
// runs isolated: a thread that waits inside one frame's passes helps with that frame only and
// never starts another whole frame meanwhile.
void first_then_side_by_side(std::size_t n, const std::function<void(std::size_t)>& f) {
    // f(0) must not run for an empty set. With n = 1 the range below is empty and only the first
    // call is made.
    if (n == 0) return;
    f(0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(1, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) tbb::this_task_arena::isolate([&] { f(i); });
    });
}

double clamp_wd(double w) { return std::clamp(w, kMinWorkingDistance, kMaxWorkingDistance); }

// The stigmator search range of a beam.
double stigmator_range(Beam beam) { return beam == Beam::Ion ? 1.0 : 0.05; }

// The defocus that blurs by two trial pixels, at least `floor` (m).
double defocus_step(const ColumnSettings& c, Beam beam, double floor) {
    // A field width of 7.68e-5 m gives trial pixels of 1e-7 m; with a convergence of 0.01, two
    // pixels of blur take 2e-5 m of defocus. That exceeds a floor of 1e-6 but not one of 2.5e-5,
    // which would then be returned instead.
    const Optics o = column::optics(beam, c);
    const double s = 2.0 * (c.horizontal_field_width / static_cast<double>(kTrialWidth)) / o.convergence;
    return std::max(s, floor);
}

}  // namespace

// ---- scores and searches ---------------------------------------------------------------------

double sharpness(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
    const std::size_t bw = width / 2, bh = height / 2, n = bw * bh;
    if (n == 0 || pixels.size() < static_cast<std::size_t>(width) * height) return 0.0;
    const std::size_t w = width;
    auto block = [&](std::size_t bx, std::size_t by) {
        // Index of the block's top left pixel. The four bytes are added as int, so a sum of up to
        // 1020 does not wrap.
        const std::size_t i = 2 * by * w + 2 * bx;
        return static_cast<double>(pixels[i] + pixels[i + 1] + pixels[i + w] + pixels[i + w + 1]);
    };
    double sum = 0.0;
    for (std::size_t by = 0; by < bh; ++by)
        for (std::size_t bx = 0; bx < bw; ++bx) sum += block(bx, by);
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (std::size_t by = 0; by < bh; ++by)
        for (std::size_t bx = 0; bx < bw; ++bx) {
            const double d = block(bx, by) - mean;
            squares += d * d;
        }
    // If half the blocks sum to 0 and half to 1020, the mean is 510 and the result 260100.
    return squares / static_cast<double>(n);
}

double golden_section(const std::function<double(double)>& f, double lo, double hi, int steps) {
    // On [0, 1] the inner points are 0.382 and 0.618. Whichever part is kept, one of them falls on
    // an inner point of the new interval, so its value is reused and each step costs one
    // evaluation.
    const double d = (hi - lo) * kGolden;
    double x1 = hi - d, x2 = lo + d;
    double f1 = f(x1), f2 = f(x2);
    for (int i = 0; i < steps; ++i) {
        if (f1 > f2) {
            hi = x2;
            x2 = x1;
            f2 = f1;
            x1 = hi + (hi - lo) * -kGolden;
            f1 = f(x1);
        } else {
            // Also taken when either value is NaN, since the comparison is then false.
            lo = x1;
            x1 = x2;
            f1 = f2;
            x2 = lo + (hi - lo) * kGolden;
            f2 = f(x2);
        }
    }
    // Twelve steps shrink the interval to about 0.3 % of its first width, ten steps to about 0.8
    // %.
    return (lo + hi) * 0.5;
}

double scan(const std::function<double(double)>& score, double centre, int first, int last,
            const std::function<double(int)>& point) {
    // Must come before the count, which would wrap to a huge size for a range that is empty by
    // more than one.
    if (last < first) return centre;
    const auto n = static_cast<std::size_t>(last - first) + 1;
    std::vector<double> xs(n), scores(n);
    // Points are computed here on the calling thread, so `point` need not bear concurrent calls.
    for (std::size_t i = 0; i < n; ++i) xs[i] = point(first + static_cast<int>(i));
    // Each call writes its own slot, so no lock is needed. The best is picked afterwards in point
    // order, which keeps ties independent of which thread finished first.
    first_then_side_by_side(n, [&](std::size_t i) { scores[i] = score(xs[i]); });
    double best = centre, best_score = kLowest;
    for (std::size_t i = 0; i < n; ++i)
        if (scores[i] > best_score) {
            best = xs[i];
            best_score = scores[i];
        }
    return best;
}

std::vector<double> levels(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
    const std::size_t bw = width / 4, bh = height / 4, w = width;
    std::vector<double> out;
    if (pixels.size() < static_cast<std::size_t>(width) * height) return out;
    out.reserve(bw * bh);
    // Comes to 0.65, the grey that stands for a signal of 1.
    const double grey = (kLevelBrightness - 0.35) * 2.0 + 0.35;
    for (std::size_t by = 0; by < bh; ++by)
        for (std::size_t bx = 0; bx < bw; ++bx) {
            unsigned sum = 0;
            for (std::size_t r = 0; r < 4; ++r)
                for (std::size_t c = 0; c < 4; ++c) sum += pixels[(4 * by + r) * w + 4 * bx + c];
            const double m = static_cast<double>(sum) * 0.0625 / 255.0;
            // The divisor is 0.03, so a block mean of 0.65 gives 1 and a mean of 0.68 gives 2.
            out.push_back((m - grey) / (kLevelGain * 0.3) + 1.0);
        }
    return out;
}

std::array<double, 2> contrast_brightness(std::vector<double>& v, std::array<double, 2> current) {
    if (v.empty()) return current;
    std::sort(v.begin(), v.end());
    const std::size_t last = v.size() - 1;
    // The rank is rounded down without interpolation: a trial frame has 192 × 128 = 24576 blocks,
    // so the ranks are 491 and 24083.
    const double lo = v[static_cast<std::size_t>(std::floor(kLowPercentile * static_cast<double>(last)))];
    const double hi = v[static_cast<std::size_t>(std::floor(kHighPercentile * static_cast<double>(last)))];
    // Besides keeping the settings for a flat frame, this keeps a zero spread out of the division
    // below.
    if (hi <= 0 || hi - lo < kMinSpread) return current;
    // Solves gain × 0.3 × spread = 0.65 for the contrast, where gain is 10^(2(c − 0.5)). A spread
    // of 1 needs a gain of 2.167, so c is about 0.668.
    const double c = std::clamp(std::log10(kGreySpan / ((hi - lo) * 0.3)) * 0.5 + 0.5, kMinContrast, kMaxContrast);
    // Recomputed from the clamped contrast, so that the brightness still places the lower
    // percentile at 0.15 when the clamp has acted. With that gain and lo = 0.5, b is 0.4125.
    const double g = std::pow(10.0, (c - 0.5) * 2.0);
    const double b = std::clamp(((kGreyLow - (lo - 1.0) * (g * 0.3)) - 0.35) * 0.5 + 0.35, 0.0, 1.0);
    return {b, c};
}

// ---- trial frames ----------------------------------------------------------------------------

Image Trial::frame(const ColumnSettings& c) const {
    // Frames are rendered concurrently from one snapshot, so each changes a copy of its own.
    MicroscopeState copy = snapshot_;
    (beam_ == Beam::Ion ? copy.ion : copy.electron).set_settings(c);
    const ImageRequest request{beam_, kTrialWidth, kTrialHeight, kTrialDwell, 1u};
    return render_(copy, request);
}

double Trial::sharpness(ColumnSettings c) const {
    // Fixed for every sharpness frame, so that scores differ by focus and stigmator, not by grey
    // mapping. `c` is a copy, and the caller keeps its values.
    c.brightness = kSharpBrightness;
    c.contrast = kSharpContrast;
    const Image img = frame(c);
    return autofunction::sharpness(img.pixels, img.width, img.height);
}

double Trial::focus(const ColumnSettings& c) const {
    const double fine = defocus_step(c, beam_, 1e-6);
    const double mid = defocus_step(c, beam_, 2.5e-5);
    // Candidates are clamped for scoring, not in the grid: one beyond a limit scores as the limit
    // itself, and a scan may return the value outside it. The final clamp in this method brings
    // the result back.
    auto score = [&](double w) {
        ColumnSettings t = c;
        t.working_distance = clamp_wd(w);
        return sharpness(t);
    };
    const double w0 = c.working_distance;
    const double b1 = scan(score, w0, -kScanHalf, kScanHalf,
                           [&](int k) { return w0 + static_cast<double>(k) * kCoarseFocusStep; });
    const double b2 =
        scan(score, b1, -kScanHalf, kScanHalf, [&](int k) { return b1 + static_cast<double>(k) * mid; });
    const double b3 =
        scan(score, b2, -kScanHalf, kScanHalf, [&](int k) { return b2 + static_cast<double>(k) * fine; });
    // The bracket is one fine step on either side of the last scan's best, its neighbouring grid
    // points.
    return clamp_wd(golden_section(score, b3 - fine, b3 + fine, kFocusGoldenSteps));
}

void Trial::stigmator_axis(ColumnSettings& c, int axis) const {
    // `axis` must be a valid index into the stigmator array; run passes 0 and 1.
    const auto a = static_cast<std::size_t>(axis);
    const double step = defocus_step(c, beam_, 1e-6);
    const double range = stigmator_range(beam_);
    // Taking the best of several focus offsets keeps a stigmator value from losing merely because
    // the focus is slightly off. The lambda reads `c` by reference from several threads, so `c` is
    // not written until the searches are done.
    auto score = [&](double v) {
        std::array<double, 2 * kStigFocusHalf + 1> s{};
        first_then_side_by_side(s.size(), [&](std::size_t i) {
            ColumnSettings t = c;
            t.stigmator[a] = v;
            // The index goes to int before the subtraction, as an unsigned one would wrap below 2;
            // 0 … 4 become −2 … 2 steps.
            t.working_distance = c.working_distance + static_cast<double>(static_cast<int>(i) - kStigFocusHalf) * step;
            s[i] = sharpness(t);
        });
        double best = kLowest;
        for (const double si : s)
            if (!std::isnan(si) && si > best) best = si;
        return best;
    };
    const double s0 = c.stigmator[a];
    // An eighth of the range per step makes the 17 points span the whole range on both sides of
    // the current value: ±1 for the ion beam, ±0.05 for the electron beam.
    const double best =
        scan(score, s0, -kStigHalf, kStigHalf, [&](int l) { return s0 + (range * static_cast<double>(l)) * 0.125; });
    c.stigmator[a] = golden_section(score, best - range * 0.125, best + range * 0.125, kStigGoldenSteps);
}

std::vector<double> Trial::levels(ColumnSettings c) const {
    c.brightness = kLevelBrightness;
    c.contrast = kLevelContrast;
    const Image img = frame(c);
    return autofunction::levels(img.pixels, img.width, img.height);
}

// ---- the three functions ---------------------------------------------------------------------

namespace {

// The refusal of a run on a beam that gives nothing to judge.
SimError not_imaging(AutoFunction function, Beam beam) {
    // In the order of AutoFunction, whose value is the index.
    static constexpr std::array<std::string_view, 3> kNames{"自动对焦", "自动消像散", "自动亮度对比度"};
    return SimError::message(fill("{} 没有成像（束关闭、消隐或不能扫描），{}无从判断，设置未改动",
                                  {beam == Beam::Ion ? "FIB" : "SEM",
                                   std::string(kNames[static_cast<std::size_t>(function)])}));
}

}  // namespace

Result<ColumnUpdate> run(AutoFunction function, Beam beam, const MicroscopeState& snapshot, const RenderFn& render) {
    // Whether any trial frame differed from the first: with none, every score was equal and
    // the search's end says nothing about the beam's settings.
    std::mutex watch;
    std::optional<std::vector<std::uint8_t>> first;
    bool differs = false;
    const RenderFn watched = [&](const MicroscopeState& s, const ImageRequest& r) {
        // Rendered before the lock is taken, so that frames still run side by side; the lock
        // guards just the comparison and the two shared variables.
        Image img = render(s, r);
        const std::lock_guard lock(watch);
        if (!first) first = img.pixels;
        else if (!differs && img.pixels != *first) differs = true;
        return img;
    };
    // Trial keeps references to the snapshot and to `watched`, so both must outlive it.
    const Trial trial(snapshot, watched, beam);
    ColumnSettings c = snapshot.beam(beam).settings();
    ColumnUpdate u;
    switch (function) {
        case AutoFunction::Focus:
            u.working_distance = trial.focus(c);
            // Meaningful only once the search has returned, when no frame is still being rendered.
            if (!differs) return not_imaging(function, beam);
            break;
        case AutoFunction::Stigmator:
            // Each axis is searched with the other's latest value, and the refocus gives the next
            // pass a better centre for its focus offsets.
            for (int pass = 0; pass < kStigPasses; ++pass) {
                trial.stigmator_axis(c, 0);
                trial.stigmator_axis(c, 1);
                c.working_distance = trial.focus(c);
            }
            if (!differs) return not_imaging(function, beam);
            u.working_distance = c.working_distance;
            u.stigmator = c.stigmator;
            break;
        case AutoFunction::ContrastBrightness: {
            // A beam that does not scan gives a frame of noise alone.
            if (!snapshot.beam(beam).active) return not_imaging(function, beam);
            // A named variable, because contrast_brightness sorts the levels in place.
            std::vector<double> v = trial.levels(c);
            const auto bc = contrast_brightness(v, {c.brightness, c.contrast});
            u.brightness = bc[0];
            u.contrast = bc[1];
            break;
        }
    }
    return u;
}

}  // namespace quorin::autofunction
