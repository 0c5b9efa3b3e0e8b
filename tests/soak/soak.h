// What the parts of eci-soak share: options, the failure report, the counted
// Tts call, the checks of a stream's events and the unary calls. The phases
// are in phase_*.cpp, the driver in main.cpp; main.cpp says what each does.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "eci.grpc.pb.h"
#include "protocol/eci_protocol.h"
#include "support/tts_call.h"

namespace soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using eci_protocol::end_of_utterance;
using eci_protocol::server_address;

// The engine's configuration in the server: speaks on its own thread with a
// small pause before each message; every text gives these waveform sizes.
constexpr int message_delay_us = 1000;
inline const std::vector<int> waveform_sizes = {700, 3300, 150};

struct Options {
    std::string server;
    std::string engine;
    double seconds = 60;
    int clients = 8;
    long max_calls = 2'000'000;
    unsigned seed = 0;
    long rss_slack_kib = 8 * 1024;
    double chaos_slice_seconds = 3;
};

// ---- Failures and counters --------------------------------------------------

class Report {
public:
    void fail(const std::string& what) {
        ++failures;
        std::lock_guard lock(mutex_);
        if (messages_.size() < 30) messages_.push_back(what);
    }
    void print_failures() {
        std::lock_guard lock(mutex_);
        for (const auto& m : messages_)
            std::fprintf(stderr, "soak: FAILED: %s\n", m.c_str());
    }

    std::atomic<long> failures{0};
    std::atomic<long> calls{0};
    std::atomic<long> streams{0};
    std::atomic<long> cancelled{0};
    std::atomic<long> disconnects{0};
    std::atomic<long> stops{0};
    std::atomic<long> inits{0};
    std::atomic<long> solo_rounds{0};
    std::atomic<long> stop_rounds{0};
    std::atomic<long> stop_rounds_late{0};  // the speech ended before Stop: nothing to check
    std::atomic<long> max_in_flight{0};

private:
    std::mutex mutex_;  // guards messages_
    std::vector<std::string> messages_;
};

extern Report report;

// ---- One Tts call, counted ----------------------------------------------------

class Stream : public support::TtsCall {
public:
    explicit Stream(eci::ECI::Stub& stub) : support::TtsCall(stub) {
        ++report.streams;
        ++report.calls;
    }
};

// ---- Checks ----------------------------------------------------------------------

// One line per event, for messages: "a6600", "i-1", "s".
std::string brief(const std::vector<eci::TtsEvent>& events);
// Exactly one stopped event (dummy true), the last one; every event has one
// member set; every audio block has a whole number of samples. Reports a
// failure at `where` when not.
bool well_formed_end(const std::vector<eci::TtsEvent>& events, const char* where);
// The audio of these events joined; false when consecutive samples do not
// differ by one (mod 65536).
bool contiguous_audio(const std::vector<eci::TtsEvent>& events, std::size_t& samples);

// What the server's batching makes of an utterance spoken from an empty
// accumulation: items are texts (true) and marks (false, with their value).
struct Item {
    bool is_text;
    int mark;
};
// The events (as brief() writes them) of `items` spoken alone.
std::string expected_events(const std::vector<Item>& items);
std::vector<Item> random_utterance(std::mt19937& random, int texts);
void send_utterance(Stream& stream, const std::vector<Item>& items);

// ---- Unary calls, counted; a failure is reported ------------------------------------

bool call_stop(eci::ECI::Stub& stub);
bool call_init(eci::ECI::Stub& stub, const std::string& engine);
// One of SetParam, SetVParam, GetVParam, CopyVoice with random values.
void call_parameter(eci::ECI::Stub& stub, std::mt19937& random);
// Stops whatever speaks and lets every engine instance see the closed gate.
void settle(eci::ECI::Stub& stub);

// ---- Phases ----------------------------------------------------------------------

// One client speaks alone; its events must be exactly what the batching gives.
void solo_phase(eci::ECI::Stub& stub, std::mt19937& random);
// One client speaks a long utterance, another calls Stop while it speaks.
void stop_phase(eci::ECI::Stub& stub, std::mt19937& random);
// Many clients at once doing random calls for `seconds`.
void chaos_phase(eci::ECI::Stub& stub, const Options& options, std::mt19937& random, double seconds,
                 std::atomic<Clock::rep>& last_init);
// The body of the child process that disconnects mid-speech.
int disconnecting_child();

}  // namespace soak
