// The probe blur of a frame's noise-free signal: two passes of a Gaussian whose width follows
// each pixel's defocus, along and across the astigmatic axis (`finish_signal` in core/imaging.hpp
// runs them). Pixels go four lanes at a time where the processor has AVX2, each lane running the
// very operations of the one-pixel code, so the result is the same bit for bit either way.
#pragma once

#include <span>

#include "core/imaging.hpp"

namespace quorin::imaging {

// Blur widths (pixels) are held at this cap.
inline constexpr double kMaxBlurSigma = 60.0;

// One blur pass in place along (dx, dy) in column/row units: each pixel is averaged with
// bilinear samples of the unblurred signal along that line, with a Gaussian whose width grows
// with the pixel's defocus shifted by `astig_offset` (m). Pixels whose width is below a third
// of a pixel keep their value. A signal value that is not finite counts as 0 (and becomes 0).
void directional_blur(std::span<float> signal, std::span<const float> defocus, double dx, double dy,
                      double astig_offset, const FrameSetup& frame);

// The Gaussian weights of a blur pass with sigma² = two_var / 2: float(exp(−i²/two_var)) for
// i = 0 … radius into `weights`, bit for bit what std::exp gives, mostly without calling it.
void blur_weights(double two_var, int radius, float* weights);

// The blur widths (pixels) of four pixels of defocus defocus[0 … 3] (m) in a pass with offset
// `astig_offset` (m): hypot(probe sigma, defocus blur) held at its cap, bit for bit std::hypot's.
void blur_widths(const float* defocus, double astig_offset, const FrameSetup& frame, double* sigma);

// Whether the blur widths' vector hypot, which repeats the steps of this C library's hypot four
// lanes at a time, gives std::hypot's bits on this machine: false without AVX2, otherwise the
// verdict of a comparison with std::hypot over a broad set of legs, made once, on the first call
// (thread-safe). Where it is false the widths take std::hypot one pixel at a time.
bool hypot_lanes_exact();

}  // namespace quorin::imaging
