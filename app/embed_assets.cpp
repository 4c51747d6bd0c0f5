// Build step: writes the C++ source of the embedded page assets.
//
//   quorin-embed-assets OUT.cpp ROOT SCRIPT-KEY KEY...
//
// Each KEY ("/index.html", "/assets/…") names the file ROOT + KEY; its bytes are stored
// Brotli-compressed with their original size. SCRIPT-KEY is the key whose decompressed bytes
// give the script hash ('sha256-' + Base64 of their SHA-256 + "'").
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include "app/brotli.hpp"

namespace {

// Reads in binary, so the bytes arrive unchanged. An empty file gives an empty string and true;
// when the file can't be opened the result is false and `out` keeps its old value.
bool read_all(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

std::string script_hash(const std::string& bytes) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
    guint8 digest[32];
    // `len` goes in as the room in `digest` and comes back as the number of bytes written, 32 for
    // SHA-256, which the Base64 call then uses.
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    std::string out = "'sha256-" + std::string(b64) + "'";
    g_free(b64);
    return out;
}

// Turns text into a C++ string literal: a"b becomes "a\"b". Only the quote and the backslash are
// escaped, so the text must hold no line break.
std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: quorin-embed-assets OUT.cpp ROOT SCRIPT-KEY KEY...\n";
        return 2;
    }
    const std::string out_path = argv[1], root = argv[2], script_key = argv[3];
    std::ostringstream src;
    src << "// Generated at build time from the page build; not edited by hand.\n"
        << "#include \"app/assets.hpp\"\n\nnamespace quorin::app {\nnamespace {\n";
    std::ostringstream table;
    std::string hash;
    // The argument index also names the array, so the first key becomes `asset4` and no two arrays
    // share a name.
    for (int i = 4; i < argc; ++i) {
        const std::string key = argv[i];
        std::string bytes;
        // The leading slash is required because the key is joined to the root as it stands: dist
        // and /index.html give dist/index.html.
        if (key.empty() || key[0] != '/' || !read_all(root + key, bytes)) {
            std::cerr << "quorin-embed-assets: cannot read " << root << key << "\n";
            return 1;
        }
        const std::string packed = quorin::app::brotli_compress(bytes);
        // Unpacks the result again with the original size, so that data which doesn't return the
        // same bytes stops the build instead of being embedded.
        auto back = quorin::app::brotli_decompress(
            {reinterpret_cast<const unsigned char*>(packed.data()), packed.size()}, bytes.size());
        if (packed.empty() || !back || *back != bytes) {
            std::cerr << "quorin-embed-assets: compressing " << key << " failed\n";
            return 1;
        }
        if (key == script_key) hash = script_hash(bytes);
        src << "const unsigned char asset" << i << "[] = {";
        for (std::size_t k = 0; k < packed.size(); ++k) {
            if (k % 24 == 0) src << "\n";
            // Going through unsigned char keeps bytes above 127 positive: 0xFF is written as 255,
            // not as 4294967295.
            src << static_cast<unsigned>(static_cast<unsigned char>(packed[k])) << ",";
        }
        src << "\n};\n";
        // `sizeof` gives the compressed size and the number after it the original one. The rows
        // are gathered apart from `src` because the arrays must all be declared before the table
        // that refers to them.
        table << "    EmbeddedAsset{" << cpp_string(key) << ", asset" << i << ", sizeof asset" << i << ", "
              << bytes.size() << "u},\n";
    }
    // A computed hash always has its quotes and prefix, so empty means that no key matched. The
    // output file is still untouched here, as on every earlier failure.
    if (hash.empty()) {
        std::cerr << "quorin-embed-assets: the script key " << script_key << " is not among the keys\n";
        return 1;
    }
    src << "constexpr EmbeddedAsset table[] = {\n" << table.str() << "};\n}  // namespace\n\n"
        << "std::span<const EmbeddedAsset> embedded_assets() { return table; }\n"
        << "std::string_view embedded_script_hash() { return " << cpp_string(hash) << "; }\n\n"
        << "}  // namespace quorin::app\n";
    const std::string text = src.str();
    // Only replace the output when it changed, so an unchanged page rebuilds nothing.
    std::string old;
    if (read_all(out_path, old) && old == text) return 0;
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << text;
    return out.good() ? 0 : 1;
}
