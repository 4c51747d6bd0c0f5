// Brotli compression and decompression of whole buffers: the page assets are stored
// compressed at build time and decompressed on every request.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorin::app {

// The smallest form Brotli makes (quality 11, text mode); empty when compression fails.
std::string brotli_compress(std::string_view bytes);

// The decompressed bytes, which must be exactly `original_size` long; nullopt otherwise or when
// the data is not valid Brotli.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed, std::size_t original_size);

}  // namespace quorin::app
