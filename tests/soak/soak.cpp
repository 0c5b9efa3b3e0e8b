// eci-soak: runs the real eci-server with the test engine speaking on its own
// thread, and drives it over loopback with many clients for a bounded time
// and number of calls.
//
// Each round has three phases:
//   solo   one client speaks alone; its events must be exactly what the
//          batching gives for the engine's waveform sizes: the marks in
//          order at their places, the audio the engine's running counter,
//          complete and in order, then -1, one stopped, status OK.
//   stop   one client speaks a long utterance, another calls Stop while it
//          speaks. After Stop returns nothing of the stopped speech may be
//          delivered: its end marker never arrives, the held audio is gone
//          (the next utterance on the same stream starts clean and is
//          complete), and at most what was already on its way arrives.
//   chaos  many clients at once doing random Tts streams (texts, marks,
//          synth, terminate, empty requests), Stop, parameter calls, Init,
//          cancellations, and child processes that disconnect mid-speech.
//          Every stream not cancelled must end with exactly one stopped, as
//          its last event, and status OK; every unary call answers OK.
// Throughout, the server must stay up. At the end its resident memory is
// compared with the memory after warm-up.
//
// Port 18951 is the server's own; nothing else may use it while this runs.
#include <grpcpp/grpcpp.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eci.grpc.pb.h"
#include "protocol/eci_protocol.h"
#include "support/child_process.h"
#include "support/process_info.h"
#include "support/tts_call.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using eci_protocol::server_address;

// The engine's configuration in the server: speaks on its own thread with a
// small pause before each message; every text gives these waveform sizes.
constexpr int message_delay_us = 1000;
const std::vector<int> waveform_sizes = {700, 3300, 150};
using eci_protocol::end_of_utterance;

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
        for (const auto& m : messages_) std::fprintf(stderr, "soak: FAILED: %s\n", m.c_str());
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

Report report;

// ---- The server process -------------------------------------------------------

class ServerProcess {
public:
    bool start(const Options& options) {
        std::string sizes;
        for (int s : waveform_sizes) sizes += (sizes.empty() ? "" : ",") + std::to_string(s);
        support::ChildOptions child_options;
        child_options.environment = {"ECI_TEST_ENGINE=async=1;delay_us=" + std::to_string(message_delay_us) +
                                     ";sizes=" + sizes + ";log=0"};
        child_options.die_with_parent = true;
        child_options.capture_stderr = false;
        try {
            process_ = std::make_unique<support::ChildProcess>(std::vector<std::string>{options.server},
                                                               child_options);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "soak: cannot start %s: %s\n", options.server.c_str(), e.what());
            return false;
        }
        std::string line;
        process_->read_line(line, 20s);
        const std::string expected = std::string("ECI gRPC server listening on ") + server_address;
        if (line != expected) {
            std::fprintf(stderr, "soak: server did not start (said \"%s\")\n", line.c_str());
            stop();
            return false;
        }
        return true;
    }

    bool alive() {
        if (!process_) return false;
        if (process_->exited()) {
            std::fprintf(stderr, "soak: server exited (status %d)\n", process_->finish().exit_code);
            process_.reset();
            return false;
        }
        return true;
    }

    // Resident memory in KiB; -1 if unreadable.
    long rss_kib() const { return process_ ? support::resident_kib(process_->pid()) : -1; }

    void stop() { process_.reset(); }

private:
    std::unique_ptr<support::ChildProcess> process_;
};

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
std::string brief(const std::vector<eci::TtsEvent>& events) {
    std::string text;
    for (const auto& e : events) {
        if (!text.empty()) text += ' ';
        if (e.has_audio()) text += "a" + std::to_string(e.audio().pcm().size());
        else if (e.has_index()) text += "i" + std::to_string(e.index().value());
        else if (e.has_stopped()) text += "s";
        else text += "?";
        if (text.size() > 400) return text + " ...";
    }
    return text;
}

// Exactly one stopped event (dummy true), the last one; every event has one
// member set; every audio block has a whole number of samples.
bool well_formed_end(const std::vector<eci::TtsEvent>& events, const char* where) {
    int stopped = 0;
    for (const auto& e : events) {
        if (e.event_case() == eci::TtsEvent::EVENT_NOT_SET || e.has_vparams()) {
            report.fail(std::string(where) + ": event with no member or vparams");
            return false;
        }
        if (e.has_audio() && (e.audio().pcm().empty() || e.audio().pcm().size() % 2 != 0)) {
            report.fail(std::string(where) + ": audio block of odd or zero size");
            return false;
        }
        if (e.has_stopped()) {
            ++stopped;
            if (!e.stopped().dummy()) report.fail(std::string(where) + ": stopped with dummy false");
        }
    }
    if (stopped != 1 || events.empty() || !events.back().has_stopped()) {
        report.fail(std::string(where) + ": not exactly one stopped as the last event: " + brief(events));
        return false;
    }
    return true;
}

std::uint16_t sample(const std::string& pcm, std::size_t i) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                      static_cast<unsigned char>(pcm[2 * i + 1]) << 8);
}

// The audio of these events joined; false when consecutive samples do not
// differ by one (mod 65536).
bool contiguous_audio(const std::vector<eci::TtsEvent>& events, std::size_t& samples) {
    std::string pcm;
    for (const auto& e : events) {
        if (e.has_audio()) pcm += e.audio().pcm();
    }
    samples = pcm.size() / 2;
    for (std::size_t i = 1; i < samples; ++i) {
        if (static_cast<std::uint16_t>(sample(pcm, i - 1) + 1) != sample(pcm, i)) return false;
    }
    return true;
}

// What the server's batching makes of an utterance spoken from an empty
// accumulation: items are texts (true) and marks (false, with their value).
struct Item {
    bool is_text;
    int mark;
};

std::string expected_events(const std::vector<Item>& items) {
    std::vector<eci::TtsEvent> events;
    std::size_t held = 0;  // bytes
    for (const auto& item : items) {
        if (item.is_text) {
            for (int s : waveform_sizes) {
                held += static_cast<std::size_t>(s) * 2;
                if (held >= eci_protocol::audio_batch_bytes) {
                    eci::TtsEvent e;
                    e.mutable_audio()->set_pcm(std::string(held, '\0'));
                    events.push_back(e);
                    held = 0;
                }
            }
        } else {
            int value = item.mark;
            if (value == end_of_utterance) {
                if (held > 0) {
                    eci::TtsEvent e;
                    e.mutable_audio()->set_pcm(std::string(held, '\0'));
                    events.push_back(e);
                    held = 0;
                }
                value = eci_protocol::end_reported;
            }
            eci::TtsEvent e;
            e.mutable_index()->set_value(value);
            events.push_back(e);
        }
    }
    eci::TtsEvent stopped;
    stopped.mutable_stopped()->set_dummy(true);
    events.push_back(stopped);
    return brief(events);
}

std::vector<Item> random_utterance(std::mt19937& random, int texts) {
    std::vector<Item> items;
    std::uniform_int_distribution<int> mark_value(0, 60000);
    for (int i = 0; i < texts; ++i) {
        items.push_back({true, 0});
        if (random() % 2) items.push_back({false, mark_value(random)});
    }
    items.push_back({false, end_of_utterance});
    return items;
}

void send_utterance(Stream& stream, const std::vector<Item>& items) {
    for (const auto& item : items) {
        if (item.is_text) stream.add_text("soak words");
        else stream.insert_index(item.mark);
    }
    stream.synth();
}

// ---- Unary calls ----------------------------------------------------------------

bool call_stop(eci::ECI::Stub& stub) {
    grpc::ClientContext context;
    eci::Empty request, reply;
    ++report.calls;
    ++report.stops;
    const grpc::Status status = stub.Stop(&context, request, &reply);
    if (!status.ok()) report.fail("Stop: " + status.error_message());
    return status.ok();
}

bool call_init(eci::ECI::Stub& stub, const std::string& engine) {
    grpc::ClientContext context;
    eci::InitRequest request;
    request.set_eci_path(engine);
    eci::InitReply reply;
    ++report.calls;
    ++report.inits;
    // The bring-up calls, at most a path or a pointer each.
    const grpc::Status status = stub.Init(&context, request, &reply);
    if (!status.ok() || !reply.ok() || reply.sample_rate() != eci_protocol::sample_rate ||
        reply.channels() != eci_protocol::channels || reply.sample_bits() != eci_protocol::sample_bits) {
        report.fail("Init: " + status.error_message() + " " + reply.message());
        return false;
    }
    return true;
}

void call_parameter(eci::ECI::Stub& stub, std::mt19937& random) {
    grpc::ClientContext context;
    grpc::Status status;
    ++report.calls;
    // The longest of the four lines: eciSetVoiceParam(#N,0,p,v).
    const auto param = static_cast<std::uint32_t>(random() % 12);
    const auto value = static_cast<std::int32_t>(random() % 200) - 100;
    switch (random() % 4) {
        case 0: {
            eci::SetParamRequest r;
            r.set_param(param);
            r.set_value(value);
            eci::Empty reply;
            status = stub.SetParam(&context, r, &reply);
            break;
        }
        case 1: {
            eci::SetVParamRequest r;
            r.set_param(param);
            r.set_value(value);
            r.set_temporary(random() % 2);
            eci::Empty reply;
            status = stub.SetVParam(&context, r, &reply);
            break;
        }
        case 2: {
            eci::GetVParamRequest r;
            r.set_param(param);
            eci::GetVParamReply reply;
            status = stub.GetVParam(&context, r, &reply);
            // The test engine answers param * 7 - 3.
            if (status.ok() && reply.value() != static_cast<std::int32_t>(param * 7 - 3)) {
                report.fail("GetVParam answered " + std::to_string(reply.value()));
            }
            break;
        }
        default: {
            eci::CopyVoiceRequest r;
            r.set_variant(param % 8);
            eci::Empty reply;
            status = stub.CopyVoice(&context, r, &reply);
            break;
        }
    }
    if (!status.ok()) report.fail("parameter call: " + status.error_message());
}

// ---- Phases ----------------------------------------------------------------------

// Stops whatever speaks and lets every engine instance see the closed gate:
// instances of earlier Inits end their speech at their next message, which
// comes within one message pause.
void settle(eci::ECI::Stub& stub) {
    call_stop(stub);
    std::this_thread::sleep_for(std::chrono::microseconds(message_delay_us) * 20 + 50ms);
}

void solo_phase(eci::ECI::Stub& stub, std::mt19937& random) {
    settle(stub);
    const auto items = random_utterance(random, 1 + static_cast<int>(random() % 6));
    Stream stream(stub);
    send_utterance(stream, items);
    if (!stream.wait_for_index(-1, 30s)) report.fail("solo: the utterance did not end");
    const grpc::Status status = stream.finish();
    const auto events = stream.events();
    if (!status.ok()) report.fail("solo: status " + status.error_message());
    if (!well_formed_end(events, "solo")) return;
    const std::string expected = expected_events(items);
    if (brief(events) != expected) {
        report.fail("solo: events " + brief(events) + " instead of " + expected);
    }
    std::size_t samples = 0;
    if (!contiguous_audio(events, samples)) report.fail("solo: audio is not the engine's samples in order");
    ++report.solo_rounds;
}

void stop_phase(eci::ECI::Stub& stub, std::mt19937& random) {
    settle(stub);
    // Long enough that Stop comes well before the end.
    std::vector<Item> items;
    for (int i = 0; i < 150; ++i) items.push_back({true, 0}), items.push_back({false, i});
    items.push_back({false, end_of_utterance});

    Stream speaker(stub);
    send_utterance(speaker, items);
    speaker.wait_for([](const auto& events) {
        return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.has_audio(); });
    }, 30s);
    call_stop(stub);  // from another call, while the first speaks
    const std::size_t at_stop = speaker.event_count();

    // The fence: a mark that only the next utterance has, then that utterance.
    const int fence = 100000 + static_cast<int>(random() % 1000);
    const auto next = random_utterance(random, 1 + static_cast<int>(random() % 3));
    speaker.insert_index(fence);
    send_utterance(speaker, next);
    if (!speaker.wait_for_index(fence, 30s) || !speaker.wait_for_index(-1, 30s)) {
        report.fail("stop: the utterance after Stop did not arrive: " + brief(speaker.events()));
    }
    const grpc::Status status = speaker.finish();
    const auto events = speaker.events();
    if (!status.ok()) report.fail("stop: status " + status.error_message());
    if (!well_formed_end(events, "stop")) return;

    const auto fence_at = std::find_if(events.begin(), events.end(), [fence](const auto& e) {
        return e.has_index() && e.index().value() == fence;
    });
    const std::vector<eci::TtsEvent> stopped_speech(events.begin(), fence_at);
    if (std::any_of(stopped_speech.begin(), stopped_speech.end(),
                    [](const auto& e) { return e.has_index() && e.index().value() == -1; })) {
        // The speech was over before Stop came: nothing to check this round.
        ++report.stop_rounds_late;
        return;
    }
    // After the fence: exactly the next utterance, from a clean accumulation.
    std::vector<eci::TtsEvent> after(fence_at + 1, events.end());
    const std::string expected = expected_events(next);
    if (brief(after) != expected) {
        report.fail("stop: after Stop got " + brief(after) + " instead of " + expected);
    }
    std::size_t samples = 0;
    if (!contiguous_audio(stopped_speech, samples)) report.fail("stop: stopped speech not in order");
    if (!contiguous_audio(after, samples)) report.fail("stop: speech after Stop not in order");
    // What reached the client after Stop returned was already on its way:
    // at most the one write Stop waited for and what the transport held.
    const long in_flight = static_cast<long>(stopped_speech.size()) - static_cast<long>(at_stop);
    long seen = report.max_in_flight;
    while (in_flight > seen && !report.max_in_flight.compare_exchange_weak(seen, in_flight)) {
    }
    if (in_flight > 16) {
        report.fail("stop: " + std::to_string(in_flight) + " events of the stopped speech after Stop");
    }
    ++report.stop_rounds;
}

// A child process of this program that speaks and dies mid-speech without a
// goodbye: the server sees the connection drop.
int disconnecting_child() {
    auto channel = grpc::CreateChannel(server_address, grpc::InsecureChannelCredentials());
    auto stub = eci::ECI::NewStub(channel);
    Stream stream(*stub);
    for (int i = 0; i < 20; ++i) stream.add_text("going away");
    stream.insert_index(end_of_utterance);
    stream.synth();
    stream.wait_for([](const auto& events) { return !events.empty(); }, 2s);
    _exit(0);
}

void spawn_disconnect() {
    try {
        support::run_child({"/proc/self/exe", "--disconnecting-child"});
    } catch (const std::exception&) {
        report.fail("cannot start a disconnecting client");
        return;
    }
    ++report.disconnects;
}

void chaos_client(eci::ECI::Stub& stub, const Options& options, unsigned seed, Clock::time_point end,
                  std::atomic<Clock::rep>& last_init) {
    std::mt19937 random(seed);
    while (Clock::now() < end && report.calls < options.max_calls) {
        const unsigned choice = random() % 100;
        if (choice < 8) {
            call_stop(stub);
        } else if (choice < 22) {
            call_parameter(stub, random);
        } else if (choice < 23) {
            // Init now and then, at most one every five seconds in all.
            const auto now = Clock::now().time_since_epoch().count();
            auto last = last_init.load();
            if (now - last > std::chrono::duration_cast<Clock::duration>(5s).count() &&
                last_init.compare_exchange_strong(last, now)) {
                call_init(stub, options.engine);
            }
        } else {
            Stream stream(stub);
            const int texts = 1 + static_cast<int>(random() % 4);
            for (int i = 0; i < texts; ++i) {
                stream.add_text("chaos");
                if (random() % 3 == 0) stream.insert_index(static_cast<int>(random() % 1000));
            }
            if (random() % 10 == 0) stream.send(eci::TtsRequest());  // nothing set
            if (random() % 2) stream.insert_index(end_of_utterance);
            if (random() % 5 != 0) stream.synth();
            // Listen for a while, then end one of three ways.
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
            const unsigned ending = random() % 10;
            if (ending == 0) {
                stream.cancel();
                stream.finish();
                ++report.cancelled;
                continue;
            }
            if (ending == 1) {
                stream.terminate();
                stream.add_text("after terminate");  // never read
            }
            const grpc::Status status = stream.finish();
            if (!status.ok()) report.fail("chaos stream: status " + status.error_message());
            well_formed_end(stream.events(), "chaos stream");
        }
    }
}

void chaos_phase(eci::ECI::Stub& stub, const Options& options, std::mt19937& random,
                 double seconds, std::atomic<Clock::rep>& last_init) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    std::vector<std::thread> clients;
    for (int i = 0; i < options.clients; ++i) {
        clients.emplace_back(chaos_client, std::ref(stub), std::cref(options),
                             static_cast<unsigned>(random()), end, std::ref(last_init));
    }
    // One client at a time that disconnects mid-speech.
    std::thread disconnector([&] {
        while (Clock::now() < end) {
            spawn_disconnect();
            std::this_thread::sleep_for(500ms);
        }
    });
    for (auto& c : clients) c.join();
    disconnector.join();
}

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--server") options.server = value();
        else if (arg == "--engine") options.engine = value();
        else if (arg == "--seconds") options.seconds = std::atof(value().c_str());
        else if (arg == "--clients") options.clients = std::atoi(value().c_str());
        else if (arg == "--max-calls") options.max_calls = std::atol(value().c_str());
        else if (arg == "--seed") options.seed = static_cast<unsigned>(std::atol(value().c_str()));
        else if (arg == "--rss-slack-kib") options.rss_slack_kib = std::atol(value().c_str());
        else return false;
    }
    return !options.server.empty() && !options.engine.empty() && options.seconds > 0 &&
           options.clients > 0 && options.max_calls > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--disconnecting-child") return disconnecting_child();
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: eci-soak --server PATH --engine PATH [--seconds N] [--clients N]\n"
                     "                [--max-calls N] [--seed N] [--rss-slack-kib N]\n");
        return 2;
    }
    if (options.seed == 0) options.seed = static_cast<unsigned>(std::random_device{}());
    std::printf("soak: seed %u, %d clients, %.0f s, at most %ld calls\n", options.seed,
                options.clients, options.seconds, options.max_calls);
    std::fflush(stdout);
    signal(SIGPIPE, SIG_IGN);

    ServerProcess server;
    if (!server.start(options)) return 1;
    auto channel = grpc::CreateChannel(server_address, grpc::InsecureChannelCredentials());
    auto stub = eci::ECI::NewStub(channel);

    const auto started = Clock::now();
    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options.seconds));
    const auto warm_after = started + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(
                                              std::min(10.0, options.seconds / 4)));
    std::mt19937 random(options.seed);
    std::atomic<Clock::rep> last_init{0};
    long rss_warm = -1, inits_at_warm = 0;
    int rounds = 0;

    if (call_init(*stub, options.engine)) {
        while (Clock::now() < deadline && report.calls < options.max_calls && server.alive()) {
            solo_phase(*stub, random);
            stop_phase(*stub, random);
            const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            chaos_phase(*stub, options, random, std::clamp(left, 0.5, options.chaos_slice_seconds),
                        last_init);
            ++rounds;
            if (rss_warm < 0 && Clock::now() >= warm_after) {
                settle(*stub);
                rss_warm = server.rss_kib();
                inits_at_warm = report.inits;
            }
        }
        // The last word: one more exact utterance after everything.
        solo_phase(*stub, random);
    }

    const bool alive = server.alive();
    if (!alive) report.fail("the server died");
    settle(*stub);
    const long rss_end = alive ? server.rss_kib() : -1;
    // The test engine keeps no call log here (log=0); every Init leaves an
    // engine instance with its thread.
    const long allowance = options.rss_slack_kib + 128 * (report.inits - inits_at_warm);
    if (alive && rss_warm > 0 && rss_end - rss_warm > allowance) {
        report.fail("resident memory grew from " + std::to_string(rss_warm) + " KiB to " +
                    std::to_string(rss_end) + " KiB (allowed " + std::to_string(allowance) + ")");
    }
    server.stop();

    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    report.print_failures();
    std::printf(
        "soak: clients %d, calls %ld, streams %ld (cancelled %ld, disconnected %ld), stops %ld, "
        "inits %ld, rounds %d (solo %ld, stop %ld, stop too late %ld, max in flight after Stop %ld), "
        "duration %.1f s, rss after warm-up %ld KiB, at end %ld KiB (allowed growth %ld KiB), "
        "failures %ld\n",
        options.clients, report.calls.load(), report.streams.load(), report.cancelled.load(),
        report.disconnects.load(), report.stops.load(), report.inits.load(), rounds,
        report.solo_rounds.load(), report.stop_rounds.load(), report.stop_rounds_late.load(),
        report.max_in_flight.load(), seconds, rss_warm, rss_end, allowance, report.failures.load());
    return report.failures == 0 && rounds > 0 ? 0 : 1;
}
