// What the benchmark needs beyond support/: whether the server's port is
// taken, and the timing of a command's output.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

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
CommandTiming time_command_output(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace bench
