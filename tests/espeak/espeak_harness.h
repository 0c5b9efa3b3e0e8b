// Drives the bundled engine library in-process for tests: loaded through
// the server's own loader, one instance per Speaker, with a callback that
// records every message it gets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/eci_api.h"

// The entry points of the bundled engine, bound once per test process.
const EntryPoints& espeak_engine();
// The entry points of a copy of the bundled engine library at another path
// (a directory of its own named `name` under the system's temporary
// directory), loaded as a module of its own: bound once per name and test
// process, and kept loaded, as the server keeps the engines it loaded.
const EntryPoints& espeak_engine_copy(const std::string& name);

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

    // An instance of `engine` (the bundled engine library unless a copy is
    // given).
    explicit Speaker(int language = 0x10000, int buffer_samples = 3300,
                     const EntryPoints& engine = espeak_engine());
    explicit Speaker(const EntryPoints& engine) : Speaker(0x10000, 3300, engine) {}
    ~Speaker();
    Speaker(const Speaker&) = delete;
    Speaker& operator=(const Speaker&) = delete;

    EciHandle handle() const { return handle_; }
    bool ready() const { return handle_ != nullptr; }
    // Deletes the instance now (the recording stays); returns what
    // eciDelete returned.
    EciHandle release();

    void add(const std::string& text);
    void mark(int index);
    void synthesize();
    // Adds `text` and mark `index` after it, and hands them to synthesis.
    void start(const std::string& text, int index);

    // Speaks `text` alone, followed by the end mark, and returns its audio.
    std::vector<std::int16_t> speak(const std::string& text);
    // Sets voice parameter `param` to `value` and speaks `text` as speak() does.
    std::vector<std::int16_t> speak_with(int param, int value, const std::string& text);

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
    // At the n-th message (counted from now), the callback calls eciDelete
    // on `target` (this instance when null) and keeps its result.
    void delete_at(int n, EciHandle target = nullptr);
    // At the n-th message (counted from now), the callback runs `action`.
    void act_at(int n, std::function<void()> action);
    // Waits until that eciDelete has returned, then gives what it returned
    // and the messages recorded up to its return; nothing after `patience`.
    std::optional<std::pair<EciHandle, std::size_t>> wait_for_delete_in_callback();

    int voice_param(int param) const;
    void set_voice_param(int param, int value);

private:
    static int ECI_CALL on_message(EciHandle engine, int message, int parameter, int reserved,
                                   void* user_data);
    int record(int message, int parameter);

    const EntryPoints& eci_;
    EciHandle handle_ = nullptr;
    std::vector<short> buffer_;

    std::mutex mutex_;  // guards every field below
    std::condition_variable changed_;
    std::vector<std::int16_t> audio_;
    std::vector<EngineMessage> messages_;
    int largest_waveform_ = 0;
    long decline_at_ = -1;  // message number from which to answer 2
    long stop_at_ = -1;     // message number at which to call eciStop
    long delete_at_ = -1;   // message number at which to call eciDelete
    EciHandle delete_target_ = nullptr;
    std::optional<std::pair<EciHandle, std::size_t>> deleted_;
    std::map<long, std::function<void()>> actions_;  // by message number
};

// A paragraph that takes several seconds to speak: time to act on it.
std::string long_text();

// Root mean square of the samples; 0 for none.
double rms(const std::vector<std::int16_t>& samples);
// Seconds of audio at 11025 Hz.
double seconds(std::size_t samples);
// Median fundamental frequency of the voiced frames, in Hz (autocorrelation);
// 0 when no frame is voiced.
double median_pitch(const std::vector<std::int16_t>& samples);

// Pearson correlation of `a` and `b` at the best shift of one against the
// other within `max_lag` samples, over the samples they share.
double best_correlation(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b,
                        int max_lag = 64);
// Power-weighted mean frequency of the audio, in Hz.
double spectral_centroid(const std::vector<std::int16_t>& samples);
// Share of the audio's power above `hz`.
double power_above(const std::vector<std::int16_t>& samples, double hz);
// rms(a - b) / rms(a) over the samples they share.
double relative_difference(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b);

// eSpeak NG's own command speaking `text` (UTF-8) with voice `voice` at
// `rate` words per minute and without pitch flutter, as the engine speaks,
// resampled to 11025 Hz with sox; empty on failure.
std::vector<std::int16_t> espeak_command_audio(const std::string& voice, const std::string& text,
                                               int rate = 175);

// Threads of this process, from /proc/self/status.
int thread_count();
// Threads of this process once they are at most `limit`, or when `wait` has
// passed. A thread that has just been joined may still be counted for a
// moment: the kernel wakes the joiner before it takes the thread off the count.
int thread_count_down_to(int limit, std::chrono::milliseconds wait = std::chrono::seconds(1));
