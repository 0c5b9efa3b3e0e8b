// Figure 6: Stop while a client that reads at the pace of playback receives a
// long text. The client reads an audio event, then sleeps for as long as the
// event plays (bytes / 22050 s), as a screen reader feeding a sound device
// does; a second client calls Stop 1.5 s after synth. Stop has a deadline,
// so a server that blocks it cannot hang the bench: a call past the deadline
// counts as a timeout, with the deadline as its time. The same is measured
// against eci-bench-bare, whose Stop is a bare unary call.
#include <filesystem>

#include "figures.h"
#include "support/tts_call.h"

namespace bench {
namespace {

constexpr auto stop_after = std::chrono::milliseconds(1500);
constexpr auto stop_deadline = std::chrono::seconds(5);
constexpr int sentence_repeats = 400;
const std::string long_sentence = "This is a long text that goes on. ";

struct PacedStopSeries {
    Samples latency_us;
    int timeouts = 0;
    int failures = 0;  // Stop answered with an error other than its deadline
};

// A Stop call with its deadline; its time in microseconds, and whether it
// ran past the deadline.
double timed_stop(eci::ECI::Stub& stub, bool& timed_out, bool& failed) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + stop_deadline);
    eci::Empty request, reply;
    const auto start = Clock::now();
    const grpc::Status status = stub.Stop(&context, request, &reply);
    const double us = micros(Clock::now() - start);
    timed_out = status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
    failed = !status.ok() && !timed_out;
    return us;
}

// `trials` rounds against the server on `port`: the paced reader gets the
// long text in `texts` add_text requests, Stop comes 1.5 s after synth.
PacedStopSeries paced_stop_trials(int port, const std::string* library, int trials,
                                  const std::vector<std::string>& texts) {
    auto reader_stub = eci::ECI::NewStub(make_channel(port));
    auto stopper_stub = eci::ECI::NewStub(make_channel(port));
    if (library != nullptr) init_engine(*reader_stub, *library);
    PacedStopSeries series;
    for (int i = 0; i < trials; ++i) {
        {
            support::TtsCall reader(*reader_stub, [](const eci::TtsEvent& event) {
                if (!event.has_audio()) return;
                const double seconds =
                    static_cast<double>(event.audio().pcm().size()) / bytes_per_audio_second;
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            });
            for (const std::string& text : texts)
                reader.add_text(text);
            reader.insert_index(end_of_utterance);
            const auto synth_sent = Clock::now();
            reader.synth();
            std::this_thread::sleep_until(synth_sent + stop_after);

            bool timed_out = false, failed = false;
            series.latency_us.add(timed_stop(*stopper_stub, timed_out, failed));
            if (timed_out) ++series.timeouts;
            if (failed) ++series.failures;
            reader.cancel();
        }
        // Whatever the engine still had to say goes before the next round.
        bool timed_out = false, failed = false;
        timed_stop(*stopper_stub, timed_out, failed);
    }
    return series;
}

}  // namespace

bool run_paced_stop(const Options& options) {
    // The bundled engine speaks the text for many minutes; without it the
    // test engine gets one text per sentence, 7 blocks each.
    const bool bundled = std::filesystem::exists(options.bundled_engine);
    const EngineSetup test_setup{7, 0};
    std::vector<std::string> texts;
    if (bundled) {
        std::string text;
        for (int i = 0; i < sentence_repeats; ++i)
            text += long_sentence;
        texts.push_back(text);
    } else {
        texts.assign(sentence_repeats, long_sentence);
    }
    std::printf("paced stop: %d trials, %s engine, Stop after %lld ms with a %lld s deadline\n",
                options.paced_trials, bundled ? "bundled" : "test",
                static_cast<long long>(stop_after.count()),
                static_cast<long long>(stop_deadline.count()));
    std::fflush(stdout);

    PacedStopSeries bare;
    {
        RunningServer server = start_bare_server(options, test_setup.bare_blocks());
        bare = paced_stop_trials(server.port, nullptr, options.paced_trials, texts);
    }
    PacedStopSeries real;
    {
        RunningServer server =
            start_real_server(options, bundled ? std::vector<std::string>{}
                                               : std::vector<std::string>{test_setup.environment()});
        real = paced_stop_trials(server.port, bundled ? &options.bundled_engine : &options.test_engine,
                                 options.paced_trials, texts);
    }

    const std::string figure = "6 Stop, paced reader";
    for (double p : {50.0, 99.0}) {
        Row row{figure, "Stop call p" + std::to_string(static_cast<int>(p)), "us"};
        row.server = real.latency_us.percentile(p);
        row.bare = bare.latency_us.percentile(p);
        if (p == 50.0) row.note = bundled ? "bundled engine" : "test engine, 7 blocks per sentence";
        add_row(row);
    }
    Row timeouts{figure, "Stop calls past the 5 s deadline", "calls"};
    timeouts.server = real.timeouts;
    timeouts.bare = bare.timeouts;
    timeouts.target = "0";
    timeouts.met = real.timeouts == 0;
    timeouts.note = std::to_string(real.timeouts) + " of " + std::to_string(options.paced_trials) +
                    " timed out (counted at the time the deadline cut them)";
    add_row(timeouts);
    if (real.failures + bare.failures > 0) {
        std::fprintf(stderr, "eci-bench: %d Stop calls failed\n", real.failures + bare.failures);
        return false;
    }
    return true;
}

}  // namespace bench
