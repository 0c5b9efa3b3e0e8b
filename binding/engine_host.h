// EngineHost: the speech engine the server drives. It holds the loaded
// libraries, the table of entry points, the engine instance in use and the
// lifecycle lock; it brings a new engine up for Init and replaces the old one
// only when the new one is wholly ready. The engine's events go to an
// EventDelivery (see event_delivery.h), whose output buffer and callback
// every instance is given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config_relocation.h"
#include "eci_api.h"
#include "event_delivery.h"
#include "loader.h"
#include "platform/platform.h"
#include "protocol/eci_protocol.h"
#include "text_conversion.h"

namespace eci_server {

// Every library loaded so far, each held once and released when the owner
// goes. A library stays loaded while serving: code of it may still run.
class LoadedLibraries {
public:
    LoadedLibraries() = default;
    ~LoadedLibraries();
    LoadedLibraries(const LoadedLibraries&) = delete;
    LoadedLibraries& operator=(const LoadedLibraries&) = delete;

    // Keeps `module`; a module already kept gives back the extra reference
    // the new load took, so loading one path again grows nothing.
    void keep(platform::ModuleHandle module);
    std::size_t size() const { return modules_.size(); }

private:
    std::vector<platform::ModuleHandle> modules_;
};

// Text or a mark on its way to the engine, with the synth that follows it.
struct SpeechPiece {
    bool is_mark = false;
    std::string text;  // in the engine's character set
    int mark = 0;
};

// What one synth hands to the engine: the text and marks its call sent since
// its previous synth, as counted against the unspoken text bound in `epoch`.
struct Utterance {
    std::vector<SpeechPiece> pieces;
    std::size_t bytes = 0;  // counted by EventDelivery::reserve_text
    std::size_t marks = 0;
    std::uint64_t epoch = 0;
};

// One engine instance and what it was made from.
struct EngineInstance {
    platform::ModuleHandle module = nullptr;
    EntryPoints entry_points;
    EciHandle handle = nullptr;
    EciDictHandle dictionary = nullptr;  // the one in use; null for none
    Wide dll_path;
    // What the engine refused while it was set up, without failing Init: the
    // dictionary (made, set or one of its files loaded), one line each.
    std::vector<std::string> setup_notes;
};

class EngineHost {
public:
    // The language used when a client asks for language 0.
    static constexpr std::uint32_t default_language = eci_protocol::default_language;
    // Text and marks sent and not yet spoken, at most: held by the calls
    // until their synth, or handed to the engine and not yet spoken. Every
    // request counts a fixed cost besides its text, so a flood of marks or
    // empty texts is bounded too.
    static constexpr std::size_t unspoken_text_limit = 16 * 1024 * 1024;
    static constexpr std::size_t request_cost_bytes = 64;

    explicit EngineHost(EventDelivery& delivery) : delivery_(delivery) {}
    // Deletes the instance in use, then releases the libraries.
    ~EngineHost();
    EngineHost(const EngineHost&) = delete;
    EngineHost& operator=(const EngineHost&) = delete;

    // Init: loads the library, creates an instance with its output buffer,
    // callback, parameters and dictionaries, all on the side; then stops the
    // speech in progress and puts the new instance in place of the old one,
    // which is stopped and deleted. On failure (or an exception at any step)
    // `error` names the step and the reason, and the engine in use stays as
    // it was.
    bool bring_up(const Wide& path, std::uint32_t voice_lang_id, std::string& error);

    // Runs `call` with the entry points and the engine instance, while no
    // Init can change them and no other engine call runs (but eciStop).
    // Returns false without calling when no engine instance is ready.
    template <class Call>
    bool with_engine(Call&& call) {
        std::shared_lock lock(lifecycle_mutex_);
        if (current_.handle == nullptr) return false;
        std::lock_guard calls(engine_calls_mutex_);
        call(current_.entry_points, current_.handle);
        return true;
    }
    // An engine instance is ready.
    bool ready() {
        std::shared_lock lock(lifecycle_mutex_);
        return current_.handle != nullptr;
    }

    // synth: unless Stop or Init came since `epoch` (what the delivery's
    // epoch() was when the synth was received), or `call` was cut, opens the
    // gate, hands the utterance's text and marks to the engine followed by
    // the passage mark, and calls eciSynthesize; otherwise the utterance is
    // dropped. False when no engine instance is ready.
    bool start_speech(std::uint64_t epoch, CallQueue* call, const Utterance& utterance);
    // True when every eciSynthesize of the instance in use so far returned
    // at once (within synthesize_at_once) with no callback on the calling
    // thread: the engine speaks on a thread of its own. False before the
    // instance's first synth, and for good once one spoke inside the call or
    // took longer: such an engine may hold the thread of a synth for the
    // whole utterance.
    bool synthesize_returns_at_once() const {
        return synthesize_kind_.load(std::memory_order_relaxed) == SynthesizeKind::at_once;
    }
    static constexpr std::chrono::microseconds synthesize_at_once{2000};
    // Stop: closes the gate (raising the epoch), drops every event not yet
    // written and the unspoken text count, then eciStop. No synth can open
    // the gate between the two, so nothing of the stopped speech is queued
    // after this returns; the writes still in flight then go to `in_flight`
    // when given. False when no engine instance is ready.
    bool stop_speech(EventDelivery::WritesInFlight* in_flight = nullptr);

    // Counts text on its way to the engine against unspoken_text_limit: false
    // (and nothing counted) when `bytes` more would pass it.
    bool reserve_unspoken_text(std::size_t bytes) {
        return delivery_.reserve_text(bytes, unspoken_text_limit);
    }

    // The instance in use, for tests and diagnostics. Read it only while no
    // Init runs.
    const EngineInstance& current() const { return current_; }
    std::size_t loaded_library_count() const { return libraries_.size(); }

private:
    EventDelivery& delivery_;

    // One Init at a time; held for the whole bring-up, file work included.
    // No other call takes it. Guards libraries_.
    std::mutex init_mutex_;
    LoadedLibraries libraries_;  // declared before current_: released after it is deleted

    // Guards current_. Init holds it exclusively only to put a
    // new instance in place and delete the old one; every other engine call
    // holds it shared for that call alone. A synchronous engine speaks
    // inside eciSynthesize and may write to a stream there.
    std::shared_timed_mutex lifecycle_mutex_;
    EngineInstance current_;

    // One engine call at a time: every entry point but eciStop is called
    // with it held (inside a shared hold of lifecycle_mutex_); eciStop may
    // come at any time, eciSynthesize included. Guards nothing else.
    // Recursive: a synchronous engine starts stream writes inside
    // eciSynthesize, and gRPC may run another call's handler inline there.
    std::recursive_mutex engine_calls_mutex_;

    // What the instance in use's eciSynthesize calls were like so far (see
    // synthesize_returns_at_once); set back to unknown by install.
    enum class SynthesizeKind { unknown, at_once, may_block };
    std::atomic<SynthesizeKind> synthesize_kind_{SynthesizeKind::unknown};

    // Orders stop_speech's gate closing and eciStop against start_speech's
    // gate opening and handing over of text. Always taken inside a shared
    // hold of lifecycle_mutex_, and never across an engine call that speaks.
    std::mutex speech_order_mutex_;

    bool prepare(const Wide& path, std::uint32_t language, EngineInstance& next, const char*& step,
                 std::string& error);
    void install(EngineInstance next);
    void load_dictionaries(EngineInstance& instance);
};

}  // namespace eci_server
