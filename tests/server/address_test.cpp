/*
 * Runs parse_socket_address over literal address-and-port text that must parse, text that must be
 * refused, and the way back to text through with_port. The result is tested as a truth value
 * before it is dereferenced, so a refusal is an empty result.
 */
#include <gtest/gtest.h>

#include "server/address.hpp"

namespace quorin::server {
namespace {

TEST(Address, ParsesIpAddressesWithPorts) {
    struct Case {
        const char* text;
        const char* ip;
        bool v6;
        unsigned port;
        bool loopback;
    };
    // Ports run from 0 to 65535 and may carry leading zeros, so 00080 reads as 80. Brackets are
    // dropped from the ip, which otherwise keeps its spelling: the long form of ::1 stays long yet
    // still counts as loopback.
    const Case cases[] = {
        {"127.0.0.1:50051", "127.0.0.1", false, 50051, true},
        {"127.1.2.3:0", "127.1.2.3", false, 0, true},
        {"0.0.0.0:65535", "0.0.0.0", false, 65535, false},
        {"192.168.10.255:80", "192.168.10.255", false, 80, false},
        {"127.0.0.1:00080", "127.0.0.1", false, 80, true},
        {"[::1]:50051", "::1", true, 50051, true},
        {"[::]:1", "::", true, 1, false},
        {"[0:0:0:0:0:0:0:1]:7", "0:0:0:0:0:0:0:1", true, 7, true},
        {"[fe80::1:2]:9", "fe80::1:2", true, 9, false},
        {"[::ffff:10.0.0.1]:9", "::ffff:10.0.0.1", true, 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto a = parse_socket_address(c.text);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->ip, c.ip);
        EXPECT_EQ(a->v6, c.v6);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->loopback(), c.loopback);
    }
}

TEST(Address, RefusesHostNamesAndMalformedText) {
    for (const char* text : {"localhost:50051", "example.com:80", "", ":50051", "127.0.0.1", "127.0.0.1:",
                             "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1: 80", " 127.0.0.1:80",
                             "127.0.0.1:80 ", "127.0.0.01:80", "127.0.0:80", "127.0.0.1.1:80", "256.0.0.1:80",
                             "127.0.0.1:80:81", "::1:50051", "[::1]", "[::1]:", "[::1]50051", "[::1:50051",
                             "[localhost]:80", "[::1%1]:80", "[127.0.0.1]:80", "[::g]:80", "1.2.3.4:8a"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_socket_address(text));
    }
}

TEST(Address, WritesTheAddressWithAnotherPort) {
    EXPECT_EQ(parse_socket_address("127.0.0.1:0")->with_port(4321), "127.0.0.1:4321");
    // An IPv6 address gets its brackets back.
    EXPECT_EQ(parse_socket_address("[::1]:0")->with_port(4321), "[::1]:4321");
}

}  // namespace
}  // namespace quorin::server
