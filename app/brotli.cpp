/*
 * Wraps the Brotli library's one-shot calls. Compression allocates for the library's worst case
 * and trims; decompression allocates exactly the recorded size and demands that it be filled.
 */
#include "app/brotli.hpp"

#include <cstdint>

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace quorin::app {

std::string brotli_compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    // The library reads `n` as the buffer's capacity and overwrites it with the bytes written.
    std::size_t n = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &n,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return {};
    out.resize(n);
    return out;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed, std::size_t original_size) {
    std::string out(original_size, '\0');
    std::size_t n = out.size();
    auto r = BrotliDecoderDecompress(compressed.size(), compressed.data(), &n, reinterpret_cast<std::uint8_t*>(out.data()));
    // Shorter data can decode successfully yet leave zero bytes at the end of `out`, hence the
    // length check.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || n != original_size) return std::nullopt;
    return out;
}

}  // namespace quorin::app
