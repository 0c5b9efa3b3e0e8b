// The process's one eSpeak NG synthesizer. eSpeak NG keeps its state in
// globals, so every instance of the engine shares it, and so does every copy
// of this library that the process has loaded from another path: utterances
// of all of them take turns, one at a time, eSpeak NG is started once, and
// they share one data folder. The turn is a flag, not a lock held while
// speaking: a thread waiting for it looks every few milliseconds whether its
// utterance has been stopped meanwhile, and then gives up waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "text.h"
#include "voice.h"

namespace espeak_engine {

// What speaking an utterance reports, on the speaking thread. Each returns
// false when speech is to end at once (stopped or declined).
struct UtteranceSinks {
    std::function<bool(const std::int16_t* samples, std::size_t count)> audio;
    std::function<bool(int index)> index;
    // Polled between blocks: true once speech is to end.
    std::function<bool()> cancelled;
};

// Starts eSpeak NG on first use; false when it cannot be started.
bool synthesizer_ready();

// Keeps the synthesizer's data folder (see data_folder.h) on disk while it
// lives: every engine instance, of any copy of the library, holds it from
// creation until its worker has ended. The last hold to go removes the
// folder; the next first hold makes it again. Starts eSpeak NG if it has not
// started.
class DataFolderHold {
public:
    DataFolderHold();
    ~DataFolderHold();
    DataFolderHold(const DataFolderHold&) = delete;
    DataFolderHold& operator=(const DataFolderHold&) = delete;

    // False when the synthesizer cannot start or its folder cannot be made
    // again: nothing can be spoken then.
    bool held() const { return held_; }

private:
    bool held_ = false;
};

// The voice file that speaks language `tag` (as in "en-gb"), found among
// the installed voices and loaded once at start; nothing when none loads or
// the synthesizer cannot be started.
std::optional<std::string> synthesizer_voice(const std::string& tag);

// Speaks `plan` with `settings` at the protocol's sample rate: audio in
// blocks as it becomes ready, each index value after all audio before its
// mark and before any audio after it. Sets the whole voice first. Waits for
// any other utterance to finish first, and gives up waiting once
// `sinks.cancelled()`.
void speak_utterance(const UtterancePlan& plan, const SynthSettings& settings,
                     const UtteranceSinks& sinks);

}  // namespace espeak_engine
