// EciEngine: everything the server knows about the one speech engine it
// drives. It holds the loaded library and its table of entry points, the
// engine instance, the sample buffer the engine writes into, and the state
// the engine callback shares with the request handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "eci_api.h"
#include "platform/platform.h"

using Wide = platform::Wide;

// The directory part of `path`: everything before its last '\' or '/', or "."
// when it has neither.
Wide directory_of(const Wide& path);

// A Windows error code as one line: "WinErr <code>: <system message>", with
// "(unknown)" when the system has no message and line breaks removed.
std::string windows_error_text(std::uint32_t code);

// A text with every carriage return and line feed removed.
std::string without_line_breaks(std::string text);

// The reference to a loaded engine library. Released exactly once, when the
// owner goes; an empty reference releases nothing.
class LibraryReference {
public:
    LibraryReference() = default;
    ~LibraryReference();
    LibraryReference(const LibraryReference&) = delete;
    LibraryReference& operator=(const LibraryReference&) = delete;

    platform::ModuleHandle get() const { return module_; }
    // Holds `module` from now on; the one held before stays loaded, since an
    // engine instance created from it may still call back into its code.
    void replace(platform::ModuleHandle module) { module_ = module; }

private:
    platform::ModuleHandle module_ = nullptr;
};

class EciEngine {
public:
    using AudioSink = std::function<void(const char* data, unsigned int size)>;
    using IndexSink = std::function<void(int value)>;

    // Size of output_buffer in samples, and the batch threshold in bytes.
    static constexpr int output_buffer_samples = 3300;
    static constexpr std::size_t batch_bytes = 6600;
    // The index value that marks the end of an utterance, and what the client
    // is told in its place.
    static constexpr int end_marker = 65535;
    static constexpr int end_index_value = -1;
    // The language used when a client asks for language 0.
    static constexpr std::uint32_t default_language = 0x10000;

    EciEngine() = default;
    ~EciEngine() = default;
    EciEngine(const EciEngine&) = delete;
    EciEngine& operator=(const EciEngine&) = delete;

    // Loads the library at `path` and binds all 17 entry points. On failure
    // `error` holds the reason and the table in use is left as it was.
    bool load_engine_library(const Wide& path, std::string& error);

    // Points the engine's configuration file beside dll_path at the library's
    // own directory. Reports nothing.
    void relocate_engine_config();

    // Loads the library, creates an engine instance with its output buffer,
    // callback and dictionaries. On failure `error` holds the reason.
    bool bring_up(const Wide& path, std::uint32_t voice_lang_id, std::string& error);

    // Hands `directory`/`file_name` to the engine as dictionary `volume` when
    // such a file-system object exists.
    bool load_dictionary(const Wide& directory, const Wide& file_name, int volume);

    // Receives one engine message under the engine mutex; 1 or 2 as result.
    int handle_engine_message(int message, int parameter);

    // Installs a new pair of sinks; `owner` names the stream they write to.
    void set_sinks(AudioSink audio, IndexSink index, const void* owner = nullptr);

    // Ends a stream's part in the engine's events, under the engine mutex:
    // writes its last event with `write_last`, then takes its sinks out if
    // they are still the installed ones. No event reaches it afterwards.
    void finish_stream(const void* owner, const std::function<void()>& write_last);

    // Opens the callback's gate (before synthesis), or closes it and drops
    // the audio held back (Stop).
    void activate();
    void deactivate();

    // Runs `call` with the entry points and the engine instance, while no
    // Init can change them. Returns false without calling when no engine
    // instance is ready.
    template <class Call>
    bool with_engine(Call&& call) {
        std::shared_lock lock(lifecycle_mutex_);
        if (engine_handle == nullptr) return false;
        call(entry_points, engine_handle);
        return true;
    }

    // Views for tests and diagnostics.
    bool is_active();
    std::size_t pending_bytes();
    bool has_sinks();

    // ---- Lifecycle state. Written only by bring_up, with lifecycle_mutex_
    // held exclusively; read by every other engine call with it held shared.
    // Declared first so that the library reference is released last.
    LibraryReference dll_module;
    EntryPoints entry_points;
    EciHandle engine_handle = nullptr;
    std::vector<std::int16_t> output_buffer;  // sized once; the engine writes into it
    Wide dll_path;
    EciDictHandle dictionary_handle = nullptr;

private:
    // ---- Callback state, guarded by engine_mutex_.
    std::string pending_audio;  // audio not yet handed to on_audio
    bool active = false;        // while false every engine message is declined
    AudioSink on_audio;
    IndexSink on_index;
    const void* sink_owner = nullptr;  // the stream the sinks write to

    // Guards active, pending_audio, on_audio, on_index and sink_owner. Held
    // by every engine callback for its whole run, sink writes included, and
    // by whoever changes those fields. Nothing that holds it calls the engine
    // or takes lifecycle_mutex_.
    std::mutex engine_mutex_;

    // Guards the lifecycle state above. bring_up (Init) holds it exclusively;
    // every other engine call holds it shared for that call alone, never
    // across a stream read or write.
    std::shared_mutex lifecycle_mutex_;

    bool bring_up_locked(const Wide& path, std::uint32_t voice_lang_id, std::string& error);
    void deliver(int message, int parameter);
};

// The function registered with the engine; the user data is the EciEngine.
int ECI_CALL engine_callback(EciHandle engine, int message, int parameter, int reserved,
                             void* user_data);
