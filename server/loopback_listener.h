// Takes the server's connections itself, so that a connection from another
// account is closed before gRPC reads a byte of it: such a client cannot
// make the server hold calls, streams or memory for it, however fast it
// opens and resets them. Connections of the server's own account (and the
// administrator) are handed to gRPC as they are.
//
// POSIX only: gRPC takes a connection from a descriptor only there. On
// Windows gRPC listens itself and every call is checked instead (CallerCheck).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "service/caller_check.h"

namespace eci_server {

class LoopbackListener {
public:
    using Refusal = std::function<void(const std::string& why)>;

    // Listens on 127.0.0.1:`port`; false (and `error` says why) when the port
    // is taken or cannot be bound.
    bool listen(std::uint16_t port, std::string& error);

    // Accepts connections on a thread of its own until stop(): admitted ones
    // go to `server`, refused ones are closed and reported to `refused`.
    void start(grpc::Server* server, std::shared_ptr<const CallerCheck> check, Refusal refused);

    // Stops accepting and closes the listening socket; connections already
    // handed to gRPC stay with it.
    void stop();

    ~LoopbackListener();

    // The client's address for a log line: gRPC names a connection it took
    // by descriptor "fd:<n>", and while the connection is open that
    // descriptor names it. Once it is closed the number may name another
    // connection, so a call asks while it is sure its connection is open (as
    // it starts). Any other peer text is given back as it is.
    static std::string client_of(const std::string& peer);

private:
    void accept_loop();

    int socket_ = -1;
    grpc::Server* server_ = nullptr;
    std::shared_ptr<const CallerCheck> check_;
    Refusal refused_;
    std::thread thread_;
};

}  // namespace eci_server
