/*
 * Builds the image reply by turning the image's metadata into sorted JSON and packing it with the
 * pixels into one buffer. `frame_response` takes its header from `frame_header`, which fills a
 * JSON object and hands it to `dump_sorted`. That walks the value recursively, ordering the keys
 * itself and leaving scalars to the library's serializer. Both append to the same string, so the
 * text comes out in order without being joined from pieces.
 */
#include "app/frame_reply.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace quorin::app {

namespace {

// The library's own writer, for scalars, appending to one string.
using Serializer = nlohmann::detail::serializer<json::Json>;

// A key as a JSON string; keys of the records are valid UTF-8.
void write_key(std::string_view key, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// `scalars` must write to the same string as `out`, or the values would be separated from their
// keys and brackets.
void write_sorted(const json::Json& j, std::string& out, Serializer& scalars) {
    if (j.is_object()) {
        // Sorting pointers leaves the object unchanged and copies no values. std::string compares
        // chars as unsigned, so this is byte order for non-ASCII keys too.
        std::vector<const std::pair<const std::string, json::Json>*> items;
        items.reserve(j.size());
        for (const auto& kv : j.get_ref<const json::Json::object_t&>()) items.push_back(&kv);
        std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        out += '{';
        bool first = true;
        for (const auto* kv : items) {
            if (!first) out += ',';
            first = false;
            write_key(kv->first, out);
            out += ':';
            write_sorted(kv->second, out, scalars);
        }
        out += '}';
    } else if (j.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& v : j) {
            if (!first) out += ',';
            first = false;
            write_sorted(v, out, scalars);
        }
        out += ']';
    } else {
        scalars.dump(j, false, false, 0);
    }
}

}  // namespace

void dump_sorted(const json::Json& j, std::string& out) {
    Serializer scalars(nlohmann::detail::output_adapter<char>(out), ' ', json::Json::error_handler_t::replace);
    write_sorted(j, out, scalars);
}

std::string frame_header(const Image& image) {
    json::Json header = json::Json::object();
    header["beam"] = json::to_json(image.beam);
    header["height"] = image.height;
    // JSON has no number for infinity or NaN, so such a pixel size is sent as null.
    header["pixel_size"] = std::isfinite(image.pixel_size) ? json::Json(image.pixel_size) : json::Json(nullptr);
    header["state"] = json::to_json(image.state);
    header["time"] = image.time;
    header["width"] = image.width;
    std::string out;
    out.reserve(16384);
    dump_sorted(header, out);
    return out;
}

Bytes frame_response(Image image) {
    const std::string header = frame_header(image);
    const auto length = static_cast<std::uint32_t>(header.size());
    // The buffer starts uninitialised, so the three writes below must fill exactly this size.
    Bytes reply = Bytes::allocate(4 + header.size() + image.pixels.size());
    std::uint8_t* p = reply.data.get();
    // Lowest byte first whatever the machine's own order: a length of 300 is written as 44, 1, 0,
    // 0. `p` is left at the start of the header.
    for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(length >> (8 * i));
    std::memcpy(p, header.data(), header.size());
    p += header.size();
    // The check avoids passing memcpy a null pointer, which isn't allowed even for zero bytes.
    if (!image.pixels.empty()) std::memcpy(p, image.pixels.data(), image.pixels.size());
    return reply;
}

}  // namespace quorin::app
