// The process's one eSpeak NG synthesizer. eSpeak NG keeps its state in
// globals, so every instance of the engine shares it: utterances take turns,
// one at a time, each under the synthesizer's lock.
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
