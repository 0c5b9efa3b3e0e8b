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

// The server binary the tests start: this build's, or the one the environment
// names in ECI_TESTS_SERVER, run by the program in ECI_TESTS_SERVER_RUNNER
// when that is set too (scripts/check-windows: the Windows server under
// Wine, driven by these Linux tests).
const std::string& server_binary();

// Starts `program` (the server binary unless given) with `args`; `prefix`
// runs it through another program (setpriv, to start it as another user).
// The server binary is run through ECI_TESTS_SERVER_RUNNER when that is set.
// Throws std::runtime_error when it cannot be started.
support::ChildProcess start_server(const std::vector<std::string>& args = {},
                                   const std::vector<std::string>& prefix = {},
                                   const std::string& program = server_binary());

// An engine library as the server under test names it: `built`, this build's,
// unless the environment variable `variable` names the one for a server of
// another build (ECI_TESTS_TEST_ENGINE, ECI_TESTS_ESPEAK_ENGINE).
std::string engine_for_server(const char* variable, const std::string& built);

// Standard output read so far, once `n` bytes have come or `timeout` passed.
std::string read_stdout(support::ChildProcess& server, std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
