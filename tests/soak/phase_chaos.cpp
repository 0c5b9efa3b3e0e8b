// The chaos phase: many clients at once doing random Tts streams, Stop,
// parameter calls, Init, cancellations, and child processes that disconnect
// mid-speech.
#include <unistd.h>

#include <thread>

#include "soak.h"
#include "support/child_process.h"

namespace soak {

// A child process of this program that speaks and dies mid-speech without a
// goodbye: the server sees the connection drop.
int disconnecting_child() {
    auto channel = grpc::CreateChannel(server_address, grpc::InsecureChannelCredentials());
    auto stub = eci::ECI::NewStub(channel);
    Stream stream(*stub);
    for (int i = 0; i < 20; ++i)
        stream.add_text("going away");
    stream.insert_index(end_of_utterance);
    stream.synth();
    stream.wait_for([](const auto& events) { return !events.empty(); }, 2s);
    _exit(0);
}

namespace {

void spawn_disconnect() {
    try {
        support::run_child({"/proc/self/exe", "--disconnecting-child"});
    } catch (const std::exception&) {
        report.fail("cannot start a disconnecting client");
        return;
    }
    ++report.disconnects;
}

void chaos_client(eci::ECI::Stub& stub, const Options& options, unsigned seed, Clock::time_point end,
                  std::atomic<Clock::rep>& last_init) {
    std::mt19937 random(seed);
    while (Clock::now() < end && report.calls < options.max_calls) {
        const unsigned choice = random() % 100;
        if (choice < 8) {
            call_stop(stub);
        } else if (choice < 22) {
            call_parameter(stub, random);
        } else if (choice < 23) {
            // Init now and then, at most one a second in all: each replaces
            // the engine instance, ending whatever it was saying.
            const auto now = Clock::now().time_since_epoch().count();
            auto last = last_init.load();
            if (now - last > std::chrono::duration_cast<Clock::duration>(1s).count() &&
                last_init.compare_exchange_strong(last, now)) {
                call_init(stub, options.engine);
            }
        } else {
            Stream stream(stub);
            const int texts = 1 + static_cast<int>(random() % 4);
            for (int i = 0; i < texts; ++i) {
                stream.add_text("chaos");
                if (random() % 3 == 0) stream.insert_index(static_cast<int>(random() % 1000));
            }
            if (random() % 10 == 0) stream.send(eci::TtsRequest());  // nothing set
            if (random() % 2) stream.insert_index(end_of_utterance);
            if (random() % 5 != 0) stream.synth();
            // Listen for a while, then end one of three ways.
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
            const unsigned ending = random() % 10;
            if (ending == 0) {
                stream.cancel();
                stream.finish();
                ++report.cancelled;
                continue;
            }
            if (ending == 1) {
                stream.terminate();
                stream.add_text("after terminate");  // never read
            }
            const grpc::Status status = stream.finish();
            if (!status.ok()) report.fail("chaos stream: status " + status.error_message());
            well_formed_end(stream.events(), "chaos stream");
        }
    }
}

}  // namespace

void chaos_phase(eci::ECI::Stub& stub, const Options& options, std::mt19937& random, double seconds,
                 std::atomic<Clock::rep>& last_init) {
    const auto end = Clock::now() +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> clients;
    for (int i = 0; i < options.clients; ++i) {
        clients.emplace_back(chaos_client, std::ref(stub), std::cref(options),
                             static_cast<unsigned>(random()), end, std::ref(last_init));
    }
    // One client at a time that disconnects mid-speech.
    std::thread disconnector([&] {
        while (Clock::now() < end) {
            spawn_disconnect();
            std::this_thread::sleep_for(500ms);
        }
    });
    for (auto& c : clients)
        c.join();
    disconnector.join();
}

}  // namespace soak
