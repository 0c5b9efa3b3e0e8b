#include "log_writer.h"

#include <cstdio>

namespace eci_server {

using std::chrono::steady_clock;

LogWriter& LogWriter::instance() {
    // Never destroyed: the thread may still be writing when the process ends.
    static LogWriter* const writer = new LogWriter([](const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    });
    return *writer;
}

LogWriter::LogWriter(Output output) : output_(std::move(output)) {
    thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    ready_.notify_one();
    thread_.join();
}

void LogWriter::write(const std::string& line) {
    {
        std::lock_guard lock(mutex_);
        const auto now = steady_clock::now();
        if (now - second_start_ >= std::chrono::seconds(1)) {
            second_start_ = now;
            lines_this_second_ = 0;
        }
        if (lines_this_second_ >= max_lines_per_second) {
            ++held_back_;
            return;
        }
        ++lines_this_second_;
        if (lines_.size() >= max_backlog) {
            ++dropped_;
            return;
        }
        lines_.push_back(line + "\n");
    }
    ready_.notify_one();
}

void LogWriter::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    written_.wait_for(lock, timeout, [this] { return lines_.empty() && !writing_; });
}

std::string LogWriter::take_omission_note_locked(steady_clock::time_point now) {
    std::string note;
    if (dropped_ > 0 && lines_.empty()) {
        note += "eci-server: warning: " + std::to_string(dropped_) +
                " log lines were dropped: standard error was not read\n";
        dropped_ = 0;
    }
    // Once the second of the burst is over, so the count is whole (or at
    // the end).
    if (held_back_ > 0 && (ending_ || now - second_start_ >= std::chrono::seconds(1))) {
        note += "eci-server: warning: " + std::to_string(held_back_) +
                " more log lines left out (at most " + std::to_string(max_lines_per_second) +
                " a second)\n";
        held_back_ = 0;
    }
    return note;
}

void LogWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto has_work = [this] { return !lines_.empty() || ending_; };
        // Lines left out are reported once their second is over, even when
        // nothing else is logged.
        if (held_back_ > 0) {
            ready_.wait_until(lock, second_start_ + std::chrono::seconds(1), has_work);
        } else {
            ready_.wait(lock, has_work);
        }
        std::string text;
        if (!lines_.empty()) {
            text = std::move(lines_.front());
            lines_.pop_front();
        }
        text += take_omission_note_locked(steady_clock::now());
        if (text.empty()) {
            if (ending_) return;
            continue;
        }
        writing_ = true;
        lock.unlock();
        // One write per line, so lines never mix.
        output_(text);
        lock.lock();
        writing_ = false;
        written_.notify_all();
    }
}

}  // namespace eci_server
