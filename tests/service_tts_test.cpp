// The Tts stream through a real gRPC channel, with the test engine speaking
// its running counter.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "protocol/eci_protocol.h"
#include "support/service_fixture.h"

using namespace eci_server;

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TtsTest : public ServiceTest {
protected:
    // Once the engine has gone quiet, a new client speaks a whole utterance.
    void expect_a_new_client_speaks() {
        ASSERT_TRUE(engine->wait_idle());
        engine->configure(engine_config({3300}));
        TtsCall next(*stub);
        next.speak("next");
        ASSERT_TRUE(next.wait_for_index(-1));
        EXPECT_TRUE(next.finish().ok());
        EXPECT_THAT(event_kinds(next.events()), ElementsAre("audio 6600", "index -1", "stopped"));
    }
};

TEST_F(TtsTest, OpenAndCloseGivesOneStoppedAndNoEngineCall) {
    init_engine();
    TtsCall call(*stub);
    const grpc::Status status = call.finish();
    EXPECT_TRUE(status.ok());
    EXPECT_THAT(event_kinds(call.events()), ElementsAre("stopped"));
    EXPECT_THAT(calls_since_init(), IsEmpty());
    EXPECT_FALSE(service->delivery().has_owner());
}

TEST_F(TtsTest, TerminateStopsReading) {
    init_engine();
    TtsCall call(*stub);
    call.add_text("before");
    call.synth();
    call.terminate();
    call.add_text("after");
    call.synth();
    EXPECT_TRUE(call.finish().ok());
    // The synchronous engine spoke "before" inside its synth; what it held
    // back is the stream's last block.
    EXPECT_THAT(event_kinds(call.events()), ElementsAre("audio 6600", "audio 2000", "stopped"));
    EXPECT_THAT(calls_since_init(),
                ElementsAre("eciAddText(#1,\"before\")", passage_mark_call, "eciSynthesize(#1)"));
}

TEST_F(TtsTest, RequestsReachTheEngineInOrder) {
    init_engine();
    TtsCall call(*stub);
    call.send(eci::TtsRequest());  // nothing set: skipped
    call.add_text("");
    call.add_text(std::string("ab\0cd", 5));  // a NUL must not end the text there
    call.insert_index(-7);
    call.insert_index(2147483647);
    call.synth();
    EXPECT_TRUE(call.finish().ok());
    EXPECT_THAT(calls_since_init(),
                ElementsAre("eciAddText(#1,\"\")", "eciAddText(#1,\"ab cd\")", "eciInsertIndex(#1,-7)",
                            "eciInsertIndex(#1,2147483647)", passage_mark_call, "eciSynthesize(#1)"));
}

// Text and marks reach the engine with their synth; what a stream sent
// without synth is dropped with the stream, or by Stop, and never spoken in
// front of another stream's utterance.
struct UnsynthesizedTextCase {
    const char* name;
    // Leaves the first stream's text and marks without their synth.
    void (*leave)(TtsCall& first, eci_server::Service& service, eci::ECI::Stub& stub);
};

class UnsynthesizedTextTest : public TtsTest,
                              public ::testing::WithParamInterface<UnsynthesizedTextCase> {};

TEST_P(UnsynthesizedTextTest, NeverReachesTheNextUtterance) {
    init_engine(engine_config({1000}));
    auto first = std::make_unique<TtsCall>(*stub);
    first->insert_index(100);
    first->add_text("page");
    first->insert_index(101);
    GetParam().leave(*first, *service, *stub);
    first.reset();

    TtsCall second(*stub);
    second.insert_index(300);
    second.speak("next");
    ASSERT_TRUE(second.wait_for_index(-1));
    EXPECT_TRUE(second.finish().ok());
    EXPECT_THAT(event_kinds(second.events()),
                ElementsAre("index 300", "audio 2000", "index -1", "stopped"));
    for (const std::string& call : calls_since_init()) {
        EXPECT_EQ(call.find("page"), std::string::npos) << call;
        EXPECT_EQ(call.find(",100)"), std::string::npos) << call;
    }
    ASSERT_TRUE(engine->wait_idle());
    // The first stream gives its count back once the server has ended it.
    for (int i = 0; i < 500 && service->delivery().unspoken_text_bytes() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(service->delivery().unspoken_text_bytes(), 0u) << "the count of what waits went back";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, UnsynthesizedTextTest,
    ::testing::Values(UnsynthesizedTextCase{"StreamClosed", [](TtsCall& first, eci_server::Service&,
                                                               eci::ECI::Stub&) { first.finish(); }},
                      UnsynthesizedTextCase{"StreamCancelled",
                                            [](TtsCall& first, eci_server::Service&, eci::ECI::Stub&) {
                                                first.cancel();
                                                first.finish();
                                            }},
                      UnsynthesizedTextCase{
                          "StopThenSynthOnTheSameStream",
                          [](TtsCall& first, eci_server::Service& service, eci::ECI::Stub& stub) {
                              // All three requests are held once they count.
                              const std::size_t held = 3 * EngineHost::request_cost_bytes + 4;
                              for (int i = 0;
                                   i < 500 && service.delivery().unspoken_text_bytes() != held; ++i)
                                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
                              ASSERT_EQ(service.delivery().unspoken_text_bytes(), held);
                              grpc::ClientContext context;
                              eci::Empty empty;
                              ASSERT_TRUE(stub.Stop(&context, eci::Empty(), &empty).ok());
                              first.synth();
                              first.finish();
                          }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TtsTest, TextOutsideTheCharacterSetIsReplaced) {
    init_engine();
    TtsCall call(*stub);
    call.add_text(
        "a\xE4\xB8\xAD"
        "b\xC3\xA9");  // a, U+4E2D, b, U+00E9
    call.synth();
    EXPECT_TRUE(call.finish().ok());
    const char* charset = std::getenv("ECI_EXPECT_CHARSET");
    const std::string expected = charset != nullptr && std::string(charset) == "ISO-8859-1"
                                     ? "a?b\xE9"
                                     : "a\xE4\xB8\xAD"
                                       "b\xC3\xA9";
    EXPECT_THAT(calls_since_init(), ElementsAre("eciAddText(#1,\"" + expected + "\")", passage_mark_call,
                                                "eciSynthesize(#1)"));
}

TEST_F(TtsTest, UtteranceGivesBatchesThenTheEndIndex) {
    init_engine(engine_config({3300, 1000, 3300, 2500, 17}));
    TtsCall call(*stub);
    call.speak("one sentence");
    ASSERT_TRUE(call.wait_for_index(-1));
    EXPECT_TRUE(call.finish().ok());

    const auto events = call.events();
    const unsigned samples = 3300 + 1000 + 3300 + 2500 + 17;
    EXPECT_EQ(call.audio(), counter_audio(0, samples));
    // 6600 (first message alone), 8600 (1000 + 3300), 5034 flushed by the end marker.
    EXPECT_THAT(event_kinds(events),
                ElementsAre("audio 6600", "audio 8600", "audio 5034", "index -1", "stopped"));
    EXPECT_THAT(calls_since_init(),
                ElementsAre("eciAddText(#1,\"one sentence\")", "eciInsertIndex(#1,65535)",
                            passage_mark_call, "eciSynthesize(#1)"));
}

TEST_F(TtsTest, IndexArrivesWhenSpeechReachesIt) {
    init_engine(engine_config({1000}));
    TtsCall call(*stub);
    call.add_text("first");
    call.insert_index(5);
    call.speak("second");
    ASSERT_TRUE(call.wait_for_index(-1));
    EXPECT_TRUE(call.finish().ok());
    // The 2000 bytes before mark 5 are still held when it arrives.
    EXPECT_THAT(event_kinds(call.events()), ElementsAre("index 5", "audio 4000", "index -1", "stopped"));
    EXPECT_EQ(call.audio(), counter_audio(0, 2000));
}

TEST_F(TtsTest, SynthWithoutTextStillSynthesizes) {
    init_engine();
    TtsCall call(*stub);
    call.synth();
    EXPECT_TRUE(call.finish().ok());
    EXPECT_THAT(calls_since_init(), ElementsAre(passage_mark_call, "eciSynthesize(#1)"));
    EXPECT_TRUE(service->delivery().is_active());
}

TEST_F(TtsTest, StopMidSpeechLetsNothingFurtherThroughAndTheStreamSpeaksAgain) {
    init_engine(engine_config(std::vector<int>(30, 1000), true, 3000));
    TtsCall call(*stub);
    call.speak("long");
    ASSERT_TRUE(call.wait_for([](const auto& events) { return !events.empty(); }));

    grpc::ClientContext context;
    eci::Empty empty;
    ASSERT_TRUE(stub->Stop(&context, eci::Empty(), &empty).ok());
    const std::size_t at_stop = call.event_count();
    EXPECT_EQ(service->delivery().pending_bytes(), 0u);
    EXPECT_FALSE(service->delivery().is_active());
    ASSERT_TRUE(engine->wait_idle());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(call.event_count(), at_stop) << "an event of the stopped speech arrived after Stop";
    EXPECT_FALSE(call.wait_for_index(-1, std::chrono::milliseconds(10)));

    // The same stream speaks again after a new synth.
    TestEngineConfig quick = engine_config({3300});
    engine->configure(quick);
    const unsigned first_sample = engine->samples_produced();
    call.speak("again");
    ASSERT_TRUE(call.wait_for_index(-1));
    EXPECT_TRUE(call.finish().ok());
    const auto events = call.events();
    const std::vector<eci::TtsEvent> after(events.begin() + static_cast<long>(at_stop), events.end());
    EXPECT_THAT(event_kinds(after), ElementsAre("audio 6600", "index -1", "stopped"));
    EXPECT_EQ(after[0].audio().pcm(), counter_audio(first_sample, 3300));
}

TEST_F(TtsTest, SecondCallTakesOverTheEvents) {
    init_engine(engine_config({3300}));
    TtsCall first(*stub);
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500 && !service->delivery().has_owner(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return service->delivery().has_owner();
    }());
    TtsCall second(*stub);
    second.speak("second");
    ASSERT_TRUE(second.wait_for_index(-1));

    first.speak("first");
    ASSERT_TRUE(engine->wait_idle());
    ASSERT_TRUE(second.wait_for([](const auto& events) { return events.size() == 4; }));

    EXPECT_TRUE(first.finish().ok());
    EXPECT_THAT(event_kinds(first.events()), ElementsAre("stopped"));
    EXPECT_TRUE(second.finish().ok());
    EXPECT_THAT(event_kinds(second.events()),
                ElementsAre("audio 6600", "index -1", "audio 6600", "index -1", "stopped"));
    EXPECT_EQ(second.audio(), counter_audio(0, 6600));
}

TEST_F(TtsTest, CancelledClientLeavesTheServerServing) {
    init_engine(engine_config(std::vector<int>(20, 1000), true, 2000));
    {
        TtsCall call(*stub);
        call.speak("long");
        ASSERT_TRUE(call.wait_for([](const auto& events) { return !events.empty(); }));
        call.cancel();
    }
    // The handler ends and takes its sinks out while the engine still speaks.
    for (int i = 0; i < 500 && service->delivery().has_owner(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(service->delivery().has_owner());
    expect_a_new_client_speaks();
}

TEST_F(TtsTest, DisconnectedClientLeavesTheServerServing) {
    init_engine(engine_config(std::vector<int>(20, 1000), true, 2000));
    {
        // A client with a connection of its own, which goes away mid-speech.
        grpc::ChannelArguments args;
        args.SetInt("eci-test-own-connection", 1);
        auto own_channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
        auto own_stub = eci::ECI::NewStub(own_channel);
        auto call = std::make_unique<TtsCall>(*own_stub);
        call->speak("long");
        ASSERT_TRUE(call->wait_for([](const auto& events) { return !events.empty(); }));
        call.reset();
        own_stub.reset();
        own_channel.reset();
    }
    expect_a_new_client_speaks();
}

// ---- Cuts: a stream that asked to hear of them ---------------------------------

// What cuts a stream's speech short, done by another client.
struct CutCase {
    const char* name;
    void (*cut)(eci_server::Service& service, eci::ECI::Stub& stub, TestEngineLibrary& engine,
                std::unique_ptr<TtsCall>& other);
    const char* event;  // what a stream that reports cuts gets
};

const CutCase cut_cases[] = {
    {"AnotherStream",
     [](eci_server::Service&, eci::ECI::Stub& stub, TestEngineLibrary&,
        std::unique_ptr<TtsCall>& other) {
         other = std::make_unique<TtsCall>(stub);
         other->add_text("opened");
     },
     "cut ANOTHER_STREAM"},
    {"Stop",
     [](eci_server::Service&, eci::ECI::Stub& stub, TestEngineLibrary&, std::unique_ptr<TtsCall>&) {
         grpc::ClientContext context;
         eci::Empty empty;
         ASSERT_TRUE(stub.Stop(&context, eci::Empty(), &empty).ok());
     },
     "cut STOP"},
    {"Init",
     [](eci_server::Service&, eci::ECI::Stub& stub, TestEngineLibrary& engine,
        std::unique_ptr<TtsCall>&) {
         grpc::ClientContext context;
         eci::InitRequest request;
         request.set_eci_path(engine.path_text());
         eci::InitReply reply;
         ASSERT_TRUE(stub.Init(&context, request, &reply).ok());
         ASSERT_TRUE(reply.ok()) << reply.message();
     },
     "cut INIT"},
};

class CutTest : public TtsTest, public ::testing::WithParamInterface<CutCase> {
protected:
    void SetUp() override {
        TtsTest::SetUp();
        init_engine(engine_config(std::vector<int>(30, 1000), true, 3000));
    }
    // A long utterance, under way.
    void start_speaking(TtsCall& call) {
        call.speak("long");
        ASSERT_TRUE(call.wait_for([](const auto& events) { return !events.empty(); }));
    }
};

TEST_P(CutTest, AStreamThatReportsCutsGetsOneCutAndSpeaksNoMore) {
    TtsCall call(*stub);
    call.report_cuts();
    start_speaking(call);
    std::unique_ptr<TtsCall> other;
    GetParam().cut(*service, *stub, *engine, other);
    const std::string expected = GetParam().event;
    ASSERT_TRUE(call.wait_for(
        [&](const auto& events) { return !events.empty() && event_kinds(events).back() == expected; },
        std::chrono::seconds(2)));

    // What it sends after the cut is read and dropped.
    call.speak("after the cut");
    EXPECT_TRUE(call.finish().ok());
    const auto kinds = event_kinds(call.events());
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[kinds.size() - 2], expected);
    EXPECT_EQ(kinds.back(), "stopped");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), expected), 1);
    for (const std::string& engine_call : engine->calls())
        EXPECT_EQ(engine_call.find("after the cut"), std::string::npos) << engine_call;
    if (other) {
        EXPECT_TRUE(other->finish().ok());
    }
}

TEST_P(CutTest, AStreamThatDoesNotAskSeesNoCut) {
    TtsCall call(*stub);
    start_speaking(call);
    std::unique_ptr<TtsCall> other;
    GetParam().cut(*service, *stub, *engine, other);
    if (other) {
        EXPECT_TRUE(other->finish().ok());
    }
    ASSERT_TRUE(engine->wait_idle());
    EXPECT_TRUE(call.finish().ok());
    for (const std::string& kind : event_kinds(call.events()))
        EXPECT_EQ(kind.find("cut"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Causes, CutTest, ::testing::ValuesIn(cut_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TtsTest, AStreamThatAsksAfterLosingTheEventsIsCutAtOnce) {
    init_engine();
    TtsCall first(*stub);
    first.add_text("x");  // applied: the stream is open at the server
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500 && service->delivery().unspoken_text_bytes() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return service->delivery().unspoken_text_bytes() != 0;
    }());
    TtsCall second(*stub);
    second.speak("second");
    ASSERT_TRUE(second.wait_for_index(-1));
    first.report_cuts();
    ASSERT_TRUE(first.wait_for([](const auto& events) { return !events.empty(); }));
    EXPECT_TRUE(first.finish().ok());
    EXPECT_THAT(event_kinds(first.events()), ElementsAre("cut ANOTHER_STREAM", "stopped"));
    EXPECT_TRUE(second.finish().ok());
}

// A raw client that follows the README's recipe: every stream reports cuts,
// every utterance opens with a mark of the client's and goes out whole, and
// after Stop the next utterance goes on a new stream. Stop races the stopped
// utterance's requests on the wire; from its opening mark on, the next
// utterance's stream holds its own speech alone, every round.
TEST_F(TtsTest, TheRecipesNextUtteranceIsItsOwnAloneAfterAStopThatRacesTheLast) {
    init_engine(engine_config({1000}, true, 100));
    constexpr int opening_mark_first = 0x7F000000;
    for (int round = 0; round < 400; ++round) {
        const int a = opening_mark_first + 2 * round + 1, b = a + 1;
        auto stopped = std::make_unique<TtsCall>(*stub);
        stopped->report_cuts();
        stopped->insert_index(a);
        stopped->add_text("A");
        stopped->insert_index(eci_protocol::end_of_utterance);
        stopped->synth();
        {
            grpc::ClientContext context;
            eci::Empty empty;
            ASSERT_TRUE(stub->Stop(&context, eci::Empty(), &empty).ok());
        }
        // The old stream ends before the next opens: the server may start
        // the handlers of two streams out of order.
        EXPECT_TRUE(stopped->finish().ok());

        TtsCall next(*stub);
        next.report_cuts();
        next.insert_index(b);
        next.add_text("B");
        next.insert_index(eci_protocol::end_of_utterance);
        next.synth();
        // B's end: the -1 after B's opening mark (one before it is A's).
        ASSERT_TRUE(next.wait_for([&](const auto& events) {
            const auto kinds = event_kinds(events);
            const auto opening = std::find(kinds.begin(), kinds.end(), "index " + std::to_string(b));
            return std::find(opening, kinds.end(), "index -1") != kinds.end();
        })) << "round "
            << round;
        EXPECT_TRUE(next.finish().ok());
        // The recipe drops what comes before the opening mark (speech of a
        // stream the Stop came too early to cut); from the mark on, the
        // stream holds B alone.
        const auto kinds = event_kinds(next.events());
        const auto opening = std::find(kinds.begin(), kinds.end(), "index " + std::to_string(b));
        ASSERT_NE(opening, kinds.end()) << "round " << round;
        EXPECT_THAT(std::vector<std::string>(opening + 1, kinds.end()),
                    ElementsAre("audio 2000", "index -1", "stopped"))
            << "round " << round;
        stopped.reset();
    }
}

// ---- Audio held back for the next block -----------------------------------------

// 2000 samples are held back (under a block) when the stream ends or loses
// the events without its end mark: they go to that stream, never the next.
struct HeldAudioCase {
    const char* name;
    bool closes;  // the first stream closes its side; otherwise a second stream opens
};

class HeldAudioTest : public TtsTest, public ::testing::WithParamInterface<HeldAudioCase> {};

TEST_P(HeldAudioTest, GoesWithItsStreamAndNeverReachesTheNext) {
    init_engine(engine_config({2000}));
    TtsCall first(*stub);
    first.add_text("no end mark");
    first.synth();
    first.insert_index(9);  // reported before any audio of a next text: all is applied
    first.synth();
    ASSERT_TRUE(first.wait_for_index(9));
    ASSERT_TRUE(engine->wait_idle());
    EXPECT_EQ(service->delivery().pending_bytes(), 4000u);

    std::unique_ptr<TtsCall> second;
    if (GetParam().closes) {
        EXPECT_TRUE(first.finish().ok());
        second = std::make_unique<TtsCall>(*stub);
    } else {
        second = std::make_unique<TtsCall>(*stub);
        ASSERT_TRUE(first.wait_for([](const auto& events) { return events.size() == 2; }));
        EXPECT_TRUE(first.finish().ok());
    }
    EXPECT_THAT(event_kinds(first.events()), ElementsAre("index 9", "audio 4000", "stopped"));
    EXPECT_EQ(first.audio(), counter_audio(0, 2000));

    const unsigned first_sample = engine->samples_produced();
    engine->configure(engine_config({3300}));
    second->speak("next");
    ASSERT_TRUE(second->wait_for_index(-1));
    EXPECT_TRUE(second->finish().ok());
    EXPECT_THAT(event_kinds(second->events()), ElementsAre("audio 6600", "index -1", "stopped"));
    EXPECT_EQ(second->audio(), counter_audio(first_sample, 3300))
        << "none of the first stream's samples";
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldAudioTest,
                         ::testing::Values(HeldAudioCase{"StreamCloses", true},
                                           HeldAudioCase{"AnotherStreamOpens", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TtsTest, ACancelledStreamsHeldAudioIsDropped) {
    init_engine(engine_config({2000}));
    {
        TtsCall first(*stub);
        first.add_text("no end mark");
        first.insert_index(9);
        first.synth();
        ASSERT_TRUE(first.wait_for_index(9));
        ASSERT_TRUE(engine->wait_idle());
        first.cancel();
        first.finish();
    }
    for (int i = 0; i < 500 && service->delivery().pending_bytes() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(service->delivery().pending_bytes(), 0u);
}

// ---- The unspoken text bound ----------------------------------------------------

TEST_F(TtsTest, WhatWasSpokenNoLongerCountsAgainstTheBound) {
    init_engine(engine_config({1000}));
    TtsCall call(*stub);
    call.add_text("one");
    call.insert_index(1);
    call.speak("two");
    ASSERT_TRUE(call.wait_for_index(-1));
    ASSERT_TRUE(engine->wait_idle());
    for (int i = 0; i < 500 && service->delivery().unspoken_text_bytes() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(service->delivery().unspoken_text_bytes(), 0u);
    EXPECT_TRUE(call.finish().ok());
    EXPECT_THAT(event_kinds(call.events()), ElementsAre("index 1", "audio 4000", "index -1", "stopped"))
        << "the server's own mark is never reported";
}

TEST_F(TtsTest, MarksHandedToASlowEngineCountUntilSpoken) {
    // The engine is held back by a client that does not read: what synth
    // handed it stays unspoken, and a flood in synth rounds meets the bound.
    init_engine(engine_config({3300}, true, 20000));
    TtsCall flood(*stub);
    const std::size_t marks_allowed = EngineHost::unspoken_text_limit / EngineHost::request_cost_bytes;
    bool refused = false;
    for (std::size_t round = 0; round < 3 && !refused; ++round) {
        for (std::size_t i = 0; i < marks_allowed / 2 && !refused; ++i)
            refused = !flood.insert_index(static_cast<int>(i % 1000));
        if (!refused) refused = !flood.synth();
    }
    const grpc::Status status = flood.finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
}

// ---- Clients that do not read ---------------------------------------------------

// A Tts call whose client sends but never reads: the transport fills, then
// its queue, and the engine waits in the callback.
class StuckClient {
public:
    explicit StuckClient(eci::ECI::Stub& stub) : stream_(stub.Tts(&context_)) {}
    ~StuckClient() {
        context_.TryCancel();
        if (!finished_) stream_->Finish();
    }
    void speak(const std::string& text, int texts) {
        eci::TtsRequest request;
        request.mutable_add_text()->set_text(text);
        for (int i = 0; i < texts; ++i)
            stream_->Write(request);
        eci::TtsRequest end;
        end.mutable_insert_index()->set_index(65535);
        stream_->Write(end);
        eci::TtsRequest synth;
        synth.mutable_synth();
        stream_->Write(synth);
    }
    // Closes its side, then reads everything the server has for it.
    std::vector<eci::TtsEvent> read_all() {
        stream_->WritesDone();
        std::vector<eci::TtsEvent> events;
        eci::TtsEvent event;
        while (stream_->Read(&event))
            events.push_back(event);
        return events;
    }
    // After read_all: how the call ended.
    grpc::Status finish() {
        finished_ = true;
        return stream_->Finish();
    }

private:
    bool finished_ = false;
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReaderWriter<eci::TtsRequest, eci::TtsEvent>> stream_;
};

class StuckClientTest : public TtsTest {
protected:
    // 32 full buffers per text, produced as fast as the engine can.
    void SetUp() override {
        TtsTest::SetUp();
        init_engine(engine_config(std::vector<int>(32, 3300), true));
    }
    // Waits until the engine is held back: the transport has taken what it
    // takes, the call's queue is full, and the engine makes nothing more.
    bool engine_held_back() {
        unsigned before = engine->samples_produced();
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const unsigned now = engine->samples_produced();
            if (now == before &&
                service->delivery().queued_bytes_total() >= EventDelivery::queue_limit_bytes) {
                return true;
            }
            before = now;
        }
        return false;
    }
};

// Its reply waits for the block already handed to the stream, which the
// client never takes, for a bounded time only.
TEST_F(StuckClientTest, StopAnswersWithinItsBoundAndDropsWhatWasQueued) {
    StuckClient stuck(*stub);
    stuck.speak("long", 200);
    ASSERT_TRUE(engine_held_back());

    const auto start = std::chrono::steady_clock::now();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    eci::Empty empty;
    ASSERT_TRUE(stub->Stop(&context, eci::Empty(), &empty).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(service->delivery().queued_bytes_total(), 0u) << "nothing of the stopped speech waits";
    EXPECT_TRUE(engine->wait_idle()) << "the engine was let go";
    expect_a_new_client_speaks();
}

TEST_F(StuckClientTest, QueueStaysWithinItsBound) {
    StuckClient stuck(*stub);
    stuck.speak("long", 200);
    ASSERT_TRUE(engine_held_back());
    const unsigned produced = engine->samples_produced();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(service->delivery().queued_bytes_total(), EventDelivery::queue_limit_bytes + 6600 + 64);
    // Held back: at most the one batch in the waiting callback was made since.
    EXPECT_LE(engine->samples_produced() - produced, 3300u);
}

TEST_F(StuckClientTest, NewCallTakesOverAndTheStuckOneEndsWithItsOwnStopped) {
    StuckClient stuck(*stub);
    stuck.speak("long", 30);
    ASSERT_TRUE(engine_held_back());

    TtsCall next(*stub);
    next.insert_index(777);
    next.synth();
    // The rest of the stuck client's utterance, then the new mark, come here.
    ASSERT_TRUE(next.wait_for_index(777));
    ASSERT_TRUE(engine->wait_idle());
    EXPECT_TRUE(next.finish().ok());
    EXPECT_TRUE(next.events().back().has_stopped());

    const auto events = stuck.read_all();
    ASSERT_FALSE(events.empty());
    std::size_t stopped = 0, audio = 0;
    for (const auto& e : events) {
        if (e.has_stopped()) ++stopped;
        if (e.has_audio()) audio += e.audio().pcm().size();
    }
    EXPECT_EQ(stopped, 1u);
    EXPECT_TRUE(events.back().has_stopped()) << "stopped is last";
    EXPECT_EQ(event_kinds(events).size(), events.size());
    // What it got is the start of the counter, without gaps, and not all of it.
    std::string received;
    for (const auto& e : events) {
        if (e.has_audio()) received += e.audio().pcm();
    }
    EXPECT_EQ(received, counter_audio(0, static_cast<unsigned>(audio / 2)));
    EXPECT_LT(audio, 30u * 32 * 6600);
}

TEST_F(StuckClientTest, StreamsThatLostTheEventsAndNeverReadHoldABoundedBacklog) {
    // Each stuck client fills its queue, then the next one takes the events.
    std::vector<std::unique_ptr<StuckClient>> stuck;
    for (int i = 0; i < 6; ++i) {
        stuck.push_back(std::make_unique<StuckClient>(*stub));
        stuck.back()->speak("long", 30);
        ASSERT_TRUE(engine_held_back()) << "stuck client " << i;
    }
    const std::size_t slack = EventDelivery::batch_bytes + 64;
    EXPECT_LE(service->delivery().queued_bytes_total(),
              EventDelivery::lost_backlog_limit_bytes + EventDelivery::queue_limit_bytes + slack);

    // The one that lost the events first was closed with a clear status; the
    // last one to lose them still has its backlog.
    stuck[0]->read_all();
    const grpc::Status dropped = stuck[0]->finish();
    EXPECT_EQ(dropped.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << dropped.error_message();
    const auto kept = stuck[4]->read_all();
    EXPECT_TRUE(stuck[4]->finish().ok());
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(kept.back().has_stopped());
    EXPECT_GT(kept.size(), 100u);
}

// A service that lets four Tts streams be open at once.
class OpenStreamCapTest : public ServiceTest {
protected:
    OpenStreamCapTest() { max_open_streams = 4; }

    bool open_streams_become(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (service->open_streams() != count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

TEST_F(OpenStreamCapTest, AStreamBeyondTheCapIsRefusedAtOnceWhileTheOthersGoOn) {
    init_engine();
    std::vector<std::unique_ptr<TtsCall>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<TtsCall>(*stub));
        ASSERT_TRUE(open.back()->add_text("waiting"));
    }
    ASSERT_TRUE(open_streams_become(4));

    const auto start = std::chrono::steady_clock::now();
    TtsCall refused(*stub);
    const grpc::Status status = refused.finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // Unary calls hold nothing and are never refused for it.
    grpc::ClientContext context;
    eci::Empty empty;
    EXPECT_TRUE(stub->Stop(&context, eci::Empty(), &empty).ok());

    // A stream that ends makes room for the next.
    EXPECT_TRUE(open[0]->finish().ok());
    ASSERT_TRUE(open_streams_become(3));
    TtsCall next(*stub);
    ASSERT_TRUE(next.speak("again"));
    EXPECT_TRUE(next.wait_for_index(-1));
    EXPECT_TRUE(next.finish().ok());
}

// The per-process and per-connection stream limits, each with the others out
// of the way. Every connection here belongs to one client process.
struct StreamLimitRow {
    const char* name;
    std::size_t per_process;
    std::size_t per_connection;
    int connections;      // the streams are spread over this many connections
    int streams;          // streams opened and kept open
    const char* refusal;  // what the refusal of one more stream on the last connection says
};

class StreamLimitTest : public OpenStreamCapTest, public ::testing::WithParamInterface<StreamLimitRow> {
protected:
    StreamLimitTest() {
        max_open_streams = 1024;
        stream_limits.per_process = GetParam().per_process;
        stream_limits.per_connection = GetParam().per_connection;
        stream_client_of = [](const std::string& peer) {
            return eci_server::StreamClient{"one process", peer};
        };
    }
};

TEST_P(StreamLimitTest, AStreamBeyondTheLimitIsRefusedAndRoomComesBackWhenOneEnds) {
    const StreamLimitRow& row = GetParam();
    init_engine();
    std::vector<std::unique_ptr<eci::ECI::Stub>> connections;
    for (int i = 0; i < row.connections; ++i) {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        connections.push_back(eci::ECI::NewStub(
            grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args)));
    }
    std::vector<std::unique_ptr<TtsCall>> open;
    for (int i = 0; i < row.streams; ++i) {
        open.push_back(std::make_unique<TtsCall>(*connections[i % row.connections]));
        ASSERT_TRUE(open.back()->add_text("waiting"));
    }
    ASSERT_TRUE(open_streams_become(row.streams));

    TtsCall refused(*connections.back());
    const grpc::Status status = refused.finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    EXPECT_NE(status.error_message().find(row.refusal), std::string::npos) << status.error_message();
    for (auto& stream : open)
        EXPECT_TRUE(stream->add_text("still open"));

    // Once one of them ends, the same connection may open one again.
    EXPECT_TRUE(open.back()->finish().ok());
    ASSERT_TRUE(open_streams_become(row.streams - 1));
    TtsCall next(*connections[(row.streams - 1) % row.connections]);
    ASSERT_TRUE(next.speak("again"));
    EXPECT_TRUE(next.wait_for_index(-1));
    EXPECT_TRUE(next.finish().ok());
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamLimitTest,
    ::testing::Values(
        StreamLimitRow{"PerProcessOverManyConnections", 3, 16, 3, 3, "client process"},
        // The refused stream is the first of its connection.
        StreamLimitRow{"PerProcessOnAConnectionWithoutStreams", 3, 16, 4, 3, "client process"},
        StreamLimitRow{"PerConnection", 100, 2, 1, 2, "on this connection"},
        StreamLimitRow{"PerConnectionWithOtherConnectionsOpen", 100, 2, 3, 6, "on this connection"}),
    [](const auto& info) { return std::string(info.param.name); });

// Streams that sit idle: a service that ends them after 300 ms.
class IdleStreamTest : public ServiceTest {
protected:
    IdleStreamTest() { stream_limits.idle = std::chrono::milliseconds(300); }
};

// An older stream that sends nothing is ended once it is idle; the newest
// stream owns the engine's events and stays open however long it is quiet,
// as a screen reader's does.
TEST_F(IdleStreamTest, AnIdleStreamThatLostTheEventsEndsAndTheNewestStaysOpen) {
    init_engine();
    TtsCall older(*stub);
    ASSERT_TRUE(older.add_text("held"));
    TtsCall talking(*stub);  // keeps sending, so it never idles
    TtsCall newest(*stub);
    ASSERT_TRUE(newest.add_text("held too"));
    for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(talking.insert_index(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const grpc::Status ended = older.finish();
    EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNAVAILABLE) << ended.error_message();
    EXPECT_NE(ended.error_message().find("sent nothing"), std::string::npos) << ended.error_message();

    // The newest, quiet for 1.5 s, still speaks; the one that kept sending
    // was not cut either.
    EXPECT_TRUE(talking.add_text("still here"));
    ASSERT_TRUE(newest.speak("and now"));
    EXPECT_TRUE(newest.wait_for_index(-1));
    EXPECT_TRUE(newest.finish().ok());
    EXPECT_TRUE(talking.finish().ok());
}

// Text and marks waiting to be spoken are bounded together: a flood of marks
// ends its stream with RESOURCE_EXHAUSTED and leaves no stray mark for the
// next utterance.
TEST_F(TtsTest, AFloodOfMarksEndsItsStreamAndLeavesNothingForTheNextUtterance) {
    init_engine(engine_config({3300}));
    const std::size_t marks_allowed = EngineHost::unspoken_text_limit / EngineHost::request_cost_bytes;
    {
        TtsCall flood(*stub);
        for (std::size_t i = 0; i <= marks_allowed; ++i) {
            if (!flood.insert_index(static_cast<int>(i % 1000))) break;
        }
        const grpc::Status status = flood.finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    }
    TtsCall next(*stub);
    ASSERT_TRUE(next.speak("Hello."));
    ASSERT_TRUE(next.wait_for_index(-1));
    EXPECT_TRUE(next.finish().ok());
    EXPECT_THAT(event_kinds(next.events()), ElementsAre("audio 6600", "index -1", "stopped"))
        << "no mark of the flood reaches the next utterance";
}

}  // namespace
