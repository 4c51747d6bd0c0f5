#include "core/blur.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "core/fill_later.hpp"
#include "core/lanes4.hpp"
#include "core/numeric.hpp"

namespace quorin::imaging {

namespace {

// Below this blur width (pixels) a pixel keeps its value.
constexpr double kMinSigma = 0.33;
constexpr int kMaxRadius = 180;  // ceil(3 * kMaxBlurSigma)

}  // namespace

// The blur weights float(exp(−i²/two_var)) for i = 0 … radius, bit for bit what std::exp
// gives, mostly without calling it. The powers of q = exp(−1/two_var) give exp(−i²/two_var)
// within a relative error far below a float's rounding step (q's own error grows i²-fold,
// each product adds half an ulp, and std::exp is within an ulp of the true value; the bound
// `err` covers all of it several times over). Where that error band around the product lies
// strictly between the two rounding midpoints of its float, std::exp's value rounds to the
// same float; only otherwise std::exp is called.
void blur_weights(double two_var, int radius, float* weights) {
    const double q = std::exp(-1.0 / two_var);
    const double q2 = q * q;
    double e = 1.0;   // about exp(−i²/two_var)
    double step = q;  // about exp(−(2i + 1)/two_var)
    for (int i = 0; i <= radius; ++i) {
        const double di = static_cast<double>(i);
        const double err = (di * di + 4.0 * di + 64.0) * 0x1p-50;
        const float f = static_cast<float>(e);
        bool settled = false;
        if (f > std::numeric_limits<float>::min() && f < 2.0f) {
            // The floats next to f (positive and normal) and the midpoints towards them.
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
            const double fd = f;
            const double below = (fd + static_cast<double>(std::bit_cast<float>(bits - 1))) * 0.5;
            const double above = (fd + static_cast<double>(std::bit_cast<float>(bits + 1))) * 0.5;
            settled = e - e * err > below && e + e * err < above;
        }
        weights[i] = settled ? f : static_cast<float>(std::exp(-static_cast<double>(i * i) / two_var));
        e *= step;
        step *= q2;
    }
}


namespace {

// Index of the lower neighbour of a clamped sample position; NaN reads the first pixel.
inline std::size_t lower_index(double s) { return std::isnan(s) ? 0 : static_cast<std::size_t>(s); }

// The blur width (pixels) of a pixel of defocus `d` in a pass with offset `astig_offset`: the
// probe's and the defocus blur together, held at kMaxBlurSigma (a NaN too, as std::fmin holds it).
inline double blur_width(float d, double astig_offset, const FrameSetup& f) {
    const double blur = (static_cast<double>(d) + astig_offset) * f.convergence / f.pixel_size;
    const double sigma = std::hypot(f.probe_sigma, blur);
    return sigma < kMaxBlurSigma ? sigma : kMaxBlurSigma;
}

// hypot(x[k], y[k]) of four lanes. Where every lane's two legs lie in hypot's common range (the
// larger at most 2^511, the smaller at least 2^-459 and above the larger · 2^-54), the lanes run
// the operations of this C library's hypot for that range side by side: the square root of the
// sum of squares, corrected by its residual; otherwise each lane calls std::hypot. Whether the
// two agree is checked once per process (hypot_lanes_exact).
QUORIN_LANES4 __m256d hypot_lanes(__m256d x, __m256d y) {
    const __m256d p = lanes4::abs4(x), b = lanes4::abs4(y);
    // The larger and the smaller leg; a lane with a NaN leg is not in the common range.
    const __m256d ax = _mm256_max_pd(p, b), ay = _mm256_min_pd(p, b);
    const __m256d common = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(p, b, _CMP_ORD_Q), _mm256_cmp_pd(ax, _mm256_set1_pd(0x1p511), _CMP_LE_OQ)),
        _mm256_and_pd(_mm256_cmp_pd(ay, _mm256_set1_pd(0x1p-459), _CMP_GE_OQ),
                      _mm256_cmp_pd(ay, ax * _mm256_set1_pd(0x1p-54), _CMP_GT_OQ)));
    if (_mm256_movemask_pd(common) != 0xf) {
        alignas(32) double xs[4], ys[4];
        _mm256_store_pd(xs, x);
        _mm256_store_pd(ys, y);
        for (std::size_t k = 0; k < 4; ++k) xs[k] = std::hypot(xs[k], ys[k]);
        return _mm256_load_pd(xs);
    }
    const __m256d h = _mm256_sqrt_pd(ax * ax + ay * ay);
    const __m256d four = _mm256_set1_pd(4.0);
    // h ≤ 2·ay: δ = h − ay, t1 = ax·(2δ − ax), t2 = (δ − 2·(ax − ay))·δ;
    // otherwise δ = h − ax, t1 = 2δ·(ax − 2·ay), t2 = (4δ − ay)·ay + δ².
    const __m256d near = _mm256_cmp_pd(h, ay + ay, _CMP_LE_OQ);
    const __m256d dn = h - ay, df = h - ax;
    const __m256d t1n = ((dn + dn) - ax) * ax, t2n = (dn - ((ax - ay) + (ax - ay))) * dn;
    const __m256d t1f = (df + df) * (ax - (ay + ay)), t2f = (four * df - ay) * ay + df * df;
    const __m256d t = _mm256_blendv_pd(t1f, t1n, near) + _mm256_blendv_pd(t2f, t2n, near);
    return h - t / (h + h);
}

// hypot_lanes of x[i], y[i] for i < n, n a multiple of 4 (the self-check's form).
__attribute__((target("avx2"))) void hypot4(const double* x, const double* y, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 4)
        _mm256_storeu_pd(out + i, hypot_lanes(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i)));
}

// Hands the pairs of legs to compare on to add(x, y), one by one: the edges of the common range
// and of the correction's two formulas with the doubles beside them, legs of every magnitude at
// every ratio, zeros, infinities and NaNs, and doubles of random bits.
template <typename Add>
void hypot_arguments(Add&& add) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const auto around = [&](double x, double y) {
        double below = y, above = y;
        for (int k = 0; k <= 3; ++k) {
            for (const double v : {below, above}) {
                add(x, v);
                add(v, x);
                add(-x, v);
            }
            below = std::nextafter(below, -inf);
            above = std::nextafter(above, inf);
        }
    };
    for (const double x : {0x1p511, 0x1p-400, 1.0, 3.0, 1e-300})
        for (const double y : {x, x * 0x1p-54, x * 0.5773502691896257, x * 0.5, 0x1p-459, 0x1p511, 0.0, 1e-320})
            around(x, y);
    for (const double special : {0.0, -0.0, inf, -inf, nan})
        for (const double y : {special, 0.0, 1.0, 0x1p-1074, 0x1p600, inf, nan}) {
            add(special, y);
            add(y, special);
        }
    std::uint64_t s = 0x9a3e5eedULL;
    const auto next = [&s] { return s = imaging::mix64(s + 0x9e3779b97f4a7c15ULL); };
    const auto unit = [&next] { return static_cast<double>(next() >> 11) * 0x1p-53; };
    for (int i = 0; i < 60000; ++i) {
        const double x = std::ldexp(1.0 + unit(), -470 + static_cast<int>(next() % 990));
        const double ratio = std::ldexp(1.0 + unit(), -static_cast<int>(next() % 60));
        add(x, (next() & 1) ? -x * ratio : x * ratio);
    }
    // Near-equal legs and the widths a frame meets: a probe of up to a few pixels, a blur of any.
    for (int i = 0; i < 40000; ++i) {
        const double x = 4.0 * unit();
        add(x, x * (1.0 + 0x1p-20 * (unit() - 0.5)));
        add(x, std::ldexp(unit(), -40 + static_cast<int>(next() % 50)));
    }
    for (int i = 0; i < 20000; ++i) add(std::bit_cast<double>(next()), std::bit_cast<double>(next()));
}

// Whether hypot_lanes gives std::hypot's bits on every pair of hypot_arguments.
bool hypot_lanes_match() {
    constexpr std::size_t kBlock = 1024;
    double x[kBlock], y[kBlock], h[kBlock];
    std::size_t n = 0;
    bool same = true;
    const auto compare = [&] {
        while (n % 4 != 0) x[n] = y[n] = 0.0, ++n;
        hypot4(x, y, h, n);
        for (std::size_t i = 0; i < n; ++i)
            same = same && same_bits(h[i], std::hypot(x[i], y[i]));
        n = 0;
    };
    hypot_arguments([&](double a, double b) {
        x[n] = a;
        y[n++] = b;
        if (n == kBlock) compare();
    });
    compare();
    return same;
}

// blur_width of the four pixels of defocus d[0 … 3] into `sigma`, with hypot_lanes.
QUORIN_LANES4 void blur_widths_lanes(const float* d, double astig_offset, const FrameSetup& f, double* sigma) {
    const __m256d blur = ((_mm256_cvtps_pd(_mm_loadu_ps(d)) + _mm256_set1_pd(astig_offset)) *
                          _mm256_set1_pd(f.convergence)) /
                         _mm256_set1_pd(f.pixel_size);
    const __m256d h = hypot_lanes(_mm256_set1_pd(f.probe_sigma), blur);
    // Held at kMaxBlurSigma (a NaN too): sigma < kMaxBlurSigma ? sigma : kMaxBlurSigma.
    _mm256_storeu_pd(sigma, lanes4::minn4(_mm256_set1_pd(kMaxBlurSigma), h));
}

// blur_widths_lanes of `groups` groups of four pixels in a row, d[0 … 4·groups − 1]: the groups'
// divisions and square roots, each waiting on the one before, overlap with one another.
__attribute__((target("avx2"))) void blur_widths_lanes_run(const float* d, std::size_t groups, double astig_offset,
                                                           const FrameSetup& f, double* sigma) {
    for (std::size_t g = 0; g < groups; ++g) blur_widths_lanes(d + 4 * g, astig_offset, f, sigma + 4 * g);
}

// blur_width of `groups` groups of four pixels, d[0 … 4·groups − 1]: in lanes where they agree
// with std::hypot on this machine, else one pixel at a time.
void blur_widths_run(const float* d, std::size_t groups, double astig_offset, const FrameSetup& f, double* sigma) {
    if (hypot_lanes_exact()) return blur_widths_lanes_run(d, groups, astig_offset, f, sigma);
    for (std::size_t i = 0; i < 4 * groups; ++i) sigma[i] = blur_width(d[i], astig_offset, f);
}

// Pixels x_begin to x_end (not included) of row y, one at a time.
void blur_pixels(const float* src, std::span<float> signal, std::span<const float> defocus, std::size_t y,
                 std::size_t x_begin, std::size_t x_end, double dx, double dy, double astig_offset,
                 const FrameSetup& f) {
    const std::size_t w = f.width, h = f.height;
    const double xmax = static_cast<double>(w - 1), ymax = static_cast<double>(h - 1);
    float weights[kMaxRadius + 1];
    double weights_sigma = -1;  // the sigma `weights` holds (neighbours often share one)
    int radius = 0;
    for (std::size_t x = x_begin; x < x_end; ++x) {
        const std::size_t idx = y * w + x;
        const double sigma = blur_width(defocus[idx], astig_offset, f);
        if (!(sigma >= kMinSigma)) continue;  // keeps its value (NaN included)
        if (sigma != weights_sigma) {
            weights_sigma = sigma;
            radius = static_cast<int>(std::ceil(3.0 * sigma));
            blur_weights(2.0 * sigma * sigma, radius, weights);
        }
        float sum_wv = 0.0f, sum_w = 0.0f;
        const double fx = static_cast<double>(x), fy = static_cast<double>(y);
        for (int i = -radius; i <= radius; ++i) {
            const double di = static_cast<double>(i);
            const double sx = std::clamp(fx + di * dx, 0.0, xmax);
            const double sy = std::clamp(fy + di * dy, 0.0, ymax);
            const std::size_t x0 = lower_index(sx), y0 = lower_index(sy);
            const std::size_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
            const double tx = sx - static_cast<double>(x0), ty = sy - static_cast<double>(y0);
            const double s00 = src[y0 * w + x0], s10 = src[y0 * w + x1];
            const double s01 = src[y1 * w + x0], s11 = src[y1 * w + x1];
            const double value = (1.0 - ty) * ((1.0 - tx) * s00 + tx * s10) + ty * ((1.0 - tx) * s01 + tx * s11);
            const double wt = weights[i < 0 ? -i : i];
            sum_wv = static_cast<float>(static_cast<double>(sum_wv) + wt * value);
            sum_w = static_cast<float>(static_cast<double>(sum_w) + wt);
        }
        signal[idx] = static_cast<float>(static_cast<double>(sum_wv) / static_cast<double>(sum_w));
    }
}


// The lane data of blur_span_lanes: up to kGroups groups of four neighbouring pixels of a row,
// blurred together so that the float sums of one group, each of which waits on the one before,
// overlap with those of the others.
constexpr std::size_t kGroups = 4;
constexpr std::size_t kLanes = 4 * kGroups;

struct LaneKernels {
    // Weights by tap and lane (widened from their floats; 0 beyond the lane's radius), and the
    // sigma and radius each lane holds.
    alignas(32) double weights[kMaxRadius + 1][kLanes] = {};
    alignas(32) double none[4] = {};  // the weights of a tap beyond all four lanes' radii
    double sigma[kLanes];
    int radius[kLanes];

    LaneKernels() {
        std::fill_n(sigma, kLanes, -1.0);
        std::fill_n(radius, kLanes, 0);
    }

    // The lanes of group `g` take the kernels of widths `s` (each at least kMinSigma).
    void take(std::size_t g, const double* s);
};

// blur_weights for four kernels at once, each lane running its very operations: the weights of
// widths s[0 … 3] into lanes 4g … 4g + 3 of `kern`.
__attribute__((target("avx2"))) void LaneKernels::take(std::size_t g, const double* s) {
    double* lane_sigma = &sigma[4 * g];
    int* lane_radius = &radius[4 * g];
    if (lane_sigma[0] == s[0] && lane_sigma[1] == s[1] && lane_sigma[2] == s[2] && lane_sigma[3] == s[3]) return;
    alignas(32) double two_var[4], q_lanes[4];
    int rmax = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        lane_sigma[k] = s[k];
        lane_radius[k] = static_cast<int>(std::ceil(3.0 * s[k]));
        rmax = std::max(rmax, lane_radius[k]);
        two_var[k] = 2.0 * s[k] * s[k];
        q_lanes[k] = std::exp(-1.0 / two_var[k]);
    }
    const __m256d q = _mm256_load_pd(q_lanes);
    const __m256d q2 = q * q;
    const __m256d radii = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lane_radius)));
    const __m256i low_bits = _mm256_set1_epi64x((std::int64_t{1} << 29) - 1);
    const __m256d lowest = _mm256_set1_pd(0x1p-125), top = _mm256_set1_pd(1.5), one = _mm256_set1_pd(1.0);
    // The bound of blur_weights, e·(i² + 4i + 64)·2^-50, is less than 8·(i² + 4i + 64) units in
    // e's last place. Where the 29 bits of e below a float's last place lie further than that
    // (and two units more for the roundings of blur_weights' test) from their midpoint 2^28, and
    // e is a normal float's value below 1.5, blur_weights' test finds the weight settled too: the
    // midpoints around the float are at least 2^27 units away otherwise. The margin
    // 8·(i² + 4i + 64) + 2 grows by 16i + 40 from tap i to the next.
    constexpr std::int64_t kMid = std::int64_t{1} << 28, kMargin0 = 8 * 64 + 2;
    __m256i above = _mm256_set1_epi64x(kMid + kMargin0), below = _mm256_set1_epi64x(kMid - kMargin0);
    __m256i grow = _mm256_set1_epi64x(40);
    const __m256i grow_step = _mm256_set1_epi64x(16);
    __m256d tap = _mm256_setzero_pd();  // i
    __m256d e = one;                    // about exp(−i²/two_var)
    __m256d step = q;                   // about exp(−(2i + 1)/two_var)
    for (int i = 0; i <= rmax; ++i) {
        const __m256i low = _mm256_and_si256(_mm256_castpd_si256(e), low_bits);
        const __m256i clear = _mm256_or_si256(_mm256_cmpgt_epi64(low, above), _mm256_cmpgt_epi64(below, low));
        const __m256d settled = _mm256_and_pd(
            _mm256_castsi256_pd(clear),
            _mm256_and_pd(_mm256_cmp_pd(e, lowest, _CMP_GE_OQ), _mm256_cmp_pd(e, top, _CMP_LT_OQ)));
        above = _mm256_add_epi64(above, grow);
        below = _mm256_sub_epi64(below, grow);
        grow = _mm256_add_epi64(grow, grow_step);
        const __m256d fd = _mm256_cvtps_pd(_mm256_cvtpd_ps(e));
        const __m256d keep = _mm256_cmp_pd(tap, radii, _CMP_LE_OQ);
        tap = tap + one;
        const int unsettled = ~_mm256_movemask_pd(settled) & _mm256_movemask_pd(keep);
        if (unsettled == 0) {
            _mm256_store_pd(&weights[i][4 * g], _mm256_and_pd(fd, keep));
        } else {
            alignas(32) double w[4];
            _mm256_store_pd(w, _mm256_and_pd(fd, keep));
            for (std::size_t k = 0; k < 4; ++k)
                if (unsettled & (1 << k))
                    w[k] = static_cast<double>(static_cast<float>(std::exp(-static_cast<double>(i * i) / two_var[k])));
            _mm256_store_pd(&weights[i][4 * g], _mm256_load_pd(w));
        }
        // Lanes past their radius stop at 0, clear of the subnormals further on.
        e = _mm256_and_pd(e * step, keep);
        step = _mm256_and_pd(step * q2, keep);
    }
}

// The sums of one group take a tap's sample `value` with the tap's weights `wt`. A lane whose
// radius the tap lies beyond has the weight 0 there, which leaves its sums as they are (sums
// of finite samples, never −0), so every lane adds.
QUORIN_LANES4 void add_tap(__m256d& sum_wv, __m256d& sum_w, __m256d wt, __m256d value) {
    // The sums are floats, held widened.
    sum_wv = _mm256_cvtps_pd(_mm256_cvtpd_ps(sum_wv + wt * value));
    sum_w = _mm256_cvtps_pd(_mm256_cvtpd_ps(sum_w + wt));
}

// The bilinear sample of four lanes from their four neighbours, at fractions tx across and ty down.
QUORIN_LANES4 __m256d bilinear(__m256d tx, __m256d ty, __m256d s00, __m256d s10, __m256d s01, __m256d s11) {
    const __m256d one_d = _mm256_set1_pd(1.0);
    return (one_d - ty) * ((one_d - tx) * s00 + tx * s10) + ty * ((one_d - tx) * s01 + tx * s11);
}

// The samples of four lanes side by side from column `at` of rows row0 and row1 on.
QUORIN_LANES4 __m256d side_by_side(const float* row0, const float* row1, std::size_t at, __m256d tx, __m256d ty) {
    return bilinear(tx, ty, _mm256_cvtps_pd(_mm_loadu_ps(row0 + at)), _mm256_cvtps_pd(_mm_loadu_ps(row0 + at + 1)),
                    _mm256_cvtps_pd(_mm_loadu_ps(row1 + at)), _mm256_cvtps_pd(_mm_loadu_ps(row1 + at + 1)));
}

// Each lane's column x + along rounds to a double: where the first and the last lane's, v_first
// and v_last, lie inside the row (no clamp) and in one binade, every lane's is its own integer x
// plus the first lane's offset rounded alike, so all lanes share the first lane's fraction and
// sample side by side from its lower neighbour on.
inline bool lanes_share_fraction(double v_first, double v_last, std::size_t w) {
    return v_first >= 0.0 && v_last <= static_cast<double>(w - 1) &&
           std::bit_cast<std::uint64_t>(v_first) >> 52 == std::bit_cast<std::uint64_t>(v_last) >> 52 &&
           static_cast<std::size_t>(v_last) + 1 <= w - 1;
}

// One tap of blur_groups whose samples are not all side by side inside the row: each lane's
// column clamped into the row, its samples loaded or gathered. Apart from blur_groups, so that
// the sums stay in registers over the common taps.
template <std::size_t groups>
__attribute__((target("avx2"), noinline)) void clamped_tap(const float* src, std::size_t y0, std::size_t y1,
                                                           const std::size_t* xs, double along, __m256d ty, int ai,
                                                           const int* rmax, const LaneKernels& kern,
                                                           const FrameSetup& f, __m256d* sum_wv, __m256d* sum_w) {
    const std::size_t w = f.width;
    const float* row0 = src + y0 * w;
    const float* row1 = src + y1 * w;
    const __m128i last_x = _mm_set1_epi32(static_cast<int>(w - 1));
    const __m128i iota = _mm_set_epi32(3, 2, 1, 0);
    const __m256d zero = _mm256_setzero_pd(), hi = _mm256_set1_pd(static_cast<double>(w - 1));
    const __m128i r0 = _mm_set1_epi32(static_cast<int>(y0 * w)), r1 = _mm_set1_epi32(static_cast<int>(y1 * w));
    const __m256d step = _mm256_set1_pd(along);
#pragma GCC unroll 4
    for (std::size_t g = 0; g < groups; ++g) {
        const double x = static_cast<double>(xs[g]);
        const double* weights = ai <= rmax[g] ? &kern.weights[ai][4 * g] : kern.none;
        // The group's four lanes alone, as blur_groups takes all of them.
        const double v_first = x + along, v_last = (x + 3.0) + along;
        if (lanes_share_fraction(v_first, v_last, w)) {
            const std::size_t at = static_cast<std::size_t>(v_first);
            const __m256d tx = _mm256_set1_pd(v_first - static_cast<double>(at));
            add_tap(sum_wv[g], sum_w[g], _mm256_load_pd(weights), side_by_side(row0, row1, at, tx, ty));
            continue;
        }
        if (v_last < 0.0 || v_first > static_cast<double>(w - 1)) {
            // Every lane's column clamped to the same end of the row: the same samples, tx = 0.
            const std::size_t x0 = v_last < 0.0 ? 0 : w - 1, x1 = std::min(x0 + 1, w - 1);
            const __m256d tx = zero;
            const __m256d s00 = _mm256_set1_pd(row0[x0]), s10 = _mm256_set1_pd(row0[x1]);
            const __m256d s01 = _mm256_set1_pd(row1[x0]), s11 = _mm256_set1_pd(row1[x1]);
            add_tap(sum_wv[g], sum_w[g], _mm256_load_pd(weights), bilinear(tx, ty, s00, s10, s01, s11));
            continue;
        }
        // std::clamp(v, lo, hi): v < lo ? lo : hi < v ? hi : v.
        const __m256d v = _mm256_set_pd(x + 3.0, x + 2.0, x + 1.0, x) + step;
        const __m256d sx = _mm256_blendv_pd(_mm256_blendv_pd(v, hi, _mm256_cmp_pd(hi, v, _CMP_LT_OQ)), zero,
                                            _mm256_cmp_pd(v, zero, _CMP_LT_OQ));
        const __m128i x0 = _mm256_cvttpd_epi32(sx);
        const int first = _mm_cvtsi128_si32(x0);
        const __m256d tx = sx - _mm256_cvtepi32_pd(x0);
        const bool adjacent =
            _mm_movemask_epi8(_mm_cmpeq_epi32(x0, _mm_add_epi32(_mm_set1_epi32(first), iota))) == 0xffff &&
            static_cast<std::size_t>(first) + 4 <= w - 1;
        __m256d value;
        if (adjacent) {
            value = side_by_side(row0, row1, static_cast<std::size_t>(first), tx, ty);
        } else {
            const __m128i x1 = _mm_min_epi32(_mm_add_epi32(x0, _mm_set1_epi32(1)), last_x);
            value = bilinear(tx, ty, _mm256_cvtps_pd(_mm_i32gather_ps(src, _mm_add_epi32(r0, x0), 4)),
                             _mm256_cvtps_pd(_mm_i32gather_ps(src, _mm_add_epi32(r0, x1), 4)),
                             _mm256_cvtps_pd(_mm_i32gather_ps(src, _mm_add_epi32(r1, x0), 4)),
                             _mm256_cvtps_pd(_mm_i32gather_ps(src, _mm_add_epi32(r1, x1), 4)));
        }
        add_tap(sum_wv[g], sum_w[g], _mm256_load_pd(weights), value);
    }
}

// `groups` groups of four pixels of row y starting at columns `xs`, each lane with its own
// kernel in `kern` (lane 4g + k for pixel xs[g] + k): each lane runs the very operations of the
// one-pixel loop on its own pixel (taps beyond its radius add the weight 0, which changes no
// sum), so each result is bit for bit the one-pixel one. Four neighbouring samples that lie side
// by side are loaded together instead of gathered.
template <std::size_t groups>
__attribute__((target("avx2"))) void blur_groups(const float* src, std::span<float> signal, std::size_t y,
                                                  const std::size_t* xs, double dx, double dy,
                                                  const LaneKernels& kern, const FrameSetup& f) {
    const std::size_t w = f.width, h = f.height;
    const double ymax = static_cast<double>(h - 1);
    const double fy = static_cast<double>(y);
    const __m256d zero = _mm256_setzero_pd();
    __m256d sum_wv[kGroups], sum_w[kGroups];
    int rmax[kGroups];
    int radius = 0;
#pragma GCC unroll 4
    for (std::size_t g = 0; g < groups; ++g) {
        const int* r = &kern.radius[4 * g];
        rmax[g] = std::max(std::max(r[0], r[1]), std::max(r[2], r[3]));
        radius = std::max(radius, rmax[g]);
        sum_wv[g] = zero;
        sum_w[g] = zero;
    }
    // The first and the last lane's column: the samples of the lanes in between lie between theirs.
    const double x_first = static_cast<double>(xs[0]), x_last = static_cast<double>(xs[groups - 1] + 3);
    for (int i = -radius; i <= radius; ++i) {
        // The tap in a general register: GCC otherwise counts it in a vector register spilled by
        // 4 bytes and reloaded by 16, and each tap waits on the store.
        asm("" : "+r"(i));
        const int ai = i < 0 ? -i : i;
        const double di = static_cast<double>(i);
        const double sy = std::clamp(fy + di * dy, 0.0, ymax);
        const std::size_t y0 = lower_index(sy), y1 = std::min(y0 + 1, h - 1);
        const __m256d ty = _mm256_set1_pd(sy - static_cast<double>(y0));
        const double along = di * dx;
        const double v_first = x_first + along, v_last = x_last + along;
        if (lanes_share_fraction(v_first, v_last, w)) {
            const std::size_t first = static_cast<std::size_t>(v_first);
            const float* row0 = src + y0 * w;
            const float* row1 = src + y1 * w;
            const __m256d tx = _mm256_set1_pd(v_first - static_cast<double>(first));
    #pragma GCC unroll 4
            for (std::size_t g = 0; g < groups; ++g) {
                const __m256d value = side_by_side(row0, row1, first + (xs[g] - xs[0]), tx, ty);
                add_tap(sum_wv[g], sum_w[g], _mm256_load_pd(ai <= rmax[g] ? &kern.weights[ai][4 * g] : kern.none), value);
            }
            continue;
        }
        clamped_tap<groups>(src, y0, y1, xs, along, ty, ai, rmax, kern, f, sum_wv, sum_w);
    }
#pragma GCC unroll 4
    for (std::size_t g = 0; g < groups; ++g)
        _mm_storeu_ps(&signal[y * w + xs[g]], _mm256_cvtpd_ps(sum_wv[g] / sum_w[g]));
}

void blur_groups(const float* src, std::span<float> signal, std::size_t y, const std::size_t* xs, std::size_t groups,
                 double dx, double dy, const LaneKernels& kern, const FrameSetup& f) {
    switch (groups) {
        case 1: return blur_groups<1>(src, signal, y, xs, dx, dy, kern, f);
        case 2: return blur_groups<2>(src, signal, y, xs, dx, dy, kern, f);
        case 3: return blur_groups<3>(src, signal, y, xs, dx, dy, kern, f);
        default: return blur_groups<kGroups>(src, signal, y, xs, dx, dy, kern, f);
    }
}

// Pixels x_begin to x_end (not included) of row y: groups of four neighbouring pixels whose
// widths all reach a third of a pixel, several groups at a time (blur_groups); groups with a
// pixel that keeps its value, and the last pixels before x_end, go one pixel at a time.
void blur_span_lanes(const float* src, std::span<float> signal, std::span<const float> defocus, std::size_t y,
                     std::size_t x_begin, std::size_t x_end, double dx, double dy, double astig_offset,
                     const FrameSetup& f, LaneKernels& kern) {
    const std::size_t w = f.width;
    std::size_t xs[kGroups];
    std::size_t groups = 0;
    std::size_t x = x_begin;
    // The widths of up to kWidthRun pixels at a time, worked out before their kernels.
    constexpr std::size_t kWidthRun = 64;
    double widths[kWidthRun];
    std::size_t run_begin = x, run_end = x;
    for (; x + 4 <= x_end; x += 4) {
        const std::size_t idx = y * w + x;
        if (x == run_end) {
            run_begin = x;
            run_end = x + std::min(kWidthRun, (x_end - x) / 4 * 4);
            blur_widths_run(&defocus[idx], (run_end - x) / 4, astig_offset, f, widths);
        }
        const double* sigma = &widths[x - run_begin];
        bool all = true;
        for (std::size_t k = 0; k < 4; ++k) all = all && sigma[k] >= kMinSigma;
        if (!all) {
            blur_pixels(src, signal, defocus, y, x, x + 4, dx, dy, astig_offset, f);
            continue;
        }
        kern.take(groups, sigma);
        xs[groups++] = x;
        if (groups == kGroups) {
            blur_groups(src, signal, y, xs, groups, dx, dy, kern, f);
            groups = 0;
        }
    }
    if (groups > 0) blur_groups(src, signal, y, xs, groups, dx, dy, kern, f);
    blur_pixels(src, signal, defocus, y, x, x_end, dx, dy, astig_offset, f);
}

// Whether the lanes can take a pass of `f` along (dx, dy): they index the source with 32-bit
// offsets and take a finite direction.
bool lanes_take(const FrameSetup& f, double dx, double dy) {
    return static_cast<std::uint64_t>(f.width) * f.height < (std::uint64_t{1} << 31) && std::isfinite(dx) &&
           std::isfinite(dy) && __builtin_cpu_supports("avx2");
}

}  // namespace

bool hypot_lanes_exact() {
    static const bool exact = __builtin_cpu_supports("avx2") && hypot_lanes_match();
    return exact;
}

void blur_widths(const float* defocus, double astig_offset, const FrameSetup& f, double* sigma) {
    blur_widths_run(defocus, 1, astig_offset, f, sigma);
}

void directional_blur(std::span<float> signal, std::span<const float> defocus, double dx, double dy,
                      double astig_offset, const FrameSetup& f) {
    const std::size_t n = static_cast<std::size_t>(f.width) * f.height;
    if (n == 0 || signal.size() < n || defocus.size() < n) return;
    // A value that is not finite counts as 0, so one bad pixel cannot spread over its
    // neighbours' kernels. The blur reads a copy of the signal as it was.
    FillLater<float> source(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            if (!std::isfinite(signal[i])) signal[i] = 0.0f;
            source[i] = signal[i];
        }
    });
    if (!lanes_take(f, dx, dy)) {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, f.height, 1),
            [&](const tbb::blocked_range<std::size_t>& rows) {
                for (std::size_t y = rows.begin(); y != rows.end(); ++y)
                    blur_pixels(source.data(), signal, defocus, y, 0, f.width, dx, dy, astig_offset, f);
            },
            tbb::simple_partitioner());
        return;
    }
    // A pass closer to the columns than to the rows goes down strips of columns, so that the
    // source rows its taps read stay in the cache from one row of the strip to the next.
    const bool down = std::fabs(dy) > std::fabs(dx);
    const std::size_t strip = down ? kLanes : f.width;
    const std::size_t strips = (f.width + strip - 1) / strip;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, down ? strips : f.height, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
            LaneKernels kern;
            for (std::size_t j = r.begin(); j != r.end(); ++j) {
                if (down) {
                    const std::size_t x0 = j * strip, x1 = std::min(x0 + strip, std::size_t{f.width});
                    for (std::size_t y = 0; y < f.height; ++y)
                        blur_span_lanes(source.data(), signal, defocus, y, x0, x1, dx, dy, astig_offset, f, kern);
                } else {
                    blur_span_lanes(source.data(), signal, defocus, j, 0, f.width, dx, dy, astig_offset, f, kern);
                }
            }
        },
        tbb::simple_partitioner());
}

}  // namespace quorin::imaging
