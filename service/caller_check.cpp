/*
 * Decides whether a gRPC call may proceed: its peer text becomes a TCP endpoint, the lookup names
 * the owner of that connection, and the owner maps to OK or PERMISSION_DENIED. CallerGate passes a
 * call to the CallerCheck stored at that moment, whose admit_peer does this work. Peer text that
 * does not parse and an owner that cannot be told both end in a refusal.
 */
#include "service/caller_check.h"

#include <charconv>
#include <utility>

namespace eci_server {

namespace {

constexpr std::string_view refusal_prefix = "eci-server: ";

grpc::Status refuse(const std::string& why) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::string(refusal_prefix) + why);
}

}  // namespace

std::string refusal_reason(const grpc::Status& refusal) {
    std::string text = refusal.error_message();
    if (text.starts_with(refusal_prefix)) text.erase(0, refusal_prefix.size());
    return text;
}

std::optional<platform::TcpEndpoint> parse_peer(std::string_view peer) {
    bool ipv6 = false;
    if (peer.starts_with("ipv4:")) {
        peer.remove_prefix(5);
    } else if (peer.starts_with("ipv6:")) {
        peer.remove_prefix(5);
        ipv6 = true;
    } else {
        return std::nullopt;
    }
    // Split at the last colon, since an IPv6 address has its own: "[::1]:53124" gives "[::1]" and
    // "53124".
    const auto colon = peer.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view address = peer.substr(0, colon);
    const std::string_view port_text = peer.substr(colon + 1);
    if (ipv6) {
        // The size test comes first so that a lone "[" cannot make size() - 2 wrap.
        if (address.size() < 2 || address.front() != '[' || address.back() != ']') return std::nullopt;
        address = address.substr(1, address.size() - 2);
    }
    unsigned port = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that is not a digit, so "80x" is caught only by
    // comparing `end`. The range test precedes the narrowing cast below, which would turn 65537
    // into port 1.
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
        port == 0 || port > 65535) {
        return std::nullopt;
    }
    std::optional<platform::TcpEndpoint> endpoint = platform::parse_ip_address(address, ipv6);
    if (endpoint) endpoint->port = static_cast<std::uint16_t>(port);
    return endpoint;
}

CallerCheck::CallerCheck(std::uint16_t server_port, Lookup lookup)
    : server_port_(server_port), lookup_(std::move(lookup)) {}

grpc::Status CallerCheck::admit(const grpc::ServerContextBase& context) const {
    return admit_peer(context.peer());
}

std::shared_ptr<const CallerCheck> CallerCheck::admitted_when_accepted(std::uint16_t server_port) {
    auto check = std::make_shared<CallerCheck>(server_port);
    // Set while the object is still reachable as non-const; callers get it as const.
    check->accepted_connections_checked_ = true;
    return check;
}

grpc::Status CallerCheck::admit_peer(std::string_view peer, std::uint64_t* socket_id) const {
    // Without the flag, an "fd:" peer goes on to parse_peer, which does not know the form, and is
    // refused.
    if (accepted_connections_checked_ && peer.starts_with("fd:")) return grpc::Status::OK;
    const std::optional<platform::TcpEndpoint> client = parse_peer(peer);
    if (!client) {
        return refuse("only loopback TCP clients are served, and this call came from \"" +
                      std::string(peer) + "\"");
    }
    platform::TcpEndpoint server;
    // The server's end takes the client's address family, so both ends given to the lookup
    // describe one connection.
    server.ipv6 = client->ipv6;
    if (server.ipv6) {
        server.address[15] = 1;  // ::1
    } else {
        server.address = {127, 0, 0, 1};
    }
    server.port = server_port_;

    const platform::ConnectionOwner owner = lookup_(*client, server);
    if (socket_id != nullptr) *socket_id = owner.socket_id;
    switch (owner.owner) {
        case platform::Owner::this_user:
        case platform::Owner::administrator:
            return grpc::Status::OK;
        case platform::Owner::other_user:
            return refuse("this server belongs to another user (the connection from " +
                          std::string(peer) + " is owned by " + owner.detail + ")");
        case platform::Owner::unknown:
            // Leaves the switch for the refusal below, as would a value that no case names.
            break;
    }
    return refuse("cannot tell which user owns the connection from " + std::string(peer) + " (" +
                  owner.detail + "), so the call is refused");
}

grpc::Status CallerGate::admit(const grpc::ServerContextBase* context) const {
    // The local shared_ptr keeps this check alive through the call even if set() replaces it
    // meanwhile.
    const std::shared_ptr<const CallerCheck> check = check_.load();
    if (!check) return refuse("the server is not ready to check its callers yet");
    return check->admit(*context);
}

}  // namespace eci_server
