// The real eci-server binary: its start line, its fixed address, and a start
// on a port that is already taken. These tests own port 18951.
#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "eci.grpc.pb.h"
#include "support/method_calls.h"

extern char** environ;

namespace {

const std::string start_line = "ECI gRPC server listening on 127.0.0.1:18951\n";

// A child process running eci-server with its standard output and error on pipes.
class ServerProcess {
public:
    // `prefix` runs `program` through another program (setpriv).
    explicit ServerProcess(std::vector<std::string> args = {}, std::vector<std::string> prefix = {},
                           const std::string& program = ECI_SERVER_BINARY) {
        int out[2], err[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        args.insert(args.begin(), program);
        args.insert(args.begin(), prefix.begin(), prefix.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    ~ServerProcess() {
        stop();
        close(out_);
        close(err_);
    }

    // Reads standard output until `n` bytes came or the timeout passed.
    std::string read_stdout(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return read_from(out_, stdout_, n, timeout);
    }

    // Waits for the process to end; its exit status, or -1 on timeout.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Everything the process wrote to a stream, after it ended.
    std::string rest_of_stdout() { return read_from(out_, stdout_, SIZE_MAX, std::chrono::seconds(5)); }
    std::string rest_of_stderr() { return read_from(err_, stderr_, SIZE_MAX, std::chrono::seconds(5)); }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = 0;
        }
    }

private:
    static std::string read_from(int fd, std::string& buffer, std::size_t n, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (buffer.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char chunk[4096];
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        return buffer;
    }

    pid_t pid_ = 0;
    int out_ = -1, err_ = -1;
    std::string stdout_, stderr_;
};

std::unique_ptr<eci::ECI::Stub> stub_for(const std::string& target) {
    return eci::ECI::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
}

class ServerArguments : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ServerArguments, PrintExactlyTheStartLineAndServeOnTheFixedAddress) {
    ServerProcess server(GetParam());
    ASSERT_EQ(server.read_stdout(start_line.size()), start_line);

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
    EXPECT_EQ(server.rest_of_stdout(), start_line) << "nothing else goes to standard output";
}

INSTANTIATE_TEST_SUITE_P(Table, ServerArguments,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--port", "1234"},
                                           std::vector<std::string>{"0.0.0.0:9", "-v", ""}));

TEST(ServerBinary, UnknownMethodIsUnimplemented) {
    ServerProcess server;
    ASSERT_EQ(server.read_stdout(start_line.size()), start_line);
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
    ServerProcess server;
    ASSERT_EQ(server.read_stdout(start_line.size()), start_line);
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
    ServerProcess server;
    ASSERT_EQ(server.read_stdout(start_line.size()), start_line);
    auto stub = eci::ECI::NewStub(
        grpc::CreateChannel("127.0.0.1:18951", grpc::SslCredentials(grpc::SslCredentialsOptions())));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    eci::Empty reply;
    EXPECT_FALSE(stub->Stop(&context, eci::Empty(), &reply).ok());
}

TEST(ServerBinary, TakenPortExitsWithAnErrorAndNoStartLine) {
    ServerProcess first;
    ASSERT_EQ(first.read_stdout(start_line.size()), start_line);
    ServerProcess second;
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.rest_of_stdout(), "");
    EXPECT_NE(second.rest_of_stderr().find("127.0.0.1:18951"), std::string::npos);
    // The first server still serves.
    auto stub = stub_for("127.0.0.1:18951");
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    eci::Empty reply;
    const grpc::Status status = stub->Stop(&context, eci::Empty(), &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
}

// ---- Who may call the real server ---------------------------------------------

const std::string server_address = "127.0.0.1:18951";
const int permission_denied = static_cast<int>(grpc::StatusCode::PERMISSION_DENIED);
// An admitted call before any Init: the handler ran and found no engine.
const int not_initialized = static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION);

class ServerCallers : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
    }
};

TEST_F(ServerCallers, ARootServerRefusesEveryMethodToAnotherUser) {
    ServerProcess server;
    ASSERT_EQ(server.read_stdout(start_line.size()), start_line);
    for (const std::string& method : all_method_names()) {
        const ChildCall call = call_once_as("65534", server_address, method, "/nonexistent/engine.so");
        EXPECT_EQ(call.code, permission_denied) << method << ": " << call.message;
        EXPECT_EQ(call.message.rfind("eci-server: this server belongs to another user", 0), 0u)
            << call.message;
    }
    // Its own user is served as before.
    EXPECT_EQ(call_once_as("", server_address, "Stop").code, not_initialized);
}

TEST_F(ServerCallers, AServerOfAnotherUserServesThatUserAndTheAdministratorOnly) {
    // A copy of the server: the built one may lie where uid 65534 cannot reach.
    ServerProcess server({}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                         runnable_by_anyone(ECI_SERVER_BINARY));
    ASSERT_EQ(server.read_stdout(start_line.size()), start_line);

    // The administrator (this test, uid 0), from this process.
    auto stub = stub_for(server_address);
    EXPECT_EQ(static_cast<int>(call_method(*stub, "GetVParam", "").status.error_code()), not_initialized);
    // The server's own user, from another process.
    const ChildCall own = call_once_as("65534", server_address, "GetVParam");
    EXPECT_EQ(own.code, not_initialized) << own.message;
    // Anyone else.
    const ChildCall other = call_once_as("1234", server_address, "GetVParam");
    EXPECT_EQ(other.code, permission_denied) << other.message;
    EXPECT_NE(other.message.find("uid 1234"), std::string::npos) << other.message;
}

}  // namespace
