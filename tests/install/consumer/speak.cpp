// Speaks one sentence through a running eci-server with the engine named on
// the command line, and checks what came back: audio in the announced format,
// the caller's mark, and the end of the utterance.
//   speak ENGINE_PATH
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <eci_client/eci_client.h>

// Counts audio bytes and matching marks in callbacks, under one mutex, while main initialises the
// client, compares the announced format and speaks one sentence with a mark in it. The end
// callback sets a flag and wakes main, which then turns the totals into the exit status: 0 when
// the checks pass, 1 when one fails or a call is refused, 2 for wrong usage.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: speak ENGINE_PATH\n");
        return 2;
    }
    std::mutex mutex;  // guards the three below
    std::condition_variable ended_changed;
    std::size_t audio_bytes = 0;
    int marks = 0;
    bool ended = false, ended_ok = false;
    eci_client::Callbacks callbacks;
    callbacks.audio = [&](eci_client::UtteranceId, std::string_view pcm) {
        std::lock_guard lock(mutex);
        audio_bytes += pcm.size();
    };
    callbacks.mark = [&](eci_client::UtteranceId, int mark) {
        std::lock_guard lock(mutex);
        if (mark == 7) ++marks;
    };
    callbacks.end = [&](eci_client::UtteranceId, const eci_client::Result<>& outcome) {
        std::lock_guard lock(mutex);
        ended = true;
        ended_ok = outcome.ok();
        ended_changed.notify_all();
    };
    // Declared after the state its callbacks capture by reference, so any return destroys the
    // client first, while that state still exists.
    eci_client::Client client(callbacks);
    const auto format = client.init(argv[1]);
    if (!format) {
        std::fprintf(stderr, "speak: Init failed: %s\n", format.error().message.c_str());
        return 1;
    }
    if (format->sample_rate != eci_protocol::sample_rate || format->sample_bits != 16 ||
        format->channels != 1) {
        std::fprintf(stderr, "speak: unexpected format %u Hz, %u bits, %u channels\n",
                     format->sample_rate, format->sample_bits, format->channels);
        return 1;
    }
    if (const auto spoken = client.speak({"Hello from outside the tree.", eci_client::Mark{7}});
        !spoken) {
        std::fprintf(stderr, "speak: %s\n", spoken.error().message.c_str());
        return 1;
    }
    std::unique_lock lock(mutex);
    // The predicate covers an end that arrives before the wait starts, as well as a spurious
    // wakeup.
    if (!ended_changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended; })) {
        std::fprintf(stderr, "speak: the utterance did not end within 30 s\n");
        return 1;
    }
    const double seconds = static_cast<double>(audio_bytes) / eci_protocol::bytes_per_second;
    std::printf("speak: %.2f s of audio, %d mark, %s\n", seconds, marks,
                ended_ok ? "ended" : "cut short");
    // The mark must arrive exactly once: a missing one leaves marks at 0, a repeated one makes it
    // 2, and both fail.
    return ended_ok && marks == 1 && seconds > 0.5 ? 0 : 1;
}
