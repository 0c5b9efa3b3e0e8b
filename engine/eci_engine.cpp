#include "eci_engine.h"

#include <algorithm>

#include "text_conversion.h"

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

}  // namespace

// ---- Engine callback and audio batching ------------------------------------

int ECI_CALL engine_callback(EciHandle, int message, int parameter, int, void* user_data) {
    // Nothing may unwind into the engine's code.
    try {
        return static_cast<EciEngine*>(user_data)->handle_engine_message(message, parameter);
    } catch (...) {
        return eci_callback_processed;
    }
}

int EciEngine::handle_engine_message(int message, int parameter) {
    std::lock_guard lock(engine_mutex_);
    if (!active) return eci_callback_abort;
    try {
        deliver(message, parameter);
    } catch (...) {
        // A batch that could not be stored or sent is dropped; the engine is
        // told the message was processed, and speech goes on.
        pending_audio.clear();
    }
    return eci_callback_processed;
}

// Called with engine_mutex_ held and the gate open.
void EciEngine::deliver(int message, int parameter) {
    if (message == eci_message_waveform) {
        // The engine was told the buffer holds 3300 samples; a larger count
        // is cut to it and a negative one adds nothing.
        const int samples = std::clamp(parameter, 0, static_cast<int>(output_buffer.size()));
        pending_audio.append(reinterpret_cast<const char*>(output_buffer.data()),
                             static_cast<std::size_t>(samples) * sizeof(std::int16_t));
        if (pending_audio.size() >= batch_bytes) {
            if (on_audio) on_audio(pending_audio.data(), static_cast<unsigned>(pending_audio.size()));
            pending_audio.clear();
        }
    } else if (message == eci_message_index) {
        int value = parameter;
        if (parameter == end_marker) {
            if (on_audio && !pending_audio.empty()) {
                on_audio(pending_audio.data(), static_cast<unsigned>(pending_audio.size()));
            }
            pending_audio.clear();
            value = end_index_value;
        }
        if (on_index) on_index(value);
    }
}

void EciEngine::set_sinks(AudioSink audio, IndexSink index, const void* owner) {
    std::lock_guard lock(engine_mutex_);
    on_audio = std::move(audio);
    on_index = std::move(index);
    sink_owner = owner;
}

void EciEngine::finish_stream(const void* owner, const std::function<void()>& write_last) {
    std::lock_guard lock(engine_mutex_);
    if (sink_owner == owner) {
        on_audio = nullptr;
        on_index = nullptr;
        sink_owner = nullptr;
    }
    write_last();
}

void EciEngine::activate() {
    std::lock_guard lock(engine_mutex_);
    active = true;
}

void EciEngine::deactivate() {
    std::lock_guard lock(engine_mutex_);
    active = false;
    pending_audio.clear();
}

bool EciEngine::is_active() {
    std::lock_guard lock(engine_mutex_);
    return active;
}

std::size_t EciEngine::pending_bytes() {
    std::lock_guard lock(engine_mutex_);
    return pending_audio.size();
}

bool EciEngine::has_sinks() {
    std::lock_guard lock(engine_mutex_);
    return static_cast<bool>(on_audio) || static_cast<bool>(on_index);
}

// ---- Bring-up --------------------------------------------------------------

bool EciEngine::bring_up(const Wide& path, std::uint32_t voice_lang_id, std::string& error) {
    std::unique_lock lock(lifecycle_mutex_);
    return bring_up_locked(path, voice_lang_id, error);
}

bool EciEngine::bring_up_locked(const Wide& path, std::uint32_t voice_lang_id,
                                std::string& error) {
    if (&path != &dll_path) dll_path = path;
    if (!load_engine_library(path, error)) return false;
    relocate_engine_config();

    const std::uint32_t language = voice_lang_id == 0 ? default_language : voice_lang_id;
    engine_handle = entry_points.eciNewEx(static_cast<int>(language));
    if (engine_handle == nullptr) {
        error = "eciNewEx failed";
        return false;
    }

    // Every engine instance writes into this one buffer; it is only ever
    // sized to 3300 samples, so its storage never moves once given out.
    output_buffer.resize(output_buffer_samples);
    entry_points.eciSetOutputBuffer(engine_handle, static_cast<int>(output_buffer.size()),
                                    reinterpret_cast<short*>(output_buffer.data()));
    entry_points.eciRegisterCallback(engine_handle, engine_callback, this);
    entry_points.eciSetParam(engine_handle, 1, 1);
    dictionary_handle = entry_points.eciNewDict(engine_handle);
    entry_points.eciSetDict(engine_handle, dictionary_handle);

    const Wide directory = directory_of(dll_path);
    for (const auto& files : dictionary_files) {
        if (!load_dictionary(directory, files.first, files.volume)) {
            load_dictionary(directory, files.second, files.volume);
        }
    }
    return true;
}

bool EciEngine::load_dictionary(const Wide& directory, const Wide& file_name, int volume) {
    const Wide path = directory + platform::path_separator + file_name;
    if (!platform::path_exists(path)) return false;
    const std::string utf8_path = wide_to_utf8(path);
    entry_points.eciLoadDict(engine_handle, dictionary_handle, volume, utf8_path.c_str());
    return true;
}
