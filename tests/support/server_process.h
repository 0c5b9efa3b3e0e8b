// The real eci-server binary as a child process (support::ChildProcess), with
// its standard output and error on pipes. The binary serves on its fixed port
// 18951, so tests that start it take the port18951 resource lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/child_process.h"

// The line the server prints when it is ready.
extern const std::string server_start_line;

// Starts `program` (the server binary unless given) with `args`; `prefix`
// runs it through another program (setpriv, to start it as another user).
// Throws std::runtime_error when it cannot be started.
support::ChildProcess start_server(const std::vector<std::string>& args = {},
                                   const std::vector<std::string>& prefix = {},
                                   const std::string& program = ECI_SERVER_BINARY);

// Standard output read so far, once `n` bytes have come or `timeout` passed.
std::string read_stdout(support::ChildProcess& server, std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
