// Figures 1 and 2 with the bundled engine, against the espeak-ng command run
// once per utterance.
#include <filesystem>

#include "direct_engine.h"
#include "figures.h"
#include "process.h"

namespace bench {

// Times the same sentence three ways, one after another: in-process, through the server over gRPC,
// and as a fresh espeak-ng process for each utterance. Rows are added only once both engine series
// have succeeded; a failure in either returns false. A missing engine or a failing command is
// reported as a row instead, and the result is still true.
bool run_latency_bundled_engine(const Options& options) {
    if (!std::filesystem::exists(options.bundled_engine)) {
        Row row{"1 first audio, bundled", "skipped", "-"};
        row.note = "bundled engine not built: " + options.bundled_engine;
        add_row(row);
        std::printf("latency, bundled engine: skipped, %s is not built\n",
                    options.bundled_engine.c_str());
        return true;
    }
    std::printf("latency, bundled engine: %d utterances of \"%s\"\n", options.utterances,
                sentence.c_str());
    std::fflush(stdout);

    LatencySeries direct;
    {
        // The block destroys the direct engine before the server starts, so the two are never
        // timed side by side.
        DirectEngine engine(options.bundled_engine);
        direct = time_utterances(options, 0, [&] { return engine.speak(1, sentence); });
    }
    LatencySeries real;
    {
        RunningServer server = start_real_server(options, {});
        real = time_over_grpc(options, server.port, &options.bundled_engine, 0, sentence);
    }
    // The command a script would run instead: a process per utterance.
    Samples command_first, command_end;
    bool command_ok = true;
    for (int i = 0; i < options.utterances; ++i) {
        const bench::CommandTiming t =
            bench::time_command_output(options.espeak_command, {"--stdout", sentence});
        if (!t.ok) {
            // One failure ends the loop. The samples gathered so far go unused, since every later
            // read of them is guarded by command_ok.
            command_ok = false;
            break;
        }
        command_first.add(t.first_byte_us);
        command_end.add(t.end_us);
    }
    if (!direct.ok || !real.ok) return false;

    for (double p : {50.0, 90.0, 99.0}) {
        Row row{"1 first audio, bundled", "p" + std::to_string(static_cast<int>(p)), "us"};
        row.server = real.first_audio.percentile(p);
        row.direct = direct.first_audio.percentile(p);
        if (command_ok) row.command = command_first.percentile(p);
        if (command_ok && p == 50.0) {
            row.target = "espeak-ng command >= 10x server";
            // With a server p50 of 2000 us, a command p50 of 25000 us meets the target, because
            // 25000 >= 20000.
            row.met = *row.command >= 10 * *row.server;
        }
        add_row(row);
    }
    // The two columns divide differently: p50s of 1000 us direct, 1500 us server and 30000 us
    // command give 1.5 under server and 20 under command.
    Row ratio{"1 first audio, bundled", "p50 server / direct", "x"};
    ratio.server = real.first_audio.percentile(50) / direct.first_audio.percentile(50);
    if (command_ok) ratio.command = command_first.percentile(50) / real.first_audio.percentile(50);
    ratio.note = "espeak-ng column: command / server";
    add_row(ratio);
    Row overhead{"1 first audio, bundled", "p50 overhead server - direct", "us"};
    // A difference of two medians, not the median of paired differences.
    overhead.server = real.first_audio.percentile(50) - direct.first_audio.percentile(50);
    add_row(overhead);
    for (double p : {50.0, 90.0, 99.0}) {
        Row row{"2 time to end, bundled", "p" + std::to_string(static_cast<int>(p)), "us"};
        row.server = real.end.percentile(p);
        row.direct = direct.end.percentile(p);
        if (command_ok) row.command = command_end.percentile(p);
        add_row(row);
    }
    if (!command_ok) {
        Row row{"1 first audio, bundled", "espeak-ng command", "-"};
        row.note = "the espeak-ng command failed";
        add_row(row);
    }
    return true;
}

}  // namespace bench
