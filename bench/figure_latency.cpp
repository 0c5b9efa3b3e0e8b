// Figures 1 and 2 with the test engine: how soon the first audio of an
// utterance arrives, and its end, for the server, direct and bare.
#include "direct_engine.h"
#include "figures.h"

namespace bench {
namespace {

// "p50" for the 50th percentile. Appended, not `"p" + std::to_string(...)`:
// GCC 12 sees a false overlap in that (-Wrestrict) in a Release build.
std::string percentile_name(double p) {
    std::string name = "p";
    name += std::to_string(static_cast<int>(p));
    return name;
}

}  // namespace

void add_latency_rows(const std::string& figure, const LatencySeries& server,
                      const LatencySeries& direct, const std::optional<LatencySeries>& bare,
                      bool first_audio, const std::string& note) {
    for (double p : {50.0, 90.0, 99.0}) {
        const auto pick = [&](const LatencySeries& s) {
            return (first_audio ? s.first_audio : s.end).percentile(p);
        };
        Row row{figure, percentile_name(p), "us"};
        row.server = pick(server);
        row.direct = pick(direct);
        if (bare) row.bare = pick(*bare);
        if (first_audio && bare && p != 90.0) {
            const double factor = p == 50.0 ? 1.2 : 1.5;
            const double limit = factor * (*row.bare + *row.direct);
            char text[96];
            std::snprintf(text, sizeof text, "<= %.1fx (bare + direct) = %.0f us", factor, limit);
            row.target = text;
            row.met = *row.server <= limit;
        }
        row.note = note;
        add_row(row);
    }
    if (first_audio) {
        const double s = server.first_audio.percentile(50), d = direct.first_audio.percentile(50);
        Row ratio{figure, "p50 server / direct", "x"};
        ratio.server = d > 0 ? s / d : 0;
        add_row(ratio);
        for (double p : {50.0, 99.0}) {
            Row overhead{figure, percentile_name(p) + " overhead server - direct", "us"};
            overhead.server = server.first_audio.percentile(p) - direct.first_audio.percentile(p);
            add_row(overhead);
        }
    }
}

bool run_latency_test_engine(const Options& options) {
    const EngineSetup setup{7, 0};  // a sentence: 7 x 3300 samples, about 2 s of audio
    const std::size_t expected = setup.bytes_per_text();
    std::printf("latency, test engine: %d utterances of %zu bytes each\n", options.utterances, expected);
    std::fflush(stdout);

    LatencySeries direct;
    {
        DirectEngine engine(options.test_engine);
        configure_test_engine(options.test_engine, setup.config());
        direct = time_utterances(options, expected, [&] { return engine.speak(1, "x"); });
    }
    LatencySeries bare;
    {
        RunningServer server = start_bare_server(options, setup.bare_blocks());
        bare = time_over_grpc(options, server.port, nullptr, expected, "x");
    }
    LatencySeries real;
    {
        RunningServer server = start_real_server(options, {setup.environment()});
        real = time_over_grpc(options, server.port, &options.test_engine, expected, "x");
    }
    if (!direct.ok || !bare.ok || !real.ok) return false;
    add_latency_rows("1 first audio, test engine", real, direct, bare, true, "");
    add_latency_rows("2 time to end, test engine", real, direct, bare, false, "7 blocks of 6600 B");
    return true;
}

}  // namespace bench
