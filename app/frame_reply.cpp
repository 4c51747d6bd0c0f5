#include "app/frame_reply.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace quorin::app {

namespace {

void dump_leaf(const json::Json& j, std::string& out) {
    out += j.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

}  // namespace

void dump_sorted(const json::Json& j, std::string& out) {
    if (j.is_object()) {
        std::vector<const std::pair<const std::string, json::Json>*> items;
        items.reserve(j.size());
        for (const auto& kv : j.get_ref<const json::Json::object_t&>()) items.push_back(&kv);
        std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        out += '{';
        bool first = true;
        for (const auto* kv : items) {
            if (!first) out += ',';
            first = false;
            dump_leaf(json::Json(kv->first), out);
            out += ':';
            dump_sorted(kv->second, out);
        }
        out += '}';
    } else if (j.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& v : j) {
            if (!first) out += ',';
            first = false;
            dump_sorted(v, out);
        }
        out += ']';
    } else {
        dump_leaf(j, out);
    }
}

std::string frame_header(const Image& image) {
    json::Json header = json::Json::object();
    header["beam"] = json::to_json(image.beam);
    header["height"] = image.height;
    header["pixel_size"] = std::isfinite(image.pixel_size) ? json::Json(image.pixel_size) : json::Json(nullptr);
    header["state"] = json::to_json(image.state);
    header["width"] = image.width;
    std::string out;
    out.reserve(16384);
    dump_sorted(header, out);
    return out;
}

Bytes frame_response(Image image) {
    const std::string header = frame_header(image);
    const auto length = static_cast<std::uint32_t>(header.size());
    Bytes reply = Bytes::allocate(4 + header.size() + image.pixels.size());
    std::uint8_t* p = reply.data.get();
    for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(length >> (8 * i));
    std::memcpy(p, header.data(), header.size());
    p += header.size();
    if (!image.pixels.empty()) std::memcpy(p, image.pixels.data(), image.pixels.size());
    return reply;
}

}  // namespace quorin::app
