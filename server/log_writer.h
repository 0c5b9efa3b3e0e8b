// LogWriter: the server's log lines to standard error, written by a thread of
// their own. Whoever logs never waits: a standard error that nobody reads (a
// full pipe) must not hold up a call. Lines beyond a bounded backlog are
// dropped and counted, and the count is written once there is room again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace eci_server {

class LogWriter {
public:
    // The one writer of the process. It lives as long as the process: its
    // thread may be waiting on a write when main returns.
    static LogWriter& instance();

    // Queues `line` (without its line break); returns at once.
    void write(const std::string& line);
    // Waits at most `timeout` for the queued lines to be written (at exit).
    void flush(std::chrono::milliseconds timeout);

private:
    LogWriter();
    void run();

    static constexpr std::size_t max_backlog = 1000;
    // Guards the fields below.
    std::mutex mutex_;
    std::condition_variable ready_;    // the thread waits here for lines
    std::condition_variable written_;  // flush waits here for the backlog to empty
    bool writing_ = false;             // a line is being written
    std::deque<std::string> lines_;
    std::size_t dropped_ = 0;
};

}  // namespace eci_server
