// Runs a program as a child process with pipes on its standard streams, for
// tests that drive a command-line client from outside.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

struct ChildResult {
    int exit_code = -1;    // the exit status, or 128 + the signal that ended it
    std::string out;       // all of standard output
    std::string err;       // all of standard error
};

class ChildProcess {
public:
    // Starts `argv[0]` with the arguments; `input` is written to its standard
    // input, which is then closed.
    ChildProcess(const std::vector<std::string>& argv, const std::string& input = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output and standard error as they come until
    // `until(out_so_far)` holds or both streams end; true if it held.
    bool read_until(const std::function<bool(const std::string& out)>& until);
    void send_signal(int signal);
    // Reads both streams to their end and waits for the child to exit.
    ChildResult finish();

private:
    // Reads whatever is ready (waiting for something); false when both ended.
    bool read_some();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    ChildResult result_;
};

// Runs the program to its end.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& input = "");
