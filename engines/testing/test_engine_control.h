// Control functions of the test engine, for tests that load the same library
// (dlopen of the same path returns the very module the server loaded).
//
// Out of process the engine is configured by the environment variable
// ECI_TEST_ENGINE, read when the library is loaded, e.g.
//   ECI_TEST_ENGINE="async=1;delay_us=500;sizes=3300,3300,1000;refuse=131072;log=0"
// (log=0 keeps no call log, for long runs whose memory is measured;
// worker_delay_us=N makes each instance's worker thread sleep N microseconds
// before it first looks for work, as on a loaded machine: it is kept apart
// from the configuration below, so a test's configure() leaves it in force).
//
// A caller that breaks the rule for engine calls in binding/eci_api.h (two
// calls for one instance at once, eciStop aside) ends the process with a
// message on standard error.
#pragma once

#include <cstddef>

#include "binding/eci_api.h"

extern "C" {

struct TestEngineConfig {
    // Waveform messages produced for each text, by sample count. A count
    // above the buffer's size is reported as it is (the buffer is filled to
    // its end); a negative one is reported and writes nothing.
    int waveform_sizes[32];
    int waveform_count;
    int asynchronous;      // 1: speak on a thread of the instance; 0: inside eciSynthesize
    int message_delay_us;  // pause before every message while speaking
    int refuse_language;   // eciNewEx gives null for this language (0: refuse none)
    int ignore_stop;       // 1: go on calling back after eciStop and after result 2
    // Refusals of setting an instance up, each as the engine interface
    // reports it (binding/eci_api.h).
    int refuse_output_buffer;  // 1: eciSetOutputBuffer answers 0 and keeps no buffer
    int refuse_new_dict;       // 1: eciNewDict answers null
    int refuse_set_dict;       // 1: eciSetDict answers 1
    int load_dict_result;      // what eciLoadDict answers (0: loaded)
};

// Sets the configuration used from the next utterance on.
ECI_EXPORT void test_engine_configure(const TestEngineConfig* config);
// The configuration in force.
ECI_EXPORT void test_engine_get_config(TestEngineConfig* config);
// Back to the default configuration; clears the call log and the sample counter.
ECI_EXPORT void test_engine_reset(void);
// Copies the call log, one call a line, NUL-terminated; returns its full length.
ECI_EXPORT std::size_t test_engine_call_log(char* buffer, std::size_t capacity);
// Waits until no instance has anything left to speak; 1 when idle, 0 on timeout.
ECI_EXPORT int test_engine_wait_idle(int timeout_ms);
// Samples produced (written into output buffers) since the last reset.
ECI_EXPORT unsigned test_engine_samples_produced(void);
}
