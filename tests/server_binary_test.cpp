// The real eci-server binary: its start line, its fixed address, and a start
// on a port that is already taken. These tests own port 18951.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eci.grpc.pb.h"
#include "protocol/eci_protocol.h"
#include "support/child_process.h"
#include "support/emulation.h"
#include "support/method_calls.h"
#include "support/process_info.h"
#include "support/server_process.h"
#include "support/service_fixture.h"
#include "support/test_engine_library.h"
#include "support/tts_call.h"

using ::testing::ElementsAre;

namespace {

const std::string& start_line = server_start_line;

// The engines as the server under test names them (see engine_for_server).
const std::string espeak_engine = engine_for_server("ECI_TESTS_ESPEAK_ENGINE", ECI_ESPEAK_ENGINE);
const std::string test_engine =
    engine_for_server("ECI_TESTS_TEST_ENGINE", std::string(TEST_ENGINE_DIR) + "/" + TEST_ENGINE_FILE);

std::unique_ptr<eci::ECI::Stub> stub_for(const std::string& target) {
    return eci::ECI::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
}

class ServerArguments : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ServerArguments, PrintExactlyTheStartLineAndServeOnTheFixedAddress) {
    support::ChildProcess server = start_server(GetParam());
    ASSERT_EQ(read_stdout(server, start_line.size()), start_line);

    auto stub = stub_for("127.0.0.1:18951");
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    eci::InitRequest request;
    request.set_eci_path("/nonexistent/engine.so");
    eci::InitReply reply;
    const grpc::Status status = stub->Init(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.message().rfind("LoadLibraryEx failed: ", 0), 0u) << reply.message();

    server.stop();
    EXPECT_EQ(server.finish().out, start_line) << "nothing else goes to standard output";
}

INSTANTIATE_TEST_SUITE_P(Table, ServerArguments,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--port", "1234"},
                                           std::vector<std::string>{"0.0.0.0:9", "-v", ""}));

TEST(ServerBinary, UnknownMethodIsUnimplemented) {
    support::ChildProcess server = start_server();
    ASSERT_EQ(read_stdout(server, start_line.size()), start_line);
    auto channel = grpc::CreateChannel("127.0.0.1:18951", grpc::InsecureChannelCredentials());
    grpc::GenericStub generic(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    grpc::Slice empty_message("");
    grpc::ByteBuffer request(&empty_message, 1), response;
    grpc::Status status;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    generic.UnaryCall(&context, "/eci.ECI/Speak", grpc::StubOptions(), &request, &response,
                      [&](grpc::Status s) {
                          std::lock_guard lock(m);
                          status = s;
                          done = true;
                          cv.notify_all();
                      });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(ServerBinary, RaisesItsOpenFileLimitToTheHardLimit) {
    support::ChildProcess server = start_server();
    ASSERT_EQ(read_stdout(server, start_line.size()), start_line);
    std::ifstream limits("/proc/" + std::to_string(server.pid()) + "/limits");
    std::string line;
    bool seen = false;
    while (std::getline(limits, line)) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream values(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        values >> soft >> hard;
        EXPECT_EQ(soft, hard) << line;
        seen = true;
    }
    EXPECT_TRUE(seen) << "no open file limit in /proc";
}

TEST(ServerBinary, ListensOnIpv4LoopbackOnly) {
    support::ChildProcess server = start_server();
    ASSERT_EQ(read_stdout(server, start_line.size()), start_line);
    for (const std::string target : {"ipv6:[::1]:18951", "127.0.0.1:18952"}) {
        auto stub = stub_for(target);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
        eci::Empty reply;
        const grpc::Status status = stub->Stop(&context, eci::Empty(), &reply);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << target;
    }
}

TEST(ServerBinary, RefusesAClientThatInsistsOnTls) {
    support::ChildProcess server = start_server();
    ASSERT_EQ(read_stdout(server, start_line.size()), start_line);
    auto stub = eci::ECI::NewStub(
        grpc::CreateChannel("127.0.0.1:18951", grpc::SslCredentials(grpc::SslCredentialsOptions())));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    eci::Empty reply;
    EXPECT_FALSE(stub->Stop(&context, eci::Empty(), &reply).ok());
}

TEST(ServerBinary, TakenPortExitsWithAnErrorAndNoStartLine) {
    support::ChildProcess first = start_server();
    ASSERT_EQ(read_stdout(first, start_line.size()), start_line);
    support::ChildProcess second = start_server();
    EXPECT_EQ(second.wait(std::chrono::seconds(10)).value_or(-1), 1);
    const support::ChildResult rest = second.finish();
    EXPECT_EQ(rest.out, "");
    EXPECT_NE(rest.err.find("127.0.0.1:18951"), std::string::npos);
    // The first server still serves.
    auto stub = stub_for("127.0.0.1:18951");
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    eci::Empty reply;
    const grpc::Status status = stub->Stop(&context, eci::Empty(), &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
}

// ---- Event delivery with the bundled engine --------------------------------------

using Clock = std::chrono::steady_clock;

const std::string long_text = [] {
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "This is a long text that goes on. ";
    return text;
}();

// A Tts call of the real server, with a reader thread that can play the
// audio back at its real pace (11025 samples a second), as a simple player
// does, or not read at all.
class PlayerCall {
public:
    enum class Pace { none, playback, fast };

    PlayerCall(eci::ECI::Stub& stub, Pace pace) : pace_(pace), stream_(stub.Tts(&context_)) {
        reader_ = std::thread([this] { read(); });
    }
    ~PlayerCall() {
        context_.TryCancel();
        pace_ = Pace::fast;
        reader_.join();
        stream_->Finish();
    }
    void set_pace(Pace pace) { pace_ = pace; }
    void send_text(const std::string& text) {
        eci::TtsRequest r;
        r.mutable_add_text()->set_text(text);
        stream_->Write(r);
    }
    void send_index(int index) {
        eci::TtsRequest r;
        r.mutable_insert_index()->set_index(index);
        stream_->Write(r);
    }
    void send_synth() {
        eci::TtsRequest r;
        r.mutable_synth();
        stream_->Write(r);
    }
    // Sends `text` `times` times over, the end of the utterance and synth.
    void speak(const std::string& text, int times = 1) {
        for (int i = 0; i < times; ++i)
            send_text(text);
        send_index(65535);
        send_synth();
    }
    // Waits for index `value`; false after the timeout.
    bool wait_for_index(int value, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (int v : indexes_) {
                if (v == value) return true;
            }
            return false;
        });
    }
    bool wait_for_audio(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return audio_bytes_ > 0; });
    }
    // Closes the writing side and waits for the end of the stream: the
    // number of `stopped` events and whether one was last.
    std::pair<int, bool> finish_reading(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        stream_->WritesDone();
        pace_ = Pace::fast;
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return ended_; });
        return {stopped_, last_was_stopped_};
    }

private:
    void read() {
        eci::TtsEvent event;
        while (stream_->Read(&event)) {
            while (pace_ == Pace::none)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard lock(mutex_);
            if (event.has_audio()) audio_bytes_ += event.audio().pcm().size();
            if (event.has_index()) indexes_.push_back(event.index().value());
            if (event.has_stopped()) ++stopped_;
            last_was_stopped_ = event.has_stopped();
            changed_.notify_all();
            if (event.has_audio() && pace_ == Pace::playback) {
                mutex_.unlock();
                std::this_thread::sleep_for(std::chrono::microseconds(
                    static_cast<long>(event.audio().pcm().size() * 1000000 / 22050)));
                mutex_.lock();
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    std::atomic<Pace> pace_;
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReaderWriter<eci::TtsRequest, eci::TtsEvent>> stream_;
    std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    std::size_t audio_bytes_ = 0;
    std::vector<int> indexes_;
    int stopped_ = 0;
    bool last_was_stopped_ = false;
    bool ended_ = false;
    std::thread reader_;
};

// Stop on `stub`: how long it took, or 30 s when it failed.
Clock::duration timed_stop(eci::ECI::Stub& stub) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    eci::Empty reply;
    const auto start = Clock::now();
    const grpc::Status status = stub.Stop(&context, eci::Empty(), &reply);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(status.ok()) << status.error_message();
    return status.ok() ? took : std::chrono::seconds(30);
}

class BundledEngineServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(read_stdout(server, start_line.size()), start_line);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        eci::InitRequest request;
        request.set_eci_path(espeak_engine);
        eci::InitReply reply;
        ASSERT_TRUE(stub->Init(&context, request, &reply).ok());
        ASSERT_TRUE(reply.ok()) << reply.message();
    }

    // Stop from another client; its duration, or 30 s when it failed.
    Clock::duration timed_stop() { return ::timed_stop(*stub_for("127.0.0.1:18951")); }

    // A new client speaks a whole utterance.
    void expect_another_client_speaks() {
        PlayerCall next(*stub, PlayerCall::Pace::fast);
        next.send_text("Hello there.");
        next.send_index(4242);
        next.send_index(65535);
        next.send_synth();
        EXPECT_TRUE(next.wait_for_index(4242));
        EXPECT_TRUE(next.wait_for_index(-1));
        EXPECT_EQ(next.finish_reading(), std::make_pair(1, true));
    }

    support::ChildProcess server = start_server();
    std::unique_ptr<eci::ECI::Stub> stub = stub_for("127.0.0.1:18951");
};

TEST_F(BundledEngineServer, StopSilencesAPlaybackPacedClientAtOnce) {
    PlayerCall player(*stub, PlayerCall::Pace::playback);
    player.speak(long_text);
    ASSERT_TRUE(player.wait_for_audio());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    EXPECT_LT(timed_stop(), std::chrono::seconds(1));
    // The stream stays open and speaks again; its end comes once, last.
    player.set_pace(PlayerCall::Pace::fast);
    player.send_text("Again.");
    player.send_index(555);
    player.send_synth();
    EXPECT_TRUE(player.wait_for_index(555));
    EXPECT_FALSE(player.wait_for_index(-1, std::chrono::seconds(0))) << "the stopped utterance ended";
    EXPECT_EQ(player.finish_reading(), std::make_pair(1, true));
}

TEST_F(BundledEngineServer, AClientThatNeverReadsStallsNobody) {
    PlayerCall stuck(*stub, PlayerCall::Pace::none);
    stuck.speak(long_text);
    std::this_thread::sleep_for(std::chrono::seconds(2));

    EXPECT_LT(timed_stop(), std::chrono::seconds(1));
    expect_another_client_speaks();
}

TEST_F(BundledEngineServer, ANewClientTakesOverFromAStuckOne) {
    PlayerCall stuck(*stub, PlayerCall::Pace::none);
    stuck.speak(long_text);
    std::this_thread::sleep_for(std::chrono::seconds(2));

    PlayerCall next(*stub, PlayerCall::Pace::fast);
    next.send_text("Hello there.");
    next.send_index(4242);
    next.send_synth();
    // The rest of the long text reaches the new client, then its own mark.
    EXPECT_TRUE(next.wait_for_index(-1, std::chrono::seconds(60)));
    EXPECT_TRUE(next.wait_for_index(4242, std::chrono::seconds(60)));
    EXPECT_EQ(next.finish_reading(), std::make_pair(1, true));
    // The stuck client still gets what was queued for it, and its own end.
    EXPECT_EQ(stuck.finish_reading(std::chrono::seconds(60)), std::make_pair(1, true));
}

TEST_F(BundledEngineServer, AStuckClientHoldsABoundedAmount) {
    const long before = support::resident_kib(server.pid());
    ASSERT_GT(before, 0);
    // Ten times the long text: over 200 MB of audio if it were all held.
    PlayerCall stuck(*stub, PlayerCall::Pace::none);
    stuck.speak(long_text, 10);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long after = support::resident_kib(server.pid());
    EXPECT_LT(after - before, 48 * 1024) << before << " KiB -> " << after << " KiB";
    EXPECT_LT(timed_stop(), std::chrono::seconds(1));
}

// ---- Init that fails or cannot finish leaves the good engine in use ---------------

// A voice parameter as the engine in use answers it.
int voice_param(eci::ECI::Stub& stub, int param) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    eci::GetVParamRequest request;
    request.set_param(param);
    eci::GetVParamReply reply;
    const grpc::Status status = stub.GetVParam(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return status.ok() ? reply.value() : -12345;
}

eci::InitReply init(eci::ECI::Stub& stub, const std::string& path, std::uint32_t language = 0,
                    std::chrono::seconds deadline = std::chrono::seconds(20)) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    eci::InitRequest request;
    request.set_eci_path(path);
    request.set_voice_lang_id(language);
    eci::InitReply reply;
    const grpc::Status status = stub.Init(&context, request, &reply);
    if (!status.ok()) reply.set_message("status: " + status.error_message());
    return reply;
}

// rms(a - b) / rms(a) of two blocks of 16-bit samples, over the samples they
// share; 1 when `a` is silent.
double relative_difference(const std::string& a, const std::string& b) {
    const auto sample = [](const std::string& pcm, std::size_t i) {
        return static_cast<double>(static_cast<std::int16_t>(
            static_cast<std::uint8_t>(pcm[2 * i]) | (static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8)));
    };
    double difference = 0, base = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()) / 2; ++i) {
        difference += (sample(a, i) - sample(b, i)) * (sample(a, i) - sample(b, i));
        base += sample(a, i) * sample(a, i);
    }
    return base > 0 ? std::sqrt(difference / base) : 1;
}

// Copies of the bundled engine at different paths, as an installed engine and
// a build tree's: each Init brings one copy up and deletes the other's
// instance, which must leave the new one its data. Every utterance is spoken
// whole: as long as the same text spoken by the first engine alone, and the
// same sound. (Not sample for sample: eSpeak NG's output varies by a few per
// cent of its power from one utterance to the next; an utterance cut short,
// silent or spoken without its data differs far more.)
TEST_F(BundledEngineServer, InitsAlternatingBetweenTwoCopiesSpeakEveryUtteranceWhole) {
    const std::string text = "Every copy of the engine speaks this sentence whole.";
    const auto speak = [&] {
        support::TtsCall call(*stub);
        call.speak(text);
        const bool ended = call.wait_for_index(-1, std::chrono::seconds(20));
        call.finish();
        return ended ? call.audio() : std::string();
    };
    const std::string alone = speak();  // by the build's library, brought up by SetUp
    ASSERT_GT(alone.size(), 22050u) << "less than a second of speech";

    char pattern[] = "/tmp/eci-engine-copies-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path directory = pattern;
    std::vector<std::string> copies;
    for (const char* name : {"first", "second"}) {
        std::filesystem::create_directory(directory / name);
        const std::filesystem::path copy = directory / name / "libeci-espeak.so";
        std::filesystem::copy_file(ECI_ESPEAK_ENGINE, copy);
        copies.push_back(copy.string());
    }
    int whole = 0;
    for (int i = 0; i < 50; ++i) {
        const std::string& copy = copies[i % 2];
        const eci::InitReply reply = init(*stub, copy);
        ASSERT_TRUE(reply.ok()) << i << ": " << reply.message();
        const std::string audio = speak();
        const double size_ratio = static_cast<double>(audio.size()) / static_cast<double>(alone.size());
        const double difference = relative_difference(alone, audio);
        EXPECT_NEAR(size_ratio, 1.0, 0.01) << "utterance " << i << " from " << copy;
        EXPECT_LT(difference, 0.2) << "utterance " << i << " from " << copy;
        if (std::abs(size_ratio - 1.0) <= 0.01 && difference < 0.2) ++whole;
    }
    std::filesystem::remove_all(directory);
    std::cout << "[ figure ] whole utterances after alternating Inits: " << whole << " of 50\n";
}

class InitFailure : public BundledEngineServer {
protected:
    // The bundled engine's own answer for speed (6), as set up by Init.
    void SetUp() override {
        BundledEngineServer::SetUp();
        speed = voice_param(*stub, 6);
        dir = make_directory();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static std::filesystem::path make_directory() {
        char name[] = "/tmp/eci-init-XXXXXX";
        return mkdtemp(name);
    }

    // The bundled engine still answers with its own values, speaks a whole
    // utterance and stops.
    void expect_the_good_engine_in_use() {
        EXPECT_EQ(voice_param(*stub, 6), speed);
        expect_another_client_speaks();
        PlayerCall player(*stub, PlayerCall::Pace::fast);
        player.speak(long_text);
        ASSERT_TRUE(player.wait_for_audio());
        EXPECT_LT(timed_stop(), std::chrono::seconds(1));
    }

    int speed = 0;
    std::filesystem::path dir;
};

TEST_F(InitFailure, RefusedLanguageKeepsTheGoodEngine) {
    const eci::InitReply reply = init(*stub, espeak_engine, 0x12345);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.message(), "eciNewEx failed");
    expect_the_good_engine_in_use();
}

TEST_F(InitFailure, RefusedLanguageDuringSpeechLeavesItStoppable) {
    PlayerCall player(*stub, PlayerCall::Pace::fast);
    player.speak(long_text);
    ASSERT_TRUE(player.wait_for_audio());
    EXPECT_FALSE(init(*stub, espeak_engine, 0x12345).ok());
    EXPECT_LT(timed_stop(), std::chrono::seconds(1));
    expect_the_good_engine_in_use();
}

// A library path whose last three UTF-16 units split a surrogate pair: the
// configuration file's name cannot be formed. Init either takes the new
// engine whole or leaves the old one whole, never a mix.
TEST_F(InitFailure, PathEndingInASplitSurrogatePairIsAllOrNothing) {
    const auto library = dir / "engine\xF0\x9F\x98\x80\xF0\x9F\x98\x80";
    std::filesystem::copy_file(test_engine, library);
    const eci::InitReply reply = init(*stub, library.string());
    if (reply.ok()) {
        // The test engine answers param * 7 - 3.
        EXPECT_EQ(voice_param(*stub, 6), 39);
    } else {
        EXPECT_NE(reply.message().find("Init failed while"), std::string::npos) << reply.message();
        expect_the_good_engine_in_use();
    }
}

// Init on a FIFO, as the library or as its configuration file, may at worst
// keep that Init waiting; every other call goes on.
class InitOnFifo : public InitFailure, public ::testing::WithParamInterface<bool> {};

TEST_P(InitOnFifo, NeverHoldsUpOtherCalls) {
    const bool fifo_is_the_library = GetParam();
    const auto library = dir / "engine.so";
    const auto config = dir / "engine.ini";
    if (fifo_is_the_library) {
        ASSERT_EQ(mkfifo(library.c_str(), 0600), 0);
    } else {
        std::filesystem::copy_file(test_engine, library);
        ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
    }
    std::atomic<bool> init_done{false};
    eci::InitReply reply;
    std::thread initing([&] {
        reply = init(*stub, library.string(), 0, std::chrono::seconds(30));
        init_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (fifo_is_the_library) {
        EXPECT_TRUE(init_done) << "Init on a FIFO fails at once";
    }
    // Whatever that Init does, the others are answered.
    const auto start = Clock::now();
    if (!init_done) {
        EXPECT_EQ(voice_param(*stub, 6), speed);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_LT(timed_stop(), std::chrono::seconds(1));

    // Let a blocked open or read go, so that the Init can end.
    const int fd = open((fifo_is_the_library ? library : config).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    initing.join();
    if (fifo_is_the_library) {
        EXPECT_FALSE(reply.ok());
        expect_the_good_engine_in_use();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InitOnFifo, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Library" : "ConfigFile"; });

// ---- Init replaces the engine ------------------------------------------------------

TEST_F(BundledEngineServer, ThousandInitsLeaveThreadsAndMemoryFlat) {
    const std::uint32_t languages[] = {eci_protocol::american_english, eci_protocol::castilian_spanish,
                                       eci_protocol::brazilian_portuguese,
                                       eci_protocol::mandarin_chinese};
    long threads = 0;
    [[maybe_unused]] long resident = 0;  // not compared under AddressSanitizer
    for (int i = 1; i <= 1000; ++i) {
        const eci::InitReply reply = init(*stub, espeak_engine, languages[i % 4]);
        ASSERT_TRUE(reply.ok()) << i << ": " << reply.message();
        if (i == 20) {
            threads = support::thread_count(server.pid());
            resident = support::resident_kib(server.pid());
        }
    }
    // The worker pool that runs Init may start threads up to its maximum of
    // 16; nothing more may grow with the number of Inits.
    EXPECT_LE(support::thread_count(server.pid()), threads + 16 + 2);
    [[maybe_unused]] const long resident_after = support::resident_kib(server.pid());
    expect_another_client_speaks();
#ifndef __SANITIZE_ADDRESS__
    // Under AddressSanitizer freed memory waits in its quarantine, so the
    // resident size grows there whatever the server frees; its leak check
    // covers what is never freed.
    if (const std::string why = why_resident_size_is_not_the_programs(); !why.empty())
        GTEST_SKIP() << why;
    EXPECT_NEAR(resident_after, resident, 2048) << "KiB";
#endif
}

// ---- The test engine in the real server ----------------------------------------

// The server with the test engine, whose audio is its running sample counter:
// 1000 samples per text, spoken on the engine's own thread with 20 ms between
// messages. These tests also run against the Windows server under Wine
// (scripts/check-windows).
class TestEngineServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(read_stdout(server, start_line.size()), start_line);
        const eci::InitReply reply = init(*stub, test_engine);
        ASSERT_TRUE(reply.ok()) << reply.message();
    }

    support::ChildProcess server =
        start_server({}, {"/usr/bin/env", "ECI_TEST_ENGINE=async=1;delay_us=20000;sizes=1000"});
    std::unique_ptr<eci::ECI::Stub> stub = stub_for("127.0.0.1:18951");
};

// A sentence spoken on a connection of its own: its audio, and how long the
// first audio took from the request.
struct Spoken {
    std::string audio;
    Clock::duration first_audio{};
};

Spoken speak_alone(eci::ECI::Stub& stub, const std::string& sentence) {
    TtsCall call(stub);
    const auto start = Clock::now();
    EXPECT_TRUE(call.speak(sentence));
    EXPECT_TRUE(call.wait_for_index(-1));
    Spoken spoken;
    spoken.audio = call.audio();
    const auto events = call.events();
    const auto arrivals = call.arrival_times();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].has_audio()) {
            spoken.first_audio = arrivals[i] - start;
            break;
        }
    }
    EXPECT_TRUE(call.finish().ok());
    return spoken;
}

// One client process holds 1,100 connections: 900 that never send the HTTP/2
// preface, 100 that never acknowledge the server's settings with 20 Tts
// streams each, 100 with 16 each (3,600 streams asked for). It gets at most
// 256 streams and 16 a connection, so another process still speaks the same
// sentence, byte for byte, at once, and the owner's Stop is answered at once.
TEST_F(TestEngineServer, OneProcessHoldingThousandsOfConnectionsAndStreamsLeavesRoomForAnother) {
    const std::string sentence = "The quick brown fox jumps over the lazy dog.";
    const Spoken alone = speak_alone(*stub, sentence);
    ASSERT_FALSE(alone.audio.empty());

    support::ChildProcess hog({ECI_CONNECTION_HOG, "18951"});
    std::string ready;
    ASSERT_TRUE(hog.read_line(ready, std::chrono::seconds(20)));
    ASSERT_EQ(ready, "ready 1100");
    // The server has taken them all once it holds a descriptor for each.
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    while (std::distance(
               std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd"),
               std::filesystem::directory_iterator{}) < 1100 &&
           Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    auto other = stub_for("127.0.0.1:18951");
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        eci::GetVParamRequest request;
        request.set_param(6);
        eci::GetVParamReply reply;
        ASSERT_TRUE(other->GetVParam(&context, request, &reply).ok());
    }
    const Spoken beside = speak_alone(*other, sentence);
    RecordProperty(
        "first_audio_beside_hog_us",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::microseconds>(beside.first_audio).count()));
    // The same utterance as alone: as many samples, and the engine's own
    // (its running counter, from where it stood), none lost or mixed in.
    ASSERT_EQ(beside.audio.size(), alone.audio.size());
    const unsigned first_sample =
        static_cast<std::uint8_t>(beside.audio[0]) |
        (static_cast<unsigned>(static_cast<std::uint8_t>(beside.audio[1])) << 8);
    EXPECT_TRUE(beside.audio ==
                counter_audio(first_sample, static_cast<unsigned>(beside.audio.size() / 2)))
        << "the sentence beside the hog is not the engine's samples in order";
    // 100 ms is what a listener notices; the bound is wide for a loaded
    // machine. The figure is recorded above.
    EXPECT_LT(beside.first_audio, std::chrono::milliseconds(500));
    grpc::ClientContext stop_context;
    stop_context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    eci::Empty empty;
    const auto stop_start = Clock::now();
    EXPECT_TRUE(other->Stop(&stop_context, eci::Empty(), &empty).ok());
    const auto stop = Clock::now() - stop_start;
    RecordProperty(
        "stop_beside_hog_us",
        static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(stop).count()));
    EXPECT_LT(stop, std::chrono::milliseconds(500));
    hog.close_input();
}

// The server may hold at most 512 descriptors (its hard limit, so it cannot
// raise it) while one client process tries to hold 1,100 connections and
// opens a new one for each the server closes: the listener keeps descriptors
// free (its reserve past three quarters of the limit, and closing the oldest
// connection without preface when none is left), so the engine still opens
// its own files at Init, and another process speaks the whole sentence and
// its Stop is answered at once.
TEST(DescriptorReserve, AProcessHoldingConnectionsPastTheLimitLeavesTheEngineItsFiles) {
    support::ChildProcess server = start_server({}, {"prlimit", "--nofile=512:512", "--"});
    ASSERT_EQ(read_stdout(server, start_line.size()), start_line);
    auto stub = stub_for("127.0.0.1:18951");
    ASSERT_TRUE(init(*stub, espeak_engine).ok());
    const std::string sentence = "Hello there, how are you today?";
    const Spoken alone = speak_alone(*stub, sentence);
    ASSERT_GT(alone.audio.size(), 10000u);

    support::ChildProcess hog({ECI_CONNECTION_HOG, "18951", "--tolerant"});
    std::string ready;
    ASSERT_TRUE(hog.read_line(ready, std::chrono::seconds(30)));
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Init loads the engine again, which opens its voice and dictionary files.
    auto other = stub_for("127.0.0.1:18951");
    const eci::InitReply reply = init(*other, espeak_engine);
    ASSERT_TRUE(reply.ok()) << reply.message();
    const Spoken beside = speak_alone(*other, sentence);
    // Without its dictionary the engine spoke a tenth of the sentence.
    EXPECT_GE(beside.audio.size(), alone.audio.size() * 9 / 10)
        << "the sentence beside the hog is cut short (" << alone.audio.size() << " bytes alone)";
    EXPECT_LT(timed_stop(*other), std::chrono::milliseconds(500));
    hog.close_input();
}

TEST_F(TestEngineServer, SpeaksTheEnginesAudioWithItsMarksInOrder) {
    support::TtsCall call(*stub);
    call.add_text("first");
    call.insert_index(5);
    call.speak("second");
    ASSERT_TRUE(call.wait_for_index(-1));
    EXPECT_TRUE(call.finish().ok());
    // The 2000 bytes before mark 5 are still held (a batch is 6600 bytes)
    // when it arrives; the end of the utterance sends them.
    EXPECT_THAT(event_kinds(call.events()), ElementsAre("index 5", "audio 4000", "index -1", "stopped"));
    EXPECT_EQ(call.audio(), counter_audio(0, 2000));
}

TEST_F(TestEngineServer, StopSilencesSpeechAndTheStreamSpeaksAgain) {
    support::TtsCall call(*stub);
    for (int i = 0; i < 200; ++i)  // 4 s of speech
        call.add_text("text");
    call.insert_index(65535);
    call.synth();
    ASSERT_TRUE(call.wait_for([](const auto& events) { return !events.empty(); }));

    auto other = stub_for("127.0.0.1:18951");
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    eci::Empty reply;
    const auto start = Clock::now();
    ASSERT_TRUE(other->Stop(&context, eci::Empty(), &reply).ok());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    const std::size_t after_stop = call.event_count();

    call.add_text("again");
    call.insert_index(555);
    call.synth();
    ASSERT_TRUE(call.wait_for_index(555));
    EXPECT_TRUE(call.finish().ok());
    const auto events = call.events();
    for (std::size_t i = 0; i < after_stop; ++i)
        EXPECT_FALSE(events[i].has_index() && events[i].index().value() == -1)
            << "the stopped speech ended";
    // The audio of "again", held back when its mark came, is the stream's
    // last block.
    EXPECT_THAT(event_kinds({events.end() - 3, events.end()}),
                ElementsAre("index 555", "audio 2000", "stopped"));
}

TEST_F(TestEngineServer, ParametersReachTheEngineAndItsAnswersComeBack) {
    for (const std::string method : {"SetParam", "SetVParam", "CopyVoice"}) {
        EXPECT_TRUE(call_method(*stub, method, "").status.ok()) << method;
    }
    // The test engine answers param * 7 - 3, and -1 for parameter 99.
    for (const auto& [param, value] : {std::pair{5, 32}, {0, -3}, {99, -1}}) {
        EXPECT_EQ(voice_param(*stub, param), value) << param;
    }
}

// A file that is not a library: Init answers why, in the system's words, and
// the engine in use stays.
TEST_F(TestEngineServer, InitOfAFileThatIsNoLibraryKeepsTheEngine) {
    const std::filesystem::path dir = make_temp_directory();
    write_file(dir / "engine.dll", "not a library");
    const eci::InitReply reply = init(*stub, (dir / "engine.dll").string());
    std::filesystem::remove_all(dir);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.message().rfind("LoadLibraryEx failed: ", 0), 0u) << reply.message();
    EXPECT_GT(reply.message().size(), std::string("LoadLibraryEx failed: ").size()) << "and why";
    EXPECT_EQ(voice_param(*stub, 5), 32);
}

// Another account's calls are refused and the server's own account is
// served: on Linux the other account's connection is closed as it is
// accepted (UNAVAILABLE), on Windows each of its calls is refused
// (PERMISSION_DENIED); under Wine the client, a Linux process, is known by
// the host's socket table.
TEST_F(TestEngineServer, AnotherAccountIsRefusedAndTheServersOwnIsServed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    const ChildCall other = call_once_as("65534", "127.0.0.1:18951", "GetVParam");
    EXPECT_TRUE(other.code == static_cast<int>(grpc::StatusCode::UNAVAILABLE) ||
                other.code == static_cast<int>(grpc::StatusCode::PERMISSION_DENIED))
        << other.code << ": " << other.message;
    const ChildCall own = call_once_as("", "127.0.0.1:18951", "GetVParam");
    EXPECT_EQ(own.code, 0) << own.message;
}

// Ctrl-C (SIGINT; under Wine, the console's Ctrl-C event) during speech ends
// the server cleanly: status 0 within 2 s, every open stream with a status
// that says why.
TEST_F(TestEngineServer, CtrlCDuringSpeechEndsTheServerAndItsStreamsCleanly) {
    support::TtsCall speaking(*stub);
    for (int i = 0; i < 200; ++i)
        speaking.add_text("text");
    speaking.synth();
    ASSERT_TRUE(speaking.wait_for([](const auto& events) { return !events.empty(); }));
    support::TtsCall idle(*stub);

    const auto start = Clock::now();
    server.send_signal(SIGINT);
    const std::optional<int> exit_code = server.wait(std::chrono::seconds(5));
    if (!exit_code) server.read_some(std::chrono::milliseconds(100));
    ASSERT_TRUE(exit_code.has_value()) << "still running 5 s after Ctrl-C; its log:\n" << server.err();
    EXPECT_EQ(*exit_code, 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    for (support::TtsCall* call : {&speaking, &idle}) {
        const grpc::Status status = call->finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(status.error_message(), "eci-server is shutting down") << "ended, not reset";
    }
}

// ---- Who may call the real server ---------------------------------------------

const std::string server_address = "127.0.0.1:18951";
const int unavailable = static_cast<int>(grpc::StatusCode::UNAVAILABLE);

// What the server wrote to standard error, once it has ended (SIGTERM).
const std::string& server_log_after_end(support::ChildProcess& server) {
    server.send_signal(SIGTERM);
    server.read_until([](const std::string&) { return false; }, std::chrono::seconds(5));
    return server.err();
}
// An admitted call before any Init: the handler ran and found no engine.
const int not_initialized = static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION);

class ServerCallers : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
    }
};

// Another user's connection is closed as soon as it is accepted: every method
// fails with UNAVAILABLE before gRPC reads a byte of it, and the server's log
// names the user.
TEST_F(ServerCallers, ARootServerClosesAnotherUsersConnections) {
    support::ChildProcess server = start_server();
    ASSERT_EQ(read_stdout(server, start_line.size()), start_line);
    for (const std::string& method : all_method_names()) {
        const ChildCall call = call_once_as("65534", server_address, method, "/nonexistent/engine.so");
        EXPECT_EQ(call.code, unavailable) << method << ": " << call.message;
    }
    // Its own user is served as before.
    EXPECT_EQ(call_once_as("", server_address, "Stop").code, not_initialized);
    EXPECT_NE(server_log_after_end(server).find(
                  "connection refused: this server belongs to another user (the connection from "
                  "ipv4:127.0.0.1:"),
              std::string::npos)
        << server.err();
    EXPECT_NE(server.err().find("is owned by uid 65534)"), std::string::npos) << server.err();
    // An admitted call is named in the log by its client's address.
    EXPECT_NE(server.err().find("Stop from ipv4:127.0.0.1:"), std::string::npos) << server.err();
}

TEST_F(ServerCallers, AServerOfAnotherUserServesThatUserAndTheAdministratorOnly) {
    // A copy of the server: the built one may lie where uid 65534 cannot reach.
    support::ChildProcess server =
        start_server({}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                     runnable_by_anyone(ECI_SERVER_BINARY));
    ASSERT_EQ(read_stdout(server, start_line.size()), start_line);

    // The administrator (this test, uid 0), from this process.
    auto stub = stub_for(server_address);
    EXPECT_EQ(static_cast<int>(call_method(*stub, "GetVParam", "").status.error_code()),
              not_initialized);
    // The server's own user, from another process.
    const ChildCall own = call_once_as("65534", server_address, "GetVParam");
    EXPECT_EQ(own.code, not_initialized) << own.message;
    // Anyone else.
    const ChildCall other = call_once_as("1234", server_address, "GetVParam");
    EXPECT_EQ(other.code, unavailable) << other.message;
    EXPECT_NE(server_log_after_end(server).find("is owned by uid 1234)"), std::string::npos)
        << server.err();
}

// SIGTERM (systemd, sd_eci), SIGINT (Ctrl-C) and SIGHUP during speech: the
// server ends within 2 s with status 0, every open stream ends with a status
// that says why, and the bundled engine's data folder goes with its instance.
class EndRequest : public ::testing::TestWithParam<int> {};

std::vector<std::string> engine_folders(const std::filesystem::path& directory) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("eci-espeak-", 0) == 0) found.push_back(name);
    }
    return found;
}

TEST_P(EndRequest, EndsTheServerAndItsStreamsCleanlyDuringSpeech) {
    char pattern[] = "/tmp/eci-end-request-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path temp = pattern;
    support::ChildProcess server = start_server({}, {"/usr/bin/env", "TMPDIR=" + temp.string()});
    ASSERT_EQ(read_stdout(server, start_line.size()), start_line);
    auto stub = stub_for("127.0.0.1:18951");
    const eci::InitReply reply = init(*stub, espeak_engine);
    ASSERT_TRUE(reply.ok()) << reply.message();
    support::TtsCall speaking(*stub);
    ASSERT_TRUE(speaking.speak(long_text));
    ASSERT_TRUE(speaking.wait_for([](const auto& events) { return !events.empty(); }));
    support::TtsCall idle(*stub);
    ASSERT_FALSE(engine_folders(temp).empty()) << "the engine made its data folder";

    const auto start = Clock::now();
    server.send_signal(GetParam());
    const std::optional<int> exit_code = server.wait(std::chrono::seconds(5));
    ASSERT_TRUE(exit_code.has_value()) << "still running 5 s after the signal";
    EXPECT_EQ(*exit_code, 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    for (support::TtsCall* call : {&speaking, &idle}) {
        const grpc::Status status = call->finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(status.error_message(), "eci-server is shutting down") << "ended, not reset";
    }
    EXPECT_EQ(engine_folders(temp), std::vector<std::string>{});
    std::filesystem::remove_all(temp);
}

INSTANTIATE_TEST_SUITE_P(Table, EndRequest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                             switch (info.param) {
                                 case SIGTERM:
                                     return std::string("SIGTERM");
                                 case SIGINT:
                                     return std::string("SIGINT");
                                 default:
                                     return std::string("SIGHUP");
                             }
                         });

}  // namespace
