#include "server/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

void LoopbackListener::accept_loop() {
    for (;;) {
        sockaddr_in client{};
        socklen_t length = sizeof client;
        const int connection = ::accept4(socket_, reinterpret_cast<sockaddr*>(&client), &length,
                                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) {
            // stop() shuts the socket down; anything else (a connection
            // reset before it was taken, no descriptors or memory left)
            // passes, after a pause when trying again at once would fail
            // the same way.
            if (errno == EINVAL || errno == EBADF) return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                ::usleep(10'000);
            continue;
        }
        // A check that cannot be made (no memory for its texts) refuses the
        // connection; nothing may end this thread but stop().
        grpc::Status verdict(grpc::StatusCode::INTERNAL, "the connection could not be checked");
        try {
            verdict = check_->admit_peer(ipv4_peer(client));
        } catch (...) {
        }
        if (!verdict.ok()) {
            ::close(connection);
            try {
                refused_(refusal_reason(verdict));
            } catch (...) {
            }
            continue;
        }
        // As gRPC's own listener does: small messages (a Stop, a mark) go out
        // at once.
        const int on = 1;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        grpc::AddInsecureChannelFromFd(server_, connection);
    }
}

void LoopbackListener::stop() {
    if (socket_ < 0) return;
    ::shutdown(socket_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(socket_);
    socket_ = -1;
}

LoopbackListener::~LoopbackListener() { stop(); }

}  // namespace eci_server
