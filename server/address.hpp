// Listen addresses of the remote-control server: an IP address and a port, never a host name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::server {

// The one error text of the address parser.
inline constexpr std::string_view kInvalidAddress = "invalid socket address syntax";

struct SocketAddress {
    std::string ip;  // dotted IPv4 ("127.0.0.1") or IPv6 without brackets ("::1"), as sent
    bool v6 = false;
    std::uint16_t port = 0;

    // 127.0.0.0/8 or ::1.
    bool loopback() const;
    // The address with `port` in place of this one's: "127.0.0.1:50051" or "[::1]:50051".
    std::string with_port(std::uint16_t p) const;
    std::string text() const { return with_port(port); }
};

// Parses "a.b.c.d:port" (four decimal octets without leading zeros) or "[ipv6]:port".
// Nothing is looked up: a host name, a missing port, a port above 65535, blanks or anything
// else give nothing (the caller reports kInvalidAddress).
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace quorin::server
