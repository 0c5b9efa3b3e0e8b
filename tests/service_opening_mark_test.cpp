// A mark sent before an utterance's text comes back before any audio of that
// text, and everything after it is that text's audio alone: what a client
// relies on when it tells utterances apart by a mark of its own before each.
// The test engine speaks its running counter, so every sample says where it
// came from.
#include <gmock/gmock.h>

#include <algorithm>

#include "support/service_fixture.h"

namespace {

using ::testing::ElementsAre;

constexpr int opening_mark = 0x7F000001;

// What the stream went through before the utterance with the opening mark.
enum class Before {
    nothing,              // a new stream
    utterance_ended,      // an utterance spoken to its end
    utterance_stopped,    // an utterance cut by Stop mid-speech
    engine_reinitialized  // an utterance cut by Init of a new instance
};

struct OpeningMarkCase {
    const char* name;
    Before before;
};

class OpeningMarkTest : public ServiceTest, public testing::WithParamInterface<OpeningMarkCase> {
protected:
    void call_stop() {
        grpc::ClientContext context;
        eci::Empty empty;
        ASSERT_TRUE(stub->Stop(&context, eci::Empty(), &empty).ok());
    }

    // Speech that is still going on, with audio held back for its next
    // block: 1000 samples a message, 3 ms apart.
    void start_long_speech(TtsCall& call) {
        engine->configure(engine_config(std::vector<int>(30, 1000), true, 3000));
        call.speak("long");
        ASSERT_TRUE(call.wait_for([](const auto& events) { return !events.empty(); }));
    }

    void go_through(Before before, TtsCall& call) {
        switch (before) {
            case Before::nothing:
                break;
            case Before::utterance_ended:
                call.speak("earlier");
                ASSERT_TRUE(call.wait_for_index(-1));
                break;
            case Before::utterance_stopped:
                start_long_speech(call);
                call_stop();
                break;
            case Before::engine_reinitialized:
                start_long_speech(call);
                ASSERT_TRUE(init(engine->path_text()).ok());
                break;
        }
        ASSERT_TRUE(engine->wait_idle());
    }
};

TEST_P(OpeningMarkTest, ArrivesBeforeTheTextsAudioAndOnlyThatAudioFollows) {
    init_engine(engine_config({3300, 1000}));
    TtsCall call(*stub);
    ASSERT_NO_FATAL_FAILURE(go_through(GetParam().before, call));

    // Not a whole number of blocks, so audio held back would show.
    engine->configure(engine_config({1000, 3300, 17}));
    const unsigned first_sample = engine->samples_produced();
    call.insert_index(opening_mark);
    call.add_text("the utterance");
    call.insert_index(eci_protocol::end_of_utterance);
    call.synth();
    ASSERT_TRUE(call.wait_for_index(-1));
    EXPECT_TRUE(call.finish().ok());

    const auto events = call.events();
    const auto mark = std::find_if(events.begin(), events.end(), [](const eci::TtsEvent& event) {
        return event.has_index() && event.index().value() == opening_mark;
    });
    ASSERT_NE(mark, events.end()) << "the opening mark never came";
    std::string audio_after_mark;
    std::vector<int> marks_after;
    for (auto event = mark + 1; event != events.end(); ++event) {
        if (event->has_audio()) audio_after_mark += event->audio().pcm();
        if (event->has_index()) marks_after.push_back(event->index().value());
    }
    EXPECT_EQ(audio_after_mark, counter_audio(first_sample, 1000 + 3300 + 17));
    EXPECT_THAT(marks_after, ElementsAre(-1));
}

INSTANTIATE_TEST_SUITE_P(Streams, OpeningMarkTest,
                         testing::Values(OpeningMarkCase{"NewStream", Before::nothing},
                                         OpeningMarkCase{"AfterAnUtteranceEnded",
                                                         Before::utterance_ended},
                                         OpeningMarkCase{"AfterStop", Before::utterance_stopped},
                                         OpeningMarkCase{"AfterInit", Before::engine_reinitialized}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
