// Figure 3: how long Stop takes while the engine speaks, and whether any
// audio of the stopped speech arrives after its reply.
#include <random>

#include "direct_engine.h"
#include "figures.h"

namespace bench {
namespace {

// Reads a Tts stream on a thread of its own, so that Stop can be called while
// audio flows.
class StreamWatcher {
public:
    explicit StreamWatcher(Stream& stream) : thread_([this, &stream] { run(stream); }) {}
    ~StreamWatcher() { thread_.join(); }

    void start_trial() {
        std::lock_guard lock(mutex_);
        bytes_ = 0;
        stop_replied_ = false;
        bytes_after_stop_ = 0;
        ended_early_ = false;
    }
    bool wait_first_audio() {
        std::unique_lock lock(mutex_);
        return progress_.wait_for(lock, std::chrono::seconds(10), [&] {
            return bytes_ > 0 || closed_;
        }) && bytes_ > 0;
    }
    void stop_replied() {
        std::lock_guard lock(mutex_);
        stop_replied_ = true;
    }
    bool wait_index(int value) {
        std::unique_lock lock(mutex_);
        return progress_.wait_for(lock, std::chrono::seconds(10), [&] {
            return last_index_ == value || closed_;
        }) && last_index_ == value;
    }
    std::size_t bytes_after_stop() {
        std::lock_guard lock(mutex_);
        return bytes_after_stop_;
    }
    bool ended_early() {
        std::lock_guard lock(mutex_);
        return ended_early_;
    }

private:
    void run(Stream& stream) {
        eci::TtsEvent event;
        while (stream.Read(&event)) {
            std::lock_guard lock(mutex_);
            if (event.has_audio()) {
                bytes_ += event.audio().pcm().size();
                if (stop_replied_) bytes_after_stop_ += event.audio().pcm().size();
            } else if (event.has_index()) {
                last_index_ = event.index().value();
                if (last_index_ == -1 && !stop_replied_) ended_early_ = true;
            }
            progress_.notify_all();
        }
        std::lock_guard lock(mutex_);
        closed_ = true;
        progress_.notify_all();
    }

    // Guards every field below; written by the reading thread.
    std::mutex mutex_;
    std::condition_variable progress_;
    std::size_t bytes_ = 0;
    bool stop_replied_ = false;
    std::size_t bytes_after_stop_ = 0;
    int last_index_ = 0;
    bool ended_early_ = false;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace

bool run_stop(const Options& options) {
    // Speech paced at 1 ms per 3300-sample message, 4 texts of 32 messages, so
    // that Stop always lands in the middle of it.
    const EngineSetup setup{32, 1000};
    const int texts = 4;
    std::printf("stop: %d trials\n", options.stop_trials);
    std::fflush(stdout);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause_us(0, 3000);

    Samples direct_latency;
    std::size_t direct_after = 0;
    {
        DirectEngine engine(options.test_engine);
        configure_test_engine(options.test_engine, setup.config());
        for (int i = 0; i < options.stop_trials; ++i) {
            engine.queue(texts, "x", true);
            engine.synthesize();
            if (!engine.wait_first_audio()) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
            direct_latency.add(engine.stop());
            if (!engine.fence(100000 + i)) return false;
            direct_after += engine.bytes_after_stop();
        }
    }

    Samples server_latency;
    std::size_t server_after = 0;
    int trials_with_late_audio = 0;
    {
        RunningServer server = start_real_server(options, {setup.environment()});
        auto channel = make_channel(server.port);
        auto stub = eci::ECI::NewStub(channel);
        init_engine(*stub, options.test_engine);
        grpc::ClientContext context;
        auto stream = stub->Tts(&context);
        {
            StreamWatcher watcher(*stream);
            for (int i = 0; i < options.stop_trials; ++i) {
                watcher.start_trial();
                for (int t = 0; t < texts; ++t) {
                    write_request(*stream,
                                  [](eci::TtsRequest& r) { r.mutable_add_text()->set_text("x"); });
                }
                write_request(*stream, [](eci::TtsRequest& r) {
                    r.mutable_insert_index()->set_index(end_of_utterance);
                });
                write_request(*stream, [](eci::TtsRequest& r) { r.mutable_synth(); });
                if (!watcher.wait_first_audio()) return false;
                std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));

                grpc::ClientContext stop_context;
                eci::Empty empty, reply;
                const auto start = Clock::now();
                const grpc::Status status = stub->Stop(&stop_context, empty, &reply);
                const double us = micros(Clock::now() - start);
                watcher.stop_replied();
                if (!status.ok()) return false;
                server_latency.add(us);

                // An index mark spoken alone after the Stop: whatever the
                // stream delivers before it came after the reply.
                const int mark = 100000 + i;
                write_request(*stream,
                              [&](eci::TtsRequest& r) { r.mutable_insert_index()->set_index(mark); });
                write_request(*stream, [](eci::TtsRequest& r) { r.mutable_synth(); });
                if (!watcher.wait_index(mark)) return false;
                if (watcher.ended_early()) {
                    std::fprintf(stderr, "eci-bench: speech ended before Stop in trial %d\n", i);
                    return false;
                }
                const std::size_t after = watcher.bytes_after_stop();
                server_after += after;
                if (after > 0) ++trials_with_late_audio;
            }
            stream->WritesDone();
        }
        stream->Finish();
    }

    for (double p : {50.0, 90.0, 99.0}) {
        Row row{"3 stop", "Stop call p" + std::to_string(static_cast<int>(p)), "us"};
        row.server = server_latency.percentile(p);
        row.direct = direct_latency.percentile(p);
        if (p == 50.0) row.note = "engine paced at 1 ms per message";
        add_row(row);
    }
    Row after{"3 stop", "audio after the reply, total", "bytes"};
    after.server = static_cast<double>(server_after);
    after.direct = static_cast<double>(direct_after);
    after.target = "0";
    after.met = server_after == 0;
    after.note = std::to_string(trials_with_late_audio) + " of " + std::to_string(options.stop_trials) +
                 " trials had late audio";
    add_row(after);
    return true;
}

}  // namespace bench
