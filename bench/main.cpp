// eci-bench: how soon audio reaches a client, how soon speech stops, how fast
// audio flows and what it costs, measured four ways side by side:
//   server  the real eci-server binary, over loopback on its fixed port;
//   direct  the same engine library driven in this process through EciEngine
//           (callback, batching and locking as the server has them, no
//           transport): the limit of the design;
//   sync    eci-bench-sync, the engine called on each Tts call's own thread
//           with blocking writes: the synchronous reference for latency;
//   bare    eci-bench-bare, a gRPC server that only writes ready-made blocks
//           of the same sizes: the limit of the transport.
// With the bundled engine, the espeak-ng command run once per utterance is
// measured as well. A table goes to standard output, and with --json FILE
// the same rows go to a file. Each figure is measured in a figure_*.cpp.
#include <csignal>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "figures.h"
#include "support/child_process.h"
#include "support/command_line.h"

namespace {

using namespace bench;

// Reads the command line into `options`; an exit code when the run ends here
// (--help, or a bad option, which CLI11 has explained).
std::optional<int> parse_options(int argc, char** argv, Options& options) {
    CLI::App app{
        "eci-bench: latency, Stop, throughput and cost of eci-server, side by side with\n"
        "the engine in process, a synchronous reference server and a bare gRPC server"};
    app.add_option("--utterances", options.utterances, "timed utterances per latency figure")
        ->check(support::above_zero);
    app.add_option("--paced-trials", options.paced_trials, "Stop calls timed against a paced reader")
        ->check(support::above_zero);
    app.add_option("--stop-trials", options.stop_trials, "Stop calls timed")->check(support::above_zero);
    app.add_option("--throughput-mib", options.throughput_mib, "audio moved per throughput figure, MiB")
        ->check(support::above_zero);
    app.add_flag("--quick", options.quick, "a few of each: the CI smoke run");
    app.add_option("--json", options.json, "write the rows as JSON to FILE");
    app.add_option("--server", options.server, "the eci-server binary")->capture_default_str();
    app.add_option("--bare", options.bare, "the eci-bench-bare binary")->capture_default_str();
    app.add_option("--sync", options.sync, "the eci-bench-sync binary")->capture_default_str();
    app.add_option("--test-engine", options.test_engine, "the test engine library")
        ->capture_default_str();
    app.add_option("--bundled-engine", options.bundled_engine, "the bundled engine library")
        ->capture_default_str();
    app.add_option("--port-wait", options.port_wait_seconds, "seconds to wait for port 18951 to be free")
        ->check(support::zero_or_more);
    app.add_option("--only", options.only, "comma-separated parts to run: " + std::string(all_parts));
    if (const auto done = support::parse_command_line(app, argc, argv)) return done;
    if (options.quick) {
        options.utterances = std::min(options.utterances, 5);
        options.warmup = 2;
        options.stop_trials = std::min(options.stop_trials, 3);
        options.paced_trials = std::min(options.paced_trials, 2);
        options.throughput_mib = std::min(options.throughput_mib, 4.0);
        options.port_wait_seconds = std::min(options.port_wait_seconds, 600);
    }
    return std::nullopt;
}

void on_signal(int signal) {
    support::kill_all_children();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const auto done = parse_options(argc, argv, options)) return *done;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    const auto start = Clock::now();
    bool ok = true;
    try {
        if (options.runs("latency")) ok = run_latency_test_engine(options) && ok;
        if (options.runs("bundled")) ok = run_latency_bundled_engine(options) && ok;
        if (options.runs("stop")) ok = run_stop(options) && ok;
        if (options.runs("paced-stop")) ok = run_paced_stop(options) && ok;
        if (options.runs("throughput")) ok = run_throughput(options) && ok;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "eci-bench: %s\n", e.what());
        ok = false;
    }
    support::kill_all_children();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    print_table();
    std::printf(
        "\n%d utterances per latency figure, %d Stop trials, %.0f MiB per throughput figure; %.0f s\n",
        options.utterances, options.stop_trials, options.throughput_mib, seconds);
    if (!options.json.empty()) write_json(options.json, options, seconds);
    if (!ok) {
        std::fprintf(stderr, "eci-bench: a measurement failed; its rows are missing\n");
        return 1;
    }
    return 0;
}
