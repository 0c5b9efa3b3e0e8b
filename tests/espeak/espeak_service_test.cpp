// The bundled engine behind the real service, hosted in-process on a free
// loopback port: Init, a spoken stream with marks, and Stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "espeak_harness.h"
#include "support/service_fixture.h"

using namespace eci_server;

namespace {

class EspeakServiceTest : public ServiceTest {
protected:
    void SetUp() override {
        espeak_engine();  // holds the library loaded for the whole process
        ServiceTest::SetUp();
    }

    // Audio bytes in the events before the index event `value`.
    static std::size_t audio_before_index(const std::vector<eci::TtsEvent>& events, int value) {
        std::size_t bytes = 0;
        for (const eci::TtsEvent& event : events) {
            if (event.has_index() && event.index().value() == value) return bytes;
            if (event.has_audio()) bytes += event.audio().pcm().size();
        }
        return bytes;
    }

    static bool has_index(const std::vector<eci::TtsEvent>& events, int value) {
        return std::any_of(events.begin(), events.end(), [&](const eci::TtsEvent& event) {
            return event.has_index() && event.index().value() == value;
        });
    }
};

struct InitCase {
    const char* name;
    std::uint32_t language;
    bool ok;
};

class EspeakInitTest : public EspeakServiceTest, public testing::WithParamInterface<InitCase> {};

TEST_P(EspeakInitTest, AnswersForTheLanguage) {
    const eci::InitReply reply = init(ESPEAK_ENGINE_PATH, GetParam().language);
    EXPECT_EQ(reply.ok(), GetParam().ok);
    if (GetParam().ok) {
        EXPECT_EQ(reply.sample_rate(), 11025u);
        EXPECT_EQ(reply.channels(), 1u);
        EXPECT_EQ(reply.sample_bits(), 16u);
    } else {
        EXPECT_EQ(reply.message(), "eciNewEx failed");
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, EspeakInitTest,
                         testing::Values(InitCase{"Default", 0, true}, InitCase{"German", 0x40000, true},
                                         InitCase{"Unknown", 0x12345, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EspeakServiceTest, StreamCarriesAudioAndMarksInOrder) {
    ASSERT_TRUE(init(ESPEAK_ENGINE_PATH).ok());
    std::size_t first_alone;
    {
        TtsCall call(*stub);
        call.add_text("The first sentence is here.");
        call.insert_index(65535);
        call.synth();
        ASSERT_TRUE(call.wait_for_index(-1, std::chrono::seconds(30)));
        first_alone = call.audio().size();
        call.terminate();
        EXPECT_TRUE(call.finish().ok());
    }
    TtsCall call(*stub);
    call.add_text("The first sentence is here.");
    call.insert_index(1);
    call.add_text("And then there is a second one.");
    call.insert_index(65535);
    call.synth();
    ASSERT_TRUE(call.wait_for_index(-1, std::chrono::seconds(30)));
    const auto events = call.events();
    std::vector<int> indexes;
    for (const auto& event : events) {
        if (event.has_index()) indexes.push_back(event.index().value());
    }
    EXPECT_EQ(indexes, (std::vector<int>{1, -1}));
    // The server holds back up to one batch (6600 bytes) when it reports an
    // ordinary mark; the audio before the mark itself has all been produced.
    const std::size_t before_mark = audio_before_index(events, 1);
    EXPECT_GE(before_mark + 6600, first_alone);
    const std::size_t total = call.audio().size();
    EXPECT_GT(total, first_alone + 11025);  // the second sentence: over half a second
    EXPECT_EQ(audio_before_index(events, -1), total);
    EXPECT_GE(seconds(total / 2), 1.0);
    EXPECT_LE(seconds(total / 2), 8.0);
    call.terminate();
    EXPECT_TRUE(call.finish().ok());
}

TEST_F(EspeakServiceTest, StopEndsSpeechAndTheNextTextIsSpokenAlone) {
    ASSERT_TRUE(init(ESPEAK_ENGINE_PATH).ok());
    TtsCall call(*stub);
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += "This sentence is one of many that make a long text to stop. ";
    call.add_text(text);
    call.insert_index(1);
    call.insert_index(65535);
    call.synth();
    ASSERT_TRUE(
        call.wait_for([](const auto& events) { return !events.empty(); }, std::chrono::seconds(30)));
    {
        grpc::ClientContext context;
        eci::Empty reply;
        ASSERT_TRUE(stub->Stop(&context, eci::Empty(), &reply).ok());
    }
    // Events written before Stop may still be on their way; once they are
    // in, nothing more of the stopped text follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t at_stop = call.event_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(call.event_count(), at_stop) << "speech of the stopped text went on";
    EXPECT_FALSE(has_index(call.events(), 1));
    EXPECT_LT(seconds(call.audio().size() / 2), 20.0) << "the text was spoken to its end";

    call.add_text("Short.");
    call.insert_index(2);
    call.insert_index(65535);
    call.synth();
    ASSERT_TRUE(call.wait_for_index(-1, std::chrono::seconds(30)));
    const auto events = call.events();
    const std::vector<eci::TtsEvent> after(events.begin() + static_cast<long>(at_stop), events.end());
    std::size_t bytes = 0;
    std::vector<int> indexes;
    for (const auto& event : after) {
        if (event.has_audio()) bytes += event.audio().pcm().size();
        if (event.has_index()) indexes.push_back(event.index().value());
    }
    EXPECT_EQ(indexes, (std::vector<int>{2, -1}));
    EXPECT_LT(seconds(bytes / 2), 2.0) << "the rest of the stopped text was spoken";
    EXPECT_GT(bytes, 0u);
    call.terminate();
    EXPECT_TRUE(call.finish().ok());
}

// A mark sent before a text comes back before any of the text's audio, and
// what follows it is the text's audio alone, as when the text is spoken on
// its own: a client can tell utterances apart by a mark before each.
struct OpeningMarkCase {
    const char* name;
    bool after_stopped_speech;
};

class EspeakOpeningMarkTest : public EspeakServiceTest,
                              public testing::WithParamInterface<OpeningMarkCase> {};

TEST_P(EspeakOpeningMarkTest, ArrivesBeforeTheTextsAudio) {
    constexpr int opening_mark = 0x7F000001;
    const std::string text = "Every word of this sentence is heard after its mark.";
    ASSERT_TRUE(init(ESPEAK_ENGINE_PATH).ok());
    std::string alone;
    {
        TtsCall call(*stub);
        call.speak(text);
        ASSERT_TRUE(call.wait_for_index(-1, std::chrono::seconds(30)));
        alone = call.audio();
        call.terminate();
        EXPECT_TRUE(call.finish().ok());
    }
    ASSERT_GT(alone.size(), 11025u);

    TtsCall call(*stub);
    if (GetParam().after_stopped_speech) {
        std::string long_text;
        for (int i = 0; i < 10; ++i)
            long_text += "This sentence is one of many that make a long text to stop. ";
        call.speak(long_text);
        ASSERT_TRUE(
            call.wait_for([](const auto& events) { return !events.empty(); }, std::chrono::seconds(30)));
        grpc::ClientContext context;
        eci::Empty reply;
        ASSERT_TRUE(stub->Stop(&context, eci::Empty(), &reply).ok());
    }
    call.insert_index(opening_mark);
    call.speak(text);
    ASSERT_TRUE(call.wait_for_index(-1, std::chrono::seconds(30)));
    const auto events = call.events();
    const auto mark = std::find_if(events.begin(), events.end(), [](const eci::TtsEvent& event) {
        return event.has_index() && event.index().value() == opening_mark;
    });
    ASSERT_NE(mark, events.end()) << "the opening mark never came";
    std::string audio_after_mark;
    for (auto event = mark + 1; event != events.end(); ++event) {
        if (event->has_audio()) audio_after_mark += event->audio().pcm();
    }
    if (GetParam().after_stopped_speech) {
        // After a Stop the engine ends the text with a little more silence
        // (about 70 ms); speech of the stopped text would come first, and
        // make it longer still.
        constexpr std::size_t first_tenth_second = 2204;
        EXPECT_TRUE(audio_after_mark.substr(0, first_tenth_second) ==
                    alone.substr(0, first_tenth_second))
            << "the audio after the mark does not begin as the text's alone";
        EXPECT_NEAR(static_cast<double>(audio_after_mark.size()), static_cast<double>(alone.size()),
                    0.05 * static_cast<double>(alone.size()));
    } else {
        EXPECT_EQ(mark, events.begin());
        EXPECT_TRUE(audio_after_mark == alone) << "the audio after the mark is not the text's alone";
    }
    call.terminate();
    EXPECT_TRUE(call.finish().ok());
}

INSTANTIATE_TEST_SUITE_P(Streams, EspeakOpeningMarkTest,
                         testing::Values(OpeningMarkCase{"NewStream", false},
                                         OpeningMarkCase{"AfterStop", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
