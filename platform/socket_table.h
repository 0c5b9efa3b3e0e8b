// The system's table of TCP sockets, as rows the lookup of a connection's
// owner can search: plain data and pure functions, the same on every system,
// so that the matching is tested everywhere with rows made up by the test.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

// One socket: its own end, the end it is connected to, whether it is a live
// socket with an owner, and that owner (a uid on POSIX, a process id on
// Windows).
struct SocketRow {
    TcpEndpoint local;
    TcpEndpoint remote;
    // False for rows that stand for no process's socket: TIME_WAIT and
    // half-open (SYN_RECV) entries, listeners, closed sockets. Linux reports
    // uid 0 for the first two, which would pass for the administrator.
    bool owned = false;
    std::uint32_t owner = 0;
};

// The same address and port; an IPv4 address and its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d) are the same address.
bool same_endpoint(const TcpEndpoint& a, const TcpEndpoint& b);

// The owner of the socket whose local end is `client` and whose remote end is
// `server`, among the owned rows. Nothing when no row matches, or when
// matching rows disagree on the owner.
std::optional<std::uint32_t> owner_of_connection(const std::vector<SocketRow>& rows,
                                                 const TcpEndpoint& client, const TcpEndpoint& server);

// The rows of Linux's /proc/net/tcp or /proc/net/tcp6 text (header line
// first). Addresses there are 32-bit words in the host's byte order, ports
// and states in hex, then the uid. Lines that do not parse are skipped.
std::vector<SocketRow> parse_proc_net_tcp(std::string_view text);

// The rows of /proc/net/tcp and /proc/net/tcp6 as the system has them now;
// none where they do not exist.
std::vector<SocketRow> read_proc_net_tcp();

// Linux TCP states (include/net/tcp_states.h) that a process's own socket of
// a connection can be in.
bool linux_state_is_owned(unsigned state);

}  // namespace platform
