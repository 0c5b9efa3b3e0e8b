#include "log_writer.h"

#include <cstdio>
#include <thread>

namespace eci_server {

LogWriter& LogWriter::instance() {
    // Never destroyed: the thread may still be writing when the process ends.
    static LogWriter* const writer = new LogWriter();
    return *writer;
}

LogWriter::LogWriter() {
    std::thread([this] { run(); }).detach();
}

void LogWriter::write(const std::string& line) {
    {
        std::lock_guard lock(mutex_);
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

void LogWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return !lines_.empty(); });
        std::string text = std::move(lines_.front());
        lines_.pop_front();
        if (dropped_ > 0 && lines_.empty()) {
            text += "eci-server: warning: " + std::to_string(dropped_) +
                    " log lines were dropped: standard error was not read\n";
            dropped_ = 0;
        }
        writing_ = true;
        lock.unlock();
        // One write per line, so lines never mix.
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        lock.lock();
        writing_ = false;
        written_.notify_all();
    }
}

}  // namespace eci_server
