// The real eci-server binary as a child process, with its standard output
// and error on pipes. The binary serves on its fixed port 18951, so tests
// that use this class take the port18951 resource lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

class ServerProcess {
public:
    // Starts `program` (the server binary unless given) with `args`;
    // `prefix` runs it through another program (setpriv, to start it as
    // another user).
    explicit ServerProcess(std::vector<std::string> args = {}, std::vector<std::string> prefix = {},
                           const std::string& program = ECI_SERVER_BINARY);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Reads standard output until `n` bytes came or the timeout passed.
    std::string read_stdout(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits for the process to end; its exit status, or -1 on timeout.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Everything the process wrote to a stream, after it ended.
    std::string rest_of_stdout();
    std::string rest_of_stderr();

    // Ends the process with SIGTERM and waits for it.
    void stop();

private:
    static std::string read_from(int fd, std::string& buffer, std::size_t n,
                                 std::chrono::milliseconds timeout);

    pid_t pid_ = 0;
    int out_ = -1, err_ = -1;
    std::string stdout_, stderr_;
};

// The line the server prints when it is ready.
extern const std::string server_start_line;
