// eci-server: serves the eci.ECI service on the IPv4 loopback address.
#include <cstdio>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "service/service.h"

int main() {
    const std::string address = "127.0.0.1:18951";
    Service service;
    // Only this server's own user (and the administrator) may call it.
    service.callers().set(std::make_shared<CallerCheck>(18951));
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    // Without this the system would let a second server bind the same port
    // and share its connections; a taken port must fail the start instead.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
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
