// The owner lookup against the kernel's real socket tables: connections made
// here, over IPv4, over an IPv6 socket connected through a mapped IPv4
// address (as gRPC's clients connect), over IPv6, by another user, and a
// connection that has closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/socket_table.h"
#include "support/child_process.h"

namespace {

using platform::Owner;
using platform::TcpEndpoint;

TcpEndpoint endpoint_of(const sockaddr_storage& address) {
    TcpEndpoint e;
    if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        e.ipv6 = true;
        std::memcpy(e.address.data(), &a.sin6_addr, 16);
        e.port = ntohs(a.sin6_port);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(e.address.data(), &a.sin_addr, 4);
        e.port = ntohs(a.sin_port);
    }
    return e;
}

TcpEndpoint local_end(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    return endpoint_of(address);
}

// ::ffff:a.b.c.d as plain IPv4, the form the caller check asks with.
TcpEndpoint unmapped(TcpEndpoint e) {
    if (!e.ipv6 || e.address[10] != 0xFF || e.address[11] != 0xFF) return e;
    TcpEndpoint v4;
    std::memcpy(v4.address.data(), e.address.data() + 12, 4);
    v4.port = e.port;
    return v4;
}

// A listener on a free loopback port and connections to it.
class Loopback {
public:
    explicit Loopback(int family) : family_(family) {
        listener_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address = loopback(0);
        usable_ = listener_ >= 0 &&
                  bind(listener_, reinterpret_cast<sockaddr*>(&address), size()) == 0 &&
                  listen(listener_, 8) == 0;
    }
    ~Loopback() {
        for (int fd : fds_)
            close(fd);
        if (listener_ >= 0) close(listener_);
    }
    bool usable() const { return usable_; }
    TcpEndpoint server() const { return local_end(listener_); }

    // Connects `client` (a socket made by the caller) and accepts it.
    int accept_from(int client) {
        sockaddr_storage address = loopback(server().port);
        if (client_family_ == AF_INET6 && family_ == AF_INET) address = mapped(server().port);
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address),
                          client_family_ == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)),
                  0)
            << std::strerror(errno);
        const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(accepted, 0);
        fds_.push_back(accepted);
        return accepted;
    }

    int new_client(int family) {
        client_family_ = family;
        const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (family == AF_INET6) {
            const int off = 0;  // dual-stack, as gRPC's client sockets are
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        fds_.push_back(fd);
        return fd;
    }

private:
    socklen_t size() const { return family_ == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
    sockaddr_storage loopback(std::uint16_t port) const {
        sockaddr_storage s{};
        if (family_ == AF_INET6) {
            auto& a = reinterpret_cast<sockaddr_in6&>(s);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(port);
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(s);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
        }
        return s;
    }
    static sockaddr_storage mapped(std::uint16_t port) {
        sockaddr_storage s{};
        auto& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
        a.sin6_port = htons(port);
        return s;
    }

    int family_;
    int client_family_ = AF_INET;
    int listener_ = -1;
    bool usable_ = false;
    std::vector<int> fds_;
};

struct ConnectionCase {
    const char* name;
    int server_family;
    int client_family;
};

class RealConnection : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(RealConnection, BelongsToThisUserAndOnlyItsExactTupleMatches) {
    Loopback loopback(GetParam().server_family);
    if (!loopback.usable()) GTEST_SKIP() << "no loopback for this address family";
    const int client = loopback.new_client(GetParam().client_family);
    loopback.accept_from(client);
    const TcpEndpoint server = loopback.server();
    const TcpEndpoint mine = unmapped(local_end(client));

    const platform::ConnectionOwner owner = platform::connection_owner(mine, server);
    EXPECT_EQ(owner.owner, Owner::this_user) << owner.detail;
    EXPECT_EQ(owner.detail, "uid " + std::to_string(geteuid()));

    TcpEndpoint other = mine;
    other.port = static_cast<std::uint16_t>(mine.port + 1);
    EXPECT_EQ(platform::connection_owner(other, server).owner, Owner::unknown);
    other = server;
    other.port = static_cast<std::uint16_t>(server.port + 1);
    EXPECT_EQ(platform::connection_owner(mine, other).owner, Owner::unknown);
    if (!server.ipv6) {
        other = mine;
        other.address[3] = 2;  // 127.0.0.2
        EXPECT_EQ(platform::connection_owner(other, server).owner, Owner::unknown);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RealConnection,
                         ::testing::Values(ConnectionCase{"Ipv4", AF_INET, AF_INET},
                                           ConnectionCase{"DualStackClientToIpv4", AF_INET, AF_INET6},
                                           ConnectionCase{"Ipv6", AF_INET6, AF_INET6}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fallback reads the same connection out of /proc/net.
TEST(RealConnectionInProc, TheTablesTextHasTheSameOwner) {
    Loopback loopback(AF_INET);
    ASSERT_TRUE(loopback.usable());
    const int client = loopback.new_client(AF_INET6);
    loopback.accept_from(client);
    const std::vector<platform::SocketRow> rows = platform::read_proc_net_tcp();
    EXPECT_EQ(platform::owner_of_connection(rows, unmapped(local_end(client)), loopback.server()),
              geteuid());
}

// A closed client leaves a TIME_WAIT entry, which the kernel reports with
// uid 0: it must not pass for the administrator's socket.
TEST(RealConnectionClosed, HasNoOwner) {
    Loopback loopback(AF_INET);
    ASSERT_TRUE(loopback.usable());
    const int client = loopback.new_client(AF_INET);
    const int accepted = loopback.accept_from(client);
    const TcpEndpoint mine = local_end(client);
    shutdown(client, SHUT_RDWR);  // the client closes first: its end waits in TIME_WAIT
    char byte;
    EXPECT_EQ(read(accepted, &byte, 1), 0);
    shutdown(accepted, SHUT_RDWR);
    // Until the client's end has seen the server's FIN it is in FIN_WAIT2, still its own.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = platform::connection_owner(mine, loopback.server()).owner == Owner::unknown;
        if (!gone) usleep(5000);
    }
    EXPECT_TRUE(gone);
}

// A client process of another user: its socket is that user's.
TEST(RealConnectionOtherUser, BelongsToThatUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    Loopback loopback(AF_INET);
    ASSERT_TRUE(loopback.usable());
    const TcpEndpoint server = loopback.server();
    // A client of uid 65534 (setpriv drops to it before Python runs) that
    // connects, reports its local port and waits until it is ended.
    const std::string client =
        "import socket, sys\n"
        "s = socket.create_connection(('127.0.0.1', " +
        std::to_string(server.port) +
        "))\n"
        "print(s.getsockname()[1], flush=True)\n"
        "sys.stdin.read()\n";
    support::ChildOptions options;
    options.keep_input_open = true;
    support::ChildProcess child({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "/usr/bin/python3", "-c", client},
                                options);
    std::string line;
    ASSERT_TRUE(child.read_line(line, std::chrono::seconds(30))) << child.err();
    const int port = std::stoi(line);
    // The connection waits in the listener's queue, established on both ends.
    TcpEndpoint theirs = server;
    theirs.port = static_cast<std::uint16_t>(port);
    const platform::ConnectionOwner owner = platform::connection_owner(theirs, server);
    EXPECT_EQ(owner.owner, Owner::other_user) << owner.detail;
    EXPECT_EQ(owner.detail, "uid 65534");
}

}  // namespace
