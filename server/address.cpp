/*
 * Turns listen-address text into an IP and port, and answers questions about the result. The
 * parser picks the form by the first character, checks the IP text, and leaves the port text for
 * one decimal check shared by both forms. The IP is kept as it was sent, so one IPv6 address can
 * be stored under several spellings, and the loopback test has to allow for that.
 */
#include "server/address.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>

namespace quorin::server {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, at least one, value at most `max`.
std::optional<unsigned> decimal(std::string_view s, unsigned max) {
    if (s.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so v cannot wrap however long the text is: with max 65535,
        // "65536" is refused at its last digit and "655360" at its fifth digit or later.
        if (v > max) return std::nullopt;
    }
    return v;
}

bool valid_ipv4(std::string_view s) {
    int parts = 0;
    while (true) {
        const auto dot = s.find('.');
        const std::string_view part = s.substr(0, dot);
        if (part.empty() || part.size() > 3) return false;
        if (part.size() > 1 && part[0] == '0') return false;  // no leading zeros
        if (!decimal(part, 255)) return false;
        ++parts;
        // A trailing dot is not the end: "1.2.3." goes round once more with an empty part and
        // fails.
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts == 4;
}

bool valid_ipv6(std::string_view s) {
    if (s.empty() || s.size() > 45) return false;
    // This also keeps out a NUL byte, at which inet_pton would stop reading and so accept a
    // shortened text.
    for (char c : s)
        if (!(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) return false;
    const std::string z(s);
    std::array<unsigned char, 16> out{};
    return inet_pton(AF_INET6, z.c_str(), out.data()) == 1;
}

}  // namespace

bool SocketAddress::loopback() const {
    // A prefix is enough for a parsed address: leading zeros are refused, so 127 has one spelling.
    if (!v6) return ip.starts_with("127.");
    // Compares the bytes, because "::1" and "0:0:0:0:0:0:0:1" are the same address.
    std::array<unsigned char, 16> a{};
    if (inet_pton(AF_INET6, ip.c_str(), a.data()) != 1) return false;
    for (std::size_t i = 0; i < 15; ++i)
        if (a[i] != 0) return false;
    return a[15] == 1;
}

std::string SocketAddress::with_port(std::uint16_t p) const {
    return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(p);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress a;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // The size test comes before text[close + 1], which for "[::1]" would lie past the end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        const std::string_view ip = text.substr(1, close - 1);
        if (!valid_ipv6(ip)) return std::nullopt;
        a.ip = std::string(ip);
        a.v6 = true;
        port = text.substr(close + 2);
    } else {
        // Unbracketed IPv6 fails here: "::1:80" splits into "::1" and "80", and "::1" is no IPv4
        // address.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view ip = text.substr(0, colon);
        if (!valid_ipv4(ip)) return std::nullopt;
        a.ip = std::string(ip);
        port = text.substr(colon + 1);
    }
    // An empty port is refused, while port 0 and leading zeros pass: "0080" gives 80.
    const auto p = decimal(port, 65535);
    if (!p) return std::nullopt;
    a.port = static_cast<std::uint16_t>(*p);
    return a;
}

}  // namespace quorin::server
