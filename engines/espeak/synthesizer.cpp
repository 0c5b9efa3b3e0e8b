#include "synthesizer.h"

#include <dlfcn.h>
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <link.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "data_folder.h"
#include "protocol/eci_protocol.h"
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
    bool ended = false;           // stopped or declined: speak no more
    std::uint64_t delivered = 0;  // output samples handed on so far
    std::size_t next_mark = 0;    // marks before this number are placed
    // Placed marks not yet reported: output position and mark number.
    std::deque<std::pair<std::uint64_t, std::size_t>> placed;
    std::vector<std::int16_t> scratch;
};

// How often a thread waiting for its turn at the synthesizer looks whether
// its utterance has been stopped meanwhile.
constexpr auto turn_poll = std::chrono::milliseconds(10);

namespace fs = std::filesystem;

// eSpeak NG keeps one state for the whole process, and every copy of this
// library loaded in the process (the same file at different paths, each its
// own module with its own globals) speaks through the one libespeak-ng. So
// what describes that state lives once per process, in the copy loaded
// first, and every copy uses that one (see process_synthesizer()): one turn,
// so that two copies never drive eSpeak NG at once; one start, so that
// eSpeak NG is initialised once, with one data folder; one count of holds on
// that folder, so that deleting the last instance of one copy never removes
// the folder another copy's instance speaks from. Copies share it only when
// they agree on its layout: change `process_synthesizer_layout` whenever a
// member is added, removed or changed.
inline constexpr int process_synthesizer_layout = 1;

struct ProcessSynthesizer {
    // The turn at eSpeak NG: one utterance at a time holds it (`busy`) for
    // its whole length, whichever copy speaks it. The holder alone uses
    // eSpeak NG (every call after start) and the variants folder. A flag
    // and not a mutex held throughout, so that a thread waiting for its turn
    // can give up when its utterance is stopped.
    std::mutex turn_mutex;               // guards `busy`
    std::condition_variable turn_freed;  // signalled when `busy` is cleared
    bool busy = false;

    // Set once by the first copy to start eSpeak NG, read-only afterwards.
    std::once_flag started;
    int native_rate = 0;                        // 0 when eSpeak NG could not start
    std::map<std::string, std::string> voices;  // language tag -> voice file that loads
    fs::path installed_dir;                     // eSpeak NG's installed data
    fs::path data_dir;                          // our data folder; empty when eSpeak NG's own is used

    // The data folder on disk is there while someone holds it (DataFolderHold):
    // removed when the last hold goes, made again at the same path by the
    // next first hold.
    std::mutex folder_mutex;      // guards `holds`, `folder_present` and the folder itself
    int holds = 0;                // live DataFolderHolds of every copy that hold the folder
    bool folder_present = false;  // data_dir exists (made by us)
};

}  // namespace
}  // namespace espeak_engine

// This copy's process-wide synthesizer, made on first use and never freed
// (workers may outlive exit). Exported (and only used) so that the other
// copies in the process find it; null when `layout` is not this copy's.
extern "C" __attribute__((visibility("default"))) void* eci_espeak_process_synthesizer(int layout) {
    if (layout != espeak_engine::process_synthesizer_layout) return nullptr;
    static auto* const state = new espeak_engine::ProcessSynthesizer;
    return state;
}

namespace espeak_engine {
namespace {

// Collects the file names of the loaded modules, in load order.
int collect_module_name(dl_phdr_info* info, std::size_t, void* names) {
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
        static_cast<std::vector<std::string>*>(names)->emplace_back(info->dlpi_name);
    }
    return 0;
}

// The ProcessSynthesizer of the copy loaded first among those that share
// this copy's layout: every copy asks in the same load order, so all of
// them find the same one. This copy's own when no other is found.
ProcessSynthesizer& find_process_synthesizer() {
    std::vector<std::string> modules;
    dl_iterate_phdr(collect_module_name, &modules);  // the loader is not entered from inside
    for (const std::string& name : modules) {
        void* module = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (module == nullptr) continue;
        // dlsym through a module's handle searches that module (and what it
        // needs), never the other copies.
        const auto find =
            reinterpret_cast<void* (*)(int)>(dlsym(module, "eci_espeak_process_synthesizer"));
        void* state = find != nullptr ? find(process_synthesizer_layout) : nullptr;
        dlclose(module);  // loaded for good (nodelete): its state stays
        if (state != nullptr) return *static_cast<ProcessSynthesizer*>(state);
    }
    return *static_cast<ProcessSynthesizer*>(eci_espeak_process_synthesizer(process_synthesizer_layout));
}

ProcessSynthesizer& process_synthesizer() {
    static ProcessSynthesizer& state = find_process_synthesizer();
    return state;
}

// What this copy keeps for itself: its callback's view of the utterance in
// progress and its resampler. Both are used by the turn's holder only.
struct Synthesizer {
    ProcessSynthesizer& process = process_synthesizer();
    std::once_flag started;  // this copy's start, after the process's
    std::unique_ptr<Resampler> resampler;
    Utterance* current = nullptr;  // the utterance eSpeak NG is speaking for this copy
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
    const std::uint64_t position =
        sample * eci_protocol::sample_rate / static_cast<std::uint64_t>(utterance.native_rate);
    while (utterance.next_mark <= number) {
        utterance.placed.emplace_back(std::max(position, utterance.delivered), utterance.next_mark++);
    }
}

int on_synthesized(short* wav, int count, espeak_EVENT* events) {
    try {
        Synthesizer& synth = synthesizer();
        Utterance* utterance = synth.current;  // set by this same thread, holding the turn
        if (utterance == nullptr || utterance->ended) return 1;
        if (utterance->sinks.cancelled()) {
            utterance->ended = true;
            return 1;
        }
        for (espeak_EVENT* event = events;
             event != nullptr && event->type != espeakEVENT_LIST_TERMINATED; ++event) {
            if (event->type != espeakEVENT_MARK || event->id.name == nullptr) continue;
            char* end = nullptr;
            const unsigned long number = std::strtoul(event->id.name, &end, 10);
            if (end == event->id.name || *end != '\0') continue;
            place_marks_through(*utterance, number,
                                static_cast<std::uint64_t>(std::max(event->sample, 0)));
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

// Removes the data folder at exit, whatever instances are left. A process
// that is killed leaves it; the next one removes it (see data_folder.h).
void remove_data_folder_at_exit() {
    ProcessSynthesizer& synth = process_synthesizer();
    std::lock_guard lock(synth.folder_mutex);
    std::error_code error;
    if (synth.folder_present) fs::remove_all(synth.data_dir, error);
    synth.folder_present = false;
}

// The installed voices with the languages each one speaks. Each voice lists
// them as a priority byte, then the name, then a zero byte; an empty name
// ends the list.
std::vector<InstalledVoice> installed_voices() {
    std::vector<InstalledVoice> installed;
    const espeak_VOICE** voices = espeak_ListVoices(nullptr);
    for (; voices != nullptr && *voices != nullptr; ++voices) {
        if ((*voices)->identifier == nullptr) continue;
        InstalledVoice voice{(*voices)->identifier, {}};
        const char* entry = (*voices)->languages;
        while (entry != nullptr && entry[0] != '\0' && entry[1] != '\0') {
            const std::string name(entry + 1);
            voice.languages.emplace_back(static_cast<unsigned char>(entry[0]), name);
            entry += 1 + name.size() + 1;
        }
        installed.push_back(std::move(voice));
    }
    return installed;
}

// Loads voice `name` (a voice file, with "+variant" or without) and checks
// that eSpeak NG took that very voice: it keeps the voice it had when the
// file is missing, and drops a variant it cannot load without saying so.
bool load_voice(const std::string& name) {
    if (espeak_SetVoiceByName(name.c_str()) != EE_OK) return false;
    const espeak_VOICE* current = espeak_GetCurrentVoice();
    return current != nullptr && current->identifier != nullptr && name == current->identifier;
}

// Starts eSpeak NG for the whole process: once, by whichever copy comes first.
void start_process() {
    ProcessSynthesizer& synth = process_synthesizer();
    espeak_ng_InitializePath(nullptr);
    const char* installed = nullptr;
    espeak_Info(&installed);
    if (installed != nullptr) synth.installed_dir = installed;
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error);
    if (!error) synth.data_dir = make_data_folder(temp, synth.installed_dir);
    if (!synth.data_dir.empty()) {
        synth.folder_present = true;  // no other thread can see the synthesizer yet
        std::atexit(remove_data_folder_at_exit);
    }
    const std::string data_dir = synth.data_dir.string();
    const int rate =
        espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, block_milliseconds,
                          data_dir.empty() ? nullptr : data_dir.c_str(), espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) return;
    // A language is offered only when its voice really loads.
    const std::vector<InstalledVoice> voices = installed_voices();
    for (const Language& language : known_languages()) {
        const auto voice = pick_voice(language.tag, voices);
        if (voice && load_voice(*voice)) synth.voices.emplace(language.tag, *voice);
    }
    synth.native_rate = rate;
}

// Starts this copy: the process's eSpeak NG first, then its own resampler.
void start() {
    Synthesizer& synth = synthesizer();
    std::call_once(synth.process.started, start_process);
    if (synth.process.native_rate <= 0) return;
    auto resampler = std::make_unique<Resampler>(synth.process.native_rate, eci_protocol::sample_rate);
    if (resampler->valid()) synth.resampler = std::move(resampler);
}

// Writes `variant` into the variants folder unless it is there already (a
// variant's name is unique for its content). Looked up on disk each time:
// the folder may have been removed and made again since, by any copy.
bool write_variant(const VoiceVariant& variant) {
    const ProcessSynthesizer& synth = process_synthesizer();
    if (synth.data_dir.empty()) return false;
    const fs::path path = synth.data_dir / "voices" / "!v" / variant.name;
    std::error_code error;
    if (fs::is_regular_file(path, error)) return true;
    // Written under a temporary name and renamed, so that a file cut short
    // (a full disk) is never taken for the variant.
    const fs::path partial = path.string() + ".partial";
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << variant.text;
        if (!file.flush()) return false;
    }
    fs::rename(partial, path, error);
    return !error;
}

// Sets the whole voice for one utterance, so that nothing another instance
// set before carries over. False when the voice cannot be loaded; without
// its variant (which should not happen) it speaks with the plain voice.
bool apply(const SynthSettings& settings) {
    const bool loaded =
        write_variant(settings.variant) && load_voice(settings.voice + "+" + settings.variant.name);
    if (!loaded && !load_voice(settings.voice)) return false;
    return espeak_SetParameter(espeakRATE, settings.rate, 0) == EE_OK &&
           espeak_SetParameter(espeakPITCH, settings.pitch, 0) == EE_OK &&
           espeak_SetParameter(espeakRANGE, settings.range, 0) == EE_OK &&
           espeak_SetParameter(espeakVOLUME, settings.volume, 0) == EE_OK;
}

// Holds the turn at eSpeak NG from take() until it goes out of scope.
class Turn {
public:
    explicit Turn(ProcessSynthesizer& synth) : synth_(synth) {}
    ~Turn() {
        if (!held_) return;
        {
            std::lock_guard lock(synth_.turn_mutex);
            synth_.busy = false;
        }
        synth_.turn_freed.notify_one();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // Waits for the turn; false, without it, once the utterance is stopped.
    bool take(const UtteranceSinks& sinks) {
        for (;;) {
            {
                std::unique_lock lock(synth_.turn_mutex);
                synth_.turn_freed.wait_for(lock, turn_poll, [&] { return !synth_.busy; });
                if (!synth_.busy) {
                    synth_.busy = true;
                    held_ = true;
                }
            }
            // Asked without the turn lock: it takes the instance's own lock.
            if (sinks.cancelled()) return false;
            if (held_) return true;
        }
    }

private:
    ProcessSynthesizer& synth_;
    bool held_ = false;
};

}  // namespace

// Nothing reaches eSpeak NG before start() has run, and what start() sets is
// never written again: after call_once it is read without the lock, so that
// a new instance need not wait for another one's utterance to end.
bool synthesizer_ready() {
    Synthesizer& synth = synthesizer();
    std::call_once(synth.started, start);
    return synth.resampler != nullptr;
}

DataFolderHold::DataFolderHold() {
    if (!synthesizer_ready()) return;
    ProcessSynthesizer& synth = process_synthesizer();
    if (synth.data_dir.empty()) {
        held_ = true;  // eSpeak NG's own data: nothing of ours to keep
        return;
    }
    std::lock_guard lock(synth.folder_mutex);
    if (!synth.folder_present) {
        if (!remake_data_folder(synth.data_dir, synth.installed_dir)) return;
        synth.folder_present = true;
    }
    ++synth.holds;
    held_ = true;
}

DataFolderHold::~DataFolderHold() {
    ProcessSynthesizer& synth = process_synthesizer();
    if (!held_ || synth.data_dir.empty()) return;
    std::lock_guard lock(synth.folder_mutex);
    if (--synth.holds > 0 || !synth.folder_present) return;
    std::error_code error;
    fs::remove_all(synth.data_dir, error);
    synth.folder_present = false;
}

std::optional<std::string> synthesizer_voice(const std::string& tag) {
    if (!synthesizer_ready()) return std::nullopt;
    const auto& voices = process_synthesizer().voices;
    const auto found = voices.find(tag);
    if (found == voices.end()) return std::nullopt;
    return found->second;
}

void speak_utterance(const UtterancePlan& plan, const SynthSettings& settings,
                     const UtteranceSinks& sinks) {
    if (!synthesizer_ready()) return;
    Synthesizer& synth = synthesizer();
    Turn turn(synth.process);
    if (!turn.take(sinks)) return;

    Utterance utterance(plan, sinks, synth.process.native_rate);
    for (std::size_t number = 0; number < plan.first_inline; ++number) {
        if (!report_index(utterance, number)) return;
    }
    utterance.next_mark = plan.first_inline;

    if (!plan.markup.empty()) {
        // Text whose voice cannot be loaded is not spoken; its marks still are.
        if (apply(settings)) {
            synth.resampler->reset();
            // eSpeak NG calls back the one callback set last, by whichever
            // copy spoke last: this copy's, for this utterance.
            espeak_SetSynthCallback(on_synthesized);
            synth.current = &utterance;
            espeak_Synth(plan.markup.c_str(), plan.markup.size() + 1, 0, POS_CHARACTER, 0,
                         espeakCHARS_UTF8 | espeakSSML, nullptr, nullptr);
            synth.current = nullptr;
            if (utterance.ended) {
                synth.resampler->reset();
                return;
            }
            // The audio still inside the resampler.
            utterance.scratch.clear();
            synth.resampler->finish(utterance.scratch);
            deliver(utterance, utterance.scratch);
        }
        // Every mark of the text that is still waiting, whether or not
        // eSpeak NG reported it.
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
