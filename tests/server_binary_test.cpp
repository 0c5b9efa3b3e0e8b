// The real eci-server binary: its start line, its fixed address, and a start
// on a port that is already taken. These tests own port 18951.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "eci.grpc.pb.h"
#include "support/child_process.h"

namespace {

const std::string start_line = "ECI gRPC server listening on 127.0.0.1:18951\n";

// eci-server as a child process, its standard output and error on pipes.
support::ChildProcess start_server(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{ECI_SERVER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::ChildProcess(argv);
}

// Standard output once `n` bytes came or 10 s passed.
std::string read_stdout(support::ChildProcess& server, std::size_t n) {
    server.read_until([n](const std::string& out) { return out.size() >= n; }, std::chrono::seconds(10));
    return server.out();
}

std::unique_ptr<eci::ECI::Stub> stub_for(const std::string& target) {
    return eci::ECI::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
}

class ServerArguments : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ServerArguments, PrintExactlyTheStartLineAndServeOnTheFixedAddress) {
    support::ChildProcess server = start_server(GetParam());
    ASSERT_EQ(read_stdout(server, start_line.size()), start_line);

    auto stub = stub_for("127.0.0.1:18951");
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    eci::InitRequest request;
    request.set_eci_path("/nonexistent/engine.so");
    eci::InitReply reply;
    const grpc::Status status = stub->Init(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.message().rfind("LoadLibraryEx failed: ", 0), 0u) << reply.message();

    server.stop();
    EXPECT_EQ(server.finish().out, start_line) << "nothing else goes to standard output";
}

INSTANTIATE_TEST_SUITE_P(Table, ServerArguments,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--port", "1234"},
                                           std::vector<std::string>{"0.0.0.0:9", "-v", ""}));

TEST(ServerBinary, UnknownMethodIsUnimplemented) {
    support::ChildProcess server = start_server();
    ASSERT_EQ(read_stdout(server, start_line.size()), start_line);
    auto channel = grpc::CreateChannel("127.0.0.1:18951", grpc::InsecureChannelCredentials());
    grpc::GenericStub generic(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    grpc::Slice empty_message("");
    grpc::ByteBuffer request(&empty_message, 1), response;
    grpc::Status status;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    generic.UnaryCall(&context, "/eci.ECI/Speak", grpc::StubOptions(), &request, &response,
                      [&](grpc::Status s) {
                          std::lock_guard lock(m);
                          status = s;
                          done = true;
                          cv.notify_all();
                      });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(ServerBinary, ListensOnIpv4LoopbackOnly) {
    support::ChildProcess server = start_server();
    ASSERT_EQ(read_stdout(server, start_line.size()), start_line);
    for (const std::string target : {"ipv6:[::1]:18951", "127.0.0.1:18952"}) {
        auto stub = stub_for(target);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
        eci::Empty reply;
        const grpc::Status status = stub->Stop(&context, eci::Empty(), &reply);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << target;
    }
}

TEST(ServerBinary, RefusesAClientThatInsistsOnTls) {
    support::ChildProcess server = start_server();
    ASSERT_EQ(read_stdout(server, start_line.size()), start_line);
    auto stub = eci::ECI::NewStub(
        grpc::CreateChannel("127.0.0.1:18951", grpc::SslCredentials(grpc::SslCredentialsOptions())));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    eci::Empty reply;
    EXPECT_FALSE(stub->Stop(&context, eci::Empty(), &reply).ok());
}

TEST(ServerBinary, TakenPortExitsWithAnErrorAndNoStartLine) {
    support::ChildProcess first = start_server();
    ASSERT_EQ(read_stdout(first, start_line.size()), start_line);
    support::ChildProcess second = start_server();
    EXPECT_EQ(second.wait(std::chrono::seconds(10)).value_or(-1), 1);
    const support::ChildResult rest = second.finish();
    EXPECT_EQ(rest.out, "");
    EXPECT_NE(rest.err.find("127.0.0.1:18951"), std::string::npos);
    // The first server still serves.
    auto stub = stub_for("127.0.0.1:18951");
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    eci::Empty reply;
    const grpc::Status status = stub->Stop(&context, eci::Empty(), &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
}

}  // namespace
