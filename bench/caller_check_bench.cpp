// eci-bench-caller-check: what the check of who is calling costs.
//
// The service is hosted in this process on a free loopback port, with the
// test engine brought up, and one client calls GetVParam over and over. In
// alternating rounds the service checks its callers for real (the owner of
// each call's connection looked up in the kernel's socket tables), or with
// the lookup replaced by a constant "this user" (the check off: only the
// peer text is still parsed). The difference of the percentiles is what the
// check adds to a unary call. The lookup is also timed alone, on a
// connection of this process, by both ways the system offers (socket
// diagnostics; /proc/net/tcp, the fallback).
//
//   eci-bench-caller-check [--calls N] [--rounds R] [--quick]
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/stats.h"
#include "platform/socket_table.h"
#include "service/service.h"

using namespace eci_server;

namespace {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void print_row(const char* what, const bench::Samples& s) {
    std::printf("| %-44s | %8.1f | %8.1f | %8.1f |\n", what, s.percentile(50), s.percentile(90),
                s.percentile(99));
}

// The endpoints of a fresh loopback connection of this process, client end first.
struct Connection {
    int listener = -1, client = -1, accepted = -1;
    platform::TcpEndpoint client_end, server_end;
    Connection() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
        server_end.address = {127, 0, 0, 1};
        server_end.port = ntohs(a.sin_port);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        accepted = accept(listener, nullptr, nullptr);
        sockaddr_in mine{};
        size = sizeof mine;
        getsockname(client, reinterpret_cast<sockaddr*>(&mine), &size);
        client_end.address = {127, 0, 0, 1};
        client_end.port = ntohs(mine.sin_port);
    }
    ~Connection() {
        close(accepted);
        close(client);
        close(listener);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int calls = 2000, rounds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--calls" && i + 1 < argc) {
            calls = std::stoi(argv[++i]);
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::stoi(argv[++i]);
        } else if (arg == "--quick") {
            calls = 50;
            rounds = 2;
        } else {
            std::fprintf(stderr, "usage: eci-bench-caller-check [--calls N] [--rounds R] [--quick]\n");
            return 2;
        }
    }

    Service service;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
        std::fprintf(stderr, "eci-bench-caller-check: cannot listen\n");
        return 1;
    }
    const auto server_port = static_cast<std::uint16_t>(port);
    auto checked = std::make_shared<CallerCheck>(server_port);
    auto unchecked = std::make_shared<CallerCheck>(server_port, [](const auto&, const auto&) {
        return platform::ConnectionOwner{platform::Owner::this_user, ""};
    });
    auto stub = eci::ECI::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

    service.callers().set(checked);
    {
        grpc::ClientContext context;
        eci::InitRequest request;
        request.set_eci_path(ECI_BENCH_TEST_ENGINE);
        eci::InitReply reply;
        const grpc::Status status = stub->Init(&context, request, &reply);
        if (!status.ok() || !reply.ok()) {
            std::fprintf(stderr, "eci-bench-caller-check: Init failed: %s%s\n",
                         status.error_message().c_str(), reply.message().c_str());
            return 1;
        }
    }

    const auto one_call = [&] {
        grpc::ClientContext context;
        eci::GetVParamRequest request;
        request.set_param(6);
        eci::GetVParamReply reply;
        const auto start = Clock::now();
        const grpc::Status status = stub->GetVParam(&context, request, &reply);
        const double took = micros_since(start);
        if (!status.ok()) {
            std::fprintf(stderr, "eci-bench-caller-check: %s\n", status.error_message().c_str());
            std::exit(1);
        }
        return took;
    };

    bench::Samples on, off;
    for (int i = 0; i < 200; ++i)
        one_call();  // warm-up
    for (int round = 0; round < rounds; ++round) {
        service.callers().set(round % 2 == 0 ? checked : unchecked);
        bench::Samples& into = round % 2 == 0 ? on : off;
        for (int i = 0; i < calls; ++i)
            into.add(one_call());
        service.callers().set(round % 2 == 0 ? unchecked : checked);
        bench::Samples& other = round % 2 == 0 ? off : on;
        for (int i = 0; i < calls; ++i)
            other.add(one_call());
    }

    // The lookup alone, both ways.
    Connection connection;
    bench::Samples diag, proc;
    for (int i = 0; i < calls * rounds / 2; ++i) {
        const auto start = Clock::now();
        const platform::ConnectionOwner owner =
            platform::connection_owner(connection.client_end, connection.server_end);
        diag.add(micros_since(start));
        if (owner.owner != platform::Owner::this_user) {
            std::fprintf(stderr, "eci-bench-caller-check: lookup found %s\n", owner.detail.c_str());
            return 1;
        }
    }
    for (int i = 0; i < std::max(10, calls / 10); ++i) {
        const auto start = Clock::now();
        const std::vector<platform::SocketRow> rows = platform::read_proc_net_tcp();
        const auto uid =
            platform::owner_of_connection(rows, connection.client_end, connection.server_end);
        proc.add(micros_since(start));
        if (uid != geteuid()) {
            std::fprintf(stderr, "eci-bench-caller-check: /proc has no owner for the connection\n");
            return 1;
        }
    }

    std::printf("%d rounds of %d GetVParam calls each way; times in µs\n\n", rounds, calls);
    std::printf("| %-44s | %8s | %8s | %8s |\n", "", "p50", "p90", "p99");
    std::printf("|%s|----------|----------|----------|\n", std::string(46, '-').c_str());
    print_row("GetVParam, check on", on);
    print_row("GetVParam, check off", off);
    std::printf("| %-44s | %8.1f | %8.1f | %8.1f |\n", "added by the check",
                on.percentile(50) - off.percentile(50), on.percentile(90) - off.percentile(90),
                on.percentile(99) - off.percentile(99));
    print_row("lookup alone (socket diagnostics)", diag);
    print_row("lookup alone (/proc/net/tcp + tcp6, fallback)", proc);
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    return 0;
}
