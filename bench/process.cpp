/*
 * Probes a loopback port with a real connect, and times a command by draining its output pipe and
 * reading the clock between reads. The two functions share no state.
 */
#include "process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "support/child_process.h"

namespace bench {

bool port_in_use(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket that cannot be created gives the same answer as a refused connection: not in use.
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

CommandTiming time_command_output(const std::string& program,
                                  const std::vector<std::string>& arguments) {
    using Clock = std::chrono::steady_clock;
    const auto since_us = [](Clock::time_point start) {
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    support::ChildOptions options;
    options.die_with_parent = true;
    options.capture_stderr = false;

    CommandTiming timing;
    const auto start = Clock::now();
    support::ChildProcess child(argv, options);
    while (child.read_some()) {
        // Zero doubles as "not stamped yet", so only the first read that leaves output in the
        // child's buffer sets the time.
        if (timing.first_byte_us == 0 && !child.out().empty()) timing.first_byte_us = since_us(start);
    }
    timing.end_us = since_us(start);
    timing.bytes = child.out().size();
    // A command that exits with 0 but printed nothing still counts as failed.
    timing.ok = child.finish().exit_code == 0 && timing.bytes > 0;
    return timing;
}

}  // namespace bench
