// The binary image reply of the two image commands: a little-endian 32-bit header length L,
// then L bytes of compact JSON {"beam", "height", "pixel_size", "state", "time", "width"} with the
// keys of every object at every depth in ascending byte order, then the width × height grey
// levels row by row. "time" is the image's `time`: it orders the states of frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/imaging.hpp"
#include "core/json.hpp"

namespace quorin::app {

// A byte buffer of a fixed size, allocated once without being cleared first.
struct Bytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;

    static Bytes allocate(std::size_t n) { return {std::make_unique_for_overwrite<std::uint8_t[]>(n), n}; }
    std::span<const std::uint8_t> view() const { return {data.get(), size}; }
};

// Compact JSON text of `j` with every object's keys in ascending order of their UTF-8 bytes,
// appended to `out`. Strings with ill-formed UTF-8 get U+FFFD.
void dump_sorted(const json::Json& j, std::string& out);

// The header text of a frame (what follows the four length bytes).
std::string frame_header(const Image& image);

// The whole reply, built in one buffer allocated at its final size. Never fails.
Bytes frame_response(Image image);

}  // namespace quorin::app
