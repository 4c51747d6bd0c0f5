// Four-lane (AVX2) primitives shared by the vector code of the scene and of the blur. Each one
// does, lane by lane, exactly what the one-point operation it is named after does (its rounding,
// its choice on a NaN), so that lanes built from them give the one-point code's bits.
//
// They are compiled for AVX2 and inlined into their callers: call them only from functions
// compiled for AVX2 (QUORIN_LANES4 or target("avx2")), on a processor that has it.
#pragma once

#include <immintrin.h>

// The attributes of a four-lane helper: compiled for AVX2, always inlined.
#define QUORIN_LANES4 __attribute__((target("avx2"), always_inline)) inline

namespace quorin::lanes4 {

// minn(a, b) and maxn(a, b) of the scene (core/scene.cpp): b where b < a (a < b) or a is a NaN, else a.
// minn4(cap, x) is x < cap ? x : cap for a cap that is a number: x held at the cap, a NaN too.
QUORIN_LANES4 __m256d minn4(__m256d a, __m256d b) {
    return _mm256_blendv_pd(a, b, _mm256_or_pd(_mm256_cmp_pd(b, a, _CMP_LT_OQ), _mm256_cmp_pd(a, a, _CMP_UNORD_Q)));
}
QUORIN_LANES4 __m256d maxn4(__m256d a, __m256d b) {
    return _mm256_blendv_pd(a, b, _mm256_or_pd(_mm256_cmp_pd(a, b, _CMP_LT_OQ), _mm256_cmp_pd(a, a, _CMP_UNORD_Q)));
}
// −a and |a|: the sign bit flipped or cleared, as the one-point operations do (NaNs too).
QUORIN_LANES4 __m256d neg4(__m256d a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
QUORIN_LANES4 __m256d abs4(__m256d a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }

}  // namespace quorin::lanes4
