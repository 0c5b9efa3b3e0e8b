#include "server/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <grpcpp/server_posix.h>

namespace eci_server {

bool LoopbackListener::listen(std::uint16_t port, std::string& error) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        error = std::strerror(errno);
        return false;
    }
    // A restarted server may bind while old connections linger in TIME_WAIT;
    // without SO_REUSEPORT a second listener on the port still fails.
    const int on = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_, SOMAXCONN) != 0) {
        error = std::strerror(errno);
        ::close(socket_);
        socket_ = -1;
        return false;
    }
    high_water_ = limits_.descriptor_high_water;
    if (high_water_ <= 0) {
        rlimit limit{};
        const bool known = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
        high_water_ =
            known ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 30) / 4 * 3) : (1 << 30);
    }
    return true;
}

void LoopbackListener::start(grpc::Server* server, std::shared_ptr<const CallerCheck> check,
                             Refusal refused) {
    server_ = server;
    check_ = std::move(check);
    refused_ = std::move(refused);
    thread_ = std::thread([this] { accept_loop(); });
}

namespace {

std::string ipv4_peer(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string("ipv4:") + text + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

std::string LoopbackListener::client_of(const std::string& peer) {
    if (!peer.starts_with("fd:")) return peer;
    sockaddr_in client{};
    socklen_t length = sizeof client;
    const int descriptor = std::atoi(peer.c_str() + 3);
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&client), &length) != 0 ||
        client.sin_family != AF_INET) {
        return peer;
    }
    return ipv4_peer(client);
}

namespace {

// What an HTTP/2 client sends first, before any frame.
constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::uint64_t socket_inode(int descriptor) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISSOCK(info.st_mode)) return 0;
    return static_cast<std::uint64_t>(info.st_ino);
}

// How many clients the accept thread remembers as likely to connect again.
constexpr std::size_t recent_processes_kept = 8;

}  // namespace

void LoopbackListener::report(const std::string& why) {
    try {
        refused_(why);
    } catch (...) {
    }
}

void LoopbackListener::accept_loop() {
    std::vector<pollfd> watched;
    for (;;) {
        // The listening socket first, then each connection waiting for its
        // preface (readable once all 24 bytes are there: SO_RCVLOWAT, or
        // closed).
        watched.assign(1, pollfd{socket_, POLLIN, 0});
        for (const Waiting& connection : waiting_)
            watched.push_back({connection.descriptor, POLLIN, 0});
        int timeout_ms = -1;
        if (!waiting_.empty()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(waiting_.front().deadline - Clock::now());
            timeout_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        if (::poll(watched.data(), watched.size(), timeout_ms) < 0 && errno != EINTR) {
            ::usleep(10'000);  // no memory for the poll: try again shortly
            continue;
        }
        // Connections that waited too long go, oldest first; then those with
        // data, from the newest down, so that removing one leaves the indexes
        // still to look at in place.
        int expired = 0;
        const auto now = Clock::now();
        while (!waiting_.empty() && waiting_.front().deadline <= now) {
            ::close(waiting_.front().descriptor);
            waiting_.erase(waiting_.begin());
            watched.erase(watched.begin() + 1);
            ++expired;
        }
        if (expired > 0) {
            report(std::to_string(expired) + " connection(s) sent no HTTP/2 preface within " +
                   std::to_string(limits_.preface_deadline.count()) + " ms and were closed");
        }
        for (std::size_t index = watched.size() - 1; index >= 1; --index) {
            if (watched[index].revents != 0) look_at_waiting(index - 1);
        }
        if (watched[0].revents & (POLLERR | POLLNVAL)) return;
        if (watched[0].revents & (POLLIN | POLLHUP)) {
            // stop() shuts the socket down: accept then fails with EINVAL.
            if (!accept_one()) return;
        }
    }
}

bool LoopbackListener::accept_one() {
    sockaddr_in client{};
    socklen_t length = sizeof client;
    const int connection =
        ::accept4(socket_, reinterpret_cast<sockaddr*>(&client), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
        // stop() shuts the socket down; anything else (a connection reset
        // before it was taken, no descriptors or memory left) passes, after a
        // pause when trying again at once would fail the same way.
        if (errno == EINVAL || errno == EBADF) return false;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // No descriptor at all: the oldest connection still waiting for
            // its preface makes room.
            if (!waiting_.empty() && (errno == EMFILE || errno == ENFILE))
                close_waiting(0, "closed before its HTTP/2 preface: no descriptor was left");
            ::usleep(10'000);
        }
        return true;
    }
    ++accepted_;
    // A check that cannot be made (no memory for its texts) refuses the
    // connection; nothing may end this thread but stop().
    grpc::Status verdict(grpc::StatusCode::INTERNAL, "the connection could not be checked");
    Waiting waiting{connection, Clock::now() + limits_.preface_deadline, 0};
    try {
        verdict = check_->admit_peer(ipv4_peer(client), &waiting.client_socket);
    } catch (...) {
    }
    if (!verdict.ok()) {
        ::close(connection);
        report(refusal_reason(verdict));
        return true;
    }
    if (connection >= high_water_) {
        std::string why;
        if (refuse_for_reserve(waiting, why)) {
            ::close(connection);
            report(why);
            return true;
        }
    }
    // Readable (for poll) only once the whole preface is there.
    const int preface_size = static_cast<int>(http2_preface.size());
    ::setsockopt(connection, SOL_SOCKET, SO_RCVLOWAT, &preface_size, sizeof preface_size);
    try {
        waiting_.push_back(waiting);
    } catch (...) {
        ::close(connection);
    }
    return true;
}

bool LoopbackListener::refuse_for_reserve(const Waiting& connection, std::string& why) {
    // The oldest connection still waiting for its preface goes first: it has
    // cost the server a descriptor and given nothing.
    if (!waiting_.empty()) close_waiting(0, "closed before its HTTP/2 preface: descriptors run short");
    const std::uint32_t process = process_of(connection.client_socket);
    if (process == 0) return false;
    const int held = open_connections_of(process);
    if (held < limits_.connections_per_process_past_high_water) return false;
    why = "process " + std::to_string(process) + " holds " + std::to_string(held) +
          " connections while descriptors run short (" + std::to_string(connection.descriptor) +
          " open); its new one was closed";
    return true;
}

void LoopbackListener::close_waiting(std::size_t index, const std::string& why) {
    ::close(waiting_[index].descriptor);
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index));
    report(why);
}

void LoopbackListener::look_at_waiting(std::size_t index) {
    char first[http2_preface.size()];
    const ssize_t got = ::recv(waiting_[index].descriptor, first, sizeof first, MSG_PEEK);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got == static_cast<ssize_t>(sizeof first) &&
        std::string_view(first, sizeof first) == http2_preface) {
        const Waiting connection = waiting_[index];
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index));
        hand_over(connection);
        return;
    }
    // Closed, broken, or not HTTP/2: gRPC would only close it too.
    ::close(waiting_[index].descriptor);
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index));
}

void LoopbackListener::hand_over(const Waiting& connection) {
    const int descriptor = connection.descriptor;
    const int one = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    // As gRPC's own listener does: small messages (a Stop, a mark) go out
    // at once.
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    HandedOver record{accepted_, process_of(connection.client_socket), socket_inode(descriptor)};
    try {
        std::lock_guard lock(handed_over_mutex_);
        handed_over_[descriptor] = record;
    } catch (...) {
        // Without a record its calls count against the connection alone.
    }
    grpc::AddInsecureChannelFromFd(server_, descriptor);
}

std::uint32_t LoopbackListener::process_of(std::uint64_t client_socket) {
    const std::vector<std::uint32_t> likely(recent_processes_.begin(), recent_processes_.end());
    const std::optional<std::uint32_t> process = platform::process_holding_socket(client_socket, likely);
    if (!process) return 0;
    std::erase(recent_processes_, *process);
    recent_processes_.push_front(*process);
    if (recent_processes_.size() > recent_processes_kept) recent_processes_.pop_back();
    return *process;
}

int LoopbackListener::open_connections_of(std::uint32_t process) {
    std::lock_guard lock(handed_over_mutex_);
    int held = 0;
    for (auto entry = handed_over_.begin(); entry != handed_over_.end();) {
        // gRPC closes a connection without telling: a descriptor that no
        // longer is the socket handed over is forgotten.
        if (socket_inode(entry->first) != entry->second.server_socket) {
            entry = handed_over_.erase(entry);
            continue;
        }
        if (entry->second.process == process) ++held;
        ++entry;
    }
    return held;
}

StreamClient LoopbackListener::stream_client_of(const std::string& peer) const {
    if (!peer.starts_with("fd:")) return StreamClient{peer, peer};
    const int descriptor = std::atoi(peer.c_str() + 3);
    HandedOver record;
    {
        std::lock_guard lock(handed_over_mutex_);
        const auto found = handed_over_.find(descriptor);
        if (found == handed_over_.end()) return StreamClient{peer, peer};
        record = found->second;
    }
    std::string connection = "connection " + std::to_string(record.number);
    if (record.process == 0) return StreamClient{connection, connection};
    return StreamClient{"process " + std::to_string(record.process), connection};
}

void LoopbackListener::stop() {
    if (socket_ < 0) return;
    ::shutdown(socket_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(socket_);
    socket_ = -1;
    for (const Waiting& connection : waiting_)
        ::close(connection.descriptor);
    waiting_.clear();
}

LoopbackListener::~LoopbackListener() { stop(); }

}  // namespace eci_server
