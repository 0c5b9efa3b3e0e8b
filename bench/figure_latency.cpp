// Figures 1 and 2 with the test engine: how soon the first audio of an
// utterance arrives, and its end, for the server, direct, the synchronous
// reference and bare.
#include <algorithm>

#include "direct_engine.h"
#include "figures.h"

namespace bench {
namespace {

// The ways are timed in turns of this many utterances each, so that a change
// in the machine's load falls on all of them alike.
constexpr int utterances_per_turn = 50;

// Times options.utterances utterances of each way (after options.warmup
// untimed ones each), the ways taking turns.
std::vector<LatencySeries> time_in_turns(const Options& options, std::size_t expected_bytes,
                                         const std::vector<std::function<Utterance()>>& ways) {
    std::vector<LatencySeries> series(ways.size());
    Options warmup = options;
    warmup.utterances = 0;
    for (std::size_t w = 0; w < ways.size(); ++w)
        series[w] = time_utterances(warmup, expected_bytes, ways[w]);
    Options turn = options;
    turn.warmup = 0;
    for (int done = 0; done < options.utterances; done += utterances_per_turn) {
        turn.utterances = std::min(utterances_per_turn, options.utterances - done);
        for (std::size_t w = 0; w < ways.size(); ++w) {
            if (!series[w].ok) continue;
            const LatencySeries part = time_utterances(turn, expected_bytes, ways[w]);
            series[w].ok = part.ok;
            series[w].first_audio.add_all(part.first_audio);
            series[w].end.add_all(part.end);
        }
    }
    return series;
}

// "p50" for the 50th percentile. Appended, not `"p" + std::to_string(...)`:
// GCC 12 sees a false overlap in that (-Wrestrict) in a Release build.
std::string percentile_name(double p) {
    std::string name = "p";
    name += std::to_string(static_cast<int>(p));
    return name;
}

}  // namespace

void add_latency_rows(const std::string& figure, const LatencySeries& server,
                      const LatencySeries& direct, const std::optional<LatencySeries>& sync,
                      const std::optional<LatencySeries>& bare, bool first_audio,
                      const std::string& note) {
    for (double p : {50.0, 90.0, 99.0}) {
        const auto pick = [&](const LatencySeries& s) {
            return (first_audio ? s.first_audio : s.end).percentile(p);
        };
        Row row{figure, percentile_name(p), "us"};
        row.server = pick(server);
        row.direct = pick(direct);
        if (sync) row.sync = pick(*sync);
        if (bare) row.bare = pick(*bare);
        if (sync && p == 50.0) {
            row.target = "<= 1.0x sync";
            row.met = *row.server <= *row.sync;
            char ratio[48];
            std::snprintf(ratio, sizeof ratio, "%.2fx sync", *row.server / *row.sync);
            row.note = ratio;
        } else if (first_audio && bare && p == 99.0) {
            const double limit = 1.5 * (*row.bare + *row.direct);
            char text[96];
            std::snprintf(text, sizeof text, "<= 1.5x (bare + direct) = %.0f us", limit);
            row.target = text;
            row.met = *row.server <= limit;
        }
        if (!note.empty()) row.note += (row.note.empty() ? "" : "; ") + note;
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
    // The three servers are up together and take turns; each waits idle
    // while another is timed.
    RunningServer bare_server = start_bare_server(options, setup.bare_blocks());
    RunningServer sync_server = start_sync_server(options, {setup.environment()});
    RunningServer real_server = start_real_server(options, {setup.environment()});
    std::vector<LatencySeries> timed;
    {
        TtsSession real(real_server.port, &options.test_engine);
        TtsSession sync(sync_server.port, &options.test_engine);
        TtsSession bare(bare_server.port, nullptr);
        timed = time_in_turns(
            options, expected,
            {[&] { return speak(real.stream(), 1, "x"); }, [&] { return speak(sync.stream(), 1, "x"); },
             [&] { return speak(bare.stream(), 1, "x"); }});
    }
    const LatencySeries &real = timed[0], &sync = timed[1], &bare = timed[2];
    if (!direct.ok || !bare.ok || !sync.ok || !real.ok) return false;
    add_latency_rows("1 first audio, test engine", real, direct, sync, bare, true, "");
    add_latency_rows("2 time to end, test engine", real, direct, sync, bare, false,
                     "7 blocks of 6600 B");
    return true;
}

}  // namespace bench
