/*
 * Turns the client's three callbacks into one ordered list that a test can wait on and read. Each
 * callback fills a Heard and hands it to log(), which stamps it, appends it under the lock and
 * wakes the waiting calls. The readers copy entries out under the same lock, so a test may look
 * while speech goes on. The callbacks hold a bare pointer to the log, which must outlive their
 * use.
 */
#include "heard.h"

#include <algorithm>

eci_client::Callbacks HeardLog::callbacks(Hook hook) {
    eci_client::Callbacks callbacks;
    callbacks.audio = [this, hook](UtteranceId utterance, std::string_view pcm) {
        Heard heard;
        heard.utterance = utterance;
        heard.pcm = std::string(pcm);
        log(std::move(heard), hook);
    };
    callbacks.mark = [this, hook](UtteranceId utterance, int mark) {
        Heard heard;
        heard.kind = Heard::Kind::mark;
        heard.utterance = utterance;
        heard.mark = mark;
        log(std::move(heard), hook);
    };
    callbacks.end = [this, hook](UtteranceId utterance, const eci_client::Result<>& outcome) {
        Heard heard;
        heard.kind = Heard::Kind::end;
        heard.utterance = utterance;
        heard.ended_ok = outcome.ok();
        if (!outcome.ok()) {
            heard.error = outcome.error().message;
            heard.error_kind = outcome.error().kind;
            heard.cut_by = outcome.error().cut_by;
        }
        log(std::move(heard), hook);
    };
    return callbacks;
}

void HeardLog::log(Heard heard, const Hook& hook) {
    heard.when = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        heard_.push_back(heard);
        audio_bytes_ += heard.pcm.size();
        changed_.notify_all();
    }
    // The lock is released by now, so a hook may call the log's own methods without deadlock, and
    // it finds its entry already there.
    if (hook) hook(heard);
}

bool HeardLog::wait_for_end(UtteranceId utterance, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::any_of(heard_.begin(), heard_.end(), [&](const Heard& heard) {
            return heard.kind == Heard::Kind::end && heard.utterance == utterance;
        });
    });
}

// The total covers all utterances since the log was made and is not reset between them.
bool HeardLog::wait_for_audio(std::size_t bytes, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return audio_bytes_ >= bytes; });
}

std::vector<Heard> HeardLog::all() { return since(0); }

std::size_t HeardLog::count() {
    std::lock_guard lock(mutex_);
    return heard_.size();
}

std::vector<Heard> HeardLog::since(std::size_t first) {
    std::lock_guard lock(mutex_);
    // A `first` past the end would otherwise form an invalid iterator.
    if (first >= heard_.size()) return {};
    return std::vector<Heard>(heard_.begin() + static_cast<long>(first), heard_.end());
}

std::string HeardLog::audio_of(UtteranceId utterance) {
    std::string joined;
    for (const Heard& heard : all()) {
        // Mark and end entries have an empty pcm, so they add nothing.
        if (heard.utterance == utterance) joined += heard.pcm;
    }
    return joined;
}

std::size_t audio_bytes(const std::vector<Heard>& heard) {
    std::size_t bytes = 0;
    for (const Heard& h : heard)
        bytes += h.pcm.size();
    return bytes;
}
