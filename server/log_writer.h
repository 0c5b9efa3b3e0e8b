// LogWriter: the server's log lines to standard error, written by a thread of
// their own. Whoever logs never waits: a standard error that nobody reads (a
// full pipe) must not hold up a call. Lines beyond a bounded backlog are
// dropped and counted, and the count is written once there is room again.
// A burst (a flood of refused connections or calls) is cut short: beyond
// max_lines_per_second lines in a second the rest are counted, not written,
// so a hostile client cannot fill the journal. Every line is made safe
// first (log_line): a client's text in it can neither start a line of its
// own nor make it longer than max_line_bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace eci_server {

// `text` as one log line: control characters (line breaks included) and DEL
// written as \n, \r, \t or \xNN, bytes that are not UTF-8 as \xNN, and the
// result cut at `max_bytes` (on a character boundary), with how much was
// left out.
std::string log_line(const std::string& text, std::size_t max_bytes);

class LogWriter {
public:
    // Where the lines go; each call gets whole lines, each ending in "\n".
    using Output = std::function<void(const std::string& text)>;

    static constexpr std::size_t max_backlog = 1000;
    static constexpr std::size_t max_lines_per_second = 20;
    // A line's length at most, its note on what was cut included.
    static constexpr std::size_t max_line_bytes = 1024;

    // The one writer of the process, to standard error. It lives as long as
    // the process: its thread may be waiting on a write when main returns.
    static LogWriter& instance();

    explicit LogWriter(Output output);
    // Writes what is queued, then ends the thread.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues `line` (without its line break), made safe by log_line;
    // returns at once.
    void write(const std::string& line);
    // Waits at most `timeout` for the queued lines to be written (at exit).
    void flush(std::chrono::milliseconds timeout);

private:
    void run();
    // The note on lines left out, if any are; the mutex is held.
    std::string take_omission_note_locked(std::chrono::steady_clock::time_point now);

    Output output_;
    // Guards the fields below.
    std::mutex mutex_;
    std::condition_variable ready_;    // the thread waits here for lines
    std::condition_variable written_;  // flush waits here for the backlog to empty
    bool writing_ = false;             // a line is being written
    bool ending_ = false;              // the destructor waits for the thread
    std::deque<std::string> lines_;
    std::size_t dropped_ = 0;  // backlog full: standard error not read
    std::chrono::steady_clock::time_point second_start_{};
    std::size_t lines_this_second_ = 0;
    std::size_t held_back_ = 0;  // beyond max_lines_per_second

    std::thread thread_;
};

}  // namespace eci_server
