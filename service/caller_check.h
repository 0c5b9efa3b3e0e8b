// Who may call the server. It listens on loopback TCP without credentials,
// so any local account can connect; every call is first matched to the
// account that owns the client's end of its connection, and only the
// server's own account and the administrator are let through.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace eci_server {

// The client's end of a call's connection, from gRPC's peer text:
// "ipv4:127.0.0.1:53124" or "ipv6:[::1]:53124". Nothing for any other kind
// of peer (a Unix socket, an in-process channel) or malformed text.
std::optional<platform::TcpEndpoint> parse_peer(std::string_view peer);

// A refusal's reason without the server's name, for the server's own log.
std::string refusal_reason(const grpc::Status& refusal);

class CallerCheck {
public:
    // Finds the owner of the connection from `client` to `server`; the
    // system's socket tables unless a test gives its own.
    using Lookup = std::function<platform::ConnectionOwner(const platform::TcpEndpoint& client,
                                                           const platform::TcpEndpoint& server)>;

    // For a server listening on the loopback address at `server_port`: a
    // client reached it at 127.0.0.1 (IPv4) or ::1 (IPv6) on that port.
    explicit CallerCheck(std::uint16_t server_port, Lookup lookup = platform::connection_owner);

    // OK for a call from the server's own account or the administrator;
    // PERMISSION_DENIED with a one-line reason for anything else, including
    // a connection whose owner cannot be found. Nothing is remembered from
    // one call to the next: a port can pass to another process once its
    // connection has closed.
    grpc::Status admit(const grpc::ServerContextBase& context) const;
    // `socket_id`, when given, receives the client socket's number as the
    // lookup found it (ConnectionOwner::socket_id; 0 when unknown).
    grpc::Status admit_peer(std::string_view peer, std::uint64_t* socket_id = nullptr) const;

    // For a server whose connections were each checked as they were accepted
    // (LoopbackListener hands them to gRPC by descriptor): gRPC names such a
    // connection "fd:<descriptor>", and only the listener makes them, so
    // their calls are let through. Any other peer is checked as above.
    static std::shared_ptr<const CallerCheck> admitted_when_accepted(std::uint16_t server_port);

private:
    std::uint16_t server_port_;
    Lookup lookup_;
    bool accepted_connections_checked_ = false;
};

// The check a service asks at the top of every handler. It is set once the
// server's port is known (a server on port 0 learns it only when started);
// until then every call is refused.
class CallerGate {
public:
    void set(std::shared_ptr<const CallerCheck> check) { check_.store(std::move(check)); }
    grpc::Status admit(const grpc::ServerContextBase* context) const;

private:
    // Atomic: set from the thread that starts the server while calls may
    // already be arriving on gRPC's threads.
    std::atomic<std::shared_ptr<const CallerCheck>> check_;
};

}  // namespace eci_server
