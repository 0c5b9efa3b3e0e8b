// eci-server: serves the eci.ECI service on the IPv4 loopback address.
#include <cstdio>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include "protocol/eci_protocol.h"
#include "service/service.h"

namespace {

// Limits against clients that open calls without end. gRPC's synchronous
// server runs every call on a thread of its own, and a Tts call has a writer
// thread of ours beside it, which the thread quota does not count.
//
// At most this many threads run calls. When all are taken, the last free one
// answers every new call at once with RESOURCE_EXHAUSTED instead of running it.
constexpr int max_call_threads = 64;
// At most this many calls at once on one connection; a client's further calls
// wait in the client until one ends. One connection thus takes a quarter of
// the call threads at most, and other clients' calls keep being answered.
// gRPC 1.51 holds a connection to this only once the client has acknowledged
// the server's settings: calls opened before that, or by a client that never
// acknowledges, are bounded by the thread limit alone.
constexpr int max_streams_per_connection = 16;

void set_limits(grpc::ServerBuilder& builder) {
    grpc::ResourceQuota quota("eci-server");
    quota.SetMaxThreads(max_call_threads);
    builder.SetResourceQuota(quota);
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
