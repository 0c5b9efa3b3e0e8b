// eci-test-host: serves the eci.ECI service on 127.0.0.1 at the port given
// as its one argument (0: any free port), for tests of clients that need a
// server process but must not take the server's own port. It prints
// "listening on 127.0.0.1:PORT" once ready, and serves until standard input
// closes, so it ends with the test that started it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "service/service.h"

using namespace eci_server;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: eci-test-host PORT\n");
        return 2;
    }
    const std::string address = std::string("127.0.0.1:") + argv[1];
    Service service;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
        std::fprintf(stderr, "eci-test-host: cannot listen on %s\n", address.c_str());
        return 1;
    }
    service.callers().set(std::make_shared<CallerCheck>(static_cast<std::uint16_t>(port)));
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);

    std::thread watcher([&server] {
        while (std::getchar() != EOF) {
        }
        server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    });
    server->Wait();
    watcher.join();
    // The engine's threads may still run: leave without destructors.
    std::fflush(stdout);
    std::_Exit(0);
}
