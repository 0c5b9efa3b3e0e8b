// Takes the server's connections itself, so that a connection from another
// account is closed before gRPC reads a byte of it: such a client cannot
// make the server hold calls, streams or memory for it, however fast it
// opens and resets them. Connections of the server's own account (and the
// administrator) are handed to gRPC once they have sent the HTTP/2
// connection preface; one that has not sent it within a deadline is closed.
// Each connection handed over is remembered with the process that holds its
// client end, so that the service can count Tts streams per client process.
//
// Open descriptors are kept below a high-water mark with a reserve beyond
// it for the engine's own files and the owner's next connection: past the
// mark, connections still waiting for their preface are closed, oldest
// first, and a new connection from a process that already holds many is
// refused.
//
// POSIX only: gRPC takes a connection from a descriptor only there. On
// Windows gRPC listens itself and every call is checked instead (CallerCheck).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "service/caller_check.h"
#include "service/service.h"

namespace eci_server {

struct ListenerLimits {
    // A new connection that has not sent the 24 bytes of the HTTP/2
    // preface by then is closed. A gRPC client sends it at once.
    std::chrono::milliseconds preface_deadline = std::chrono::seconds(10);
    // Past this many open descriptors (the accepted one's number tells: the
    // system gives the lowest free one), the reserve is defended. 0: three
    // quarters of the open file limit in force when listen() runs.
    int descriptor_high_water = 0;
    // Past the high-water mark, a process holding this many connections
    // gets no more.
    int connections_per_process_past_high_water = 64;
};

class LoopbackListener {
public:
    using Refusal = std::function<void(const std::string& why)>;

    explicit LoopbackListener(ListenerLimits limits = {}) : limits_(limits) {}

    // Listens on 127.0.0.1:`port`; false (and `error` says why) when the port
    // is taken or cannot be bound.
    bool listen(std::uint16_t port, std::string& error);

    // Accepts connections on a thread of its own until stop(): admitted ones
    // go to `server` once their preface came, refused ones are closed and
    // reported to `refused` (also a connection closed for its preface or for
    // the descriptor reserve).
    void start(grpc::Server* server, std::shared_ptr<const CallerCheck> check, Refusal refused);

    // Stops accepting and closes the listening socket and the connections
    // still waiting for their preface; connections already handed to gRPC
    // stay with it.
    void stop();

    ~LoopbackListener();

    // The client's address for a log line: gRPC names a connection it took
    // by descriptor "fd:<n>", and while the connection is open that
    // descriptor names it. Once it is closed the number may name another
    // connection, so a call asks while it is sure its connection is open (as
    // it starts). Any other peer text is given back as it is.
    static std::string client_of(const std::string& peer);

    // Who a call on the connection gRPC names `peer` ("fd:<n>") belongs to:
    // "process <pid>" where the process was found, else the connection; and
    // "connection <n>", numbered as accepted. Asked as a call starts, while
    // its connection is open. Any other peer text stands for both.
    StreamClient stream_client_of(const std::string& peer) const;

private:
    using Clock = std::chrono::steady_clock;
    // A connection accepted and not yet handed to gRPC.
    struct Waiting {
        int descriptor = -1;
        Clock::time_point deadline;
        std::uint64_t client_socket = 0;  // the client end's socket number, 0 when unknown
    };
    // A connection handed to gRPC.
    struct HandedOver {
        std::uint64_t number = 0;   // counted from 1 as accepted
        std::uint32_t process = 0;  // the client process, 0 when not found
        std::uint64_t server_socket =
            0;  // our end's inode: tells the connection from a reuse of its descriptor
    };

    void accept_loop();
    // Accepts one connection: checked, then waiting for its preface.
    bool accept_one();  // false once stop() shut the socket down
    // The waiting connection has data (or closed): handed over, closed, or left waiting.
    void look_at_waiting(std::size_t index);
    void hand_over(const Waiting& connection);
    void close_waiting(std::size_t index, const std::string& why);
    // Past the high-water mark: whether the new connection is refused.
    bool refuse_for_reserve(const Waiting& connection, std::string& why);
    std::uint32_t process_of(std::uint64_t client_socket);
    // Connections handed over that are still open and held by `process`.
    int open_connections_of(std::uint32_t process);
    void report(const std::string& why);

    const ListenerLimits limits_;
    int high_water_ = 0;
    int socket_ = -1;
    grpc::Server* server_ = nullptr;
    std::shared_ptr<const CallerCheck> check_;
    Refusal refused_;
    std::thread thread_;
    // The accept thread's own: connections waiting for their preface, oldest
    // first, and the client processes found last, newest first.
    std::vector<Waiting> waiting_;
    std::deque<std::uint32_t> recent_processes_;
    std::uint64_t accepted_ = 0;

    // Guards handed_over_: written by the accept thread, read by calls.
    mutable std::mutex handed_over_mutex_;
    std::unordered_map<int, HandedOver> handed_over_;  // by descriptor
};

}  // namespace eci_server
