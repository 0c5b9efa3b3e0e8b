// What the parts of eci-bench share: options, result rows, the servers it
// starts, one utterance over a Tts stream, the test engine's setups. Each
// figure is measured in a file of its own (figures.h).
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eci.grpc.pb.h"
#include "engines/testing/test_engine_control.h"
#include "protocol/eci_protocol.h"
#include "stats.h"
#include "support/child_process.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using Stream = grpc::ClientReaderWriter<eci::TtsRequest, eci::TtsEvent>;

using eci_protocol::end_of_utterance;
constexpr double bytes_per_audio_second = eci_protocol::bytes_per_second;
// Pause between two timed utterances: a screen reader speaks on keystrokes,
// not back to back, so every utterance starts from an idle server.
constexpr auto utterance_gap = std::chrono::milliseconds(2);
inline const std::string sentence = "The quick brown fox jumps over the lazy dog.";

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---- Options ------------------------------------------------------------------

// The parts of a run, for --only.
inline constexpr const char* all_parts = "latency,bundled,stop,paced-stop,throughput";

struct Options {
    int utterances = 1000;        // timed utterances per latency figure
    int warmup = 20;              // untimed utterances before them
    int stop_trials = 300;        // Stop calls timed
    int paced_trials = 8;         // Stop calls timed against a paced reader
    double throughput_mib = 256;  // audio moved per throughput figure
    bool quick = false;
    std::string json;
    std::string server = ECI_BENCH_SERVER;
    std::string bare = ECI_BENCH_BARE;
    std::string sync = ECI_BENCH_SYNC;
    std::string test_engine = ECI_BENCH_TEST_ENGINE;
    std::string bundled_engine = ECI_BENCH_BUNDLED_ENGINE;
    std::string espeak_command = "espeak-ng";
    int port = 18951;
    int port_wait_seconds = 900;  // how long to wait for the port to be free
    std::string only;             // comma-separated parts to run; empty: all

    bool runs(const std::string& part) const {
        return only.empty() || ("," + only + ",").find("," + part + ",") != std::string::npos;
    }
};

// ---- Result rows ----------------------------------------------------------------

struct Row {
    Row(std::string f, std::string m, std::string u)
        : figure(std::move(f)), measure(std::move(m)), unit(std::move(u)) {}
    std::string figure;
    std::string measure;
    std::string unit;
    std::optional<double> server, direct, sync, bare, command;
    std::string target;       // in words, empty when the figure has none
    std::optional<bool> met;  // whether the server met it
    std::string note;
};

// Adds a row to the results, in the order of the run.
void add_row(Row row);
// The results as a table on standard output.
void print_table();
// The results as JSON, with the run's settings.
void write_json(const std::string& path, const Options& options, double seconds);

// ---- Servers ------------------------------------------------------------------

// A server process this bench started, and a channel to it.
struct RunningServer {
    std::unique_ptr<support::ChildProcess> process;
    int port = 0;
};

std::shared_ptr<grpc::Channel> make_channel(int port);
// eci-server on its fixed port; waits while the port is taken.
RunningServer start_real_server(const Options& options, const std::vector<std::string>& environment);
// eci-bench-bare on a free port, writing `blocks` ("6600x7") for every text.
RunningServer start_bare_server(const Options& options, const std::string& blocks);
// eci-bench-sync on a free port, with `environment` (the test engine's setup).
RunningServer start_sync_server(const Options& options, const std::vector<std::string>& environment);
// Init with `library`; throws when it fails.
void init_engine(eci::ECI::Stub& stub, const std::string& library);

// ---- One utterance over a Tts stream --------------------------------------------

struct Utterance {
    bool ok = false;
    double first_audio_us = 0;  // synth sent -> first audio event
    double end_us = 0;          // synth sent -> index -1 event
    std::size_t bytes = 0;
};

void write_request(Stream& stream, const std::function<void(eci::TtsRequest&)>& fill);
// Sends `texts` copies of `text`, the end marker and synth; reads until -1.
Utterance speak(Stream& stream, int texts, const std::string& text);
// Ends a Tts call: terminate, then read to its end.
void end_call(Stream& stream);

// ---- The test engine ----------------------------------------------------------

// The test engine's control functions, reached by loading the same library
// again: the loader returns the module the engine host already has.
void configure_test_engine(const std::string& library, const TestEngineConfig& config);
// A test engine configuration and the same as ECI_TEST_ENGINE for a server.
struct EngineSetup {
    int messages;  // waveform messages of 3300 samples per text
    int delay_us;  // pause before each message
    TestEngineConfig config() const {
        TestEngineConfig c{};
        for (int i = 0; i < messages; ++i)
            c.waveform_sizes[i] = 3300;
        c.waveform_count = messages;
        c.asynchronous = 1;
        c.message_delay_us = delay_us;
        return c;
    }
    std::string environment() const {
        std::string sizes;
        for (int i = 0; i < messages; ++i)
            sizes += (i ? ",3300" : "3300");
        return "ECI_TEST_ENGINE=async=1;delay_us=" + std::to_string(delay_us) + ";sizes=" + sizes;
    }
    // One batch per message: 3300 samples are exactly a batch.
    std::string bare_blocks() const {
        return std::to_string(eci_protocol::audio_batch_bytes) + "x" + std::to_string(messages);
    }
    std::size_t bytes_per_text() const {
        return static_cast<std::size_t>(messages) * eci_protocol::audio_batch_bytes;
    }
};

// ---- Series of utterances (figures 1 and 2) -----------------------------------------

struct LatencySeries {
    Samples first_audio, end;
    bool ok = true;
};

template <class Speak>
LatencySeries time_utterances(const Options& options, std::size_t expected_bytes, Speak&& speak_one) {
    LatencySeries series;
    for (int i = 0; i < options.warmup + options.utterances; ++i) {
        std::this_thread::sleep_for(utterance_gap);
        const Utterance u = speak_one();
        if (!u.ok || u.bytes == 0 || (expected_bytes != 0 && u.bytes != expected_bytes)) {
            std::fprintf(stderr, "eci-bench: utterance %d: %s, %zu bytes\n", i,
                         u.ok ? "complete" : "incomplete", u.bytes);
            series.ok = false;
            return series;
        }
        if (i < options.warmup) continue;
        series.first_audio.add(u.first_audio_us);
        series.end.add(u.end_us);
    }
    return series;
}

// One open Tts stream to the server on `port`, after an Init with `library`
// when it is given; ended with end_call when it goes.
class TtsSession {
public:
    TtsSession(int port, const std::string* library);
    ~TtsSession();
    TtsSession(const TtsSession&) = delete;
    TtsSession& operator=(const TtsSession&) = delete;
    Stream& stream() { return *stream_; }

private:
    std::unique_ptr<eci::ECI::Stub> stub_;
    grpc::ClientContext context_;
    std::unique_ptr<Stream> stream_;
};

// Times utterances over one Tts stream to the server on `port`, after an
// Init with `library` when it is given.
LatencySeries time_over_grpc(const Options& options, int port, const std::string* library,
                             std::size_t expected_bytes, const std::string& text);

}  // namespace bench
