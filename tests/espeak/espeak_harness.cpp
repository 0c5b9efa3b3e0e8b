/*
 * Loads the speech engine, runs instances of it and measures the audio they return. A Speaker
 * hands text to its instance; the engine puts samples into the Speaker's buffer and calls
 * on_message, and record() copies them out under mutex_ and wakes the waiting methods. Reactions
 * such as stopping or deleting are tied to message numbers, so they have to be set before that
 * message arrives. The free functions reduce sample vectors to figures a test can compare, make
 * reference audio with the espeak-ng and sox commands, and count the process's threads.
 */
#include "espeak_harness.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "binding/engine_host.h"
#include "binding/loader.h"
#include "binding/text_conversion.h"

using namespace eci_server;

const EntryPoints& espeak_engine() {
    // Kept for the process, and the library never released: instances call
    // back into its code.
    static const EntryPoints* table = [] {
        auto* loaded = new EntryPoints;
        platform::ModuleHandle module = nullptr;
        std::string error;
        // A throw here leaves the static uninitialized, so the next call tries the load again.
        if (!load_engine_library(utf8_to_wide(ESPEAK_ENGINE_PATH), module, *loaded, error)) {
            throw std::runtime_error("cannot load " ESPEAK_ENGINE_PATH ": " + error);
        }
        return loaded;
    }();
    return *table;
}

const EntryPoints& espeak_engine_copy(const std::string& name) {
    static std::mutex mutex;                                       // guards `copies`
    static auto* copies = new std::map<std::string, EntryPoints>;  // kept: instances call back
    std::lock_guard lock(mutex);
    const auto found = copies->find(name);
    if (found != copies->end()) return found->second;
    // The process id keeps test processes that run at once from overwriting each other's copy.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() /
        ("eci-espeak-copy-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(directory);
    const std::filesystem::path path = directory / "libeci-espeak.so";
    std::filesystem::copy_file(ESPEAK_ENGINE_PATH, path,
                               std::filesystem::copy_options::overwrite_existing);
    EntryPoints table;
    platform::ModuleHandle module = nullptr;
    std::string error;
    // The result is kept until the directory is gone, so that a failed load cleans up as well.
    const bool loaded = load_engine_library(utf8_to_wide(path.string()), module, table, error);
    // The module stays loaded without its file.
    std::filesystem::remove_all(directory);
    if (!loaded) throw std::runtime_error("cannot load " + path.string() + ": " + error);
    // Map nodes do not move when other names are added, so the reference stays valid for the
    // Speakers that hold it.
    return copies->emplace(name, table).first->second;
}

// Only a reference to the table is kept, so `engine` must outlive the Speaker. The buffer gets its
// full size here and is never resized, because the engine is given its address.
Speaker::Speaker(int language, int buffer_samples, const EntryPoints& engine)
    : eci_(engine), buffer_(static_cast<std::size_t>(buffer_samples)) {
    const EntryPoints& eci = eci_;
    handle_ = eci.eciNewEx(language);
    // After a failed creation the handle stays null, which ready() reports and the destructor
    // checks.
    if (handle_ == nullptr) return;
    eci.eciSetOutputBuffer(handle_, buffer_samples, buffer_.data());
    eci.eciRegisterCallback(handle_, on_message, this);
}

// The members are destroyed after this body, so the buffer and the mutex still exist while the
// engine ends the instance. The handle is already null after a successful release() or a delete of
// this instance in its own callback.
Speaker::~Speaker() {
    if (handle_ != nullptr) eci_.eciDelete(handle_);
}

EciHandle Speaker::release() {
    // mutex_ is not held here: a callback still running needs it in record(), and could not finish
    // if the delete waited for it. A result other than null means the delete failed, and the
    // handle is kept.
    const EciHandle result = eci_.eciDelete(handle_);
    if (result == nullptr) handle_ = nullptr;
    return result;
}

void Speaker::add(const std::string& text) { eci_.eciAddText(handle_, text.c_str()); }
void Speaker::mark(int index) { eci_.eciInsertIndex(handle_, index); }
void Speaker::synthesize() { eci_.eciSynthesize(handle_); }

// Unlike speak(), this neither clears the recording nor waits, so reactions set beforehand stay in
// force.
void Speaker::start(const std::string& text, int index) {
    add(text);
    mark(index);
    synthesize();
}

std::vector<std::int16_t> Speaker::speak(const std::string& text) {
    // Without this, an end mark left from an earlier utterance would satisfy the wait at once. It
    // also cancels reactions set before the call.
    clear();
    add(text);
    mark(end_mark);
    synthesize();
    if (!wait_for_index(end_mark)) return {};
    return audio();
}

std::vector<std::int16_t> Speaker::speak_with(int param, int value, const std::string& text) {
    set_voice_param(param, value);
    return speak(text);
}

bool Speaker::wait_for_index(int value) {
    std::unique_lock lock(mutex_);
    // The predicate searches the whole recording, so an index that arrived before this call counts
    // too.
    return changed_.wait_for(lock, patience, [&] {
        return std::any_of(messages_.begin(), messages_.end(), [&](const EngineMessage& m) {
            return m.message == eci_message_index && m.parameter == value;
        });
    });
}

bool Speaker::wait_for_waveforms(int count) {
    std::unique_lock lock(mutex_);
    // Counts every waveform since the last clear(), not just those that arrive during the wait.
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

// Message numbers are positions in messages_, so emptying it restarts the numbering; pending
// reactions are dropped because their numbers would then mean other messages.
void Speaker::clear() {
    std::lock_guard lock(mutex_);
    audio_.clear();
    messages_.clear();
    largest_waveform_ = 0;
    decline_at_ = -1;
    stop_at_ = -1;
    delete_at_ = -1;
    actions_.clear();
}

void Speaker::decline_from(int n) {
    std::lock_guard lock(mutex_);
    // Counting starts at 0: with 5 messages recorded, n = 2 gives number 7, the third message from
    // now.
    decline_at_ = static_cast<long>(messages_.size()) + n;
}

void Speaker::stop_at(int n) {
    std::lock_guard lock(mutex_);
    stop_at_ = static_cast<long>(messages_.size()) + n;
}

void Speaker::delete_at(int n, EciHandle target) {
    std::lock_guard lock(mutex_);
    delete_at_ = static_cast<long>(messages_.size()) + n;
    delete_target_ = target;
    // Drops an earlier result, which would otherwise end wait_for_delete_in_callback() at once.
    deleted_.reset();
}

void Speaker::act_at(int n, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    actions_[static_cast<long>(messages_.size()) + n] = std::move(action);
}

std::optional<std::pair<EciHandle, std::size_t>> Speaker::wait_for_delete_in_callback() {
    std::unique_lock lock(mutex_);
    // The outcome of the wait needs no check: after a timeout deleted_ is still empty, and that is
    // what the caller gets.
    changed_.wait_for(lock, patience, [&] { return deleted_.has_value(); });
    return deleted_;
}

int Speaker::voice_param(int param) const { return eci_.eciGetVoiceParam(handle_, 0, param); }

void Speaker::set_voice_param(int param, int value) { eci_.eciSetVoiceParam(handle_, 0, param, value); }

int ECI_CALL Speaker::on_message(EciHandle, int message, int parameter, int, void* user_data) {
    return static_cast<Speaker*>(user_data)->record(message, parameter);
}

// Records the message and picks the reactions under the lock, then carries them out after
// releasing it. An action may call Speaker methods that take the same mutex, which is not
// recursive, and an engine call may lead to further callbacks.
int Speaker::record(int message, int parameter) {
    bool stop = false;
    bool remove = false;
    EciHandle target = nullptr;
    std::function<void()> action;
    int result = eci_callback_processed;
    {
        std::lock_guard lock(mutex_);
        // Taken before the push, so the first message after a clear() is number 0.
        const long number = static_cast<long>(messages_.size());
        messages_.push_back({message, parameter, audio_.size()});
        if (message == eci_message_waveform) {
            largest_waveform_ = std::max(largest_waveform_, parameter);
            // Keeps the copy inside the buffer whatever the engine reports: with 3300 samples of
            // room, 4000 copies 3300 and -1 copies none. largest_waveform_ keeps the reported
            // figure, so a test can see the excess.
            const int count = std::clamp(parameter, 0, static_cast<int>(buffer_.size()));
            audio_.insert(audio_.end(), buffer_.begin(), buffer_.begin() + count);
        }
        // Declining lasts from its number onwards, while the other reactions fire on one exact
        // number. The value -1 turns them off, since message numbers start at 0.
        if (decline_at_ >= 0 && number >= decline_at_) result = eci_callback_abort;
        stop = number == stop_at_;
        remove = number == delete_at_;
        target = delete_target_ != nullptr ? delete_target_ : handle_;
        const auto found = actions_.find(number);
        if (found != actions_.end()) action = std::move(found->second);
    }
    if (action) action();
    changed_.notify_all();
    if (stop) eci_.eciStop(handle_);
    if (remove) {
        const EciHandle deleted = eci_.eciDelete(target);
        std::lock_guard lock(mutex_);
        // The size is read after the delete returned, so messages that came in meanwhile are
        // included. With delete_at(2) from an empty recording it is 3: messages 0, 1 and 2.
        deleted_ = std::pair{deleted, messages_.size()};
        // Keeps the destructor from deleting this instance a second time.
        if (deleted == nullptr && target == handle_) handle_ = nullptr;
        changed_.notify_all();
    }
    return result;
}

std::string long_text() {
    std::string text;
    for (int i = 0; i < 8; ++i)
        text += "This long paragraph goes on and on so that there is time to stop it. ";
    return text;
}

double rms(const std::vector<std::int16_t>& samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (const std::int16_t s : samples)
        sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double seconds(std::size_t samples) { return static_cast<double>(samples) / 11025.0; }

// Compares each loud frame with itself shifted by every lag in the range; the best-matching lag is
// taken as the pitch period.
double median_pitch(const std::vector<std::int16_t>& samples) {
    constexpr int rate = 11025;
    constexpr std::size_t frame = 1024;
    // Integer division gives lags 27 to 183, so the pitches that can be found run from about 408
    // down to 60.2 Hz.
    constexpr int min_lag = rate / 400;  // 400 Hz
    constexpr int max_lag = rate / 60;   // 60 Hz
    // Frames below half the overall level are skipped, which leaves out pauses and faint sounds.
    const double loud = rms(samples) * 0.5;
    std::vector<double> pitches;
    // Frames overlap by half. Each needs max_lag samples beyond its end, because x[i + lag]
    // reaches index 1023 + 183 = 1206.
    for (std::size_t start = 0; start + frame + max_lag < samples.size(); start += frame / 2) {
        std::vector<double> x(samples.begin() + static_cast<long>(start),
                              samples.begin() + static_cast<long>(start + frame + max_lag));
        double energy = 0;
        for (std::size_t i = 0; i < frame; ++i)
            energy += x[i] * x[i];
        if (std::sqrt(energy / frame) < loud) continue;
        double best = 0;
        int best_lag = 0;
        for (int lag = min_lag; lag <= max_lag; ++lag) {
            double dot = 0, norm = 0;
            for (std::size_t i = 0; i < frame; ++i) {
                dot += x[i] * x[i + lag];
                norm += x[i + lag] * x[i + lag];
            }
            // Dividing by both energies makes the score independent of loudness, with 1 for a
            // perfect repeat.
            const double score = norm > 0 ? dot / std::sqrt(energy * norm) : 0;
            // On a tie the shorter lag wins, so an exactly periodic sound is not reported at half
            // its pitch, where two periods match equally well.
            if (score > best) {
                best = score;
                best_lag = lag;
            }
        }
        // Weaker matches count as unvoiced. The threshold also ensures that best_lag was set
        // before it is divided by.
        if (best > 0.6) pitches.push_back(static_cast<double>(rate) / best_lag);
    }
    if (pitches.empty()) return 0;
    // Only the middle element has to be in place. For an even count it is the upper of the two
    // middle ones: index 2 of 4.
    std::nth_element(pitches.begin(), pitches.begin() + static_cast<long>(pitches.size() / 2),
                     pitches.end());
    return pitches[pitches.size() / 2];
}

double best_correlation(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b,
                        int max_lag) {
    double best = -1;
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        // a[i] against b[i + lag]
        const std::size_t start = lag < 0 ? static_cast<std::size_t>(-lag) : 0;
        // Keeps i + lag inside `b`: with sizes 100 and 90 and lag 5, end is 85 and the last index
        // into `b` is 89.
        const long end = std::min<long>(static_cast<long>(a.size()), static_cast<long>(b.size()) - lag);
        // Fewer than two shared samples have no variance to compare.
        if (end <= static_cast<long>(start) + 1) continue;
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        const double n = static_cast<double>(end - static_cast<long>(start));
        for (std::size_t i = start; i < static_cast<std::size_t>(end); ++i) {
            const double x = a[i];
            // A negative lag wraps in the unsigned sum and comes out at the intended index, which
            // `start` keeps from falling below 0.
            const double y = b[i + lag];
            sa += x;
            sb += y;
            saa += x * x;
            sbb += y * y;
            sab += x * y;
        }
        // Covariance and variances are both left multiplied by n, which cancels in the quotient.
        const double cov = sab - sa * sb / n;
        const double var = (saa - sa * sa / n) * (sbb - sb * sb / n);
        // A constant stretch has no variance and is skipped; if no shift is usable, the result
        // stays -1.
        if (var > 0) best = std::max(best, cov / std::sqrt(var));
    }
    return best;
}

namespace {

// Power spectrum of the audio averaged over frames of 512 samples (a plain
// DFT over the bins; fast enough for a few seconds of audio).
std::vector<double> average_spectrum(const std::vector<std::int16_t>& samples) {
    constexpr std::size_t frame = 512;
    std::vector<double> power(frame / 2, 0.0);
    std::vector<std::complex<double>> twiddle(frame);
    // The factors repeat every 512 steps, so one table indexed by (bin * i) % frame serves all
    // bins.
    for (std::size_t k = 0; k < frame; ++k)
        twiddle[k] = std::polar(1.0, -2 * M_PI * k / frame);
    // Only whole frames count: a remainder is dropped, and audio shorter than 512 samples gives
    // all zeros.
    for (std::size_t start = 0; start + frame <= samples.size(); start += frame) {
        // Bin 0 stays zero, so a constant offset in the audio does not weigh in the results.
        for (std::size_t bin = 1; bin < frame / 2; ++bin) {
            std::complex<double> sum = 0;
            for (std::size_t i = 0; i < frame; ++i) {
                // A Hann window fades the frame's edges, which limits the leakage of strong
                // frequencies into distant bins.
                const double window = 0.5 - 0.5 * std::cos(2 * M_PI * i / frame);
                sum += samples[start + i] * window * twiddle[(bin * i) % frame];
            }
            // The sum is not divided by the number of frames; the callers use only ratios, where
            // that factor cancels.
            power[bin] += std::norm(sum);
        }
    }
    return power;
}

// Width of one bin, about 21.5 Hz: bin 100 lies near 2153 Hz.
constexpr double bin_hz = 11025.0 / 512;

}  // namespace

double spectral_centroid(const std::vector<std::int16_t>& samples) {
    const auto power = average_spectrum(samples);
    double total = 0, weighted = 0;
    for (std::size_t bin = 0; bin < power.size(); ++bin) {
        total += power[bin];
        weighted += power[bin] * bin * bin_hz;
    }
    return total > 0 ? weighted / total : 0;
}

double power_above(const std::vector<std::int16_t>& samples, double hz) {
    const auto power = average_spectrum(samples);
    double total = 0, above = 0;
    for (std::size_t bin = 0; bin < power.size(); ++bin) {
        total += power[bin];
        // A bin counts whole, by its centre frequency: for 1000 Hz the first one included is bin
        // 47, at about 1012 Hz.
        if (bin * bin_hz >= hz) above += power[bin];
    }
    return total > 0 ? above / total : 0;
}

// Compares sample by sample without aligning, so even a small shift in time counts as difference.
// A silent or empty `a` gives 0.
double relative_difference(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double diff = 0, base = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        diff += d * d;
        base += static_cast<double>(a[i]) * a[i];
    }
    return base > 0 ? std::sqrt(diff / base) : 0;
}

namespace {

// A data directory for the espeak-ng command: links to its own, plus the
// variant "steady" that switches off its pitch flutter (whose phase the
// engine cannot reset between utterances, and so leaves off). Made once,
// removed at exit; empty when it cannot be made.
std::string steady_data_dir() {
    namespace fs = std::filesystem;
    static const std::string made = [] {
        std::string installed;
        if (FILE* version = popen("espeak-ng --version", "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, version) != nullptr) {
                const std::string text = line;
                const auto at = text.find("Data at: ");
                // The label is 9 characters long. With the label at 20 and the last character
                // before the line end at 40, the path starts at 29 and has 40 - 20 - 8 = 12
                // characters.
                if (at != std::string::npos)
                    installed = text.substr(at + 9, text.find_last_not_of("\r\n") - at - 8);
            }
            pclose(version);
        }
        if (installed.empty()) return std::string();
        static std::random_device random;
        const fs::path dir =
            fs::temp_directory_path() / ("eci-espeak-steady-" + std::to_string(random()));
        fs::create_directories(dir / "voices" / "!v");
        for (const auto& entry : fs::directory_iterator(installed)) {
            // "voices" is a real directory here: through a link, the variant would be written into
            // the installed data.
            if (entry.path().filename() != "voices")
                fs::create_symlink(entry.path(), dir / entry.path().filename());
        }
        // The temporary stream closes at the end of the statement, so the file is complete before
        // any command reads it.
        std::ofstream(dir / "voices" / "!v" / "steady") << "language variant\nflutter 0\n";
        // Static because a handler for atexit cannot capture; being constructed before the
        // registration, it is destroyed only after the handler has run.
        static const fs::path remove_at_exit = dir;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(remove_at_exit, ignored);
        });
        return dir.string();
    }();
    return made;
}

}  // namespace

std::vector<std::int16_t> espeak_command_audio(const std::string& voice, const std::string& text,
                                               int rate) {
    namespace fs = std::filesystem;
    const std::string data = steady_data_dir();
    if (data.empty()) return {};
    static std::random_device random;  // tests of several processes may run at once
    const fs::path dir = fs::temp_directory_path() / ("eci-espeak-ref-" + std::to_string(random()));
    fs::create_directories(dir);
    // The text goes through a file and so needs no shell quoting. The voice name is put between
    // single quotes in the command and must not contain one.
    std::ofstream(dir / "text.txt", std::ios::binary) << text;
    const std::string command = "espeak-ng --path='" + data + "' -v '" + voice + "+steady' -s " +
                                std::to_string(rate) + " -f '" + (dir / "text.txt").string() + "' -w '" +
                                (dir / "out.wav").string() + "' && sox '" + (dir / "out.wav").string() +
                                "' -r 11025 -t raw -e signed -b 16 -c 1 '" + (dir / "out.raw").string() +
                                "'";
    std::vector<std::int16_t> samples;
    // The commands are joined by &&, so status 0 means both the synthesis and the conversion
    // succeeded.
    if (std::system(command.c_str()) == 0) {
        std::ifstream raw(dir / "out.raw", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
        // sox writes 16-bit samples without a header, so two bytes make one sample.
        samples.resize(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return samples;
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The label has 8 characters, and atoi skips the white space after it.
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return -1;
}

int thread_count_down_to(int limit, std::chrono::milliseconds wait) {
    const auto give_up = std::chrono::steady_clock::now() + wait;
    int count = thread_count();
    // If the limit is not reached in time, the caller gets the last count, still above it. The
    // steady clock keeps changes of the system time from altering the wait.
    while (count > limit && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = thread_count();
    }
    return count;
}
