/*
 * Turns the text of Linux's TCP tables into rows and searches rows, from either system, for the
 * one owner of a connection. parse_proc_net_tcp cuts the text into lines and fields and keeps the
 * lines that parse; read_proc_net_tcp feeds it the live tables. owner_of_connection then compares
 * both ends of the rows through same_endpoint, which first reduces IPv4-mapped addresses to IPv4.
 * Nothing is kept between calls.
 */
#include "platform/socket_table.h"

// inet_pton: the one system call of this file, from the same-named header
// group on either system.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

namespace {

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
TcpEndpoint unmapped(const TcpEndpoint& e) {
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (!e.ipv6 || std::memcmp(e.address.data(), prefix, sizeof prefix) != 0) return e;
    TcpEndpoint v4;
    std::memcpy(v4.address.data(), e.address.data() + 12, 4);
    v4.port = e.port;
    return v4;
}

// The next whitespace-separated field of `text`, consumed.
std::string_view next_field(std::string_view& text) {
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    // The separator after the field stays for the next call to skip. A line that runs out yields
    // empty fields, which the parsers refuse.
    text.remove_prefix(start);
    const auto end = text.find_first_of(" \t");
    const std::string_view field = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return field;
}

template <typename T>
bool parse_number(std::string_view text, T& value, int base) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character that is no digit, so the end is checked too: "1F"
    // passes in base 16, "1Fx" does not. A number too large for T is an error.
    return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:4A27" (IPv4) or 32 hex digits and a port (IPv6).
bool parse_proc_endpoint(std::string_view text, TcpEndpoint& endpoint) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view address = text.substr(0, colon);
    if (address.size() != 8 && address.size() != 32) return false;
    endpoint.ipv6 = address.size() == 32;
    for (std::size_t word = 0; word < address.size() / 8; ++word) {
        std::uint32_t value = 0;
        if (!parse_number(address.substr(word * 8, 8), value, 16)) return false;
        // The kernel prints each word as the number it is in memory.
        std::memcpy(endpoint.address.data() + word * 4, &value, 4);
    }
    return parse_number(text.substr(colon + 1), endpoint.port, 16);
}

}  // namespace

bool same_endpoint(const TcpEndpoint& a, const TcpEndpoint& b) { return unmapped(a) == unmapped(b); }

std::optional<std::uint32_t> owner_of_connection(const std::vector<SocketRow>& rows,
                                                 const TcpEndpoint& client, const TcpEndpoint& server) {
    std::optional<std::uint32_t> owner;
    for (const SocketRow& row : rows) {
        // When both programs run on one machine, the server's socket has a row too, with the ends
        // swapped. Asking for the client as the local end leaves it out.
        if (!row.owned || !same_endpoint(row.local, client) || !same_endpoint(row.remote, server)) {
            continue;
        }
        if (owner && *owner != row.owner) return std::nullopt;
        owner = row.owner;
    }
    return owner;
}

bool linux_state_is_owned(unsigned state) {
    // 1 ESTABLISHED, 2 SYN_SENT, 4 FIN_WAIT1, 5 FIN_WAIT2, 8 CLOSE_WAIT,
    // 9 LAST_ACK, 11 CLOSING. Not: 3 SYN_RECV, 6 TIME_WAIT, 7 CLOSE,
    // 10 LISTEN, 12 NEW_SYN_RECV.
    switch (state) {
        case 1:
        case 2:
        case 4:
        case 5:
        case 8:
        case 9:
        case 11:
            return true;
        default:
            return false;
    }
}

std::vector<SocketRow> parse_proc_net_tcp(std::string_view text) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
    std::vector<SocketRow> rows;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        const std::string_view slot = next_field(line);
        if (slot.empty() || slot.back() != ':') continue;  // the header, or garbage
        SocketRow row;
        unsigned state = 0;
        // The fields are consumed from left to right, so these tests must stay in column order.
        if (!parse_proc_endpoint(next_field(line), row.local) ||
            !parse_proc_endpoint(next_field(line), row.remote) ||
            !parse_number(next_field(line), state, 16) || row.local.ipv6 != row.remote.ipv6) {
            continue;
        }
        // The queue pair and the timer pair are each one field, joined by a colon, which makes the
        // uid the eighth.
        next_field(line);  // tx_queue:rx_queue
        next_field(line);  // tr:tm->when
        next_field(line);  // retrnsmt
        if (!parse_number(next_field(line), row.owner, 10)) continue;
        row.owned = linux_state_is_owned(state);
        rows.push_back(row);
    }
    return rows;
}

std::vector<SocketRow> read_proc_net_tcp() {
    std::vector<SocketRow> rows;
    // An IPv4 connection held by an IPv6 socket is listed in tcp6 under its mapped address, so
    // both tables are needed.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        const std::vector<SocketRow> more = parse_proc_net_tcp(text.str());
        rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
}

std::optional<TcpEndpoint> parse_ip_address(std::string_view text, bool ipv6) {
    // inet_pton needs a terminating NUL, which a string_view does not promise. The port is not set
    // here.
    const std::string terminated(text);
    TcpEndpoint endpoint;
    endpoint.ipv6 = ipv6;
    if (inet_pton(ipv6 ? AF_INET6 : AF_INET, terminated.c_str(), endpoint.address.data()) != 1) {
        return std::nullopt;
    }
    return endpoint;
}

}  // namespace platform
