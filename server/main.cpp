// eci-server: serves the eci.ECI service on the IPv4 loopback address.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "platform/platform.h"
#include "protocol/eci_protocol.h"
#include "server/log_writer.h"
#include "server/memory_release.h"
#include "service/service.h"

#ifndef _WIN32
#include "server/loopback_listener.h"
#endif

namespace {

// Limits against clients that open calls without end. No call holds a
// thread while it waits for its client (the service runs on gRPC's callback
// API), so threads are not what runs out; the service itself refuses Tts
// streams beyond its StreamLimits (all together, per client process, per
// connection).
//
// At most this many calls at once on one connection; a client's further calls
// wait in the client until one ends. gRPC 1.51 holds a connection to this only
// once the client has acknowledged the server's settings; the service counts
// the same number of Tts streams per connection itself.
constexpr int max_streams_per_connection = static_cast<int>(eci_server::StreamLimits{}.per_connection);

// Freed memory still resident that the server lets grow while calls go on,
// before it gives it back (server/memory_release.h).
constexpr std::uint64_t memory_held_before_release = 16 * 1024 * 1024;

void set_limits(grpc::ServerBuilder& builder) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, max_streams_per_connection);
}

// One line per event on standard error, written by a thread of its own;
// standard output keeps only the start line.
void log_to_stderr(eci_server::LogLevel level, const std::string& line) {
    eci_server::LogWriter::instance().write(
        std::string("eci-server: ") + (level == eci_server::LogLevel::info ? "info: " : "warning: ") +
        line);
}

}  // namespace

int main() {
    // Before any thread starts, so that only the wait below takes them.
    platform::hold_end_requests();
    platform::raise_open_file_limit();
    platform::write_standard_streams_as_bytes();
    const std::string address = eci_protocol::server_address;
    eci_server::Service service;
    service.set_log(log_to_stderr);
    // Only this server's own user (and the administrator) may call it.
    auto callers = std::make_shared<eci_server::CallerCheck>(eci_protocol::server_port);
    grpc::ServerBuilder builder;
#ifdef _WIN32
    service.callers().set(callers);
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    // Without this the system would let a second server bind the same port
    // and share its connections; a taken port must fail the start instead.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
#else
    // The listener checks each connection as it is accepted; calls arrive
    // only on connections it admitted.
    service.callers().set(eci_server::CallerCheck::admitted_when_accepted(eci_protocol::server_port));
    service.set_peer_name(eci_server::LoopbackListener::client_of);
    eci_server::LoopbackListener listener;
    // Tts streams count against their client process and connection.
    service.set_stream_client(
        [&listener](const std::string& peer) { return listener.stream_client_of(peer); });
    if (std::string error; !listener.listen(eci_protocol::server_port, error)) {
        std::fprintf(stderr, "eci-server: cannot listen on %s: %s\n", address.c_str(), error.c_str());
        return 1;
    }
#endif
    set_limits(builder);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
        std::fprintf(stderr, "eci-server: cannot listen on %s\n", address.c_str());
        return 1;
    }
#ifndef _WIN32
    listener.start(server.get(), callers, [](const std::string& why) {
        log_to_stderr(eci_server::LogLevel::warning, "connection refused: " + why);
    });
#endif
    // Memory freed after a burst of calls goes back to the system, once the
    // calls are over or once 16 MiB of it is held while calls go on.
    eci_server::MemoryRelease memory_release([&service] { return service.calls_taken(); },
                                             platform::memory_use, platform::release_free_memory,
                                             std::chrono::seconds(1), memory_held_before_release);
    std::printf("ECI gRPC server listening on %s\n", address.c_str());
    std::fflush(stdout);

    // SIGTERM (systemd, sd_eci), SIGINT (Ctrl-C) and SIGHUP end the server
    // cleanly: open streams end with a status, calls in progress get a
    // second to finish, and the engine instance is stopped and deleted as
    // the service goes.
    const std::string request = platform::wait_for_end_request();
    log_to_stderr(eci_server::LogLevel::info, request + ": shutting down");
#ifndef _WIN32
    listener.stop();
#endif
    service.shut_down();
    // The streams' statuses go out before the connections close.
    service.wait_for_streams_to_end(std::chrono::milliseconds(800));
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(800));
    server.reset();
    eci_server::LogWriter::instance().flush(std::chrono::milliseconds(200));
    return 0;
}
