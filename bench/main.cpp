// eci-bench: how soon audio reaches a client, how soon speech stops, how fast
// audio flows and what it costs, measured three ways side by side:
//   server  the real eci-server binary, over loopback on its fixed port;
//   direct  the same engine library driven in this process through EciEngine
//           (callback, batching and locking as the server has them, no
//           transport): the limit of the design;
//   bare    eci-bench-bare, a gRPC server that only writes ready-made blocks
//           of the same sizes: the limit of the transport.
// With the bundled engine, the espeak-ng command run once per utterance is
// measured as well. A table goes to standard output, and with --json FILE
// the same rows go to a file. Each figure is measured in a figure_*.cpp.
#include <csignal>

#include <cstdio>
#include <stdexcept>

#include "figures.h"
#include "support/child_process.h"

namespace {

using namespace bench;

void usage() {
    std::fprintf(stderr,
                 "usage: eci-bench [--utterances N] [--stop-trials N] [--throughput-mib M]\n"
                 "                 [--quick] [--json FILE] [--server PATH] [--bare PATH]\n"
                 "                 [--test-engine PATH] [--bundled-engine PATH]\n"
                 "                 [--port-wait SECONDS] [--only latency,bundled,stop,throughput]\n");
}

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
            return argv[++i];
        };
        if (option == "--utterances") options.utterances = std::stoi(value());
        else if (option == "--stop-trials") options.stop_trials = std::stoi(value());
        else if (option == "--throughput-mib") options.throughput_mib = std::stod(value());
        else if (option == "--quick") options.quick = true;
        else if (option == "--json") options.json = value();
        else if (option == "--server") options.server = value();
        else if (option == "--bare") options.bare = value();
        else if (option == "--test-engine") options.test_engine = value();
        else if (option == "--bundled-engine") options.bundled_engine = value();
        else if (option == "--port-wait") options.port_wait_seconds = std::stoi(value());
        else if (option == "--only") options.only = value();
        else return false;
    }
    if (options.quick) {
        options.utterances = std::min(options.utterances, 5);
        options.warmup = 2;
        options.stop_trials = std::min(options.stop_trials, 3);
        options.throughput_mib = std::min(options.throughput_mib, 4.0);
        options.port_wait_seconds = std::min(options.port_wait_seconds, 600);
    }
    return options.utterances > 0 && options.stop_trials > 0 && options.throughput_mib > 0;
}

void on_signal(int signal) {
    support::kill_all_children();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}


}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        if (!parse_options(argc, argv, options)) {
            usage();
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "eci-bench: %s\n", e.what());
        usage();
        return 2;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    const auto start = Clock::now();
    bool ok = true;
    try {
        if (options.runs("latency")) ok = run_latency_test_engine(options) && ok;
        if (options.runs("bundled")) ok = run_latency_bundled_engine(options) && ok;
        if (options.runs("stop")) ok = run_stop(options) && ok;
        if (options.runs("throughput")) ok = run_throughput(options) && ok;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "eci-bench: %s\n", e.what());
        ok = false;
    }
    support::kill_all_children();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    print_table();
    std::printf("\n%d utterances per latency figure, %d Stop trials, %.0f MiB per throughput figure; %.0f s\n",
                options.utterances, options.stop_trials, options.throughput_mib, seconds);
    if (!options.json.empty()) write_json(options.json, options, seconds);
    if (!ok) {
        std::fprintf(stderr, "eci-bench: a measurement failed; its rows are missing\n");
        return 1;
    }
    return 0;
}
