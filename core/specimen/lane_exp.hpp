// e^x four or eight values at a time, bit for bit what std::exp returns in this process.
//
// std::exp is glibc's exp, and on x86-64 glibc runs, on a processor with FMA and AVX2, its
// build of that exp with fused multiply-adds: e^x = 2^(k/128) · e^r with k the nearest integer
// to x·128/ln 2, 2^(k/128) from a 128-entry table and e^r − 1 from a polynomial of degree 5.
// The lanes do those very operations in the same order, fusing exactly the products and sums
// that build fuses, from the same table (derived here, not copied); below 2^-54 (zeros too) it
// returns 1 + x, as that exp does. Lanes whose argument lies beyond (|x| from 512 up,
// infinities, NaNs) take std::exp itself.
//
// Whether this holds is not taken on trust: the first call of four_lanes_exact() or
// eight_lanes_exact() compares the lanes with std::exp over a broad set of arguments, once per
// process; any difference (another C library, another build of exp, a processor without FMA)
// makes it false for good, and the callers keep to std::exp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorin::specimen::lane_exp {

// The table of 2^(k/128), k in [0, 128), as the exp keeps it: entry 2k holds the bits of T[k],
// entry 2k + 1 those of H[k] less k·2^45, where H[k] is 2^(k/128) rounded to the nearest double
// and T[k] = (2^(k/128) − H[k]) / H[k] rounded to the nearest double. Derived on first use in
// 254-bit fixed point.
const std::array<std::uint64_t, 256>& table();

// Whether the four lanes (AVX2 and FMA) and the eight lanes (AVX-512F/DQ) give std::exp's bits
// on this machine: false where the processor lacks the instructions, otherwise the verdict of a
// comparison with std::exp made once, on the first call (thread-safe).
bool four_lanes_exact();
bool eight_lanes_exact();

// y[i] = e^x[i] for i < n, n a multiple of 4 (exp4) or of 8 (exp8); x and y may be the same
// array. These are the lanes themselves, whether exact here or not: call exp4 only where the
// processor has AVX2 and FMA and exp8 only where it has AVX-512F and DQ, and rely on the result
// only where four_lanes_exact() or eight_lanes_exact() says so.
void exp4(const double* x, double* y, std::size_t n);
void exp8(const double* x, double* y, std::size_t n);

}  // namespace quorin::specimen::lane_exp
