/*
 * Hands log lines from the calling threads to one writer thread through a queue guarded by a
 * mutex. write escapes and cuts the text, then queues it, holds it back or drops it; run takes a
 * line out, releases the mutex and calls the output, so a stalled output holds up only that
 * thread. Lines left out survive as two counters, which run turns into notes added to what it
 * writes.
 */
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
    // Started in the body, once the other members are constructed, because run uses the mutex and
    // the queue at once.
    thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
    {
        // Set under the mutex, so that run cannot find ending_ false and then fall asleep just
        // after the notification.
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    ready_.notify_one();
    thread_.join();
}

namespace {

// The length of the UTF-8 character at `text[at]`, or 0 when none starts there.
std::size_t utf8_length(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so none of
    // them is a lead.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    else return 0;
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if (lead == 0xE0 && byte(at + 1) < 0xA0) return 0;
    if (lead == 0xED && byte(at + 1) >= 0xA0) return 0;
    if (lead == 0xF0 && byte(at + 1) < 0x90) return 0;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (lead == 0xF4 && byte(at + 1) >= 0x90) return 0;
    return length;
}

}  // namespace

// With 1024 bytes allowed, 960 hold text; the note needs at most 47, even with a 20-digit count.
// 1000 plain letters become 960 and a note of 40 more.
std::string log_line(const std::string& text, std::size_t max_bytes) {
    // Room for the note on what was cut.
    const std::size_t room = max_bytes > 64 ? max_bytes - 64 : max_bytes;
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        std::string piece;
        std::size_t taken = 1;
        if (c == '\n') piece = "\\n";
        else if (c == '\r') piece = "\\r";
        else if (c == '\t') piece = "\\t";
        else if (c < 0x20 || c == 0x7F) piece = "";
        else if (c < 0x80) piece = std::string(1, static_cast<char>(c));
        else if ((taken = utf8_length(text, at)) != 0) piece = text.substr(at, taken);
        else taken = 1;
        if (piece.empty()) {
            static const char digits[] = "0123456789ABCDEF";
            piece = {'\\', 'x', digits[c >> 4], digits[c & 0xF]};
        }
        // A piece goes in whole or not at all, and the note counts bytes of the source, not of the
        // escaped form.
        if (line.size() + piece.size() > room) break;
        line += piece;
        at += taken;
    }
    if (at < text.size()) line += " ... (" + std::to_string(text.size() - at) + " more bytes left out)";
    return line;
}

void LogWriter::write(const std::string& text) {
    std::string line = log_line(text, max_line_bytes);
    {
        std::lock_guard lock(mutex_);
        const auto now = steady_clock::now();
        // The second starts with a line, not on a clock tick: of 25 lines within it, 20 pass and 5
        // are counted.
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
        line += '\n';
        lines_.push_back(std::move(line));
    }
    ready_.notify_one();
}

void LogWriter::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: run takes a line out before writing it, and writing_ covers
    // that gap.
    written_.wait_for(lock, timeout, [this] { return lines_.empty() && !writing_; });
}

std::string LogWriter::take_omission_note_locked(steady_clock::time_point now) {
    std::string note;
    // Waits for the queue to empty, so the note follows the lines that were kept.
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
            // Reached only with no line and no note left, so ending still writes out everything
            // queued.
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
