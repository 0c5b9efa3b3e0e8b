// eci-server: serves the eci.ECI service on the IPv4 loopback address.
#include <cstdio>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "protocol/eci_protocol.h"
#include "service/service.h"

namespace {

// Limits against clients that open calls without end. No call holds a
// thread while it waits for its client (the service runs on gRPC's callback
// API), so threads are not what runs out; the service itself refuses Tts
// streams beyond Service::default_max_open_streams.
//
// At most this many calls at once on one connection; a client's further calls
// wait in the client until one ends. gRPC 1.51 holds a connection to this only
// once the client has acknowledged the server's settings.
constexpr int max_streams_per_connection = 16;

void set_limits(grpc::ServerBuilder& builder) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, max_streams_per_connection);
}

}  // namespace

int main() {
    const std::string address = eci_protocol::server_address;
    eci_server::Service service;
    // Only this server's own user (and the administrator) may call it.
    service.callers().set(std::make_shared<eci_server::CallerCheck>(eci_protocol::server_port));
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    // Without this the system would let a second server bind the same port
    // and share its connections; a taken port must fail the start instead.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    set_limits(builder);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
        std::fprintf(stderr, "eci-server: cannot listen on %s\n", address.c_str());
        return 1;
    }
    std::printf("ECI gRPC server listening on %s\n", address.c_str());
    std::fflush(stdout);
    server->Wait();
    return 0;
}
