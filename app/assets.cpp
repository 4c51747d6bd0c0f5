/*
 * Serves the embedded files: a linear search by whole key, a decompression per read, and a content
 * type taken from the key's extension.
 */
#include "app/assets.hpp"

#include "app/brotli.hpp"

namespace quorin::app {

std::optional<std::string> read_asset(std::string_view key) {
    for (const auto& a : embedded_assets()) {
        if (a.key != key) continue;
        return brotli_decompress({a.data, a.size}, a.original_size);
    }
    return std::nullopt;
}

std::vector<std::string> script_hashes(std::string_view) { return {std::string(embedded_script_hash())}; }

std::string_view mime_type(std::string_view key) {
    auto slash = key.rfind('/');
    auto dot = key.rfind('.');
    // A dot before the last slash belongs to a directory name, so "/v1.2/readme" has no extension
    // and gets the generic type.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
    std::string_view ext = key.substr(dot + 1);
    struct Entry {
        std::string_view ext, type;
    };
    static constexpr Entry table[] = {
        {"html", "text/html; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"json", "application/json"},
        {"svg", "image/svg+xml"}, {"png", "image/png"}, {"ico", "image/x-icon"},
        {"woff2", "font/woff2"}, {"wasm", "application/wasm"},
    };
    // The comparison is case-sensitive: "html" matches, "HTML" falls through to the generic type
    // below.
    for (const auto& e : table)
        if (e.ext == ext) return e.type;
    return "application/octet-stream";
}

}  // namespace quorin::app
