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
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "soak.h"
#include "support/child_process.h"
#include "support/command_line.h"
#include "support/emulation.h"
#include "support/process_info.h"

namespace {

using namespace soak;

class ServerProcess {
public:
    bool start(const Options& options) {
        std::string sizes;
        for (int s : waveform_sizes)
            sizes += (sizes.empty() ? "" : ",") + std::to_string(s);
        support::ChildOptions child_options;
        child_options.environment = {"ECI_TEST_ENGINE=async=1;delay_us=" +
                                     std::to_string(message_delay_us) + ";sizes=" + sizes + ";log=0"};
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

// Reads the command line into `options`; an exit code when the run ends here
// (--help, or a bad option, which CLI11 has explained).
std::optional<int> parse_options(int argc, char** argv, Options& options) {
    CLI::App app{"eci-soak: the real eci-server under many concurrent clients"};
    app.add_option("--server", options.server, "the eci-server binary")->required();
    app.add_option("--engine", options.engine, "the test engine library")->required();
    app.add_option("--seconds", options.seconds, "how long to run")->check(support::above_zero);
    app.add_option("--clients", options.clients, "concurrent clients in the chaos phase")
        ->check(support::above_zero);
    app.add_option("--max-calls", options.max_calls, "stop after this many calls")
        ->check(support::above_zero);
    app.add_option("--seed", options.seed, "random seed; 0 picks one");
    app.add_option("--rss-slack-kib", options.rss_slack_kib, "allowed growth of resident memory, KiB")
        ->check(support::zero_or_more);
    return support::parse_command_line(app, argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--disconnecting-child") return disconnecting_child();
    Options options;
    if (const auto done = parse_options(argc, argv, options)) return *done;
    if (options.seed == 0) options.seed = static_cast<unsigned>(std::random_device{}());
    std::printf("soak: seed %u, %d clients, %.0f s, at most %ld calls\n", options.seed, options.clients,
                options.seconds, options.max_calls);
    std::fflush(stdout);
    signal(SIGPIPE, SIG_IGN);

    ServerProcess server;
    if (!server.start(options)) return 1;
    auto channel = grpc::CreateChannel(server_address, grpc::InsecureChannelCredentials());
    auto stub = eci::ECI::NewStub(channel);

    const auto started = Clock::now();
    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options.seconds));
    const auto warm_after =
        started + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(std::min(10.0, options.seconds / 4)));
    std::mt19937 random(options.seed);
    std::atomic<Clock::rep> last_init{0};
    long rss_warm = -1;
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
            }
        }
        // The last word: one more exact utterance after everything.
        solo_phase(*stub, random);
    }

    const bool alive = server.alive();
    if (!alive) report.fail("the server died");
    settle(*stub);
    const long rss_end = alive ? server.rss_kib() : -1;
    // The test engine keeps no call log here (log=0), and every Init deletes
    // the instance it replaces: memory stays within the slack however many
    // Inits there were.
    const long allowance = options.rss_slack_kib;
    const std::string why_not_compared = why_resident_size_is_not_the_programs();
    if (!why_not_compared.empty()) {
        std::printf("soak: resident memory not compared: %s\n", why_not_compared.c_str());
    } else if (alive && rss_warm > 0 && rss_end - rss_warm > allowance) {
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
