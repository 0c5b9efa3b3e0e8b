// The C++ client library against the service hosted in this process on a
// free port, with a private copy of the test engine (which speaks a running
// sample counter) or the bundled engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "heard.h"
#include "support/service_fixture.h"

using namespace eci_server;
using eci_client::Client;
using eci_client::ErrorKind;
using eci_client::Mark;
using eci_client::Piece;

namespace {

using Clock = std::chrono::steady_clock;

// Each callback as a short text: "<utterance> audio <bytes>", "<utterance>
// mark <value>", "<utterance> end ok" or "<utterance> end cut".
std::vector<std::string> summary(const std::vector<Heard>& heard) {
    std::vector<std::string> lines;
    for (const Heard& h : heard) {
        const std::string who = std::to_string(h.utterance);
        switch (h.kind) {
            case Heard::Kind::audio:
                lines.push_back(who + " audio " + std::to_string(h.pcm.size()));
                break;
            case Heard::Kind::mark:
                lines.push_back(who + " mark " + std::to_string(h.mark));
                break;
            case Heard::Kind::end:
                lines.push_back(who + (h.ended_ok ? " end ok" : " end cut"));
                break;
        }
    }
    return lines;
}

// The callbacks in `heard` that are not for `utterance`, summarised.
std::vector<std::string> others_than(UtteranceId utterance, const std::vector<Heard>& heard) {
    std::vector<Heard> others;
    std::copy_if(heard.begin(), heard.end(), std::back_inserter(others),
                 [&](const Heard& h) { return h.utterance != utterance; });
    return summary(others);
}

// `count` texts, each followed by a mark of its number (1, 2, ...).
std::vector<Piece> texts_with_marks(int count, const std::string& text) {
    std::vector<Piece> pieces;
    for (int i = 1; i <= count; ++i) {
        pieces.emplace_back(text);
        pieces.emplace_back(Mark{i});
    }
    return pieces;
}

template <class T>
std::optional<eci_client::Error> error_of(const eci_client::Result<T>& result) {
    if (result.ok()) return std::nullopt;
    return result.error();
}

class ClientTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        use_engine();
    }

    eci_client::Options options() const {
        eci_client::Options options;
        options.address = target;
        return options;
    }

    // Brings the engine at `path` (this test's, when empty) up through `client`.
    void init_client(Client& client, const std::string& path = "") {
        const auto format = client.init(path.empty() ? engine->path_text() : path);
        ASSERT_TRUE(format.ok()) << format.error().message;
        EXPECT_EQ(format.value().sample_rate, eci_protocol::sample_rate);
    }
};

TEST_F(ClientTest, EachUtteranceReportsItsAudioMarksAndEndUnderItsNumber) {
    engine->configure(engine_config({3300, 1000}));
    HeardLog heard;
    Client client(heard.callbacks(), options());
    init_client(client);
    const auto first = client.speak({"One. ", Mark{1}, "Two. ", Mark{2}});
    const auto second = client.speak("Three.");
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_TRUE(heard.wait_for_end(*second));

    // Marks are reported at once; audio waits for a batch of 6600 bytes or
    // the end of its utterance. The client's own marks never show.
    const std::string one = std::to_string(*first), two = std::to_string(*second);
    EXPECT_EQ(summary(heard.all()), (std::vector<std::string>{
                                        one + " audio 6600",
                                        one + " mark 1",
                                        one + " audio 8600",
                                        one + " mark 2",
                                        one + " audio 2000",
                                        one + " end ok",
                                        two + " audio 6600",
                                        two + " audio 2000",
                                        two + " end ok",
                                    }));
    EXPECT_EQ(heard.audio_of(*first), counter_audio(0, 2 * 4300));
    EXPECT_EQ(heard.audio_of(*second), counter_audio(2 * 4300, 4300));
}

// The ends of a stream's utterances, summarised.
std::vector<std::string> ends(const std::vector<Heard>& heard) {
    std::vector<Heard> ended;
    std::copy_if(heard.begin(), heard.end(), std::back_inserter(ended),
                 [](const Heard& h) { return h.kind == Heard::Kind::end; });
    return summary(ended);
}

// Stop from someone else cuts the utterance short: it ends, once, with an
// error, when the next one begins.
TEST_F(ClientTest, AnotherClientsStopEndsTheUtteranceCutShort) {
    engine->configure(engine_config({3300, 1000}, true, 1000));
    HeardLog heard;
    Client client(heard.callbacks(), options());
    init_client(client);
    const auto first = client.speak(texts_with_marks(50, "Text. "));
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(heard.wait_for_audio(1));
    grpc::ClientContext context;
    eci::Empty request, reply;
    ASSERT_TRUE(stub->Stop(&context, request, &reply).ok());
    const auto second = client.speak("Next.");
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(heard.wait_for_end(*second));
    EXPECT_EQ(ends(heard.all()), (std::vector<std::string>{std::to_string(*first) + " end cut",
                                                           std::to_string(*second) + " end ok"}));
}

// Marks a caller may not use: nothing of the utterance is sent.
struct RefusedMarkCase {
    const char* name;
    int mark;
};

void PrintTo(const RefusedMarkCase& c, std::ostream* os) { *os << c.name; }

class RefusedMarks : public ClientTest, public ::testing::WithParamInterface<RefusedMarkCase> {};

TEST_P(RefusedMarks, AreAnErrorAndNothingIsSpoken) {
    init_engine();
    HeardLog heard;
    Client client(heard.callbacks(), options());
    const auto spoken = client.speak({"Before. ", Mark{GetParam().mark}, "After."});
    ASSERT_FALSE(spoken.ok());
    EXPECT_EQ(spoken.error().kind, ErrorKind::bad_argument);
    EXPECT_NE(spoken.error().message.find(std::to_string(GetParam().mark)), std::string::npos)
        << spoken.error().message;
    EXPECT_TRUE(engine->calls_starting("eciAddText").empty());
    EXPECT_EQ(heard.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedMarks,
                         ::testing::Values(RefusedMarkCase{"EndOfUtterance", 65535},
                                           RefusedMarkCase{"EndAsReported", -1},
                                           RefusedMarkCase{"FirstOpeningMark", 0x7F000000},
                                           RefusedMarkCase{"InsideOpeningMarks", 0x7F123456},
                                           RefusedMarkCase{"LastOpeningMark", 0x7FFFFFFF}),
                         [](const auto& info) { return info.param.name; });

// A screen reader plays the audio as it reads it: each audio callback takes
// as long as its audio plays. About a second into a long text it stops and
// speaks a short sentence. The connection has accepted far more of the long
// text than was played by then, but what follows stop() is the short
// sentence's alone, all of it.
struct PacedCase {
    const char* name;
    bool bundled_engine;
};

void PrintTo(const PacedCase& c, std::ostream* os) { *os << c.name; }

class PacedReader : public ClientTest, public ::testing::WithParamInterface<PacedCase> {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (!GetParam().bundled_engine) {
            // Each text is 1.2 s of audio, made as fast as the server takes it.
            engine->configure(engine_config({3300, 3300, 3300, 3300}, true));
            return;
        }
        if (!std::filesystem::exists(ECI_ESPEAK_ENGINE))
            GTEST_SKIP() << ECI_ESPEAK_ENGINE << " is not built";
        engine_path = ECI_ESPEAK_ENGINE;
    }

    // Minutes of speech with a mark after every few sentences.
    std::vector<Piece> long_text() const {
        if (GetParam().bundled_engine) {
            std::string ten_sentences;
            for (int i = 0; i < 10; ++i)
                ten_sentences += "This is a long text that goes on. ";
            return texts_with_marks(40, ten_sentences);
        }
        return texts_with_marks(200, "Sentence. ");
    }

    std::string engine_path;  // empty: the test engine
};

TEST_P(PacedReader, HearsOnlyTheNewUtteranceAfterStop) {
    const std::string short_sentence = "Short sentence.";
    std::size_t alone_bytes = 0;
    {
        HeardLog alone;
        Client fresh(alone.callbacks(), options());
        init_client(fresh, engine_path);
        const auto spoken = fresh.speak(short_sentence);
        ASSERT_TRUE(spoken.ok());
        ASSERT_TRUE(alone.wait_for_end(*spoken));
        alone_bytes = alone.audio_of(*spoken).size();
    }
    ASSERT_GT(alone_bytes, 0u);

    HeardLog heard;
    Client client(heard.callbacks([](const Heard& h) {
        const double seconds = static_cast<double>(h.pcm.size()) / eci_protocol::bytes_per_second;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }),
                  options());
    init_client(client, engine_path);
    const auto long_one = client.speak(long_text());
    ASSERT_TRUE(long_one.ok());
    ASSERT_TRUE(heard.wait_for_audio(1));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(client.stop().ok());
    const std::size_t heard_before_stop = heard.count();
    const auto short_one = client.speak(short_sentence);
    ASSERT_TRUE(short_one.ok());
    ASSERT_TRUE(heard.wait_for_end(*short_one, std::chrono::seconds(60)));

    const std::vector<Heard> after_stop = heard.since(heard_before_stop);
    EXPECT_EQ(others_than(*short_one, after_stop), std::vector<std::string>{});
    const auto after_bytes = static_cast<double>(audio_bytes(after_stop));
    EXPECT_NEAR(after_bytes, static_cast<double>(alone_bytes), 0.05 * static_cast<double>(alone_bytes));
    EXPECT_EQ(summary(heard.since(heard.count() - 1)),
              std::vector<std::string>{std::to_string(*short_one) + " end ok"});
    // The stopped utterance was heard, but never ended.
    const std::vector<Heard> all = heard.all();
    EXPECT_GT(
        std::count_if(all.begin(), all.end(), [&](const Heard& h) { return h.utterance == *long_one; }),
        0);
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [&](const Heard& h) {
                                return h.kind == Heard::Kind::end && h.utterance == *long_one;
                            }),
              0);
}

INSTANTIATE_TEST_SUITE_P(Table, PacedReader,
                         ::testing::Values(PacedCase{"TestEngine", false},
                                           PacedCase{"BundledEngine", true}),
                         [](const auto& info) { return info.param.name; });

// stop() called from inside a callback returns at once, and no callback of
// the utterances queued before it runs afterwards, not even of one that was
// queued but had not begun.
struct InsideCallbackCase {
    const char* name;
    Heard::Kind stops_at;  // the first callback of this kind for the first utterance calls stop()
};

void PrintTo(const InsideCallbackCase& c, std::ostream* os) { *os << c.name; }

class StopInsideCallback : public ClientTest,
                           public ::testing::WithParamInterface<InsideCallbackCase> {};

TEST_P(StopInsideCallback, ReturnsAndEndsEveryEarlierUtterance) {
    // Events come over time: the engine pauses 1 ms before each message.
    engine->configure(engine_config({3300, 1000}, true, 1000));
    HeardLog heard;
    Client* client = nullptr;
    UtteranceId first = 0;
    std::atomic<bool> stopping{false};
    std::promise<std::optional<eci_client::Error>> stopped;
    std::size_t heard_when_stopped = 0;
    Client speaker(heard.callbacks([&](const Heard& h) {
        if (h.utterance != first || h.kind != GetParam().stops_at || stopping.exchange(true)) {
            return;
        }
        const auto result = client->stop();
        heard_when_stopped = heard.count();
        stopped.set_value(error_of(result));
    }),
                   options());
    client = &speaker;
    init_client(speaker);
    // The first utterance is set before its callbacks can run: the hook
    // reads it on the client's thread.
    {
        const auto spoken = speaker.speak(texts_with_marks(20, "Text. "));
        ASSERT_TRUE(spoken.ok());
        first = *spoken;
    }
    const auto queued = speaker.speak("Queued behind it.");
    ASSERT_TRUE(queued.ok());

    auto stop_result = stopped.get_future();
    ASSERT_EQ(stop_result.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "stop() inside a callback did not return";
    const std::optional<eci_client::Error> stop_error = stop_result.get();
    EXPECT_FALSE(stop_error) << stop_error->message;

    const auto after = speaker.speak("After.");
    ASSERT_TRUE(after.ok());
    ASSERT_TRUE(heard.wait_for_end(*after));
    EXPECT_EQ(others_than(*after, heard.since(heard_when_stopped)), std::vector<std::string>{});
    EXPECT_EQ(heard.audio_of(*after).size(), 2u * 4300);
}

INSTANTIATE_TEST_SUITE_P(Table, StopInsideCallback,
                         ::testing::Values(InsideCallbackCase{"FromAudio", Heard::Kind::audio},
                                           InsideCallbackCase{"FromMark", Heard::Kind::mark},
                                           InsideCallbackCase{"FromEnd", Heard::Kind::end}),
                         [](const auto& info) { return info.param.name; });

// stop() and init() called on one thread while a callback of the speech runs
// on the client's thread return only once that callback has returned.
struct EndingCase {
    const char* name;
    std::function<bool(Client&, const std::string& engine_path)> end_speech;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class EndingSpeech : public ClientTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingSpeech, WaitsForTheCallbackRunningOnTheClientsThread) {
    engine->configure(engine_config({3300, 3300}, true, 1000));
    HeardLog heard;
    std::atomic<bool> callback_began{false}, callback_returned{false};
    Client client(heard.callbacks([&](const Heard& h) {
        if (h.kind != Heard::Kind::audio || callback_began.exchange(true)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        callback_returned = true;
    }),
                  options());
    init_client(client);
    ASSERT_TRUE(client.speak(texts_with_marks(50, "Text. ")).ok());
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (!callback_began && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(callback_began);

    ASSERT_TRUE(GetParam().end_speech(client, engine->path_text()));
    EXPECT_TRUE(callback_returned);
    const std::size_t heard_when_ended = heard.count();
    const auto after = client.speak("After.");
    ASSERT_TRUE(after.ok());
    ASSERT_TRUE(heard.wait_for_end(*after));
    EXPECT_EQ(others_than(*after, heard.since(heard_when_ended)), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndingSpeech,
    ::testing::Values(EndingCase{"Stop", [](Client& c, const std::string&) { return c.stop().ok(); }},
                      EndingCase{"Init",
                                 [](Client& c, const std::string& path) { return c.init(path).ok(); }}),
    [](const auto& info) { return info.param.name; });

// The server hands the engine's events to the Tts stream opened last.
// Another client speaks on a stream of its own between two utterances of
// this client's; the second is heard whole all the same.
struct OtherStreamCase {
    const char* name;
    bool stop_first;        // this client stops its first utterance, else it is spoken to its end
    bool other_stays_open;  // the other client keeps its stream open, else it closes it
};

void PrintTo(const OtherStreamCase& c, std::ostream* os) { *os << c.name; }

class OtherClientsStream : public ClientTest, public ::testing::WithParamInterface<OtherStreamCase> {};

TEST_P(OtherClientsStream, DoesNotKeepTheNextUtterancesSpeech) {
    engine->configure(engine_config({3300, 1000}, true));
    HeardLog heard;
    Client client(heard.callbacks(), options());
    init_client(client);
    const auto first = client.speak(texts_with_marks(GetParam().stop_first ? 50 : 1, "Text. "));
    ASSERT_TRUE(first.ok());
    if (GetParam().stop_first) {
        ASSERT_TRUE(heard.wait_for_audio(1));
        ASSERT_TRUE(client.stop().ok());
    } else {
        ASSERT_TRUE(heard.wait_for_end(*first));
    }

    auto other = std::make_unique<TtsCall>(*stub);
    ASSERT_TRUE(other->speak("Another client's text."));
    ASSERT_TRUE(other->wait_for_index(eci_protocol::end_reported));
    if (!GetParam().other_stays_open) {
        EXPECT_TRUE(other->finish().ok());
        other.reset();
    }

    const auto second = client.speak("Second.");
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(heard.wait_for_end(*second, std::chrono::seconds(10)));
    EXPECT_EQ(heard.audio_of(*second).size(), 2u * 4300);
    EXPECT_EQ(summary(heard.since(heard.count() - 1)),
              std::vector<std::string>{std::to_string(*second) + " end ok"});
}

INSTANTIATE_TEST_SUITE_P(Table, OtherClientsStream,
                         ::testing::Values(OtherStreamCase{"AfterTheEndOtherClosed", false, false},
                                           OtherStreamCase{"AfterTheEndOtherOpen", false, true},
                                           OtherStreamCase{"AfterStopOtherOpen", true, true}),
                         [](const auto& info) { return info.param.name; });

// An engine the server cannot bring up: the error carries the server's words.
struct InitFailureCase {
    const char* name;
    bool missing_library;  // else the engine refuses the language
    std::string message_part;
};

void PrintTo(const InitFailureCase& c, std::ostream* os) { *os << c.name; }

class InitFailure : public ClientTest, public ::testing::WithParamInterface<InitFailureCase> {};

TEST_P(InitFailure, CarriesTheServersMessage) {
    constexpr std::uint32_t refused_language = 0x99999;
    TestEngineConfig config = engine->config();
    config.refuse_language = refused_language;
    engine->configure(config);
    HeardLog heard;
    Client client(heard.callbacks(), options());
    const auto format = GetParam().missing_library ? client.init("/nonexistent/engine.so")
                                                   : client.init(engine->path_text(), refused_language);
    ASSERT_FALSE(format.ok());
    EXPECT_EQ(format.error().kind, ErrorKind::init_refused);
    EXPECT_NE(format.error().message.find(GetParam().message_part), std::string::npos)
        << format.error().message;
}

INSTANTIATE_TEST_SUITE_P(Table, InitFailure,
                         ::testing::Values(InitFailureCase{"MissingLibrary", true,
                                                           "LoadLibraryEx failed: "},
                                           InitFailureCase{"LanguageRefused", false, "eciNewEx failed"}),
                         [](const auto& info) { return info.param.name; });

// A server that takes connections and never answers: every call gives up at
// its deadline.
class SilentServer : public ::testing::Test {
protected:
    void SetUp() override {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(socket_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(socket_, 16), 0);  // connections wait in the backlog, never accepted
        socklen_t size = sizeof address;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    void TearDown() override { ::close(socket_); }

    int socket_ = -1;
    int port_ = 0;
};

// Which of the client's deadlines a call has.
enum class Deadline { init, stop, other };

struct DeadlineCase {
    const char* name;
    std::function<std::optional<eci_client::Error>(Client&)> call;
    Deadline deadline;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class CallDeadlines : public SilentServer, public ::testing::WithParamInterface<DeadlineCase> {};

// The call's own deadline is short, the others long: the call ends at its own.
TEST_P(CallDeadlines, EndTheCallWhenTheServerDoesNotAnswer) {
    constexpr auto deadline = std::chrono::milliseconds(300);
    constexpr auto other_deadlines = std::chrono::seconds(30);
    eci_client::Options options;
    options.address = "127.0.0.1:" + std::to_string(port_);
    options.call_timeout = GetParam().deadline == Deadline::other ? deadline : other_deadlines;
    options.init_timeout = GetParam().deadline == Deadline::init ? deadline : other_deadlines;
    options.stop_timeout = GetParam().deadline == Deadline::stop ? deadline : other_deadlines;
    HeardLog heard;
    Client client(heard.callbacks(), options);
    const auto start = Clock::now();
    const std::optional<eci_client::Error> error = GetParam().call(client);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, ErrorKind::timed_out) << error->message;
    EXPECT_GE(took, deadline - std::chrono::milliseconds(50));
    EXPECT_LT(took, deadline + std::chrono::seconds(3));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CallDeadlines,
    ::testing::Values(
        DeadlineCase{"Init", [](Client& c) { return error_of(c.init("/some/engine.so")); },
                     Deadline::init},
        DeadlineCase{"SetParam", [](Client& c) { return error_of(c.set_param(1, 1)); }, Deadline::other},
        DeadlineCase{
            "SetVoiceParam",
            [](Client& c) { return error_of(c.set_voice_param(eci_protocol::voice_speed, 50)); },
            Deadline::other},
        DeadlineCase{"GetVoiceParam",
                     [](Client& c) { return error_of(c.get_voice_param(eci_protocol::voice_speed)); },
                     Deadline::other},
        DeadlineCase{"CopyVoice", [](Client& c) { return error_of(c.copy_voice(1)); }, Deadline::other},
        DeadlineCase{"Stop", [](Client& c) { return error_of(c.stop()); }, Deadline::stop}),
    [](const auto& info) { return info.param.name; });

// The service hosted on a port of its own, so that it can be started again
// on the same port.
class HostedService : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = std::make_unique<TestEngineLibrary>(test_engine_source());
        engine_->configure(engine_config({3300}));
        start_server(0);
    }
    void TearDown() override {
        if (server_) stop_server();
    }

    void start_server(int port) {
        service_ = std::make_unique<Service>();
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                                 &port_);
        builder.RegisterService(service_.get());
        server_ = builder.BuildAndStart();
        ASSERT_TRUE(server_ != nullptr);
        ASSERT_NE(port_, 0);
        service_->callers().set(std::make_shared<CallerCheck>(static_cast<std::uint16_t>(port_)));
    }
    void stop_server() {
        engine_->wait_idle();
        server_->Shutdown(std::chrono::system_clock::now());
        server_.reset();
        service_.reset();
    }

    std::unique_ptr<TestEngineLibrary> engine_;  // outlives the service: its threads call back
    std::unique_ptr<Service> service_;
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;
};

// The server goes away while an utterance is spoken: the utterance ends with
// the stream's error.
TEST_F(HostedService, SpeechUnderWayWhenTheServerGoesEndsWithAnError) {
    engine_->configure(engine_config({3300}, true, 20000));
    eci_client::Options options;
    options.address = "127.0.0.1:" + std::to_string(port_);
    HeardLog heard;
    Client client(heard.callbacks(), options);
    ASSERT_TRUE(client.init(engine_->path_text()).ok());
    const auto spoken = client.speak(texts_with_marks(20, "Text. "));
    ASSERT_TRUE(spoken.ok());
    ASSERT_TRUE(heard.wait_for_audio(1));
    server_->Shutdown(std::chrono::system_clock::now());
    ASSERT_TRUE(heard.wait_for_end(*spoken));
    const std::vector<Heard> all = heard.all();
    EXPECT_EQ(ends(all), std::vector<std::string>{std::to_string(*spoken) + " end cut"});
    EXPECT_FALSE(all.back().error.empty());
}

// The server restarts on the same port, with no engine: the client's next
// call reaches it over a new channel, brings the engine up again, and the
// speech goes on over a new stream.
struct RestartCase {
    const char* name;
    std::function<bool(Client&)> first_call;  // the first call after the restart
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class ServerRestart : public HostedService, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(ServerRestart, TheNextCallReconnectsAndBringsTheEngineBack) {
    eci_client::Options options;
    options.address = "127.0.0.1:" + std::to_string(port_);
    HeardLog heard;
    Client client(heard.callbacks(), options);
    ASSERT_TRUE(client.init(engine_->path_text()).ok());
    const auto before = client.speak("Before.");
    ASSERT_TRUE(before.ok());
    ASSERT_TRUE(heard.wait_for_end(*before));

    const int port = port_;
    stop_server();
    // Time for the client to see its stream and connection end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    start_server(port);
    ASSERT_EQ(port_, port);

    ASSERT_TRUE(GetParam().first_call(client));
    const auto after = client.speak("After.");
    ASSERT_TRUE(after.ok());
    ASSERT_TRUE(heard.wait_for_end(*after));
    EXPECT_EQ(summary(heard.since(heard.count() - 2)),
              (std::vector<std::string>{std::to_string(*after) + " audio 6600",
                                        std::to_string(*after) + " end ok"}));
    EXPECT_EQ(engine_->calls_starting("eciNewEx").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerRestart,
    ::testing::Values(RestartCase{"SpeakFirst", [](Client& c) { return c.speak("First.").ok(); }},
                      RestartCase{
                          "UnaryCallFirst",
                          [](Client& c) { return c.get_voice_param(eci_protocol::voice_speed).ok(); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

// ---- No call hangs ------------------------------------------------------------

// Runs a scenario on a thread of its own and watches its calls: each one the
// scenario makes through call() must return within `deadline`. A call that
// does not fails the test, and the scenario's thread is left behind (owning
// the watch with it), so that a hang ends the test rather than the test run.
class HangWatch : public std::enable_shared_from_this<HangWatch> {
public:
    explicit HangWatch(std::chrono::milliseconds deadline) : deadline_(deadline) {}

    // Runs `scenario` to its end; false, with the call that hung, when one overstays.
    bool run(std::function<void(HangWatch&)> scenario, std::string& hung) {
        std::thread runner([self = shared_from_this(), state = state_, scenario = std::move(scenario)] {
            scenario(*self);
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->changed.notify_all();
        });
        std::unique_lock lock(state_->mutex);
        for (;;) {
            if (state_->done) {
                lock.unlock();
                runner.join();
                return true;
            }
            for (const auto& [token, call] : state_->running) {
                if (Clock::now() - call.second > deadline_) {
                    hung = call.first;
                    state_->abandoned = true;
                    runner.detach();
                    return false;
                }
            }
            state_->changed.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    // Makes the call `body` (named `name`) under watch; any thread of the scenario may.
    void call(const std::string& name, const std::function<void()>& body) {
        int token = 0;
        {
            std::unique_lock lock(state_->mutex);
            // A scenario that outlived its test makes no more calls.
            state_->changed.wait(lock, [&] { return !state_->abandoned; });
            token = state_->next_token++;
            state_->running[token] = {name, Clock::now()};
        }
        body();
        std::lock_guard lock(state_->mutex);
        state_->running.erase(token);
    }

private:
    // Shared with the scenario's thread, which may outlive the watch.
    struct State {
        std::mutex mutex;  // guards everything below
        std::condition_variable changed;
        std::map<int, std::pair<std::string, Clock::time_point>> running;  // calls under way
        int next_token = 0;
        bool done = false;
        bool abandoned = false;  // a call hung: the test is over
    };
    const std::chrono::milliseconds deadline_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct NoHangCase {
    const char* name;
    // The calls, made through the watch on a client at `options`.
    using Scenario = std::function<void(HangWatch&, const eci_client::Options& options)>;
    Scenario scenario;
};

void PrintTo(const NoHangCase& c, std::ostream* os) { *os << c.name; }

class NoHang : public ClientTest, public ::testing::WithParamInterface<NoHangCase> {};

TEST_P(NoHang, EveryCallReturnsWithinItsDeadline) {
    // Speech under way for a while after each speak().
    init_engine(engine_config({3300, 1000}, true, 200));
    const auto watch = std::make_shared<HangWatch>(std::chrono::seconds(10));
    std::string hung;
    const eci_client::Options client_options = options();
    const NoHangCase::Scenario scenario = GetParam().scenario;
    EXPECT_TRUE(
        watch->run([scenario, client_options](HangWatch& w) { scenario(w, client_options); }, hung))
        << hung << " did not return within 10 s";
}

// Speaks once more and checks that it is spoken to its end; then destroys the client.
void speaks_then_closes(HangWatch& watch, std::unique_ptr<Client>& client, HeardLog& heard) {
    eci_client::Result<UtteranceId> last = eci_client::Error{};
    watch.call("the last speak()", [&] { last = client->speak("Last."); });
    ASSERT_TRUE(last.ok()) << last.error().message;
    watch.call("the last utterance's end", [&] { EXPECT_TRUE(heard.wait_for_end(*last)); });
    const std::vector<Heard> all = heard.all();
    EXPECT_TRUE(all.back().kind == Heard::Kind::end && all.back().ended_ok &&
                all.back().utterance == *last)
        << summary(all).back();
    watch.call("the destructor", [&] { client.reset(); });
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoHang,
    ::testing::Values(
        // A screen reader's keystroke: speak, stop, speak, speak, each time
        // on a new client.
        NoHangCase{"SpeakStopSpeakSpeak200Times",
                   [](HangWatch& watch, const eci_client::Options& options) {
                       for (int round = 0; round < 200; ++round) {
                           HeardLog heard;
                           auto client = std::make_unique<Client>(heard.callbacks(), options);
                           watch.call("speak()", [&] { client->speak(texts_with_marks(3, "Text. ")); });
                           watch.call("stop()", [&] { client->stop(); });
                           watch.call("speak() after stop()", [&] { client->speak("One."); });
                           watch.call("speak() behind it", [&] { client->speak("Two."); });
                           speaks_then_closes(watch, client, heard);
                       }
                   }},
        // 300 rounds of speak and stop, from four threads at once.
        NoHangCase{"SpeakStopBurstFromFourThreads",
                   [](HangWatch& watch, const eci_client::Options& options) {
                       HeardLog heard;
                       auto client = std::make_unique<Client>(heard.callbacks(), options);
                       std::vector<std::thread> threads;
                       for (int t = 0; t < 4; ++t) {
                           threads.emplace_back([&] {
                               for (int round = 0; round < 75; ++round) {
                                   watch.call("speak()", [&] { client->speak("Key."); });
                                   watch.call("stop()", [&] { client->stop(); });
                               }
                           });
                       }
                       for (std::thread& thread : threads)
                           thread.join();
                       speaks_then_closes(watch, client, heard);
                   }},
        // The same burst with stop() and speak() also called from the
        // client's callbacks, and the client destroyed while it speaks.
        NoHangCase{"CallsFromCallbacksAndDestroyedWhileSpeaking",
                   [](HangWatch& watch, const eci_client::Options& options) {
                       for (int round = 0; round < 20; ++round) {
                           HeardLog heard;
                           Client* self = nullptr;
                           std::atomic<int> audio_seen{0};
                           auto client = std::make_unique<Client>(heard.callbacks([&](const Heard& h) {
                               if (h.kind != Heard::Kind::audio) return;
                               if (++audio_seen % 2 == 0) {
                                   self->stop();
                               } else {
                                   self->speak("From a callback.");
                               }
                           }),
                                                                  options);
                           self = client.get();
                           std::vector<std::thread> threads;
                           for (int t = 0; t < 2; ++t) {
                               threads.emplace_back([&] {
                                   for (int i = 0; i < 15; ++i) {
                                       watch.call("speak()",
                                                  [&] { client->speak(texts_with_marks(2, "Text. ")); });
                                       if (i % 3 == 2) watch.call("stop()", [&] { client->stop(); });
                                   }
                               });
                           }
                           for (std::thread& thread : threads)
                               thread.join();
                           watch.call("speak()", [&] { client->speak(texts_with_marks(20, "Text. ")); });
                           watch.call("the destructor while speaking", [&] { client.reset(); });
                       }
                   }}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

// ---- Another client takes the engine ----------------------------------------------

// The end callback of `utterance` in `heard`, if it came.
std::optional<Heard> end_of(UtteranceId utterance, const std::vector<Heard>& heard) {
    for (const Heard& h : heard) {
        if (h.kind == Heard::Kind::end && h.utterance == utterance) return h;
    }
    return std::nullopt;
}

class CutByAnotherClient;

struct CutCase {
    const char* name;
    // What the other client does; false when its call failed.
    std::function<bool(CutByAnotherClient& test)> take_engine;
    eci_client::CutBy cut_by;
    const char* reason;  // in the end's message, after "cut short by another client"
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutByAnotherClient : public ClientTest, public ::testing::WithParamInterface<CutCase> {
public:
    using ClientTest::engine;
    using ClientTest::init;
    using ClientTest::stub;
    std::unique_ptr<TtsCall> other;  // the other client's stream, when it opens one
};

// The utterance under way ends at once, cut short, with what cut it; the
// next one is spoken whole on a stream of its own.
TEST_P(CutByAnotherClient, EndsTheUtteranceAtOnceAndTheNextSpeaks) {
    engine->configure(engine_config({3300, 1000}, true, 2000));
    HeardLog heard;
    Client client(heard.callbacks(), options());
    init_client(client);
    const auto cut = client.speak(texts_with_marks(200, "Text. "));
    const auto queued = client.speak("Queued behind it.");
    ASSERT_TRUE(cut.ok() && queued.ok());
    ASSERT_TRUE(heard.wait_for_audio(1));

    ASSERT_TRUE(GetParam().take_engine(*this));
    const auto taken = Clock::now();  // the other client's call has returned
    ASSERT_TRUE(heard.wait_for_end(*queued, std::chrono::seconds(5)));
    const std::vector<Heard> all = heard.all();
    for (UtteranceId id : {*cut, *queued}) {
        const std::optional<Heard> end = end_of(id, all);
        ASSERT_TRUE(end.has_value());
        EXPECT_FALSE(end->ended_ok);
        EXPECT_EQ(end->error_kind, ErrorKind::cut_short);
        EXPECT_EQ(end->cut_by, GetParam().cut_by);
        EXPECT_EQ(end->error,
                  std::string(eci_client::cut_by_another_client) + " (" + GetParam().reason + ")");
        EXPECT_LT(end->when - taken, std::chrono::milliseconds(100));
    }

    const std::size_t heard_when_cut = heard.count();
    const auto next = client.speak("Next.");
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(heard.wait_for_end(*next, std::chrono::seconds(10)));
    EXPECT_EQ(others_than(*next, heard.since(heard_when_cut)), std::vector<std::string>{});
    EXPECT_EQ(heard.audio_of(*next).size(), 2u * 4300);
    EXPECT_TRUE(end_of(*next, heard.all())->ended_ok);
    if (other) {
        EXPECT_TRUE(other->finish().ok());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CutByAnotherClient,
    ::testing::Values(
        CutCase{"Tts",
                [](CutByAnotherClient& self) {
                    self.other = std::make_unique<TtsCall>(*self.stub);
                    return self.other->speak("Another client's text.");
                },
                eci_client::CutBy::another_stream, "another stream"},
        CutCase{"Stop",
                [](CutByAnotherClient& self) {
                    grpc::ClientContext context;
                    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
                    eci::Empty request, reply;
                    return self.stub->Stop(&context, request, &reply).ok();
                },
                eci_client::CutBy::stop, "stop"},
        CutCase{"Init",
                [](CutByAnotherClient& self) { return self.init(self.engine->path_text()).ok(); },
                eci_client::CutBy::init, "init"}),
    [](const auto& info) { return info.param.name; });

// ---- Stop is exact ----------------------------------------------------------------

// speak(A); stop(); speak(B), 400 times: B's callbacks are those of B
// spoken alone, every time. The test engine speaks a running counter, so B
// alone is told by its callbacks' kinds and sizes.
TEST_F(ClientTest, AfterStopTheNextUtteranceIsHeardAloneEveryTime) {
    engine->configure(engine_config({3300, 1000}, true, 100));
    const std::vector<Piece> a = texts_with_marks(10, "A. ");
    const std::vector<Piece> b = {"B one. ", Mark{7}, "B two."};
    const auto callbacks_of = [](UtteranceId id, const std::vector<Heard>& heard) {
        std::vector<Heard> its;
        std::copy_if(heard.begin(), heard.end(), std::back_inserter(its),
                     [&](const Heard& h) { return h.utterance == id; });
        std::vector<std::string> lines = summary(its);
        for (std::string& line : lines)
            line.erase(0, line.find(' '));  // without the utterance's number
        return lines;
    };
    std::vector<std::string> alone;
    {
        HeardLog heard;
        Client client(heard.callbacks(), options());
        init_client(client);
        const auto spoken = client.speak(b);
        ASSERT_TRUE(spoken.ok());
        ASSERT_TRUE(heard.wait_for_end(*spoken));
        alone = callbacks_of(*spoken, heard.all());
    }
    ASSERT_EQ(alone.back(), " end ok");

    HeardLog heard;
    Client client(heard.callbacks(), options());
    int wrong = 0;
    for (int round = 0; round < 400; ++round) {
        const std::size_t before = heard.count();
        ASSERT_TRUE(client.speak(a).ok());
        ASSERT_TRUE(client.stop().ok());
        const auto spoken = client.speak(b);
        ASSERT_TRUE(spoken.ok());
        ASSERT_TRUE(heard.wait_for_end(*spoken, std::chrono::seconds(10))) << "round " << round;
        const std::vector<Heard> after = heard.since(before);
        const std::vector<std::string> got = callbacks_of(*spoken, after);
        if (got != alone || others_than(*spoken, after) != std::vector<std::string>{}) {
            if (++wrong <= 3) {
                ADD_FAILURE() << "round " << round << ": " << testing::PrintToString(summary(after));
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

// ---- Long texts ---------------------------------------------------------------------

// A text longer than a request may be goes out in parts cut at spaces; the
// engine gets all of it, with the marks where they were.
TEST_F(ClientTest, TextOverTheRequestLimitIsSpokenWholeWithItsMarksInPlace) {
    init_engine(engine_config({100}, true));
    std::string long_text;
    while (long_text.size() < 4 * 1024 * 1024 + 300 * 1024)
        long_text += "word" + std::to_string(long_text.size() % 997) + " ";
    HeardLog heard;
    Client client(heard.callbacks(), options());
    const auto spoken = client.speak({"Before. ", Mark{1}, long_text, Mark{2}, "After."});
    ASSERT_TRUE(spoken.ok());
    ASSERT_TRUE(heard.wait_for_end(*spoken, std::chrono::seconds(60)));
    const std::vector<Heard> all = heard.all();
    ASSERT_TRUE(end_of(*spoken, all)->ended_ok) << end_of(*spoken, all)->error;
    std::vector<int> marks;
    for (const Heard& h : all) {
        if (h.kind == Heard::Kind::mark) marks.push_back(h.mark);
    }
    EXPECT_EQ(marks, (std::vector<int>{1, 2}));

    // What the engine was given: the texts between two marks joined, and the
    // caller's marks.
    std::vector<std::string> given;
    std::string text;
    int text_calls = 0;
    for (const std::string& call : calls_since_init()) {
        if (call.rfind("eciAddText(", 0) == 0) {
            const std::size_t open = call.find(",\"");
            text += call.substr(open + 2, call.size() - open - 4);
            ++text_calls;
        } else if (call.rfind("eciInsertIndex(", 0) == 0) {
            const int value = std::stoi(call.substr(call.find(',') + 1));
            if (!text.empty()) given.push_back(std::move(text));
            text.clear();
            // The caller's marks and the end; the client's own and the
            // server's own (high values) are left out.
            if (value <= eci_protocol::end_of_utterance)
                given.push_back("mark " + std::to_string(value));
        }
    }
    if (!text.empty()) given.push_back(text);
    std::vector<std::string> shown;  // each text by its size
    for (const std::string& g : given)
        shown.push_back(g.rfind("mark ", 0) == 0 ? g : "text of " + std::to_string(g.size()));
    ASSERT_EQ(given.size(), 6u) << testing::PrintToString(shown);
    EXPECT_EQ(given[0], "Before. ");
    EXPECT_EQ(given[1], "mark 1");
    EXPECT_TRUE(given[2] == long_text)
        << "the long text as given is " << given[2].size() << " bytes, not " << long_text.size();
    EXPECT_EQ(given[3], "mark 2");
    EXPECT_EQ(given[4], "After.");
    EXPECT_EQ(given[5], "mark 65535");
    EXPECT_GE(text_calls, 4) << "the long text went in one request";
}

}  // namespace
