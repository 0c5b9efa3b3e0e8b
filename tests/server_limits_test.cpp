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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eci.grpc.pb.h"
#include "support/process_info.h"
#include "support/server_process.h"
#include "support/service_fixture.h"

using namespace eci_server;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server's limits, as server/main.cpp sets them and the README gives them.
constexpr int max_streams_per_connection = 16;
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
        constexpr int connections = 60, streams_each = 15;
        std::vector<std::unique_ptr<IdleStreams>> idle;
        for (int i = 0; i < connections; ++i)
            idle.push_back(std::make_unique<IdleStreams>(streams_each));
        auto unread_stub = eci::ECI::NewStub(own_connection());
        UnreadStreams unread(15, *unread_stub);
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
        for (const auto& streams : idle)
            EXPECT_EQ(streams->ended(), 0) << "an idle stream was ended";
    }
    // The stream that was running when the flood came ran on through it.
    EXPECT_TRUE(running.add_text("after the flood"));
    const grpc::Status running_status = running.finish();
    EXPECT_TRUE(running_status.ok()) << running_status.error_message();
    EXPECT_LE(threads.peak(), thread_ceiling());
    expect_other_client_answered();
}

// ---- HTTP/2 rapid reset ------------------------------------------------------

// Appends one HTTP/2 frame: 9 bytes of header, then the payload.
void append_frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    const char header[9] = {static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                            static_cast<char>(length),       static_cast<char>(type),
                            static_cast<char>(flags),        static_cast<char>((stream >> 24) & 0x7F),
                            static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                            static_cast<char>(stream)};
    out.append(header, sizeof header);
    out += payload;
}

// An HPACK string literal without Huffman coding (all ours are under 127 bytes).
std::string hpack_string(const std::string& text) { return static_cast<char>(text.size()) + text; }

// The request headers of a Tts call: indexed :method POST and :scheme http,
// the rest literal without indexing (by the static table's name index, or a
// new name).
std::string tts_header_block() {
    std::string block = "\x83\x86";
    block += '\x04' + hpack_string("/eci.ECI/Tts");
    block += '\x01' + hpack_string(address);
    block += std::string("\x0F\x10") + hpack_string("application/grpc");
    block += '\x00' + hpack_string("te") + hpack_string("trailers");
    return block;
}

constexpr std::uint8_t frame_headers = 1, frame_rst_stream = 3, frame_settings = 4, frame_ping = 6;
constexpr std::uint8_t flag_end_headers = 4, flag_ack = 1;
constexpr char error_cancel = 8;

// The length and type of the frame whose 9-byte header starts at `header`.
std::size_t frame_length(const char* header) {
    return (std::size_t(std::uint8_t(header[0])) << 16) | (std::size_t(std::uint8_t(header[1])) << 8) |
           std::uint8_t(header[2]);
}

// A raw HTTP/2 client that opens Tts streams and resets each at once. When
// the server closes the connection, the next streams go on a new one. Before
// it closes a connection it sends a PING and waits for the answer: the server
// answers only after it has read every frame before the PING, and data left
// unread at close would be thrown away by the system.
class RapidReset {
public:
    // Sends `streams` HEADERS + RST_STREAM pairs, or fewer when `deadline`
    // passes first; whether the server's SETTINGS are acknowledged.
    RapidReset(int streams, Clock::time_point deadline, bool acknowledge_settings)
        : deadline_(deadline), acknowledge_(acknowledge_settings) {
        const std::string headers = tts_header_block();
        std::uint32_t stream_id = 1;
        std::string batch;
        while (sent_ < streams && Clock::now() < deadline_) {
            if (socket_ < 0 && !connect_and_greet()) break;
            batch.clear();
            // A hundred pairs a write; stream ids go up by two from 1.
            int pairs = 0;
            for (; pairs < 100 && sent_ + pairs < streams; ++pairs) {
                append_frame(batch, frame_headers, flag_end_headers, stream_id, headers);
                append_frame(batch, frame_rst_stream, 0, stream_id, std::string(3, '\0') + error_cancel);
                stream_id += 2;
            }
            if (send_all(batch)) {
                sent_ += pairs;
            } else {
                close_connection();
                stream_id = 1;
                ++reconnects_;
            }
        }
        if (socket_ >= 0) {
            std::string ping;
            append_frame(ping, frame_ping, 0, 0, std::string(8, '\0'));
            if (send_all(ping)) {
                while (!ping_answered_ && !closed_by_server_ && Clock::now() < deadline_) {
                    std::this_thread::sleep_for(10ms);
                }
            }
        }
        close_connection();
    }

    ~RapidReset() { close_connection(); }

    int sent() const { return sent_; }
    int connections() const { return reconnects_ + 1; }

private:
    bool connect_and_greet() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (socket_ < 0) return false;
        const int one = 1;
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(18951);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            close_connection();
            return false;
        }
        std::string greeting = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        append_frame(greeting, frame_settings, 0, 0, "");
        if (!send_all(greeting)) return false;
        if (acknowledge_ && !acknowledge_server_settings()) return false;
        fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK);
        ping_answered_ = false;
        closed_by_server_ = false;
        reader_ = std::thread([fd = socket_, this] { read_frames(fd); });
        return true;
    }

    // Reads frames until the server's own SETTINGS, and acknowledges them.
    bool acknowledge_server_settings() {
        for (;;) {
            char header[9];
            if (!receive_exactly(header, sizeof header)) return false;
            std::string payload(frame_length(header), '\0');
            if (!receive_exactly(payload.data(), payload.size())) return false;
            if (header[3] == frame_settings && (header[4] & flag_ack) == 0) {
                std::string ack;
                append_frame(ack, frame_settings, flag_ack, 0, "");
                return send_all(ack);
            }
        }
    }

    bool receive_exactly(char* data, std::size_t size) {
        while (size > 0) {
            pollfd p{socket_, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) return false;
            const ssize_t got = ::recv(socket_, data, size, 0);
            if (got <= 0) return false;
            data += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    bool send_all(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            pollfd p{socket_, POLLOUT, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            const ssize_t put = ::send(socket_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (put < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (put <= 0) return false;
            done += static_cast<std::size_t>(put);
        }
        return true;
    }

    // Reads what the server sends until it closes or we do, and notes the
    // answer to our PING.
    void read_frames(int fd) {
        std::string pending;
        char buffer[65536];
        while (!closing_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) < 0) break;
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(got));
            while (pending.size() >= 9 && pending.size() >= 9 + frame_length(pending.data())) {
                if (pending[3] == frame_ping && (pending[4] & flag_ack) != 0) ping_answered_ = true;
                pending.erase(0, 9 + frame_length(pending.data()));
            }
        }
        closed_by_server_ = true;
    }

    void close_connection() {
        closing_ = true;
        if (reader_.joinable()) reader_.join();
        closing_ = false;
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
    }

    Clock::time_point deadline_;
    bool acknowledge_;
    int socket_ = -1;
    int sent_ = 0;
    int reconnects_ = 0;
    std::atomic<bool> closing_{false};
    std::atomic<bool> ping_answered_{false};
    std::atomic<bool> closed_by_server_{false};
    std::thread reader_;
};

class RapidResetFlood : public ServerLimits, public ::testing::WithParamInterface<bool> {};

TEST_P(RapidResetFlood, LeavesThreadsBoundedAndTheServerAnswering) {
    constexpr int streams = 20000;
    ThreadPeak threads(server.pid());
    const auto start = Clock::now();
    const RapidReset attack(streams, start + 20s, GetParam());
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

}  // namespace
