// The page's files, built into the executable Brotli-compressed and served by exact key
// ("/index.html", "/assets/…"): a key not in the table, or data that does not decompress, is
// not found. Each read decompresses afresh.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::app {

// One embedded file: its key, its compressed bytes and its size after decompression.
struct EmbeddedAsset {
    std::string_view key;
    const unsigned char* data;
    std::size_t size;
    std::size_t original_size;
};

// The table written at build time from the page build (or the placeholder page).
std::span<const EmbeddedAsset> embedded_assets();

// The content-security script hash of the script asset: 'sha256-' + Base64 of the SHA-256 of
// its decompressed bytes + "'".
std::string_view embedded_script_hash();

// The decompressed bytes of the asset `key`; nullopt when there is none or it does not
// decompress to its recorded size.
std::optional<std::string> read_asset(std::string_view key);

// The script hashes registered for a page: the script asset's hash (no per-page hashes).
std::vector<std::string> script_hashes(std::string_view key);

// The content type of a key by its extension, e.g. "text/html; charset=utf-8".
std::string_view mime_type(std::string_view key);

}  // namespace quorin::app
