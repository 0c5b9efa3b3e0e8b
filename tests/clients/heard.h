// What a client library's callbacks were given, in order, for tests that
// check which utterance each callback was for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "clients/cpp/eci_client.h"

using eci_client::UtteranceId;

// One callback as the client made it.
struct Heard {
    enum class Kind { audio, mark, end };
    Kind kind = Kind::audio;
    UtteranceId utterance = 0;
    std::string pcm;                                                   // audio
    int mark = 0;                                                      // mark
    bool ended_ok = false;                                             // end: spoken to its end
    std::string error;                                                 // end: what cut it short
    eci_client::ErrorKind error_kind = eci_client::ErrorKind::failed;  // end, when not ok
    eci_client::CutBy cut_by = eci_client::CutBy::nothing;             // end, when not ok
    std::chrono::steady_clock::time_point when;                        // when the callback began
};

class HeardLog {
public:
    // Runs inside every callback after it is logged, on the client's thread.
    using Hook = std::function<void(const Heard&)>;

    // Callbacks that log here, then call `hook`.
    eci_client::Callbacks callbacks(Hook hook = nullptr);

    // Waits until `utterance` ended; false on timeout.
    bool wait_for_end(UtteranceId utterance,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until at least `bytes` of audio were heard; false on timeout.
    bool wait_for_audio(std::size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::vector<Heard> all();
    std::size_t count();
    // The callbacks from the `first`-th on.
    std::vector<Heard> since(std::size_t first);
    // The audio of one utterance, joined.
    std::string audio_of(UtteranceId utterance);

private:
    void log(Heard heard, const Hook& hook);

    std::mutex mutex_;  // guards heard_ and audio_bytes_
    std::condition_variable changed_;
    std::vector<Heard> heard_;
    std::size_t audio_bytes_ = 0;
};

// The audio bytes of `heard`, of every utterance.
std::size_t audio_bytes(const std::vector<Heard>& heard);
