// Figures 4 and 5: how fast audio flows to 1 and 8 clients, and what it
// costs the server in CPU time and memory.
#include <sys/resource.h>

#include <atomic>
#include <tuple>

#include "direct_engine.h"
#include "figures.h"
#include "support/process_info.h"

namespace bench {
namespace {

// Samples a process's resident size until stopped; keeps the largest.
class ResidentSampler {
public:
    // Starts sampling at once. Loading the peak and then storing the larger value needs no
    // compare-and-swap, because this thread is the only writer. A rise that comes and goes between
    // two samples 5 ms apart can be missed.
    explicit ResidentSampler(pid_t pid)
        : thread_([this, pid] {
              while (!done_.load()) {
                  peak_kib_.store(std::max(peak_kib_.load(), support::resident_kib(pid)));
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    // Joins on an early exit too; destroying a std::thread that is still joinable would terminate
    // the program.
    ~ResidentSampler() { finish(); }
    // Can be called again, as the destructor does after an explicit call: the joinable check skips
    // the second join. The peak is read after the join, so the last sample is included.
    long finish() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
        return peak_kib_.load();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<long> peak_kib_{0};
    // Must stay the last member: members are initialized in declaration order, and the thread
    // reads done_ and peak_kib_ as soon as it starts.
    std::thread thread_;
};

// What one stream_audio run measured. The rate is over wall time, and peak_kib is the whole
// resident size, not its growth during the run.
struct Flow {
    bool ok = true;
    double bytes_per_second = 0;
    double cpu_per_audio_second = 0;  // seconds of the server's CPU
    long peak_kib = 0;
};

// `clients` clients, each with its own connection, take turns: a turn opens
// a Tts call, speaks one utterance of `texts` texts and ends the call.
Flow stream_audio(int port, pid_t server_pid, int clients, int turns, int texts,
                  std::size_t expected_bytes, const std::string* library) {
    std::vector<std::unique_ptr<eci::ECI::Stub>> stubs;
    for (int c = 0; c < clients; ++c)
        stubs.push_back(eci::ECI::NewStub(make_channel(port)));
    // Init goes through one stub, before the clock, the CPU reading and the sampler start, so its
    // cost is in none of them. Callers pass null for the bare server and for a second run on a
    // server the first run has initialized.
    if (library != nullptr) init_engine(*stubs[0], *library);

    std::mutex turn_mutex;  // one turn on the engine at a time
    std::atomic<int> turns_left{turns};
    std::atomic<std::size_t> total_bytes{0};
    std::atomic<bool> ok{true};

    ResidentSampler sampler(server_pid);
    const double cpu_before = support::cpu_seconds(server_pid);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // fetch_sub returns the value before the subtraction, so exactly `turns` claims
            // succeed. With 10 turns and 8 clients, the claims that see 10 down to 1 speak; then
            // each thread sees 0 or less once and leaves.
            while (turns_left.fetch_sub(1) > 0) {
                // Held until end_call has returned, so utterances never overlap, and 8 clients
                // measure switching between connections rather than parallel speech.
                std::lock_guard turn(turn_mutex);
                grpc::ClientContext context;
                auto stream = stubs[c]->Tts(&context);
                const Utterance u = speak(*stream, texts, "x");
                end_call(*stream);
                // A failed or wrongly sized utterance marks the whole run as bad, but the
                // remaining turns still go on.
                if (!u.ok || u.bytes != expected_bytes) ok.store(false);
                total_bytes += u.bytes;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Wall time from before the threads are created until all are joined, so opening and ending
    // the calls and waiting for the lock count against the rate.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = support::cpu_seconds(server_pid) - cpu_before;
    Flow flow;
    flow.peak_kib = sampler.finish();
    flow.ok = ok.load();
    flow.bytes_per_second = static_cast<double>(total_bytes.load()) / seconds;
    // The bytes are turned into seconds of audio first: one utterance of 3379200 bytes is about
    // 153 s, so 0.306 s of CPU for it gives about 0.002, or 2 ms per audio second.
    flow.cpu_per_audio_second = cpu / (static_cast<double>(total_bytes.load()) / bytes_per_audio_second);
    return flow;
}

// User plus system time of all threads in this process, so the direct cost includes the bench's
// own work between the two readings.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

// Runs direct, bare, sync and real one after another, each in a block that ends its engine or
// server before the next begins. Rows are added only after every run has delivered all its audio;
// otherwise the result is false and no row appears.
bool run_throughput(const Options& options) {
    const EngineSetup setup{32, 0};  // as fast as the engine goes
    const int texts = 16;            // 16 x 32 x 6600 B = 3.4 MB, about 153 s of audio
    const std::size_t expected = setup.bytes_per_text() * texts;
    // The requested volume is cut down to whole utterances, with at least one: 100 MiB / 3379200 B
    // is 31.03, so 31 turns.
    const int turns = std::max(
        1, static_cast<int>(options.throughput_mib * 1048576.0 / static_cast<double>(expected)));
    // At least as many turns as clients, though which client takes each one is left to the shared
    // counter.
    const int turns8 = std::max(8, turns);
    std::printf("throughput: %d utterances of %zu bytes (1 client), %d (8 clients)\n", turns, expected,
                turns8);
    std::fflush(stdout);

    // Direct: the engine and the batching, with sinks that only count.
    double direct_rate = 0, direct_cpu = 0;
    {
        DirectEngine engine(options.test_engine);
        configure_test_engine(options.test_engine, setup.config());
        std::size_t bytes = 0;
        const double cpu_before = process_cpu_seconds();
        const auto start = Clock::now();
        for (int i = 0; i < turns; ++i) {
            const Utterance u = engine.speak(texts, "x");
            if (!u.ok || u.bytes != expected) return false;
            bytes += u.bytes;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        direct_rate = static_cast<double>(bytes) / seconds;
        direct_cpu =
            (process_cpu_seconds() - cpu_before) / (static_cast<double>(bytes) / bytes_per_audio_second);
    }

    Flow bare1, bare8;
    long bare_idle_kib = 0;
    {
        RunningServer server = start_bare_server(options, setup.bare_blocks());
        bare_idle_kib = support::resident_kib(server.process->pid());
        bare1 = stream_audio(server.port, server.process->pid(), 1, turns, texts, expected, nullptr);
        // Runs on the same process as the 1-client run, so its peak includes memory kept from that
        // run.
        bare8 = stream_audio(server.port, server.process->pid(), 8, turns8, texts, expected, nullptr);
    }

    Flow sync1, sync8;
    {
        RunningServer server = start_sync_server(options, {setup.environment()});
        const pid_t pid = server.process->pid();
        sync1 = stream_audio(server.port, pid, 1, turns, texts, expected, &options.test_engine);
        // Null because the run above has already sent Init to this server.
        sync8 = stream_audio(server.port, pid, 8, turns8, texts, expected, nullptr);
    }

    Flow real1, real8;
    long idle_kib = 0, init_kib = 0;
    {
        RunningServer server = start_real_server(options, {setup.environment()});
        const pid_t pid = server.process->pid();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Read before Init, so that the idle and after-Init rows show what Init adds.
        idle_kib = support::resident_kib(pid);
        {
            auto stub = eci::ECI::NewStub(make_channel(server.port));
            init_engine(*stub, options.test_engine);
        }
        // Read before any speech, so memory used for streaming stays out of the after-Init row.
        init_kib = support::resident_kib(pid);
        real1 = stream_audio(server.port, pid, 1, turns, texts, expected, &options.test_engine);
        real8 = stream_audio(server.port, pid, 8, turns8, texts, expected, nullptr);
    }
    if (!bare1.ok || !bare8.ok || !sync1.ok || !sync8.ok || !real1.ok || !real8.ok) {
        std::fprintf(stderr, "eci-bench: a throughput run lost audio\n");
        return false;
    }

    const double mib = 1048576.0;
    for (auto [measure, real, sync, bare] :
         {std::tuple{"1 client", real1, sync1, bare1}, std::tuple{"8 clients", real8, sync8, bare8}}) {
        Row row{"4 throughput", measure, "MiB/s"};
        row.server = real.bytes_per_second / mib;
        // There is only one direct run, so both client rows show the same direct figure.
        row.direct = direct_rate / mib;
        row.sync = sync.bytes_per_second / mib;
        row.bare = bare.bytes_per_second / mib;
        row.target = ">= 90% of bare";
        row.met = real.bytes_per_second >= 0.9 * bare.bytes_per_second;
        char note[96];
        std::snprintf(note, sizeof note, "%.0f%% of bare, %.0f%% of direct",
                      100 * real.bytes_per_second / bare.bytes_per_second,
                      100 * real.bytes_per_second / direct_rate);
        row.note = note;
        add_row(row);
    }
    // The engine fills a block, then the sink writes it and the engine waits:
    // the two take turns, so the server cannot beat this sum of their times.
    Row serial{"4 throughput", "limit of taking turns, 1 client", "MiB/s"};
    // Times per byte add up, not rates: 300 MiB/s direct and 600 MiB/s bare give 1 / (1/300 +
    // 1/600) = 200 MiB/s.
    serial.server = 1 / (1 / direct_rate + 1 / bare1.bytes_per_second) / mib;
    serial.note = "1 / (1/direct + 1/bare)";
    add_row(serial);
    for (auto [measure, real, sync, bare] :
         {std::tuple{"CPU per audio second, 1 client", real1, sync1, bare1},
          std::tuple{"CPU per audio second, 8 clients", real8, sync8, bare8}}) {
        Row row{"5 cost", measure, "ms"};
        row.server = real.cpu_per_audio_second * 1000;
        row.direct = direct_cpu * 1000;
        row.sync = sync.cpu_per_audio_second * 1000;
        row.bare = bare.cpu_per_audio_second * 1000;
        row.target = "<= 1.3x bare";
        // The limit moves with the bare run: 2 ms per audio second there allows 2.6 ms here.
        row.met = real.cpu_per_audio_second <= 1.3 * bare.cpu_per_audio_second;
        char note[96];
        std::snprintf(note, sizeof note, "%.2fx bare; server process CPU; direct: whole bench process",
                      real.cpu_per_audio_second / bare.cpu_per_audio_second);
        row.note = note;
        add_row(row);
    }
    Row idle{"5 cost", "resident, idle", "MiB"};
    idle.server = idle_kib / 1024.0;
    idle.bare = bare_idle_kib / 1024.0;
    add_row(idle);
    // Has no bare value, as the bare server is never sent Init here.
    Row init{"5 cost", "resident, after Init", "MiB"};
    init.server = init_kib / 1024.0;
    add_row(init);
    Row streams{"5 cost", "resident, peak during 8 streams", "MiB"};
    streams.server = real8.peak_kib / 1024.0;
    streams.bare = bare8.peak_kib / 1024.0;
    streams.target = "<= 20 MiB";
    // Compared in KiB, the sampler's unit, so the limit is 20480; the row itself shows MiB.
    streams.met = real8.peak_kib <= 20 * 1024;
    add_row(streams);
    return true;
}

}  // namespace bench
