// The bundled speech engine: the 17 entry points over eSpeak NG.
//
// Each instance has a worker thread. eciAddText and eciInsertIndex queue
// pieces, eciSynthesize hands the queue to the worker as one utterance,
// together with the voice and dictionary as they are at that moment, and
// returns at once. The worker speaks each utterance through the shared
// synthesizer, calling back from its own thread: waveform messages as audio
// becomes ready, index replies where speech reaches each mark.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "binding/eci_exports.h"
#include "platform/platform.h"
#include "synthesizer.h"
#include "text.h"
#include "voice.h"

namespace {

using namespace espeak_engine;

// How long eciStop waits for a callback in progress to return. A callback
// that blocks longer is the client's own doing; eciStop then returns anyway.
constexpr auto callback_wait_limit = std::chrono::seconds(5);

// The most text, in bytes as given to eciAddText, that an instance holds
// unspoken: added, or handed to synthesis but not yet taken up by the worker.
constexpr std::size_t unspoken_text_limit = std::size_t{16} << 20;

// A dictionary handle. Its content is replaced whole on every load, so an
// utterance keeps speaking with the entries it started with.
struct DictSlot {
    std::shared_ptr<const Dictionary> content = std::make_shared<Dictionary>();
};

// One utterance handed to synthesis, with what it is to be spoken with: the
// settings made later apply to the next utterance, never to this one.
struct HandedUtterance {
    std::vector<Piece> pieces;
    SynthSettings settings;
    std::shared_ptr<const Dictionary> dictionary;  // null for none
    std::size_t text_bytes = 0;                    // counted in Instance::unspoken_bytes
};

struct Instance {
    explicit Instance(std::string voice) : voice_file(std::move(voice)) {}

    // First, so that it is let go last, once nothing of the instance runs.
    const DataFolderHold data_folder;
    const std::string voice_file;  // the eSpeak NG voice of the instance's language

    std::mutex mutex;                   // guards every field below
    std::condition_variable wake;       // the worker waits here for work or quit
    std::condition_variable delivered;  // eciStop waits here for a callback to return
    short* buffer = nullptr;
    int buffer_samples = 0;
    EciCallback callback = nullptr;
    void* user_data = nullptr;
    std::vector<Piece> added;              // queued, not yet handed to synthesis
    std::size_t added_bytes = 0;           // text in `added`, in bytes as given
    std::deque<HandedUtterance> speaking;  // handed to synthesis, not yet taken by the worker
    std::size_t unspoken_bytes = 0;        // text in `added` and `speaking`
    unsigned generation = 0;               // raised by eciStop: speech of an older one is dropped
    bool in_callback = false;              // the worker is inside the client's callback
    bool quit = false;                     // eciDelete: the worker ends
    VoiceParams voice = *preset_voice(1);
    std::map<int, int> params;  // engine parameters, as last set
    std::vector<std::unique_ptr<DictSlot>> dictionaries;
    DictSlot* active_dictionary = nullptr;
    std::thread::id worker_id;
    std::thread worker;
};

// Live instances by handle, so that a stale or foreign handle is refused
// rather than followed.
struct Registry {
    std::mutex mutex;  // guards `instances`
    std::unordered_map<EciHandle, std::shared_ptr<Instance>> instances;
};

Registry& registry() {
    static Registry* instance = new Registry;  // never destroyed: workers may outlive exit
    return *instance;
}

std::shared_ptr<Instance> find_instance(EciHandle handle) {
    if (handle == nullptr) return nullptr;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.instances.find(handle);
    return found == r.instances.end() ? nullptr : found->second;
}

// Runs `body`, turning any exception into `failure`: nothing unwinds out of
// an entry point into the client.
template <class Result, class Body>
Result guarded(Result failure, Body&& body) {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// Runs `body` on the live instance `handle` names, as guarded does; `failure`
// when the handle names none.
template <class Result, class Body>
Result with_instance(EciHandle handle, Result failure, Body&& body) {
    return guarded(failure, [&]() -> Result {
        const auto instance = find_instance(handle);
        if (!instance) return failure;
        return body(*instance);
    });
}

// Voice 0 is the only voice whose parameters can be set and read.
bool is_voice_param(int voice, int param) {
    return voice == 0 && param >= 0 && param < voice_param_count;
}

// Calls the client's callback for one message of the utterance of
// `generation`. False when that utterance is over: stopped, or the callback
// declined (which also drops what else was handed to synthesis).
bool call_back(Instance& instance, unsigned generation, int message, int parameter,
               const std::int16_t* samples = nullptr, std::size_t count = 0) {
    std::unique_lock lock(instance.mutex);
    if (instance.generation != generation) return false;
    if (message == eci_message_waveform) {
        if (instance.buffer == nullptr || instance.buffer_samples <= 0)
            return true;  // nowhere to put it
        std::copy(samples, samples + count, instance.buffer);
    }
    const EciCallback callback = instance.callback;
    void* user_data = instance.user_data;
    if (callback == nullptr) return true;
    instance.in_callback = true;
    lock.unlock();
    int result = eci_callback_processed;
    try {
        result = callback(&instance, message, parameter, 0, user_data);
    } catch (...) {
    }
    lock.lock();
    instance.in_callback = false;
    instance.delivered.notify_all();
    if (result == eci_callback_abort) {
        instance.unspoken_bytes = instance.added_bytes;  // nothing handed over is left
        instance.speaking.clear();
        return false;
    }
    return instance.generation == generation;
}

// Audio in messages of at most the registered buffer's size.
bool send_audio(Instance& instance, unsigned generation, const std::int16_t* samples,
                std::size_t count) {
    while (count > 0) {
        std::size_t room;
        {
            std::lock_guard lock(instance.mutex);
            room =
                instance.buffer_samples > 0 ? static_cast<std::size_t>(instance.buffer_samples) : count;
        }
        const std::size_t part = std::min(count, room);
        if (!call_back(instance, generation, eci_message_waveform, static_cast<int>(part), samples,
                       part)) {
            return false;
        }
        samples += part;
        count -= part;
    }
    return true;
}

void speak(Instance& instance, unsigned generation, const HandedUtterance& utterance) {
    const UtterancePlan plan = plan_utterance(utterance.pieces, utterance.dictionary.get());
    UtteranceSinks sinks;
    sinks.audio = [&](const std::int16_t* samples, std::size_t count) {
        return send_audio(instance, generation, samples, count);
    };
    sinks.index = [&](int value) { return call_back(instance, generation, eci_message_index, value); };
    sinks.cancelled = [&] {
        std::lock_guard lock(instance.mutex);
        return instance.generation != generation;
    };
    speak_utterance(plan, utterance.settings, sinks);
}

void worker_loop(std::shared_ptr<Instance> instance) {
    std::unique_lock lock(instance->mutex);
    instance->worker_id = std::this_thread::get_id();
    for (;;) {
        instance->wake.wait(lock, [&] { return instance->quit || !instance->speaking.empty(); });
        if (instance->quit) return;
        const HandedUtterance utterance = std::move(instance->speaking.front());
        instance->speaking.pop_front();
        instance->unspoken_bytes -= utterance.text_bytes;
        const unsigned generation = instance->generation;
        lock.unlock();
        try {
            speak(*instance, generation, utterance);
        } catch (...) {
            // The utterance is lost (no memory); the worker goes on.
        }
        lock.lock();
    }
}

// Drops everything queued and ends the utterance in progress. Returns once
// no callback of it runs any more, unless called from inside one.
void stop(Instance& instance, std::unique_lock<std::mutex>& lock) {
    ++instance.generation;
    instance.added.clear();
    instance.added_bytes = 0;
    instance.speaking.clear();
    instance.unspoken_bytes = 0;
    if (instance.worker_id == std::this_thread::get_id()) return;
    instance.delivered.wait_for(lock, callback_wait_limit, [&] { return !instance.in_callback; });
}

DictSlot* find_dictionary(Instance& instance, EciDictHandle dict) {
    for (const auto& slot : instance.dictionaries) {
        if (slot.get() == dict) return slot.get();
    }
    return nullptr;
}

}  // namespace

// ---- Entry points -----------------------------------------------------------

// Fills `languages` with up to *count language numbers this installation can
// speak and sets *count to how many there are. 0 on success, -1 without count.
extern "C" int ECI_CALL eciGetAvailableLanguages(int* languages, int* count) {
    return guarded(-1, [&] {
        if (count == nullptr) return -1;
        const DataFolderHold data_folder;  // not left behind when no instance follows
        const std::vector<int> available = available_languages(synthesizer_voice);
        if (languages != nullptr) {
            const int room = std::max(*count, 0);
            std::copy_n(available.begin(), std::min<std::size_t>(room, available.size()), languages);
        }
        *count = static_cast<int>(available.size());
        return 0;
    });
}

extern "C" EciHandle ECI_CALL eciNewEx(int language) {
    return guarded<EciHandle>(nullptr, [&]() -> EciHandle {
        const auto voice = voice_for_language(language, synthesizer_voice);
        if (!voice) return nullptr;
        auto instance = std::make_shared<Instance>(*voice);
        if (!instance->data_folder.held()) return nullptr;
        {
            std::lock_guard lock(instance->mutex);
            instance->worker = std::thread(worker_loop, instance);
        }
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.instances.emplace(instance.get(), instance);
        return instance.get();
    });
}

// Stops the instance, ends its worker and frees it. Null on success, the
// handle itself when it is not a live instance.
extern "C" EciHandle ECI_CALL eciDelete(EciHandle engine) {
    return guarded<EciHandle>(engine, [&]() -> EciHandle {
        std::shared_ptr<Instance> instance;
        {
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            const auto found = r.instances.find(engine);
            if (found == r.instances.end()) return engine;
            instance = std::move(found->second);
            r.instances.erase(found);
        }
        std::thread worker;
        {
            std::unique_lock lock(instance->mutex);
            stop(*instance, lock);
            instance->quit = true;
            worker = std::move(instance->worker);
        }
        instance->wake.notify_all();
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();  // deleted from its own callback: the worker ends after it
        } else if (worker.joinable()) {
            worker.join();
        }
        return nullptr;
    });
}

extern "C" int ECI_CALL eciSetOutputBuffer(EciHandle engine, int samples, short* buffer) {
    return with_instance(engine, 0, [&](Instance& instance) {
        if (samples < 0 || (samples > 0 && buffer == nullptr)) return 0;
        std::lock_guard lock(instance.mutex);
        instance.buffer = samples > 0 ? buffer : nullptr;
        instance.buffer_samples = samples;
        return 1;
    });
}

extern "C" void ECI_CALL eciRegisterCallback(EciHandle engine, EciCallback callback, void* user_data) {
    with_instance(engine, 0, [&](Instance& instance) {
        std::lock_guard lock(instance.mutex);
        instance.callback = callback;
        instance.user_data = user_data;
        return 1;
    });
}

// Queues `text` for the next utterance. 0, adding nothing, when the text
// would take the instance's unspoken text past unspoken_text_limit.
extern "C" int ECI_CALL eciAddText(EciHandle engine, const char* text) {
    return with_instance(engine, 0, [&](Instance& instance) {
        if (text == nullptr) return 0;
        const std::size_t bytes = std::strlen(text);
        const auto fits = [&] { return bytes <= unspoken_text_limit - instance.unspoken_bytes; };
        {
            std::lock_guard lock(instance.mutex);
            if (!fits()) return 0;
        }
        Piece piece;
        piece.text = decode_to_utf8(text, platform::engine_encoding_name());
        std::lock_guard lock(instance.mutex);
        if (!fits()) return 0;  // others added meanwhile
        instance.added.push_back(std::move(piece));
        instance.added_bytes += bytes;
        instance.unspoken_bytes += bytes;
        return 1;
    });
}

extern "C" int ECI_CALL eciInsertIndex(EciHandle engine, int index) {
    return with_instance(engine, 0, [&](Instance& instance) {
        Piece piece;
        piece.is_mark = true;
        piece.index = index;
        std::lock_guard lock(instance.mutex);
        instance.added.push_back(std::move(piece));
        return 1;
    });
}

extern "C" int ECI_CALL eciSynthesize(EciHandle engine) {
    return with_instance(engine, 0, [&](Instance& instance) {
        {
            std::lock_guard lock(instance.mutex);
            if (instance.added.empty()) return 1;
            HandedUtterance utterance;
            utterance.pieces = std::move(instance.added);
            instance.added.clear();
            utterance.text_bytes = instance.added_bytes;
            instance.added_bytes = 0;
            utterance.settings = synth_settings(instance.voice_file, instance.voice);
            if (instance.active_dictionary != nullptr)
                utterance.dictionary = instance.active_dictionary->content;
            instance.speaking.push_back(std::move(utterance));
        }
        instance.wake.notify_all();
        return 1;
    });
}

extern "C" int ECI_CALL eciStop(EciHandle engine) {
    return with_instance(engine, 0, [&](Instance& instance) {
        std::unique_lock lock(instance.mutex);
        stop(instance, lock);
        return 1;
    });
}

// Engine parameters are kept as set; 1 (plain or annotated input) needs
// nothing of the synthesizer yet. Returns the value held before, -1 for a
// negative number or a bad handle.
extern "C" int ECI_CALL eciSetParam(EciHandle engine, int param, int value) {
    return with_instance(engine, -1, [&](Instance& instance) {
        if (param < 0) return -1;
        std::lock_guard lock(instance.mutex);
        int& held = instance.params[param];
        const int before = held;
        held = value;
        return before;
    });
}

// The value last set, 0 for one never set, -1 for a negative number.
extern "C" int ECI_CALL eciGetParam(EciHandle engine, int param) {
    return with_instance(engine, -1, [&](Instance& instance) {
        if (param < 0) return -1;
        std::lock_guard lock(instance.mutex);
        const auto found = instance.params.find(param);
        return found == instance.params.end() ? 0 : found->second;
    });
}

// Sets a parameter of voice 0, clamped to its range, for the next utterance.
// Returns the value held before; -1 for another voice or an unknown number.
extern "C" int ECI_CALL eciSetVoiceParam(EciHandle engine, int voice, int param, int value) {
    return with_instance(engine, -1, [&](Instance& instance) {
        if (!is_voice_param(voice, param)) return -1;
        std::lock_guard lock(instance.mutex);
        const int before = instance.voice[param];
        instance.voice[param] = clamp_voice_param(param, value);
        return before;
    });
}

extern "C" int ECI_CALL eciGetVoiceParam(EciHandle engine, int voice, int param) {
    return with_instance(engine, -1, [&](Instance& instance) {
        if (!is_voice_param(voice, param)) return -1;
        std::lock_guard lock(instance.mutex);
        return instance.voice[param];
    });
}

// Copies preset `from_voice` (1..8) onto voice 0. 1 on success, 0 otherwise.
extern "C" int ECI_CALL eciCopyVoice(EciHandle engine, int from_voice, int to_voice) {
    return with_instance(engine, 0, [&](Instance& instance) {
        if (to_voice != 0) return 0;
        const auto preset = preset_voice(from_voice);
        if (!preset) return from_voice == 0 ? 1 : 0;  // voice 0 onto itself: nothing to do
        std::lock_guard lock(instance.mutex);
        instance.voice = *preset;
        return 1;
    });
}

extern "C" EciDictHandle ECI_CALL eciNewDict(EciHandle engine) {
    return with_instance<EciDictHandle>(engine, nullptr, [&](Instance& instance) -> EciDictHandle {
        std::lock_guard lock(instance.mutex);
        instance.dictionaries.push_back(std::make_unique<DictSlot>());
        return instance.dictionaries.back().get();
    });
}

// Makes `dict` (one of this instance's, or null for none) the dictionary
// applied from the next utterance on. 0 on success, 1 for a foreign handle.
extern "C" int ECI_CALL eciSetDict(EciHandle engine, EciDictHandle dict) {
    return with_instance(engine, 1, [&](Instance& instance) {
        std::lock_guard lock(instance.mutex);
        DictSlot* slot = find_dictionary(instance, dict);
        if (dict != nullptr && slot == nullptr) return 1;
        instance.active_dictionary = slot;
        return 0;
    });
}

// Loads volume 0, 1 or 2 of `dict` from the file at `path` (UTF-8), in place
// of what that volume held. 0 on success, 1 when the file cannot be read, 2
// for a bad handle or volume.
extern "C" int ECI_CALL eciLoadDict(EciHandle engine, EciDictHandle dict, int volume, const char* path) {
    return with_instance(engine, 2, [&](Instance& instance) {
        if (path == nullptr) return 2;
        if (volume != main_volume && volume != root_volume && volume != abbreviation_volume) return 2;
        std::shared_ptr<const Dictionary> current;
        {
            std::lock_guard lock(instance.mutex);
            DictSlot* slot = find_dictionary(instance, dict);
            if (slot == nullptr) return 2;
            current = slot->content;
        }
        // Read outside the lock; the new content replaces the old whole.
        auto loaded = std::make_shared<Dictionary>(*current);
        if (!loaded->load_file(volume, path)) return 1;
        std::lock_guard lock(instance.mutex);
        DictSlot* slot = find_dictionary(instance, dict);
        if (slot == nullptr) return 2;
        slot->content = std::move(loaded);
        return 0;
    });
}
