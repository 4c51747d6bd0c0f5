// Builders of raw protobuf bytes for the server tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace quorin::server::wire {

inline std::string varint(std::uint64_t v) {
    std::string s;
    while (v >= 0x80) {
        s.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    s.push_back(static_cast<char>(v));
    return s;
}
inline std::string key(std::uint64_t field, int wire_type) { return varint(field << 3 | static_cast<unsigned>(wire_type)); }
inline std::string f64(double v) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &v, 8);
    return s;
}
// A length prefix and the bytes.
inline std::string ld(const std::string& body) { return varint(body.size()) + body; }
// Field `f` as a varint, a double, and length-delimited.
inline std::string vf(std::uint64_t f, std::uint64_t v) { return key(f, 0) + varint(v); }
inline std::string df(std::uint64_t f, double v) { return key(f, 1) + f64(v); }
inline std::string lf(std::uint64_t f, const std::string& body) { return key(f, 2) + ld(body); }

}  // namespace quorin::server::wire
