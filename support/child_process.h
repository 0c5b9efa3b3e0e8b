// A program run as a child process with pipes on its standard streams: for
// the benchmark, the soak and the tests that drive a server or a client from
// outside. POSIX only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct ChildResult {
    int exit_code = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;     // all of standard output
    std::string err;     // all of standard error
};

struct ChildOptions {
    // Written to the child's standard input, which is then closed (unless
    // keep_input_open).
    std::string input;
    // Standard input stays open for write_input() until close_input(), for
    // a child driven line by line.
    bool keep_input_open = false;
    // Entries "NAME=value" added to this process's environment, replacing
    // any of the same name.
    std::vector<std::string> environment;
    // The child is killed when this process dies, however it dies.
    bool die_with_parent = false;
    // Standard error on a pipe, read with standard output; when false the
    // child writes to this process's standard error (for long-running
    // servers whose messages nobody reads, which must never fill a pipe).
    bool capture_stderr = true;
    // When set, standard error goes to this file (created or truncated)
    // instead, whatever capture_stderr says.
    std::string stderr_path;
};

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Starts `argv[0]` (a path, or a name looked up on PATH) with the rest of
    // `argv` as arguments. SIGINT and SIGPIPE start at their defaults and no
    // signal is blocked, whatever this process has set. Throws
    // std::runtime_error when the program cannot be started.
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    // Ends the child as stop() does if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes `text` to the child's standard input (kept open with
    // keep_input_open); false when it cannot all be written.
    bool write_input(const std::string& text);
    // Closes the child's standard input: it reads its end.
    void close_input();

    // Reads standard output and standard error as they come until
    // `until(out_so_far)` holds, both streams end, or `timeout` passes; true
    // if it held. Without a timeout it waits as long as it takes.
    bool read_until(const std::function<bool(const std::string& out)>& until,
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // The next line of standard output not yet taken, without its line feed;
    // false when the stream ended or `timeout` passed first.
    bool read_line(std::string& line, std::chrono::milliseconds timeout);
    // Standard output and error read so far.
    const std::string& out() const { return result_.out; }
    const std::string& err() const { return result_.err; }
    // Reads whatever is ready, waiting at most `timeout` (none: as long as it
    // takes); false once both streams have ended.
    bool read_some(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    void send_signal(int signal);
    // True once the child has exited (it is then reaped); never blocks.
    bool exited();
    // Waits up to `timeout` for the child to exit; its exit code, or nothing
    // on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Ends the child: SIGTERM, then SIGKILL if it has not exited after
    // `grace`; reaps it. Its exit code.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
    // Closes standard input, reads both streams to their end and waits for
    // the child to exit.
    ChildResult finish();

private:
    void reaped(int status);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::size_t lines_taken_ = 0;  // bytes of result_.out handed out by read_line
    ChildResult result_;
};

// Runs the program to its end.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& input = "");

// Kills every child started with die_with_parent that is still alive; safe
// to call from a signal handler.
void kill_all_children();

}  // namespace support
