// TCP endpoints written out by tests: IPv4, IPv4-mapped IPv6 and the IPv6
// loopback address.
#pragma once

#include <cstdint>

#include "platform/platform.h"

inline platform::TcpEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                std::uint16_t port) {
    platform::TcpEndpoint e;
    e.address = {a, b, c, d};
    e.port = port;
    return e;
}

// ::ffff:a.b.c.d, the form an IPv6 socket connected to an IPv4 address has.
inline platform::TcpEndpoint mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                    std::uint16_t port) {
    platform::TcpEndpoint e;
    e.ipv6 = true;
    e.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
    e.port = port;
    return e;
}

// [::1]:port
inline platform::TcpEndpoint loopback6(std::uint16_t port) {
    platform::TcpEndpoint e;
    e.ipv6 = true;
    e.address[15] = 1;
    e.port = port;
    return e;
}
