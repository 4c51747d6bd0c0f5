// The specimen's distance at four or eight points side by side: every lane runs the very
// operations of `specimen::eval` on its own point, in the same order, each a correctly rounded
// IEEE operation (no fused multiply-add), so each lane's value is bit for bit the one-point
// value. The lanes cover the plate, its pockets, the platinum target and grid 1 with an empty
// or cells load; a lane whose point reaches the chip, grid 2 or a tissue block takes the
// one-point path, and so does a call whose points are not all finite and within a kilometre of
// the origin, or a processor without AVX2. The ice's raise towards the bars takes its exp from
// lane_exp, which gives std::exp's bits (fused multiply-adds and all, as std::exp has them) or
// is not used.
//
// The lane code is written once (lanes_body.inc) over the primitives of a lane set: four lanes
// in AVX2 registers, eight in AVX-512 ones. The body's operations are the dependent chains of
// the field (square roots and divisions one after another); eight lanes carry twice the
// points through the same chain.
#include <immintrin.h>

// GCC 12's AVX-512 headers leave the unused half of some conversions and rounding results
// undefined on purpose (`__Y = __Y`), which -Wmaybe-uninitialized reports wherever they are
// inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/specimen/lane_exp.hpp"
#include "core/specimen/noise.hpp"
#include "core/specimen/specimen.hpp"

namespace quorin::specimen {

namespace {

template <std::size_t N>
std::array<double, N> one_by_one(const SpecimenConfig& config, const std::array<Vec3, N>& p, SpecimenScratch& scratch) {
    std::array<double, N> out{};
    for (std::size_t k = 0; k < N; ++k) out[k] = eval(config, p[k], scratch).distance;
    return out;
}

// grid's raise of the ice towards a bar, one point at a time (where the lanes' exp is not
// exact on this machine).
double bar_raise(double bar) { return 4e-6 * std::exp(-std::max(bar, 0.0) / 8e-6); }

// ---- four lanes (AVX2) -----------------------------------------------------------------

namespace four {

#define QUORIN_LANES __attribute__((target("avx2"), always_inline)) inline
#define QUORIN_LANES_ENTRY __attribute__((target("avx2")))

constexpr std::size_t W = 4;
using V = __m256d;
using M = __m256d;  // a lane mask: all bits set where true
using I = __m128i;  // four 32-bit lanes

QUORIN_LANES V splat(double v) { return _mm256_set1_pd(v); }
// std::max(a, b) and std::min(a, b), NaN and signed zeros included: a < b ? b : a, b < a ? b : a.
QUORIN_LANES V vmax(V a, V b) { return _mm256_max_pd(b, a); }
QUORIN_LANES V vmin(V a, V b) { return _mm256_min_pd(b, a); }
QUORIN_LANES V vabs(V a) { return _mm256_andnot_pd(splat(-0.0), a); }
QUORIN_LANES V vneg(V a) { return _mm256_xor_pd(splat(-0.0), a); }
// |t| with the sign bit of v.
QUORIN_LANES V with_sign_of(V t, V v) { return _mm256_or_pd(t, _mm256_and_pd(v, splat(-0.0))); }
QUORIN_LANES M lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
QUORIN_LANES M ge(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
QUORIN_LANES M eq(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
QUORIN_LANES M both(M a, M b) { return _mm256_and_pd(a, b); }
QUORIN_LANES M flip(M a) { return _mm256_xor_pd(a, _mm256_castsi256_pd(_mm256_set1_epi64x(-1))); }
QUORIN_LANES int bits(M m) { return _mm256_movemask_pd(m); }
QUORIN_LANES bool any(M m) { return bits(m) != 0; }
QUORIN_LANES V select(M m, V yes, V no) { return _mm256_blendv_pd(no, yes, m); }
QUORIN_LANES V sqrt(V a) { return _mm256_sqrt_pd(a); }
QUORIN_LANES V floor(V a) { return _mm256_floor_pd(a); }
QUORIN_LANES V trunc(V a) { return _mm256_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
QUORIN_LANES V load(const double (&v)[W]) { return _mm256_load_pd(v); }
QUORIN_LANES V loadu(const double (&v)[W]) { return _mm256_loadu_pd(v); }
QUORIN_LANES void store(double (&v)[W], V a) { _mm256_store_pd(v, a); }
QUORIN_LANES void storeu(double* v, V a) { _mm256_storeu_pd(v, a); }
// True when the lanes of a and b hold the same bits.
QUORIN_LANES bool same_bits(V a, V b) {
    return _mm256_movemask_epi8(_mm256_cmpeq_epi64(_mm256_castpd_si256(a), _mm256_castpd_si256(b))) == -1;
}
// A mask from one flag per lane.
QUORIN_LANES M mask_of(const bool (&f)[W]) {
    return _mm256_castsi256_pd(_mm256_set_epi64x(-static_cast<std::int64_t>(f[3]), -static_cast<std::int64_t>(f[2]),
                                                 -static_cast<std::int64_t>(f[1]), -static_cast<std::int64_t>(f[0])));
}
// One coordinate of each point, read on its own (the caller has just written them one by one).
QUORIN_LANES V coordinate(const std::array<Vec3, W>& p, double Vec3::*c) {
    return _mm256_set_pd(p[3].*c, p[2].*c, p[1].*c, p[0].*c);
}

QUORIN_LANES I isplat(std::uint32_t k) { return _mm_set1_epi32(static_cast<int>(k)); }
QUORIN_LANES I ixor(I a, I b) { return _mm_xor_si128(a, b); }
QUORIN_LANES I iadd(I a, I b) { return _mm_add_epi32(a, b); }
QUORIN_LANES I imul(I a, std::uint32_t k) { return _mm_mullo_epi32(a, isplat(k)); }
template <int n>
QUORIN_LANES I ishr(I a) {
    return _mm_srli_epi32(a, n);
}
QUORIN_LANES bool same_ints(I a, I b) { return _mm_movemask_epi8(_mm_cmpeq_epi32(a, b)) == 0xFFFF; }
QUORIN_LANES I iload(const std::int32_t (&v)[W]) { return _mm_load_si128(reinterpret_cast<const I*>(v)); }
QUORIN_LANES void istore(std::int32_t (&v)[W], I a) { _mm_store_si128(reinterpret_cast<I*>(v), a); }
QUORIN_LANES V to_double(I a) { return _mm256_cvtepi32_pd(a); }
// The truncation of each lane to a 32-bit integer.
QUORIN_LANES I to_int(V a) { return _mm256_cvttpd_epi32(a); }
QUORIN_LANES void store_wide(std::int64_t (&out)[W], I a) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepi32_epi64(a));
}
// e^x in place for n values (a multiple of W), bit for bit std::exp where exp_exact() holds.
QUORIN_LANES bool exp_exact() { return lane_exp::four_lanes_exact(); }
QUORIN_LANES void exp_in_place(double* x, std::size_t n) { lane_exp::exp4(x, x, n); }

#include "core/specimen/lanes_body.inc"

#undef QUORIN_LANES
#undef QUORIN_LANES_ENTRY

}  // namespace four

// ---- eight lanes (AVX-512) -----------------------------------------------------------------

namespace eight {

#define QUORIN_LANES __attribute__((target("avx2,avx512f,avx512dq"), always_inline)) inline
#define QUORIN_LANES_ENTRY __attribute__((target("avx2,avx512f,avx512dq")))

constexpr std::size_t W = 8;
using V = __m512d;
using M = __mmask8;  // a lane mask: bit k set where lane k is true
using I = __m256i;   // eight 32-bit lanes

QUORIN_LANES V splat(double v) { return _mm512_set1_pd(v); }
QUORIN_LANES V vmax(V a, V b) { return _mm512_max_pd(b, a); }
QUORIN_LANES V vmin(V a, V b) { return _mm512_min_pd(b, a); }
QUORIN_LANES V vabs(V a) { return _mm512_andnot_pd(splat(-0.0), a); }
QUORIN_LANES V vneg(V a) { return _mm512_xor_pd(splat(-0.0), a); }
QUORIN_LANES V with_sign_of(V t, V v) { return _mm512_or_pd(t, _mm512_and_pd(v, splat(-0.0))); }
QUORIN_LANES M lt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
QUORIN_LANES M ge(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
QUORIN_LANES M eq(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
QUORIN_LANES M both(M a, M b) { return static_cast<M>(a & b); }
QUORIN_LANES M flip(M a) { return static_cast<M>(~a); }
QUORIN_LANES int bits(M m) { return m; }
QUORIN_LANES bool any(M m) { return m != 0; }
QUORIN_LANES V select(M m, V yes, V no) { return _mm512_mask_blend_pd(m, no, yes); }
QUORIN_LANES V sqrt(V a) { return _mm512_sqrt_pd(a); }
QUORIN_LANES V floor(V a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
QUORIN_LANES V trunc(V a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
QUORIN_LANES V load(const double (&v)[W]) { return _mm512_load_pd(v); }
QUORIN_LANES V loadu(const double (&v)[W]) { return _mm512_loadu_pd(v); }
QUORIN_LANES void store(double (&v)[W], V a) { _mm512_store_pd(v, a); }
QUORIN_LANES void storeu(double* v, V a) { _mm512_storeu_pd(v, a); }
QUORIN_LANES bool same_bits(V a, V b) {
    return _mm512_cmpeq_epi64_mask(_mm512_castpd_si512(a), _mm512_castpd_si512(b)) == 0xFF;
}
QUORIN_LANES M mask_of(const bool (&f)[W]) {
    unsigned m = 0;
    for (std::size_t k = 0; k < W; ++k) m |= static_cast<unsigned>(f[k]) << k;
    return static_cast<M>(m);
}
QUORIN_LANES V coordinate(const std::array<Vec3, W>& p, double Vec3::*c) {
    return _mm512_set_pd(p[7].*c, p[6].*c, p[5].*c, p[4].*c, p[3].*c, p[2].*c, p[1].*c, p[0].*c);
}

QUORIN_LANES I isplat(std::uint32_t k) { return _mm256_set1_epi32(static_cast<int>(k)); }
QUORIN_LANES I ixor(I a, I b) { return _mm256_xor_si256(a, b); }
QUORIN_LANES I iadd(I a, I b) { return _mm256_add_epi32(a, b); }
QUORIN_LANES I imul(I a, std::uint32_t k) { return _mm256_mullo_epi32(a, isplat(k)); }
template <int n>
QUORIN_LANES I ishr(I a) {
    return _mm256_srli_epi32(a, n);
}
QUORIN_LANES bool same_ints(I a, I b) { return _mm256_movemask_epi8(_mm256_cmpeq_epi32(a, b)) == -1; }
QUORIN_LANES I iload(const std::int32_t (&v)[W]) { return _mm256_load_si256(reinterpret_cast<const I*>(v)); }
QUORIN_LANES void istore(std::int32_t (&v)[W], I a) { _mm256_store_si256(reinterpret_cast<I*>(v), a); }
QUORIN_LANES V to_double(I a) { return _mm512_cvtepi32_pd(a); }
QUORIN_LANES I to_int(V a) { return _mm512_cvttpd_epi32(a); }
QUORIN_LANES void store_wide(std::int64_t (&out)[W], I a) {
    _mm512_storeu_si512(reinterpret_cast<void*>(out), _mm512_cvtepi32_epi64(a));
}
QUORIN_LANES bool exp_exact() { return lane_exp::eight_lanes_exact(); }
QUORIN_LANES void exp_in_place(double* x, std::size_t n) { lane_exp::exp8(x, x, n); }

#include "core/specimen/lanes_body.inc"

#undef QUORIN_LANES
#undef QUORIN_LANES_ENTRY

}  // namespace eight

}  // namespace

std::array<double, 4> distances(const SpecimenConfig& config, const std::array<Vec3, 4>& p, SpecimenScratch& scratch) {
    if (!__builtin_cpu_supports("avx2")) return one_by_one(config, p, scratch);
    return four::side_by_side(config, p, scratch, scratch.lane_columns, scratch.lane_corners);
}

std::array<double, 8> distances(const SpecimenConfig& config, const std::array<Vec3, 8>& p, SpecimenScratch& scratch) {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq"))
        return eight::side_by_side(config, p, scratch, scratch.lane_columns8, scratch.lane_corners8);
    const std::array<double, 4> a = distances(config, std::array<Vec3, 4>{p[0], p[1], p[2], p[3]}, scratch);
    const std::array<double, 4> b = distances(config, std::array<Vec3, 4>{p[4], p[5], p[6], p[7]}, scratch);
    return {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
}

}  // namespace quorin::specimen
