#include "engine_host.h"

#include <chrono>
#include <exception>
#include <utility>

#include "text_conversion.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime in GCC 12 does not see a timed exclusive lock of
// a std::shared_timed_mutex (glibc's pthread_rwlock_clockwrlock), only its
// unlock; it is told of the lock here.
extern "C" void AnnotateRWLockAcquired(const char* file, int line, void* lock, unsigned long is_write);
#define ECI_TIMED_WRITE_LOCK_TAKEN(mutex) AnnotateRWLockAcquired(__FILE__, __LINE__, &(mutex), 1)
#else
#define ECI_TIMED_WRITE_LOCK_TAKEN(mutex) ((void)0)
#endif

namespace eci_server {

namespace {

// Dictionary files tried for each volume, the first name before the second.
struct DictionaryFiles {
    int volume;
    const char16_t* first;
    const char16_t* second;
};
constexpr DictionaryFiles dictionary_files[] = {
    {0, u"enumain.dic", u"main.dic"},
    {1, u"enuroot.dic", u"root.dic"},
    {2, u"enuabbr.dic", u"abbr.dic"},
};

void delete_instance(const EngineInstance& instance) {
    instance.entry_points.eciStop(instance.handle);
    instance.entry_points.eciDelete(instance.handle);
}

}  // namespace

// ---- Libraries ---------------------------------------------------------------

LoadedLibraries::~LoadedLibraries() {
    for (const auto module : modules_)
        platform::free_library(module);
}

void LoadedLibraries::keep(platform::ModuleHandle module) {
    if (module == nullptr) return;
    for (const auto kept : modules_) {
        if (kept == module) {
            platform::free_library(module);  // the count the new load added
            return;
        }
    }
    modules_.push_back(module);
}

// ---- Bring-up ----------------------------------------------------------------

EngineHost::~EngineHost() {
    std::unique_lock lock(lifecycle_mutex_);
    if (current_.handle != nullptr) {
        delivery_.deactivate();
        delete_instance(current_);
        current_.handle = nullptr;
    }
}

bool EngineHost::bring_up(const Wide& path, std::uint32_t voice_lang_id, std::string& error) {
    std::lock_guard init_lock(init_mutex_);
    const std::uint32_t language = voice_lang_id == 0 ? default_language : voice_lang_id;
    EngineInstance next;
    const char* step = "loading the engine library";
    try {
        if (!prepare(path, language, next, step, error)) return false;
        step = "replacing the engine";
        install(std::exchange(next, EngineInstance{}));
        return true;
    } catch (const std::exception& e) {
        error = std::string("Init failed while ") + step + ": " + without_line_breaks(e.what());
    } catch (...) {
        error = std::string("Init failed while ") + step;
    }
    // The half-made instance goes; the one in use was never touched.
    if (next.handle != nullptr) {
        try {
            delete_instance(next);
        } catch (...) {
        }
    }
    return false;
}

// Everything that touches files or the new library happens here, with no
// lock that another call needs: a slow disk or a slow engine never holds up
// speech.
bool EngineHost::prepare(const Wide& path, std::uint32_t language, EngineInstance& next,
                         const char*& step, std::string& error) {
    next.dll_path = path;
    platform::ModuleHandle module = nullptr;
    const bool loaded = load_engine_library(path, module, next.entry_points, error);
    libraries_.keep(module);
    if (!loaded) return false;
    next.module = module;

    step = "relocating the engine configuration";
    relocate_engine_config(path);

    step = "creating the engine instance";
    next.handle = next.entry_points.eciNewEx(static_cast<int>(language));
    if (next.handle == nullptr) {
        error = "eciNewEx failed";
        return false;
    }

    step = "setting up the engine instance";
    const EntryPoints& eci = next.entry_points;
    // Without the output buffer the engine has nowhere to put audio: Init
    // fails, and the new instance goes before the engine in use is touched.
    if (eci.eciSetOutputBuffer(next.handle, static_cast<int>(delivery_.output_buffer().size()),
                               reinterpret_cast<short*>(delivery_.output_buffer().data())) == 0) {
        error =
            std::string("Init failed while ") + step + ": eciSetOutputBuffer refused the output buffer";
        delete_instance(next);
        next.handle = nullptr;
        return false;
    }
    eci.eciRegisterCallback(next.handle, engine_callback, &delivery_);
    eci.eciSetParam(next.handle, 1, 1);

    // The dictionary is optional: an engine that cannot make or take one
    // speaks without, and Init goes on with a note.
    step = "setting up the dictionary";
    next.dictionary = eci.eciNewDict(next.handle);
    if (next.dictionary == nullptr) {
        next.setup_notes.push_back("eciNewDict failed: no dictionary");
        return true;
    }
    if (eci.eciSetDict(next.handle, next.dictionary) != 0) {
        next.setup_notes.push_back("eciSetDict refused the dictionary: no dictionary");
        next.dictionary = nullptr;
        return true;
    }

    step = "loading the dictionaries";
    load_dictionaries(next);
    return true;
}

void EngineHost::load_dictionaries(EngineInstance& instance) {
    const Wide directory = directory_of(instance.dll_path);
    const auto load = [&](const Wide& file_name, int volume) {
        const Wide path = directory + platform::path_separator + file_name;
        if (!platform::path_exists(path)) return false;
        const std::string utf8_path = wide_to_utf8(path);
        // A file the engine cannot load is left out, as a missing one is; the
        // other volumes still load.
        const int result = instance.entry_points.eciLoadDict(instance.handle, instance.dictionary,
                                                             volume, utf8_path.c_str());
        if (result != 0) {
            instance.setup_notes.push_back("eciLoadDict answered " + std::to_string(result) + " for " +
                                           utf8_path + ": left out");
        }
        return true;
    };
    for (const auto& files : dictionary_files) {
        if (!load(files.first, files.volume)) load(files.second, files.volume);
    }
}

void EngineHost::install(EngineInstance next) {
    // The speech in progress ends first. Closing the gate also frees a
    // callback that waits for room in a client's queue, so an engine that
    // speaks inside eciSynthesize lets go of its shared hold and the
    // exclusive lock below can be had. Until it is, the gate is closed again
    // in case a new utterance opened it.
    delivery_.deactivate(CutReason::init);
    std::unique_lock lock(lifecycle_mutex_, std::defer_lock);
    while (!lock.try_lock_for(std::chrono::milliseconds(20)))
        delivery_.deactivate(CutReason::init);
    ECI_TIMED_WRITE_LOCK_TAKEN(lifecycle_mutex_);
    delivery_.deactivate(CutReason::init);

    EngineInstance previous = std::exchange(current_, std::move(next));
    synthesize_kind_.store(SynthesizeKind::unknown);
    // Deleted with the entry points of the library that made it. The engine
    // never calls back after eciDelete has returned.
    if (previous.handle != nullptr) delete_instance(previous);
}

bool EngineHost::start_speech(std::uint64_t epoch, CallQueue* call, const Utterance& utterance) {
    return with_engine([&](const EntryPoints& eci, EciHandle handle) {
        {
            std::lock_guard order(speech_order_mutex_);
            // A synth that a Stop or Init overtook, or whose call was cut,
            // hands nothing over: the text dies with the stopped speech.
            if (!delivery_.activate(epoch, call, utterance.bytes, utterance.marks)) {
                delivery_.release_text(utterance.bytes, utterance.epoch);
                return;
            }
            for (const SpeechPiece& piece : utterance.pieces) {
                if (piece.is_mark) {
                    eci.eciInsertIndex(handle, piece.mark);
                } else {
                    eci.eciAddText(handle, piece.text.c_str());
                }
            }
            if (call != nullptr) eci.eciInsertIndex(handle, EventDelivery::passage_mark);
        }
        const auto began = std::chrono::steady_clock::now();
        bool called_back_inside;
        {
            SynthesizeWatch watch;
            eci.eciSynthesize(handle);
            called_back_inside = watch.called_back_inside();
        }
        const bool at_once =
            !called_back_inside && std::chrono::steady_clock::now() - began < synthesize_at_once;
        // Once the engine held a synth's thread, it is never taken to return
        // at once again (until the next Init). Set under the engine-call lock.
        if (!at_once) {
            synthesize_kind_.store(SynthesizeKind::may_block);
        } else if (synthesize_kind_.load() == SynthesizeKind::unknown) {
            synthesize_kind_.store(SynthesizeKind::at_once);
        }
    });
}

bool EngineHost::stop_speech(EventDelivery::WritesInFlight* in_flight) {
    std::shared_lock lock(lifecycle_mutex_);
    if (current_.handle == nullptr) return false;
    std::lock_guard order(speech_order_mutex_);
    EventDelivery::WritesInFlight writes = delivery_.deactivate(CutReason::stop);
    if (in_flight != nullptr) *in_flight = std::move(writes);
    current_.entry_points.eciStop(current_.handle);
    return true;
}

}  // namespace eci_server
