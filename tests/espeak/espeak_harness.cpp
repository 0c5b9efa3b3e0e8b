#include "espeak_harness.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/engine_host.h"
#include "engine/text_conversion.h"

const EntryPoints& espeak_engine() {
    // Kept for the process, and the library never released: instances call
    // back into its code.
    static const EntryPoints* table = [] {
        auto* loaded = new EntryPoints;
        platform::ModuleHandle module = nullptr;
        std::string error;
        if (!load_engine_library(utf8_to_wide(ESPEAK_ENGINE_PATH), module, *loaded, error)) {
            throw std::runtime_error("cannot load " ESPEAK_ENGINE_PATH ": " + error);
        }
        return loaded;
    }();
    return *table;
}

Speaker::Speaker(int language, int buffer_samples) : buffer_(static_cast<std::size_t>(buffer_samples)) {
    const EntryPoints& eci = espeak_engine();
    handle_ = eci.eciNewEx(language);
    if (handle_ == nullptr) return;
    eci.eciSetOutputBuffer(handle_, buffer_samples, buffer_.data());
    eci.eciRegisterCallback(handle_, on_message, this);
}

Speaker::~Speaker() {
    if (handle_ != nullptr) espeak_engine().eciDelete(handle_);
}

void Speaker::add(const std::string& text) { espeak_engine().eciAddText(handle_, text.c_str()); }
void Speaker::mark(int index) { espeak_engine().eciInsertIndex(handle_, index); }
void Speaker::synthesize() { espeak_engine().eciSynthesize(handle_); }

std::vector<std::int16_t> Speaker::speak(const std::string& text) {
    clear();
    add(text);
    mark(end_mark);
    synthesize();
    if (!wait_for_index(end_mark)) return {};
    return audio();
}

bool Speaker::wait_for_index(int value) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] {
        return std::any_of(messages_.begin(), messages_.end(), [&](const EngineMessage& m) {
            return m.message == eci_message_index && m.parameter == value;
        });
    });
}

bool Speaker::wait_for_waveforms(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] {
        return std::count_if(messages_.begin(), messages_.end(), [](const EngineMessage& m) {
                   return m.message == eci_message_waveform;
               }) >= count;
    });
}

std::vector<std::int16_t> Speaker::audio() {
    std::lock_guard lock(mutex_);
    return audio_;
}

std::vector<EngineMessage> Speaker::messages() {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<int> Speaker::indexes() {
    std::lock_guard lock(mutex_);
    std::vector<int> values;
    for (const EngineMessage& m : messages_) {
        if (m.message == eci_message_index) values.push_back(m.parameter);
    }
    return values;
}

std::size_t Speaker::message_count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

int Speaker::largest_waveform() {
    std::lock_guard lock(mutex_);
    return largest_waveform_;
}

void Speaker::clear() {
    std::lock_guard lock(mutex_);
    audio_.clear();
    messages_.clear();
    largest_waveform_ = 0;
    decline_at_ = -1;
    stop_at_ = -1;
}

void Speaker::decline_from(int n) {
    std::lock_guard lock(mutex_);
    decline_at_ = static_cast<long>(messages_.size()) + n;
}

void Speaker::stop_at(int n) {
    std::lock_guard lock(mutex_);
    stop_at_ = static_cast<long>(messages_.size()) + n;
}

int Speaker::voice_param(int param) const { return espeak_engine().eciGetVoiceParam(handle_, 0, param); }

void Speaker::set_voice_param(int param, int value) {
    espeak_engine().eciSetVoiceParam(handle_, 0, param, value);
}

int ECI_CALL Speaker::on_message(EciHandle, int message, int parameter, int, void* user_data) {
    return static_cast<Speaker*>(user_data)->record(message, parameter);
}

int Speaker::record(int message, int parameter) {
    bool stop = false;
    int result = eci_callback_processed;
    {
        std::lock_guard lock(mutex_);
        const long number = static_cast<long>(messages_.size());
        messages_.push_back({message, parameter, audio_.size()});
        if (message == eci_message_waveform) {
            largest_waveform_ = std::max(largest_waveform_, parameter);
            const int count = std::clamp(parameter, 0, static_cast<int>(buffer_.size()));
            audio_.insert(audio_.end(), buffer_.begin(), buffer_.begin() + count);
        }
        if (decline_at_ >= 0 && number >= decline_at_) result = eci_callback_abort;
        stop = number == stop_at_;
    }
    changed_.notify_all();
    if (stop) espeak_engine().eciStop(handle_);
    return result;
}

double rms(const std::vector<std::int16_t>& samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (const std::int16_t s : samples) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double seconds(std::size_t samples) { return static_cast<double>(samples) / 11025.0; }

double median_pitch(const std::vector<std::int16_t>& samples) {
    constexpr int rate = 11025;
    constexpr std::size_t frame = 1024;
    constexpr int min_lag = rate / 400;  // 400 Hz
    constexpr int max_lag = rate / 60;   // 60 Hz
    const double loud = rms(samples) * 0.5;
    std::vector<double> pitches;
    for (std::size_t start = 0; start + frame + max_lag < samples.size(); start += frame / 2) {
        std::vector<double> x(samples.begin() + static_cast<long>(start),
                              samples.begin() + static_cast<long>(start + frame + max_lag));
        double energy = 0;
        for (std::size_t i = 0; i < frame; ++i) energy += x[i] * x[i];
        if (std::sqrt(energy / frame) < loud) continue;
        double best = 0;
        int best_lag = 0;
        for (int lag = min_lag; lag <= max_lag; ++lag) {
            double dot = 0, norm = 0;
            for (std::size_t i = 0; i < frame; ++i) {
                dot += x[i] * x[i + lag];
                norm += x[i + lag] * x[i + lag];
            }
            const double score = norm > 0 ? dot / std::sqrt(energy * norm) : 0;
            if (score > best) {
                best = score;
                best_lag = lag;
            }
        }
        if (best > 0.6) pitches.push_back(static_cast<double>(rate) / best_lag);
    }
    if (pitches.empty()) return 0;
    std::nth_element(pitches.begin(), pitches.begin() + static_cast<long>(pitches.size() / 2), pitches.end());
    return pitches[pitches.size() / 2];
}
