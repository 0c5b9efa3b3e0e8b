#include "synthesizer.h"

#include <espeak-ng/speak_lib.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "resampler.h"

namespace espeak_engine {

namespace {

// Milliseconds of audio eSpeak NG produces between two calls of its
// callback: short enough for a quick first block and a quick stop.
constexpr int block_milliseconds = 40;

// One utterance in progress: where its audio and marks go.
struct Utterance {
    Utterance(const UtterancePlan& p, const UtteranceSinks& s, int rate)
        : plan(p), sinks(s), native_rate(rate) {}

    const UtterancePlan& plan;
    const UtteranceSinks& sinks;
    const int native_rate;
    bool ended = false;             // stopped or declined: speak no more
    std::uint64_t delivered = 0;    // output samples handed on so far
    std::size_t next_mark = 0;      // marks before this number are placed
    // Placed marks not yet reported: output position and mark number.
    std::deque<std::pair<std::uint64_t, std::size_t>> placed;
    std::vector<std::int16_t> scratch;
};

struct Synthesizer {
    // Guards eSpeak NG itself (every call into it after start), the
    // resampler's state and `current`. Held by the speaking thread for a
    // whole utterance.
    std::mutex mutex;
    // Set once by start(), read-only afterwards.
    std::once_flag started;
    int native_rate = 0;                  // 0 when eSpeak NG could not start
    std::set<std::string> languages;      // what the installed voices speak
    std::unique_ptr<Resampler> resampler;
    Utterance* current = nullptr;         // the utterance eSpeak NG is speaking
};

Synthesizer& synthesizer() {
    static Synthesizer* instance = new Synthesizer;  // never destroyed: workers may outlive exit
    return *instance;
}

bool report_index(Utterance& utterance, std::size_t number) {
    if (!utterance.sinks.index(utterance.plan.marks[number])) utterance.ended = true;
    return !utterance.ended;
}

// Reports the placed marks whose position the audio has reached.
void report_reached_marks(Utterance& utterance) {
    while (!utterance.ended && !utterance.placed.empty() &&
           utterance.placed.front().first <= utterance.delivered) {
        const std::size_t number = utterance.placed.front().second;
        utterance.placed.pop_front();
        report_index(utterance, number);
    }
}

// Hands `samples` on, stopping at each placed mark to report it.
void deliver(Utterance& utterance, const std::vector<std::int16_t>& samples) {
    std::size_t offset = 0;
    while (!utterance.ended && offset < samples.size()) {
        report_reached_marks(utterance);
        if (utterance.ended) return;
        std::size_t count = samples.size() - offset;
        if (!utterance.placed.empty()) {
            count = std::min<std::uint64_t>(count, utterance.placed.front().first - utterance.delivered);
        }
        if (!utterance.sinks.audio(samples.data() + offset, count)) utterance.ended = true;
        offset += count;
        utterance.delivered += count;
    }
}

// Places mark `number` and every earlier mark not yet placed (one that
// eSpeak NG skipped) at input sample `sample`.
void place_marks_through(Utterance& utterance, std::size_t number, std::uint64_t sample) {
    if (number < utterance.plan.first_inline || number >= utterance.plan.end_inline) return;
    const std::uint64_t position = sample * output_rate / static_cast<std::uint64_t>(utterance.native_rate);
    while (utterance.next_mark <= number) {
        utterance.placed.emplace_back(std::max(position, utterance.delivered), utterance.next_mark++);
    }
}

int on_synthesized(short* wav, int count, espeak_EVENT* events) {
    try {
        Synthesizer& synth = synthesizer();
        Utterance* utterance = synth.current;  // set under synth.mutex by this same thread
        if (utterance == nullptr || utterance->ended) return 1;
        if (utterance->sinks.cancelled()) {
            utterance->ended = true;
            return 1;
        }
        for (espeak_EVENT* event = events; event != nullptr && event->type != espeakEVENT_LIST_TERMINATED; ++event) {
            if (event->type != espeakEVENT_MARK || event->id.name == nullptr) continue;
            char* end = nullptr;
            const unsigned long number = std::strtoul(event->id.name, &end, 10);
            if (end == event->id.name || *end != '\0') continue;
            place_marks_through(*utterance, number, static_cast<std::uint64_t>(std::max(event->sample, 0)));
        }
        if (wav != nullptr && count > 0) {
            utterance->scratch.clear();
            synth.resampler->process(reinterpret_cast<const std::int16_t*>(wav),
                                     static_cast<std::size_t>(count), utterance->scratch);
            deliver(*utterance, utterance->scratch);
        }
        return utterance->ended ? 1 : 0;
    } catch (...) {
        return 1;  // nothing unwinds into eSpeak NG
    }
}

void start() {
    Synthesizer& synth = synthesizer();
    const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, block_milliseconds, nullptr,
                                       espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) return;
    synth.resampler = std::make_unique<Resampler>(rate, output_rate);
    if (!synth.resampler->valid()) return;
    espeak_SetSynthCallback(on_synthesized);
    // Each voice lists the languages it speaks: a priority byte, then the
    // name, then a zero byte; an empty name ends the list.
    const espeak_VOICE** voices = espeak_ListVoices(nullptr);
    for (; voices != nullptr && *voices != nullptr; ++voices) {
        const char* entry = (*voices)->languages;
        while (entry != nullptr && entry[0] != '\0' && entry[1] != '\0') {
            const std::string name(entry + 1);
            synth.languages.insert(name);
            entry += 1 + name.size() + 1;
        }
    }
    synth.native_rate = rate;
}

void apply(const SynthSettings& settings) {
    if (espeak_SetVoiceByName(settings.voice.c_str()) != EE_OK) {
        // Without the variant, should the installed eSpeak NG lack it.
        const std::string base = settings.voice.substr(0, settings.voice.find('+'));
        espeak_SetVoiceByName(base.c_str());
    }
    espeak_SetParameter(espeakRATE, settings.rate, 0);
    espeak_SetParameter(espeakPITCH, settings.pitch, 0);
    espeak_SetParameter(espeakRANGE, settings.range, 0);
    espeak_SetParameter(espeakVOLUME, settings.volume, 0);
}

}  // namespace

// Nothing reaches eSpeak NG before start() has run, and what start() sets is
// never written again: after call_once it is read without the lock, so that
// a new instance need not wait for another one's utterance to end.
bool synthesizer_ready() {
    Synthesizer& synth = synthesizer();
    std::call_once(synth.started, start);
    return synth.native_rate > 0;
}

bool synthesizer_has_language(const std::string& name) {
    if (!synthesizer_ready()) return false;
    return synthesizer().languages.count(name) > 0;
}

void speak_utterance(const UtterancePlan& plan, const SynthSettings& settings,
                     const UtteranceSinks& sinks) {
    if (!synthesizer_ready()) return;
    Synthesizer& synth = synthesizer();
    std::lock_guard lock(synth.mutex);
    if (sinks.cancelled()) return;

    Utterance utterance(plan, sinks, synth.native_rate);
    for (std::size_t number = 0; number < plan.first_inline; ++number) {
        if (!report_index(utterance, number)) return;
    }
    utterance.next_mark = plan.first_inline;

    if (!plan.markup.empty()) {
        apply(settings);
        synth.resampler->reset();
        synth.current = &utterance;
        espeak_Synth(plan.markup.c_str(), plan.markup.size() + 1, 0, POS_CHARACTER, 0,
                     espeakCHARS_UTF8 | espeakSSML, nullptr, nullptr);
        synth.current = nullptr;
        if (utterance.ended) {
            synth.resampler->reset();
            return;
        }
        // The audio still inside the resampler, then every mark of the text
        // that is still waiting, whether or not eSpeak NG reported it.
        utterance.scratch.clear();
        synth.resampler->finish(utterance.scratch);
        deliver(utterance, utterance.scratch);
        place_marks_through(utterance, plan.end_inline - 1, 0);
        while (!utterance.ended && !utterance.placed.empty()) {
            const std::size_t number = utterance.placed.front().second;
            utterance.placed.pop_front();
            report_index(utterance, number);
        }
        if (utterance.ended) return;
    }
    for (std::size_t number = plan.end_inline; number < plan.marks.size(); ++number) {
        if (!report_index(utterance, number)) return;
    }
}

}  // namespace espeak_engine
