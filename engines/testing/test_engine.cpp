// A scriptable engine library for tests. It exports the 17 entry points,
// records every call with its arguments, and speaks a running sample counter
// (sample n has the value n modulo 65536) so that a client can check that the
// audio it got is complete and in order.
//
// It also holds its caller to the rule for engine calls (binding/eci_api.h):
// calls for one instance never overlap, except eciStop, which may come at
// any time. A caller that breaks the rule ends the process with a message on
// standard error, so that a test driving it fails loudly. The engine holds
// itself to its own side: an instance speaks on one thread at a time (its
// worker when asynchronous, the thread inside eciSynthesize otherwise), and
// ends the process the same way if it ever would not.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binding/eci_exports.h"
#include "protocol/eci_protocol.h"
#include "test_engine_control.h"

namespace {

// Per text: a message that fills the server's output buffer (one whole
// audio batch), then a shorter one.
TestEngineConfig default_config() {
    TestEngineConfig config{};
    config.waveform_sizes[0] = eci_protocol::audio_batch_samples;
    config.waveform_sizes[1] = 1000;
    config.waveform_count = 2;
    return config;
}

// Configuration, call log and sample counter, shared by all instances.
struct Shared {
    std::mutex mutex;  // guards every field below
    TestEngineConfig config = default_config();
    std::string log;
    bool logging = true;  // ECI_TEST_ENGINE log=0 turns the call log off (long runs)
    // ECI_TEST_ENGINE worker_delay_us: each instance's worker thread sleeps
    // this long before it first looks for work, as a busy machine may make it.
    int worker_start_delay_us = 0;
    unsigned samples = 0;  // the running counter: samples produced since reset
    int busy_instances = 0;
    std::condition_variable idle;
};

// Instances created and not yet deleted.
std::atomic<int> live_instances{0};

Shared*& shared_state() {
    static Shared* state = nullptr;
    return state;
}

Shared& shared() {
    // Made on first use; freed only when the library is unloaded with no
    // instance left (see SharedRelease), since the threads of instances
    // still alive at exit may use it after static destruction.
    static Shared* const state = shared_state() = new Shared;
    return *state;
}

struct SharedRelease {
    ~SharedRelease() {
        if (live_instances.load() == 0) delete shared_state();
    }
} shared_release;

// Reports a broken rule of engine calls and ends the process: a test that
// drives the engine so must not pass.
[[noreturn]] void violation(const std::string& what) {
    std::fprintf(stderr, "test engine: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void log_call(const std::string& line) {
    std::lock_guard lock(shared().mutex);
    if (!shared().logging) return;
    shared().log += line;
    shared().log += '\n';
}

std::string pointer_text(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

struct Item {
    bool is_text;
    std::string text;
    int index;
};

struct Instance {
    int number;

    // The entry point call in progress for this instance, eciStop aside (see
    // CallCheck). A separate lock, so that checking never waits for speech.
    std::mutex call_mutex;       // guards the three fields below
    std::thread::id caller;      // the thread inside a call; none between calls
    const char* call = nullptr;  // which call that is
    int call_depth = 0;          // calls on that thread, nested through the callback

    std::mutex mutex;  // guards every field below
    std::condition_variable wake;
    short* buffer = nullptr;
    int buffer_samples = 0;
    EciCallback callback = nullptr;
    void* user_data = nullptr;
    std::deque<Item> added;         // added, not yet handed to synthesis
    std::deque<Item> speaking;      // handed to synthesis, not yet spoken
    bool running = false;           // an utterance is in progress
    bool handed_to_worker = false;  // the utterance in progress is the worker's to speak
    bool quit = false;              // eciDelete: the worker ends
    unsigned stop_generation = 0;
    std::thread::id speaker;  // the thread that speaks the utterance in progress; none when silent
    std::thread worker;

    std::string name() const { return std::string(1, '#').append(std::to_string(number)); }
};

// Parses ECI_TEST_ENGINE into the configuration (see the control header).
void configure_from_environment() {
    const char* settings = std::getenv("ECI_TEST_ENGINE");
    if (settings == nullptr) return;
    TestEngineConfig config = default_config();
    bool logging = true;
    std::stringstream fields(settings);
    std::string field;
    while (std::getline(fields, field, ';')) {
        const auto eq = field.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = field.substr(0, eq);
        const std::string value = field.substr(eq + 1);
        if (key == "async") config.asynchronous = std::atoi(value.c_str());
        if (key == "delay_us") config.message_delay_us = std::atoi(value.c_str());
        if (key == "refuse") config.refuse_language = std::atoi(value.c_str());
        if (key == "ignore_stop") config.ignore_stop = std::atoi(value.c_str());
        if (key == "log") logging = std::atoi(value.c_str()) != 0;
        if (key == "worker_delay_us") {
            std::lock_guard lock(shared().mutex);
            shared().worker_start_delay_us = std::atoi(value.c_str());
        }
        if (key == "sizes") {
            config.waveform_count = 0;
            std::stringstream sizes(value);
            std::string size;
            while (std::getline(sizes, size, ',') && config.waveform_count < 32) {
                config.waveform_sizes[config.waveform_count++] = std::atoi(size.c_str());
            }
        }
    }
    std::lock_guard lock(shared().mutex);
    shared().config = config;
    shared().logging = logging;
}

struct EnvironmentReader {
    EnvironmentReader() { configure_from_environment(); }
} environment_reader;

TestEngineConfig current_config() {
    std::lock_guard lock(shared().mutex);
    return shared().config;
}

// Speaks the instance's `speaking` queue. Called with no lock held; returns
// when the queue is empty, the callback declined, or eciStop was called.
void speak(Instance& instance) {
    const TestEngineConfig config = current_config();
    std::unique_lock lock(instance.mutex);
    if (instance.speaker != std::thread::id{} && instance.speaker != std::this_thread::get_id()) {
        violation("instance " + instance.name() +
                  " would speak on two threads at once: an utterance is already being spoken");
    }
    instance.speaker = std::this_thread::get_id();
    const unsigned generation = instance.stop_generation;
    const auto stopped = [&] { return !config.ignore_stop && instance.stop_generation != generation; };

    while (!instance.speaking.empty() && !stopped()) {
        Item item = std::move(instance.speaking.front());
        instance.speaking.pop_front();
        // Each message: the sample count (or index value) and its kind.
        std::vector<std::pair<int, int>> messages;
        if (item.is_text) {
            for (int i = 0; i < config.waveform_count; ++i) {
                messages.emplace_back(eci_message_waveform, config.waveform_sizes[i]);
            }
        } else {
            messages.emplace_back(eci_message_index, item.index);
        }
        for (const auto& [message, parameter] : messages) {
            if (stopped()) break;
            lock.unlock();
            if (config.message_delay_us > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(config.message_delay_us));
            }
            lock.lock();
            if (stopped()) break;
            if (message == eci_message_waveform) {
                const int written = std::clamp(parameter, 0, instance.buffer_samples);
                {
                    std::lock_guard shared_lock(shared().mutex);
                    for (int s = 0; s < written; ++s) {
                        instance.buffer[s] = static_cast<short>(shared().samples++ & 0xFFFF);
                    }
                }
            }
            const EciCallback callback = instance.callback;
            void* user_data = instance.user_data;
            lock.unlock();
            const int result = callback != nullptr
                                   ? callback(&instance, message, parameter, 0, user_data)
                                   : eci_callback_processed;
            lock.lock();
            if (result == eci_callback_abort && !config.ignore_stop) {
                instance.speaking.clear();  // the utterance ends here
                break;
            }
        }
    }
}

void finish_running(Instance& instance) {
    {
        std::lock_guard lock(instance.mutex);
        instance.running = false;
        instance.speaker = {};
        // Notified under the lock: eciDelete may free the instance as soon
        // as it sees the utterance ended.
        instance.wake.notify_all();
    }
    std::lock_guard lock(shared().mutex);
    --shared().busy_instances;
    shared().idle.notify_all();
}

int worker_start_delay_us() {
    std::lock_guard lock(shared().mutex);
    return shared().worker_start_delay_us;
}

// Speaks the utterances eciSynthesize hands over in asynchronous mode; a
// synchronous one is spoken by the thread inside eciSynthesize and is never
// the worker's.
void worker_loop(Instance* instance) {
    if (const int delay_us = worker_start_delay_us(); delay_us > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    }
    std::unique_lock lock(instance->mutex);
    for (;;) {
        instance->wake.wait(lock, [&] { return instance->handed_to_worker || instance->quit; });
        if (!instance->handed_to_worker) return;  // quit with nothing to speak
        instance->handed_to_worker = false;
        lock.unlock();
        speak(*instance);
        finish_running(*instance);
        lock.lock();
    }
}

Instance* as_instance(EciHandle engine) { return static_cast<Instance*>(engine); }

// Marks one entry point call for an instance from start to return, and
// aborts when another thread is inside a call for that instance meanwhile.
// A call made from inside the callback, on the thread already inside a call,
// nests. eciStop takes none: it may come at any time.
class CallCheck {
public:
    CallCheck(Instance& instance, const char* call) : instance_(instance) {
        std::lock_guard lock(instance.call_mutex);
        const std::thread::id self = std::this_thread::get_id();
        if (instance.call_depth > 0 && instance.caller != self) {
            violation(std::string(call) + " for instance " + instance.name() + " while " +
                      instance.call +
                      " for it runs on another thread: calls for one instance must not overlap "
                      "(only eciStop may)");
        }
        if (instance.call_depth++ == 0) {
            instance.caller = self;
            instance.call = call;
        }
    }
    ~CallCheck() {
        if (released_) return;
        std::lock_guard lock(instance_.call_mutex);
        if (--instance_.call_depth == 0) instance_.caller = {};
    }
    CallCheck(const CallCheck&) = delete;
    CallCheck& operator=(const CallCheck&) = delete;

    // The instance is about to be freed: nothing is left to mark.
    void release() { released_ = true; }

private:
    Instance& instance_;
    bool released_ = false;
};

}  // namespace

// ---- Entry points -----------------------------------------------------------

extern "C" int ECI_CALL eciGetAvailableLanguages(int* languages, int* count) {
    log_call("eciGetAvailableLanguages()");
    if (count != nullptr) {
        if (languages != nullptr && *count > 0) languages[0] = eci_protocol::default_language;
        *count = 1;
    }
    return 0;
}

extern "C" EciHandle ECI_CALL eciNewEx(int language) {
    log_call("eciNewEx(" + std::to_string(language) + ")");
    const TestEngineConfig config = current_config();
    if (config.refuse_language != 0 && config.refuse_language == language) return nullptr;
    static int instances = 0;
    auto* instance = new Instance;  // freed by eciDelete
    ++live_instances;
    {
        std::lock_guard lock(shared().mutex);
        instance->number = ++instances;
    }
    instance->worker = std::thread(worker_loop, instance);
    return instance;
}

extern "C" EciHandle ECI_CALL eciDelete(EciHandle engine) {
    Instance* instance = as_instance(engine);
    CallCheck check(*instance, "eciDelete");
    log_call("eciDelete(" + instance->name() + ")");
    {
        std::unique_lock lock(instance->mutex);
        ++instance->stop_generation;
        instance->added.clear();
        instance->speaking.clear();
        instance->quit = true;
        instance->wake.notify_all();
        if (instance->worker.get_id() == std::this_thread::get_id() ||
            instance->speaker == std::this_thread::get_id()) {
            // Called from inside the callback: the utterance in progress is
            // ours, so the instance cannot be freed under it.
            return engine;
        }
        // A synchronous utterance on another thread ends first.
        instance->wake.wait(lock, [&] { return !instance->running; });
    }
    // No callback comes from the instance once its worker has ended.
    instance->worker.join();
    check.release();
    delete instance;
    --live_instances;
    return nullptr;
}

extern "C" int ECI_CALL eciSetOutputBuffer(EciHandle engine, int samples, short* buffer) {
    Instance& instance = *as_instance(engine);
    CallCheck check(instance, "eciSetOutputBuffer");
    log_call("eciSetOutputBuffer(" + instance.name() + "," + std::to_string(samples) + "," +
             pointer_text(buffer) + ")");
    if (current_config().refuse_output_buffer) return 0;
    std::lock_guard lock(instance.mutex);
    instance.buffer = buffer;
    instance.buffer_samples = samples;
    return 1;
}

extern "C" void ECI_CALL eciRegisterCallback(EciHandle engine, EciCallback callback, void* user_data) {
    Instance& instance = *as_instance(engine);
    CallCheck check(instance, "eciRegisterCallback");
    log_call("eciRegisterCallback(" + instance.name() + "," + pointer_text(user_data) + ")");
    std::lock_guard lock(instance.mutex);
    instance.callback = callback;
    instance.user_data = user_data;
}

extern "C" int ECI_CALL eciAddText(EciHandle engine, const char* text) {
    Instance& instance = *as_instance(engine);
    CallCheck check(instance, "eciAddText");
    log_call("eciAddText(" + instance.name() + ",\"" + text + "\")");
    std::lock_guard lock(instance.mutex);
    instance.added.push_back({true, text, 0});
    return 1;
}

extern "C" int ECI_CALL eciInsertIndex(EciHandle engine, int index) {
    Instance& instance = *as_instance(engine);
    CallCheck check(instance, "eciInsertIndex");
    log_call("eciInsertIndex(" + instance.name() + "," + std::to_string(index) + ")");
    std::lock_guard lock(instance.mutex);
    instance.added.push_back({false, {}, index});
    return 1;
}

extern "C" int ECI_CALL eciSynthesize(EciHandle engine) {
    Instance& instance = *as_instance(engine);
    CallCheck check(instance, "eciSynthesize");
    log_call("eciSynthesize(" + instance.name() + ")");
    const bool asynchronous = current_config().asynchronous != 0;
    {
        std::lock_guard lock(instance.mutex);
        for (auto& item : instance.added)
            instance.speaking.push_back(std::move(item));
        instance.added.clear();
        if (instance.running) return 1;  // the running utterance picks these up
        instance.running = true;
        instance.handed_to_worker = asynchronous;
    }
    {
        std::lock_guard lock(shared().mutex);
        ++shared().busy_instances;
    }
    if (asynchronous) {
        instance.wake.notify_all();
    } else {
        speak(instance);
        finish_running(instance);
    }
    return 1;
}

extern "C" int ECI_CALL eciStop(EciHandle engine) {
    Instance& instance = *as_instance(engine);
    log_call("eciStop(" + instance.name() + ")");
    std::unique_lock lock(instance.mutex);
    ++instance.stop_generation;
    instance.added.clear();
    if (current_config().ignore_stop) return 1;
    instance.speaking.clear();
    // Returns once the utterance in progress has ended, unless this is the
    // engine's own thread calling from inside the callback.
    if (instance.speaker != std::this_thread::get_id()) {
        instance.wake.wait_for(lock, std::chrono::seconds(5), [&] { return !instance.running; });
    }
    return 1;
}

extern "C" int ECI_CALL eciSetParam(EciHandle engine, int param, int value) {
    CallCheck check(*as_instance(engine), "eciSetParam");
    log_call("eciSetParam(" + as_instance(engine)->name() + "," + std::to_string(param) + "," +
             std::to_string(value) + ")");
    return 0;
}

extern "C" int ECI_CALL eciGetParam(EciHandle engine, int param) {
    CallCheck check(*as_instance(engine), "eciGetParam");
    log_call("eciGetParam(" + as_instance(engine)->name() + "," + std::to_string(param) + ")");
    return 0;
}

extern "C" int ECI_CALL eciSetVoiceParam(EciHandle engine, int voice, int param, int value) {
    CallCheck check(*as_instance(engine), "eciSetVoiceParam");
    log_call("eciSetVoiceParam(" + as_instance(engine)->name() + "," + std::to_string(voice) + "," +
             std::to_string(param) + "," + std::to_string(value) + ")");
    return 0;
}

// Answers param * 7 - 3, so a test can tell the engine's answer from an echo;
// parameter 99 answers -1, as an engine does for a number it does not know.
extern "C" int ECI_CALL eciGetVoiceParam(EciHandle engine, int voice, int param) {
    CallCheck check(*as_instance(engine), "eciGetVoiceParam");
    log_call("eciGetVoiceParam(" + as_instance(engine)->name() + "," + std::to_string(voice) + "," +
             std::to_string(param) + ")");
    if (param == 99) return -1;
    return static_cast<int>(static_cast<unsigned>(param) * 7u - 3u);
}

extern "C" int ECI_CALL eciCopyVoice(EciHandle engine, int from_voice, int to_voice) {
    CallCheck check(*as_instance(engine), "eciCopyVoice");
    log_call("eciCopyVoice(" + as_instance(engine)->name() + "," + std::to_string(from_voice) + "," +
             std::to_string(to_voice) + ")");
    return 1;
}

extern "C" EciDictHandle ECI_CALL eciNewDict(EciHandle engine) {
    CallCheck check(*as_instance(engine), "eciNewDict");
    log_call("eciNewDict(" + as_instance(engine)->name() + ")");
    if (current_config().refuse_new_dict) return nullptr;
    static char dictionary;
    return &dictionary;
}

extern "C" int ECI_CALL eciSetDict(EciHandle engine, EciDictHandle dict) {
    CallCheck check(*as_instance(engine), "eciSetDict");
    log_call("eciSetDict(" + as_instance(engine)->name() + "," + pointer_text(dict) + ")");
    return current_config().refuse_set_dict ? 1 : 0;
}

extern "C" int ECI_CALL eciLoadDict(EciHandle engine, EciDictHandle dict, int volume, const char* path) {
    CallCheck check(*as_instance(engine), "eciLoadDict");
    log_call("eciLoadDict(" + as_instance(engine)->name() + "," + pointer_text(dict) + "," +
             std::to_string(volume) + "," + path + ")");
    return current_config().load_dict_result;
}

// ---- Control ----------------------------------------------------------------

extern "C" void test_engine_configure(const TestEngineConfig* config) {
    std::lock_guard lock(shared().mutex);
    shared().config = *config;
}

extern "C" void test_engine_get_config(TestEngineConfig* config) { *config = current_config(); }

extern "C" void test_engine_reset(void) {
    std::lock_guard lock(shared().mutex);
    shared().config = default_config();
    shared().log.clear();
    shared().samples = 0;
}

extern "C" std::size_t test_engine_call_log(char* buffer, std::size_t capacity) {
    std::lock_guard lock(shared().mutex);
    const std::string& log = shared().log;
    if (buffer != nullptr && capacity > 0) {
        const std::size_t n = std::min(capacity - 1, log.size());
        std::memcpy(buffer, log.data(), n);
        buffer[n] = '\0';
    }
    return log.size();
}

extern "C" int test_engine_wait_idle(int timeout_ms) {
    std::unique_lock lock(shared().mutex);
    return shared().idle.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [] { return shared().busy_instances == 0; })
               ? 1
               : 0;
}

extern "C" unsigned test_engine_samples_produced(void) {
    std::lock_guard lock(shared().mutex);
    return shared().samples;
}
