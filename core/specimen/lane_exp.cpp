// The lanes' exp (lane_exp.hpp): glibc's exp, operation for operation.
//
// That exp, for |x| in [2^-54, 512):
//   kd = x·(128/ln 2) + 1.5·2^52            one fused multiply-add; its low bits are k
//   ki = the bits of kd;  kd = kd − 1.5·2^52 (k as a double)
//   r  = kd·(−ln2/128)_lo + (kd·(−ln2/128)_hi + x)          two fused multiply-adds
//   tail = T[k mod 128];  sbits = (H[k mod 128] bits − (k mod 128)·2^45) + ki·2^45
//   r2 = r·r
//   tmp = r2·r2 · (r·C5 + C4) + (r2 · (r·C3 + C2) + (tail + r))   four fused multiply-adds
//   e^x = scale·tmp + scale, scale the double of bits sbits           one fused multiply-add
// The products r·r and r2·r2, the sums tail + r and kd − 1.5·2^52 are rounded on their own;
// everything else is fused, as in the FMA build glibc runs on processors with FMA and AVX2.
// For |x| below 2^-54 (zeros included: the ice over a bar) exp returns 1 + x, and so do the
// lanes; from 512 up, for infinities and NaNs, exp takes other paths, and the lanes leave those
// arguments to std::exp.
#include "core/specimen/lane_exp.hpp"

#include <immintrin.h>

// GCC 12's AVX-512 headers leave the unused half of some results undefined on purpose
// (`__Y = __Y`), which -Wmaybe-uninitialized reports wherever they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <bit>
#include <cmath>
#include <limits>

namespace quorin::specimen::lane_exp {

namespace {

constexpr double kInvLn2N = 0x1.71547652b82fep0 * 128;  // 128/ln 2
constexpr double kNegLn2HiN = -0x1.62e42fefa0000p-8;     // −ln 2/128, its leading bits
constexpr double kNegLn2LoN = -0x1.cf79abc9e3b3ap-47;    // and the rest
constexpr double kShift = 0x1.8p52;                      // rounds x·128/ln 2 to an integer
constexpr double kC2 = 0x1.ffffffffffdbdp-2;
constexpr double kC3 = 0x1.555555555543cp-3;
constexpr double kC4 = 0x1.55555cf172b91p-5;
constexpr double kC5 = 0x1.1111167a4d017p-7;
// The main path's arguments: 2^-54 <= |x| < 512 (below, e^x is 1 + x).
constexpr double kLeast = 0x1p-54;
constexpr double kBound = 512.0;

// ---- the table ---------------------------------------------------------------------------

// A number in [0, 4) to 254 fractional bits: eight 32-bit limbs, least significant first.
struct Fixed {
    std::array<std::uint32_t, 8> limb{};
};
constexpr int kFraction = 254;

Fixed mul(const Fixed& a, const Fixed& b) {  // truncated; the product must stay below 4
    std::array<std::uint32_t, 16> w{};
    for (std::size_t i = 0; i < 8; ++i) {
        std::uint64_t carry = 0;
        for (std::size_t j = 0; j < 8; ++j) {
            const std::uint64_t t = std::uint64_t{a.limb[i]} * b.limb[j] + w[i + j] + carry;
            w[i + j] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        w[i + 8] = static_cast<std::uint32_t>(carry);
    }
    // 254 = 7·32 + 30.
    Fixed r;
    for (std::size_t i = 0; i < 8; ++i) r.limb[i] = (w[i + 7] >> 30) | (w[i + 8] << 2);
    return r;
}

Fixed sub(const Fixed& a, const Fixed& b) {  // a >= b
    Fixed r;
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const std::int64_t t = std::int64_t{a.limb[i]} - b.limb[i] - borrow;
        r.limb[i] = static_cast<std::uint32_t>(t);
        borrow = t < 0 ? 1 : 0;
    }
    return r;
}

bool less(const Fixed& a, const Fixed& b) {
    for (std::size_t i = 8; i-- > 0;)
        if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i];
    return false;
}

Fixed half(const Fixed& a) {
    Fixed r;
    for (std::size_t i = 0; i < 8; ++i) r.limb[i] = (a.limb[i] >> 1) | (i + 1 < 8 ? a.limb[i + 1] << 31 : 0);
    return r;
}

bool bit(const Fixed& a, int i) { return (a.limb[static_cast<std::size_t>(i) / 32] >> (i % 32)) & 1; }
void set_bit(Fixed& a, int i) { a.limb[static_cast<std::size_t>(i) / 32] |= std::uint32_t{1} << (i % 32); }

// d (in [2^-60, 4)) exactly.
Fixed from_double(double d) {
    int e = 0;
    const double f = std::frexp(d, &e);  // d = f·2^e, f in [0.5, 1)
    const auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    Fixed r;
    for (int i = 0; i < 53; ++i)
        if ((m >> i) & 1) set_bit(r, kFraction - 53 + e + i);
    return r;
}

double approximately(const Fixed& a) {
    double v = 0;
    for (std::size_t i = 0; i < 8; ++i) v += std::ldexp(a.limb[i], static_cast<int>(32 * i) - kFraction);
    return v;
}

Fixed integer(std::uint32_t n) {
    Fixed r;
    for (int i = 0; i < 32; ++i)
        if ((n >> i) & 1) set_bit(r, kFraction + i);
    return r;
}

// √a for a in [1, 2], from Newton's iteration for 1/√a (z ← z·(3 − a·z²)/2, each step doubling
// the correct bits from a double's 53).
Fixed square_root(const Fixed& a) {
    const Fixed three = integer(3);
    Fixed z = from_double(1 / std::sqrt(approximately(a)));
    for (int step = 0; step < 5; ++step) z = half(mul(z, sub(three, mul(a, mul(z, z)))));
    return mul(a, z);
}

// 1/h for h in [1, 2), by Newton's iteration y ← y·(2 − h·y).
Fixed reciprocal(const Fixed& h) {
    const Fixed two = integer(2);
    Fixed y = from_double(1 / approximately(h));
    for (int step = 0; step < 5; ++step) y = mul(y, sub(two, mul(h, y)));
    return y;
}

// The nearest double (ties to even) to a / 2^kFraction, for a > 0.
double nearest(const Fixed& a) {
    int top = 8 * 32 - 1;
    while (top >= 0 && !bit(a, top)) --top;
    if (top < 0) return 0.0;
    const int low = top - 52;  // the lowest bit kept (the numbers here keep at least 53 bits)
    std::uint64_t m = 0;
    for (int i = 52; i >= 0; --i) m = (m << 1) | static_cast<std::uint64_t>(bit(a, low + i));
    bool below = false;  // any bit set under the rounding bit
    for (int i = 0; i < low - 1; ++i) below = below || bit(a, i);
    if (low >= 1 && bit(a, low - 1) && (below || (m & 1))) ++m;  // 2^53 stays exact
    return std::ldexp(static_cast<double>(m), low - kFraction);
}

std::array<std::uint64_t, 256> derive_table() {
    // 2^(2^-i) for i = 1..7: square roots of 2, one after another.
    std::array<Fixed, 8> root;
    root[0] = integer(2);
    for (std::size_t i = 1; i < 8; ++i) root[i] = square_root(root[i - 1]);
    std::array<std::uint64_t, 256> tab{};
    for (std::uint32_t k = 0; k < 128; ++k) {
        // 2^(k/128) = the product of 2^(2^-i) over the bits of k (bit 6 is 2^-1).
        Fixed v = integer(1);
        for (int i = 1; i <= 7; ++i)
            if ((k >> (7 - i)) & 1) v = mul(v, root[static_cast<std::size_t>(i)]);
        const double h = nearest(v);
        const Fixed hf = from_double(h);
        double t = 0.0;
        if (less(v, hf))
            t = -nearest(mul(sub(hf, v), reciprocal(hf)));
        else if (less(hf, v))
            t = nearest(mul(sub(v, hf), reciprocal(hf)));
        tab[2 * k] = std::bit_cast<std::uint64_t>(t);
        tab[2 * k + 1] = std::bit_cast<std::uint64_t>(h) - (std::uint64_t{k} << 45);
    }
    return tab;
}

// ---- the lanes -----------------------------------------------------------------------------

#define QUORIN_EXP4 __attribute__((target("avx2,fma")))
#define QUORIN_EXP8 __attribute__((target("avx2,fma,avx512f,avx512dq")))

// The pairs (T, H) of entries k and l side by side.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d pairs(const double* pair, std::int64_t k, std::int64_t l) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(pair + 2 * k)), _mm_load_pd(pair + 2 * l), 1);
}

QUORIN_EXP4 void exp4_lanes(const double* x, double* y, std::size_t n, const std::uint64_t* tab) {
    const auto* pair = reinterpret_cast<const double*>(tab);
    const __m256d shift = _mm256_set1_pd(kShift);
    for (std::size_t i = 0; i < n; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        const __m256d a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
        const __m256d tiny = _mm256_cmp_pd(a, _mm256_set1_pd(kLeast), _CMP_LT_OQ);
        const int in_lanes = _mm256_movemask_pd(_mm256_cmp_pd(a, _mm256_set1_pd(kBound), _CMP_LT_OQ));
        __m256d kd = _mm256_fmadd_pd(v, _mm256_set1_pd(kInvLn2N), shift);
        const __m256i ki = _mm256_castpd_si256(kd);
        kd = _mm256_sub_pd(kd, shift);
        __m256d r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kNegLn2HiN), v);
        r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kNegLn2LoN), r);
        // Each lane's pair (T, H) of entry k mod 128, read as one and sorted into two vectors.
        alignas(32) std::int64_t at[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_and_si256(ki, _mm256_set1_epi64x(127)));
        const __m256d p02 = pairs(pair, at[0], at[2]), p13 = pairs(pair, at[1], at[3]);
        const __m256d tail = _mm256_unpacklo_pd(p02, p13);
        const __m256i sbits = _mm256_add_epi64(_mm256_castpd_si256(_mm256_unpackhi_pd(p02, p13)), _mm256_slli_epi64(ki, 45));
        const __m256d r2 = _mm256_mul_pd(r, r);
        const __m256d p23 = _mm256_fmadd_pd(r, _mm256_set1_pd(kC3), _mm256_set1_pd(kC2));
        const __m256d p45 = _mm256_fmadd_pd(r, _mm256_set1_pd(kC5), _mm256_set1_pd(kC4));
        __m256d tmp = _mm256_fmadd_pd(r2, p23, _mm256_add_pd(tail, r));
        tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), p45, tmp);
        const __m256d scale = _mm256_castsi256_pd(sbits);
        const __m256d e = _mm256_fmadd_pd(scale, tmp, scale);
        _mm256_storeu_pd(y + i, _mm256_blendv_pd(e, _mm256_add_pd(_mm256_set1_pd(1.0), v), tiny));
        if (in_lanes != 0xF) {
            alignas(32) double keep[4];
            _mm256_store_pd(keep, v);
            for (int k = 0; k < 4; ++k)
                if (!((in_lanes >> k) & 1)) y[i + static_cast<std::size_t>(k)] = std::exp(keep[k]);
        }
    }
}

QUORIN_EXP8 void exp8_lanes(const double* x, double* y, std::size_t n, const std::uint64_t* tab) {
    const auto* pair = reinterpret_cast<const double*>(tab);
    const __m512d shift = _mm512_set1_pd(kShift);
    for (std::size_t i = 0; i < n; i += 8) {
        const __m512d v = _mm512_loadu_pd(x + i);
        const __m512d a = _mm512_abs_pd(v);
        const __mmask8 tiny = _mm512_cmp_pd_mask(a, _mm512_set1_pd(kLeast), _CMP_LT_OQ);
        const __mmask8 in_lanes = _mm512_cmp_pd_mask(a, _mm512_set1_pd(kBound), _CMP_LT_OQ);
        __m512d kd = _mm512_fmadd_pd(v, _mm512_set1_pd(kInvLn2N), shift);
        const __m512i ki = _mm512_castpd_si512(kd);
        kd = _mm512_sub_pd(kd, shift);
        __m512d r = _mm512_fmadd_pd(kd, _mm512_set1_pd(kNegLn2HiN), v);
        r = _mm512_fmadd_pd(kd, _mm512_set1_pd(kNegLn2LoN), r);
        alignas(64) std::int64_t at[8];
        _mm512_store_si512(at, _mm512_and_epi64(ki, _mm512_set1_epi64(127)));
        const __m512d even = _mm512_insertf64x4(_mm512_castpd256_pd512(pairs(pair, at[0], at[2])), pairs(pair, at[4], at[6]), 1);
        const __m512d odd = _mm512_insertf64x4(_mm512_castpd256_pd512(pairs(pair, at[1], at[3])), pairs(pair, at[5], at[7]), 1);
        const __m512d tail = _mm512_unpacklo_pd(even, odd);
        const __m512i sbits = _mm512_add_epi64(_mm512_castpd_si512(_mm512_unpackhi_pd(even, odd)), _mm512_slli_epi64(ki, 45));
        const __m512d r2 = _mm512_mul_pd(r, r);
        const __m512d p23 = _mm512_fmadd_pd(r, _mm512_set1_pd(kC3), _mm512_set1_pd(kC2));
        const __m512d p45 = _mm512_fmadd_pd(r, _mm512_set1_pd(kC5), _mm512_set1_pd(kC4));
        __m512d tmp = _mm512_fmadd_pd(r2, p23, _mm512_add_pd(tail, r));
        tmp = _mm512_fmadd_pd(_mm512_mul_pd(r2, r2), p45, tmp);
        const __m512d scale = _mm512_castsi512_pd(sbits);
        const __m512d e = _mm512_fmadd_pd(scale, tmp, scale);
        _mm512_storeu_pd(y + i, _mm512_mask_blend_pd(tiny, e, _mm512_add_pd(_mm512_set1_pd(1.0), v)));
        if (in_lanes != 0xFF) {
            alignas(64) double keep[8];
            _mm512_store_pd(keep, v);
            for (int k = 0; k < 8; ++k)
                if (!((in_lanes >> k) & 1)) y[i + static_cast<std::size_t>(k)] = std::exp(keep[k]);
        }
    }
}

// ---- the check -----------------------------------------------------------------------------

std::uint64_t next(std::uint64_t& s) {  // splitmix64
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

double uniform(std::uint64_t& s) { return static_cast<double>(next(s) >> 11) * 0x1p-53; }  // [0, 1)

// Hands the arguments to compare on to add(), one by one.
template <typename Add>
void arguments(Add&& add) {
    const double inf = std::numeric_limits<double>::infinity();
    // Every edge of the main path and of exp's other paths, with the doubles beside them.
    for (const double e : {0.0, kLeast, kBound, 1024.0, 0x1p-1022, 0x1p-1074, 1.0, 0x1.62e42fefa39efp-9, 0x1.62e42fefa39efp-8,
                           709.782712893384, 745.1332191019411, 708.0, 1e300, std::numeric_limits<double>::max()}) {
        for (const double s : {e, -e}) {
            add(s);
            double below = s, above = s;
            for (int step = 0; step < 3; ++step) {
                below = std::nextafter(below, -inf);
                above = std::nextafter(above, inf);
                add(below);
                add(above);
            }
        }
    }
    // Arguments on which exp with r2·(r·C3 + C2) + (tail + r) rounded in two steps, or with
    // scale·tmp + scale so, would differ (the other fusions change no result in 2.4·10^8
    // random arguments of [-500, 500]).
    for (const double e : {-0x1.0cbfce8e0663cp+8, -0x1.473339bcfd2dcp+8, -0x1.bd8e0b4587e87p+8, -0x1.d6b9b057c226p+3,
                           0x1.9287e15a338p+7, 0x1.94a8b9498764p+4, 0x1.96de0c27e7bf8p+6, 0x1.e93c4e7354b4p+6,
                           -0x1.04a63a93316dcp+8, -0x1.31198a2a88d3p+5, 0x1.5c6cc3805e688p+6, 0x1.cf2487ddda4ep+4})
        add(e);
    add(inf);
    add(-inf);
    add(std::numeric_limits<double>::quiet_NaN());
    add(-std::numeric_limits<double>::quiet_NaN());
    // Every table entry, at several k: k·ln 2/128 and the arguments around it, out to halfway to
    // the next (where the rounding of x·128/ln 2 turns).
    for (int k = -128 * 40; k <= 128 * 40; ++k)
        for (const double f : {0.0, 0.25, -0.25, 0.4999, -0.4999, 0.5, -0.5}) add((k + f) / kInvLn2N);
    // [-750, 0] densely, then the whole main path, at irregular steps.
    std::uint64_t s = 0x51ab1e5eedULL;
    for (int i = 0; i < 200000; ++i) add(-750.0 * (i + uniform(s)) / 200000);
    for (int i = 0; i < 40000; ++i) add(-512.0 + 1024.0 * uniform(s));
    // Small arguments at every scale, and doubles of random bits.
    for (int i = 0; i < 40000; ++i)
        add(std::ldexp(1.0 + uniform(s), -60 + static_cast<int>(next(s) % 72)) * ((next(s) & 1) ? -1 : 1));
    for (int i = 0; i < 40000; ++i) add(std::bit_cast<double>(next(s)));
}

// Whether lanes(x, y, n) gives std::exp's bits on every argument.
template <typename Lanes>
bool matches(Lanes lanes) {
    constexpr std::size_t kBlock = 1024;
    alignas(64) double x[kBlock], y[kBlock];
    std::size_t n = 0;
    bool same = true;
    const auto compare = [&] {
        while (n % 8 != 0) x[n++] = 0.0;
        lanes(x, y, n);
        for (std::size_t i = 0; i < n; ++i)
            same = same && std::bit_cast<std::uint64_t>(y[i]) == std::bit_cast<std::uint64_t>(std::exp(x[i]));
        n = 0;
    };
    arguments([&](double v) {
        x[n++] = v;
        if (n == kBlock) compare();
    });
    compare();
    return same;
}

}  // namespace

const std::array<std::uint64_t, 256>& table() {
    alignas(64) static const std::array<std::uint64_t, 256> tab = derive_table();
    return tab;
}

void exp4(const double* x, double* y, std::size_t n) { exp4_lanes(x, y, n, table().data()); }
void exp8(const double* x, double* y, std::size_t n) { exp8_lanes(x, y, n, table().data()); }

bool four_lanes_exact() {
    static const bool exact = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && matches(exp4);
    return exact;
}

bool eight_lanes_exact() {
    static const bool exact = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                              __builtin_cpu_supports("fma") && matches(exp8);
    return exact;
}

}  // namespace quorin::specimen::lane_exp
