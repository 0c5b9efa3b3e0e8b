// Figure 3: how long Stop takes while the engine speaks, and whether any
// audio of the stopped speech arrives after its reply on a connection read
// in order.
#include <optional>
#include <random>

#include "direct_engine.h"
#include "figures.h"
#include "raw_grpc_connection.h"

namespace bench {
namespace {

// What the connection has delivered in the current trial, as its frames
// arrived: audio counts as after the reply once the frame that ended the
// Stop call has been handled.
struct Trial {
    std::size_t bytes = 0;
    std::int32_t stop_call = -1;
    bool stop_replied = false;
    int stop_status = -1;
    std::size_t bytes_after_stop = 0;
    int last_index = 0;
    bool ended_early = false;
};

template <class Fill>
void send(RawGrpcConnection& connection, Fill fill) {
    eci::TtsRequest request;
    fill(request);
    connection.send_tts_request(request);
}

// Stop calls timed over one connection, and the audio that came after their
// replies.
struct StopTrials {
    Samples latency;
    std::size_t bytes_after = 0;
    int trials_with_late_audio = 0;
};

// Runs `trials` Stop trials against the server on `port`, which speaks
// `texts` texts per utterance. With `stops_speech`, a trial whose speech
// ended before the Stop reply is an error (the engine was not paced as
// meant); the bare server stops nothing, so there it is not.
std::optional<StopTrials> time_stops(int port, const std::string& test_engine, int trials, int texts,
                                     bool stops_speech, std::mt19937& random) {
    std::uniform_int_distribution<int> pause_us(0, 3000);
    {
        auto stub = eci::ECI::NewStub(make_channel(port));
        init_engine(*stub, test_engine);
    }
    // The trials run on one connection read in order by this thread alone,
    // so "after the reply" is the order of the wire itself.
    RawGrpcConnection connection(port);
    Trial trial;
    connection.on_tts_event = [&trial](const eci::TtsEvent& event) {
        if (event.has_audio()) {
            trial.bytes += event.audio().pcm().size();
            if (trial.stop_replied) trial.bytes_after_stop += event.audio().pcm().size();
        } else if (event.has_index()) {
            trial.last_index = event.index().value();
            if (trial.last_index == -1 && !trial.stop_replied) trial.ended_early = true;
        }
    };
    connection.on_unary_reply = [&trial](std::int32_t call, int status) {
        if (call != trial.stop_call) return;
        trial.stop_replied = true;
        trial.stop_status = status;
    };
    const auto wait = [&connection](const std::function<bool()>& done, const char* what) {
        if (connection.run_until(done, std::chrono::seconds(10))) return true;
        std::fprintf(stderr, "eci-bench: stop: no %s within 10 s\n", what);
        return false;
    };
    StopTrials result;
    connection.open_tts();
    for (int i = 0; i < trials; ++i) {
        trial = Trial{};
        for (int t = 0; t < texts; ++t) {
            send(connection, [](eci::TtsRequest& r) { r.mutable_add_text()->set_text("x"); });
        }
        send(connection,
             [](eci::TtsRequest& r) { r.mutable_insert_index()->set_index(end_of_utterance); });
        send(connection, [](eci::TtsRequest& r) { r.mutable_synth(); });
        if (!wait([&] { return trial.bytes > 0; }, "audio")) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));

        const auto start = Clock::now();
        trial.stop_call = connection.start_unary("/eci.ECI/Stop", eci::Empty{});
        if (!wait([&] { return trial.stop_replied; }, "Stop reply")) return std::nullopt;
        const double us = micros(Clock::now() - start);
        if (trial.stop_status != 0) {
            std::fprintf(stderr, "eci-bench: Stop failed with status %d\n", trial.stop_status);
            return std::nullopt;
        }
        result.latency.add(us);

        // An index mark spoken alone after the Stop: whatever the stream
        // delivers before it came after the reply.
        const int mark = 100000 + i;
        send(connection, [&](eci::TtsRequest& r) { r.mutable_insert_index()->set_index(mark); });
        send(connection, [](eci::TtsRequest& r) { r.mutable_synth(); });
        if (!wait([&] { return trial.last_index == mark; }, "fence mark")) return std::nullopt;
        if (stops_speech && trial.ended_early) {
            std::fprintf(stderr, "eci-bench: speech ended before Stop in trial %d\n", i);
            return std::nullopt;
        }
        result.bytes_after += trial.bytes_after_stop;
        if (trial.bytes_after_stop > 0) ++result.trials_with_late_audio;
    }
    connection.close_tts();
    if (!wait([&connection] { return connection.tts_closed(); }, "end of the Tts call"))
        return std::nullopt;
    return result;
}

}  // namespace

bool run_stop(const Options& options) {
    // Speech paced at 1 ms per 3300-sample message, 4 texts of 32 messages, so
    // that Stop always lands in the middle of it.
    const EngineSetup setup{32, 1000};
    const int texts = 4;
    std::printf("stop: %d trials\n", options.stop_trials);
    std::fflush(stdout);
    std::mt19937 random(12345);

    Samples direct_latency;
    std::size_t direct_after = 0;
    {
        DirectEngine engine(options.test_engine);
        configure_test_engine(options.test_engine, setup.config());
        for (int i = 0; i < options.stop_trials; ++i) {
            engine.queue(texts, "x", true);
            engine.synthesize();
            if (!engine.wait_first_audio()) return false;
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
            direct_latency.add(engine.stop());
            if (!engine.fence(100000 + i)) return false;
            direct_after += engine.bytes_after_stop();
        }
    }

    std::optional<StopTrials> server;
    {
        RunningServer running = start_real_server(options, {setup.environment()});
        server = time_stops(running.port, options.test_engine, options.stop_trials, texts, true, random);
    }
    if (!server) return false;
    // The bare server's Stop stops nothing: what the count sees there is
    // the rest of each utterance, which shows that late audio is seen.
    std::optional<StopTrials> bare;
    {
        RunningServer running = start_bare_server(options, setup.bare_blocks());
        bare = time_stops(running.port, options.test_engine, options.stop_trials, texts, false, random);
    }
    if (!bare) return false;

    for (double p : {50.0, 90.0, 99.0}) {
        Row row{"3 stop", "Stop call p" + std::to_string(static_cast<int>(p)), "us"};
        row.server = server->latency.percentile(p);
        row.direct = direct_latency.percentile(p);
        row.bare = bare->latency.percentile(p);
        if (p == 50.0) row.note = "engine paced at 1 ms per message; server: raw HTTP/2 client";
        add_row(row);
    }
    Row after{"3 stop", "audio after the reply, total", "bytes"};
    after.server = static_cast<double>(server->bytes_after);
    after.direct = static_cast<double>(direct_after);
    after.bare = static_cast<double>(bare->bytes_after);
    after.target = "0";
    after.met = server->bytes_after == 0;
    after.note = std::to_string(server->trials_with_late_audio) + " of " +
                 std::to_string(options.stop_trials) +
                 " trials had late audio (one connection read in order); bare: its Stop stops nothing";
    add_row(after);
    return true;
}

}  // namespace bench
