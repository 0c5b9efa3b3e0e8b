// Drives the bundled engine library in-process for tests: loaded through
// the server's own loader, one instance per Speaker, with a callback that
// records every message it gets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/eci_api.h"

// The entry points of the bundled engine, bound once per test process.
const EntryPoints& espeak_engine();

// What the engine reported through the callback.
struct EngineMessage {
    int message;           // 0 waveform, 2 index
    int parameter;         // sample count or index value
    std::size_t position;  // samples received before this message
};

class Speaker {
public:
    static constexpr int end_mark = 65535;
    static constexpr auto patience = std::chrono::seconds(60);

    explicit Speaker(int language = 0x10000, int buffer_samples = 3300);
    ~Speaker();
    Speaker(const Speaker&) = delete;
    Speaker& operator=(const Speaker&) = delete;

    EciHandle handle() const { return handle_; }
    bool ready() const { return handle_ != nullptr; }

    void add(const std::string& text);
    void mark(int index);
    void synthesize();

    // Speaks `text` alone, followed by the end mark, and returns its audio.
    std::vector<std::int16_t> speak(const std::string& text);

    // Waits until index `value` has been reported; false after `patience`.
    bool wait_for_index(int value);
    // Waits until at least `count` waveform messages have arrived.
    bool wait_for_waveforms(int count);

    // What has arrived so far.
    std::vector<std::int16_t> audio();
    std::vector<EngineMessage> messages();
    std::vector<int> indexes();
    std::size_t message_count();
    int largest_waveform();
    // Forgets what has arrived.
    void clear();

    // From the n-th message on (counted from now), the callback answers 2.
    void decline_from(int n);
    // At the n-th message (counted from now), the callback calls eciStop.
    void stop_at(int n);

    int voice_param(int param) const;
    void set_voice_param(int param, int value);

private:
    static int ECI_CALL on_message(EciHandle engine, int message, int parameter, int reserved,
                                   void* user_data);
    int record(int message, int parameter);

    EciHandle handle_ = nullptr;
    std::vector<short> buffer_;

    std::mutex mutex_;  // guards every field below
    std::condition_variable changed_;
    std::vector<std::int16_t> audio_;
    std::vector<EngineMessage> messages_;
    int largest_waveform_ = 0;
    long decline_at_ = -1;  // message number from which to answer 2
    long stop_at_ = -1;     // message number at which to call eciStop
};

// Root mean square of the samples; 0 for none.
double rms(const std::vector<std::int16_t>& samples);
// Seconds of audio at 11025 Hz.
double seconds(std::size_t samples);
// Median fundamental frequency of the voiced frames, in Hz (autocorrelation);
// 0 when no frame is voiced.
double median_pitch(const std::vector<std::int16_t>& samples);
