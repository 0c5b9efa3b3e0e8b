// The bundled engine behind the real service, hosted in-process on a free
// loopback port: Init, a spoken stream with marks, and Stop.
#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
