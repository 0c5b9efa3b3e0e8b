// Child processes for the benchmark: the server binaries it measures and the
// espeak-ng command it compares with, plus what /proc tells about them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// A program started with its standard output on a pipe. The destructor ends
// it (SIGTERM, then SIGKILL) and reaps it, so no server outlives the bench.
class ChildProcess {
public:
    // `environment` entries ("NAME=value") are added to the bench's own.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Reads one line of the child's standard output (without the line feed);
    // false when the child closed it or `timeout` passed first.
    bool read_line(std::string& line, std::chrono::milliseconds timeout);
    // True once the child has exited; its status is then in exit_status().
    bool exited();
    int exit_status() const { return status_; }
    void stop();

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string buffered_;
};

// CPU time (user + system) the process has used, in seconds.
double cpu_seconds(pid_t pid);
// Resident set size now, in KiB; 0 when it cannot be read.
long resident_kib(pid_t pid);

// True when something accepts connections on 127.0.0.1:`port`.
bool port_in_use(int port);

// Runs `program arguments...` with standard output on a pipe, and times the
// first byte and the end of that output from just before the start.
struct CommandTiming {
    bool ok = false;
    double first_byte_us = 0;
    double end_us = 0;
    std::size_t bytes = 0;
};
CommandTiming time_command_output(const std::string& program,
                                  const std::vector<std::string>& arguments);

// Ends every ChildProcess still alive; for signal handlers and exit paths.
void stop_all_children();

}  // namespace bench
