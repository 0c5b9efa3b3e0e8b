// The real eci-server binary under floods of calls: idle Tts streams on one
// connection and on many, streams that speak and are never read, and HTTP/2
// rapid reset (HEADERS then RST_STREAM, over and over) from a raw socket. No
// call holds a thread while it waits for its client, so the server's threads
// stay few and other clients' calls stay answered. These tests own port 18951; every loop
// is bounded in count and time and targets 127.0.0.1 only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eci.grpc.pb.h"
#include "support/emulation.h"
#include "support/method_calls.h"
#include "support/process_info.h"
#include "support/rapid_reset.h"
#include "support/server_process.h"
#include "support/service_fixture.h"
#include "support/tts_call.h"

using namespace eci_server;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server's limits, as server/main.cpp sets them and the README gives them.
constexpr int max_streams_per_connection = 16;
// Tts streams one client process may hold open (StreamLimits).
constexpr int max_streams_per_process = 256;
// Threads the server may have, whatever its clients do: gRPC's own, the
// worker pool's (at most 16) and the engine's.
constexpr long max_server_threads = 48;
const std::string address = "127.0.0.1:18951";

// A channel with a connection of its own, as a separate client process has.
std::shared_ptr<grpc::Channel> own_connection() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5));
    return channel;
}

grpc::Status get_vparam(eci::ECI::Stub& stub, std::chrono::milliseconds deadline) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    eci::GetVParamRequest request;
    request.set_param(6);
    eci::GetVParamReply reply;
    return stub.GetVParam(&context, request, &reply);
}

// Tts streams opened on one connection and left idle: the client sends
// nothing and reads. A stream the server refuses ends with a status; one it
// accepted stays open until cancelled.
class IdleStreams {
public:
    explicit IdleStreams(int count) : stub_(eci::ECI::NewStub(own_connection())), calls_(count) {
        // gRPC holds a connection to the server's stream limit only once the
        // client has acknowledged the server's settings; a call made first
        // sees to that, as a client that has been connected a while has.
        get_vparam(*stub_, 5s);
        for (auto& call : calls_) {
            call.stream = stub_->AsyncTts(&call.context, &queue_, tag(call, Step::started));
        }
        poller_ = std::thread([this] { poll(); });
    }

    ~IdleStreams() {
        for (auto& call : calls_)
            call.context.TryCancel();
        poller_.join();
    }

    // Streams ended by the server, and those of them refused with RESOURCE_EXHAUSTED.
    int ended() const { return ended_; }
    int refused() const { return refused_; }

private:
    enum class Step : std::uintptr_t { started, read, finished };
    struct Call {
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientAsyncReaderWriter<eci::TtsRequest, eci::TtsEvent>> stream;
        eci::TtsEvent event;
        grpc::Status status;
    };

    // A tag carries the call's index and the step that completed.
    void* tag(const Call& call, Step step) {
        const auto index = static_cast<std::uintptr_t>(&call - calls_.data());
        return reinterpret_cast<void*>(index * 4 + static_cast<std::uintptr_t>(step));
    }

    void poll() {
        std::size_t finished = 0;
        void* raw = nullptr;
        bool ok = false;
        while (finished < calls_.size() && queue_.Next(&raw, &ok)) {
            const auto value = reinterpret_cast<std::uintptr_t>(raw);
            Call& call = calls_[value / 4];
            switch (static_cast<Step>(value % 4)) {
                case Step::started:
                case Step::read:
                    // Started, or an event came: read on. A failed step means
                    // the call is over: fetch its status.
                    if (ok) call.stream->Read(&call.event, tag(call, Step::read));
                    else call.stream->Finish(&call.status, tag(call, Step::finished));
                    break;
                case Step::finished:
                    ++finished;
                    if (call.status.error_code() != grpc::StatusCode::CANCELLED) ++ended_;
                    if (call.status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) ++refused_;
                    break;
            }
        }
        queue_.Shutdown();
        while (queue_.Next(&raw, &ok)) {
        }
    }

    std::unique_ptr<eci::ECI::Stub> stub_;
    grpc::CompletionQueue queue_;
    std::vector<Call> calls_;
    std::atomic<int> ended_{0};
    std::atomic<int> refused_{0};
    std::thread poller_;
};

// The highest thread count of a process, sampled every 20 ms while alive.
class ThreadPeak {
public:
    explicit ThreadPeak(pid_t pid)
        : sampler_([this, pid] {
              while (!stop_) {
                  const long now = support::thread_count(pid);
                  if (now > peak_) peak_ = now;
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~ThreadPeak() {
        stop_ = true;
        sampler_.join();
    }
    long peak() const { return peak_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread sampler_;
};

// A running server with the test engine brought up by Init, and a client of
// its own for the checks.
class ServerLimits : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(read_stdout(server, server_start_line.size()), server_start_line);
        other_client = eci::ECI::NewStub(own_connection());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        eci::InitRequest request;
        request.set_eci_path(engine.path_text());
        request.set_voice_lang_id(0x10000);
        eci::InitReply reply;
        const grpc::Status status = other_client->Init(&context, request, &reply);
        ASSERT_TRUE(status.ok()) << status.error_message();
        ASSERT_TRUE(reply.ok()) << reply.message();
        ASSERT_TRUE(get_vparam(*other_client, 5s).ok());
        idle_threads = support::thread_count(server.pid());
        ASSERT_GT(idle_threads, 0);
    }

    long thread_ceiling() const { return max_server_threads; }

    // The other client is answered, OK, within a second.
    void expect_other_client_answered() {
        const auto start = Clock::now();
        const grpc::Status status = get_vparam(*other_client, 5s);
        EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
        EXPECT_LT(Clock::now() - start, 1s);
    }

    // The test engine speaks on a thread of its own, 32 blocks of audio
    // (0.3 s each) for every text.
    support::ChildProcess server = start_server({}, {"/usr/bin/env", long_speech_engine()});

    static std::string long_speech_engine() {
        std::string sizes;
        for (int i = 0; i < 32; ++i) {
            if (i > 0) sizes += ',';
            sizes += "3300";
        }
        return "ECI_TEST_ENGINE=async=1;log=0;sizes=" + sizes;
    }
    TestEngineLibrary engine{std::string(TEST_ENGINE_DIR) + "/" + TEST_ENGINE_FILE};
    std::unique_ptr<eci::ECI::Stub> other_client;
    long idle_threads = 0;
};

TEST_F(ServerLimits, IdleStreamsOnOneConnectionTakeBoundedThreads) {
    ThreadPeak threads(server.pid());
    {
        IdleStreams flood(300);
        // Let the streams reach the server; none is refused, the ones over
        // the connection's limit wait in the client.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(flood.ended(), 0);
        expect_other_client_answered();
        // Idle streams hold no thread.
        EXPECT_LE(support::thread_count(server.pid()), idle_threads + 2);
    }
    // As the flood is cancelled, the streams that waited in the client may
    // start one after another before their cancellation arrives; the server
    // still stays under its ceiling.
    EXPECT_LE(threads.peak(), thread_ceiling());
    expect_other_client_answered();
}

// Streams that speak a long text, close their side and never read: each
// client's reader is held in its first event until the end.
class UnreadStreams {
public:
    UnreadStreams(int count, eci::ECI::Stub& stub) {
        for (int i = 0; i < count; ++i) {
            calls_.push_back(std::make_unique<TtsCall>(stub, [this](const eci::TtsEvent&) {
                std::unique_lock lock(mutex_);
                released_.wait(lock, [this] { return release_; });
            }));
            calls_.back()->speak("a long text");
            calls_.back()->close_writes();
        }
    }
    ~UnreadStreams() {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
        for (auto& call : calls_)
            call->cancel();
    }

private:
    std::mutex mutex_;  // guards release_
    std::condition_variable released_;
    bool release_ = false;
    std::vector<std::unique_ptr<TtsCall>> calls_;
};

TEST_F(ServerLimits, IdleAndUnreadStreamsHoldNoThreadsAndOtherClientsAreAnswered) {
    ThreadPeak threads(server.pid());
    // A stream that runs before the flood.
    TtsCall running(*other_client);
    ASSERT_TRUE(running.add_text("before the flood"));
    {
        // This process may hold 256 streams: the running one, the 15 unread
        // ones and (at least) 240 of the idle ones; every further one is
        // refused at once.
        constexpr int connections = 60, streams_each = 15, unread_streams = 15;
        constexpr int idle_accepted = max_streams_per_process - 1 - unread_streams;
        auto unread_stub = eci::ECI::NewStub(own_connection());
        UnreadStreams unread(unread_streams, *unread_stub);
        std::vector<std::unique_ptr<IdleStreams>> idle;
        for (int i = 0; i < connections; ++i)
            idle.push_back(std::make_unique<IdleStreams>(streams_each));
        std::this_thread::sleep_for(1500ms);

        // Another client's Stop and GetVParam are all answered, at once.
        for (int i = 0; i < 40; ++i) {
            expect_other_client_answered();
            const auto start = Clock::now();
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 5s);
            eci::Empty empty;
            const grpc::Status status = other_client->Stop(&context, eci::Empty(), &empty);
            EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
            EXPECT_LT(Clock::now() - start, 1s);
        }
        const long during = support::thread_count(server.pid());
        RecordProperty("threads_during_flood", static_cast<int>(during));
        EXPECT_LE(during, max_server_threads);
        int refused = 0;
        for (const auto& streams : idle) {
            EXPECT_EQ(streams->ended(), streams->refused()) << "an idle stream was ended, not refused";
            refused += streams->refused();
        }
        // The unread streams hold their slots while they have something to
        // write, so the idle ones got between 240 and 255 of them.
        const int idle_open = connections * streams_each - refused;
        EXPECT_GE(idle_open, idle_accepted);
        EXPECT_LE(idle_open, max_streams_per_process - 1);
    }
    // The stream that was running when the flood came ran on through it.
    EXPECT_TRUE(running.add_text("after the flood"));
    const grpc::Status running_status = running.finish();
    EXPECT_TRUE(running_status.ok()) << running_status.error_message();
    EXPECT_LE(threads.peak(), thread_ceiling());
    expect_other_client_answered();
}

// Why the server's resident size says nothing about what it keeps, or "".
std::string why_resident_size_cannot_be_compared() {
#ifdef __SANITIZE_ADDRESS__
    return "under AddressSanitizer freed memory waits in its quarantine";
#else
    return why_resident_size_is_not_the_programs();
#endif
}

constexpr long mib = 1024;  // in KiB, as resident sizes are read

// ---- A flood of marks ----------------------------------------------------------

// Five million insert_index requests on one stream, sent as fast as the
// connection takes them: the server ends the stream with RESOURCE_EXHAUSTED
// once 16 MiB of marks (64 bytes each) wait unspoken, grows by a bounded
// amount (it once held 274 MiB for such a flood), and a new stream speaks
// at once.
TEST_F(ServerLimits, AFloodOfMarksEndsItsStreamAndTheNextUtteranceSpeaksAtOnce) {
    const long before = support::resident_kib(server.pid());
    const auto flood_channel = own_connection();
    auto flood_stub = eci::ECI::NewStub(flood_channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 120s);
    auto stream = flood_stub->Tts(&context);
    eci::TtsRequest mark;
    int sent = 0;
    for (; sent < 5'000'000; ++sent) {
        mark.mutable_insert_index()->set_index(sent % 65535);
        if (!stream->Write(mark)) break;
    }
    stream->WritesDone();
    eci::TtsEvent event;
    while (stream->Read(&event)) {
    }
    const grpc::Status status = stream->Finish();
    const long peak = support::peak_resident_kib(server.pid());
    RecordProperty("marks_sent", sent);
    RecordProperty("vm_rss_before_kib", static_cast<int>(before));
    RecordProperty("vm_rss_peak_kib", static_cast<int>(peak));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    EXPECT_LT(sent, 5'000'000);
    if (const std::string why = why_resident_size_cannot_be_compared(); why.empty()) {
        EXPECT_LE(peak, before + 64 * mib) << "KiB";
    }

    // The next utterance, on a fresh stream: its first audio within a second.
    support::TtsCall next(*other_client);
    const auto start = Clock::now();
    ASSERT_TRUE(next.speak("Hello."));
    EXPECT_TRUE(next.wait_for(
        [](const support::TtsCall::Events& events) {
            return std::any_of(events.begin(), events.end(),
                               [](const eci::TtsEvent& e) { return e.has_audio(); });
        },
        1s));
    RecordProperty(
        "next_first_audio_ms",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    // No mark of the flood comes before the new utterance's end.
    ASSERT_TRUE(next.wait_for_index(-1, 30s));
    for (const eci::TtsEvent& e : next.events()) {
        if (e.has_index()) {
            EXPECT_EQ(e.index().value(), -1);
        }
    }
}

// ---- HTTP/2 rapid reset ------------------------------------------------------

class RapidResetFlood : public ServerLimits, public ::testing::WithParamInterface<bool> {};

TEST_P(RapidResetFlood, LeavesThreadsBoundedAndTheServerAnswering) {
    constexpr int streams = 20000;
    ThreadPeak threads(server.pid());
    const auto start = Clock::now();
    const support::RapidReset attack(18951, streams, start + 20s, GetParam());
    EXPECT_EQ(attack.sent(), streams);
    // The server works through the calls it has read; until then other
    // clients' calls wait behind them or are refused. It comes back within
    // seconds.
    const auto give_up = Clock::now() + 30s;
    while (!get_vparam(*other_client, 2s).ok() && Clock::now() < give_up) {
        std::this_thread::sleep_for(100ms);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    RecordProperty("answering_again_after_ms", static_cast<int>(elapsed.count()));
    RecordProperty("thread_peak", static_cast<int>(threads.peak()));
    RecordProperty("connections", attack.connections());
    RecordProperty("vm_rss_kib", static_cast<int>(support::resident_kib(server.pid())));
    RecordProperty("vm_rss_peak_kib", static_cast<int>(support::peak_resident_kib(server.pid())));
    EXPECT_LE(threads.peak(), thread_ceiling());
    expect_other_client_answered();
}

INSTANTIATE_TEST_SUITE_P(Table, RapidResetFlood, ::testing::Values(true, false), [](const auto& info) {
    return std::string(info.param ? "AcknowledgingClient" : "SilentClient");
});

// Four floods one after another from the server's own account: the memory
// their calls took goes back to the system, once the calls are over, and as
// well while a client goes on calling every half second, as a screen reader
// in steady use does. (The C library would keep it: 787 MiB after four
// rounds, from 15 MiB idle; with only the first rule, 793 MiB under the
// steady client.)
struct MemoryCase {
    const char* name;
    bool steady_calls;  // a client calls Stop every 0.5 s all along
};

// A client that calls Stop every half second, on a connection of its own,
// for as long as it lives.
class SteadyClient {
public:
    SteadyClient() : thread_([this] { run(); }) {}
    ~SteadyClient() {
        calling_ = false;
        thread_.join();
    }
    int calls() const { return calls_; }

private:
    void run() {
        const auto stub = eci::ECI::NewStub(own_connection());
        while (calling_) {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 2s);
            eci::Empty request, reply;
            stub->Stop(&context, request, &reply);
            ++calls_;
            std::this_thread::sleep_for(500ms);
        }
    }

    std::atomic<bool> calling_{true};
    std::atomic<int> calls_{0};
    std::thread thread_;  // last: it starts once the fields above are made
};

class RapidResetMemory : public ServerLimits, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(RapidResetMemory, FloodsGiveTheirMemoryBack) {
    if (const std::string why = why_resident_size_cannot_be_compared(); !why.empty())
        GTEST_SKIP() << why;
    const long idle = support::resident_kib(server.pid());
    std::optional<SteadyClient> steady;
    if (GetParam().steady_calls) steady.emplace();
    for (int round = 0; round < 4; ++round) {
        const support::RapidReset attack(18951, 20000, Clock::now() + 20s, true);
        ASSERT_EQ(attack.sent(), 20000);
        const auto give_up = Clock::now() + 30s;
        while (!get_vparam(*other_client, 2s).ok() && Clock::now() < give_up) {
            std::this_thread::sleep_for(100ms);
        }
    }
    long after = support::resident_kib(server.pid());
    const auto give_up = Clock::now() + 15s;
    while (after > idle + 64 * mib && Clock::now() < give_up) {
        std::this_thread::sleep_for(200ms);
        after = support::resident_kib(server.pid());
    }
    RecordProperty("vm_rss_idle_kib", static_cast<int>(idle));
    RecordProperty("vm_rss_after_kib", static_cast<int>(after));
    RecordProperty("vm_rss_peak_kib", static_cast<int>(support::peak_resident_kib(server.pid())));
    EXPECT_LE(after, idle + 64 * mib) << "KiB, idle " << idle;
    if (steady) {
        RecordProperty("steady_calls", steady->calls());
        EXPECT_GT(steady->calls(), 10);
    }
    expect_other_client_answered();
}

INSTANTIATE_TEST_SUITE_P(Table, RapidResetMemory,
                         ::testing::Values(MemoryCase{"QuietAfterEachFlood", false},
                                           MemoryCase{"ACallEveryHalfSecond", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A flood from another account: each of its connections is closed as it is
// accepted, before gRPC reads a byte, so it costs the server next to nothing
// and the owner's Stop is answered all along. The log says who was refused,
// at most 20 lines a second.
TEST_F(ServerLimits, AnotherAccountsFloodIsRefusedAtTheDoorAndStopStaysAnswered) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    const long idle = support::resident_kib(server.pid());
    support::ChildProcess flood({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 runnable_by_anyone(ECI_RAPID_RESET), "18951", "100000000", "8"});
    int stops = 0, failed = 0;
    Clock::duration slowest{};
    long peak = idle;
    const auto flood_start = Clock::now();
    while (!flood.exited() && Clock::now() < flood_start + 30s) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 1s);
        eci::Empty request, reply;
        const auto start = Clock::now();
        const grpc::Status status = other_client->Stop(&context, request, &reply);
        slowest = std::max(slowest, Clock::now() - start);
        ++stops;
        if (!status.ok()) ++failed;
        peak = std::max(peak, support::resident_kib(server.pid()));
        std::this_thread::sleep_for(20ms);
    }
    flood.read_until([](const std::string& out) { return out.find('\n') != std::string::npos; }, 5s);
    const auto flood_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - flood_start).count() + 1;
    RecordProperty("flood", flood.out());
    RecordProperty("stops", stops);
    RecordProperty(
        "slowest_stop_us",
        static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));
    ASSERT_EQ(flood.out().rfind("sent ", 0), 0u) << flood.out() << flood.err();
    EXPECT_GT(stops, 20);
    EXPECT_EQ(failed, 0) << "of " << stops << " Stop calls";
    EXPECT_LT(slowest, 1s);
    if (why_resident_size_cannot_be_compared().empty()) {
        EXPECT_LE(peak, idle + 16 * mib) << "KiB, idle " << idle;
    }

    // The server's log: the refused account by uid, and few lines for it.
    server.send_signal(SIGTERM);
    server.read_until([](const std::string&) { return false; }, 5s);
    const std::string& log = server.err();
    EXPECT_NE(log.find("connection refused: this server belongs to another user"), std::string::npos)
        << log.substr(0, 2000);
    EXPECT_NE(log.find("uid 65534"), std::string::npos);
    const auto lines = std::count(log.begin(), log.end(), '\n');
    EXPECT_LE(lines, 20 * flood_seconds + 10) << log.substr(0, 2000);
}

}  // namespace
