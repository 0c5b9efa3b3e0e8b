// Copies of the bundled engine library at different paths in one process, as
// a server has when clients Init an installed engine and a build tree's: each
// copy is a module of its own, all of them over the one eSpeak NG. Instances
// of any copy speak whatever the others do, and deleting the last instance of
// one copy leaves the others their data.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "espeak_harness.h"

namespace {

const std::string sentence = "Every copy of the engine speaks this sentence whole.";

// The sentence spoken by the bundled engine library alone: what every copy
// must give.
const std::vector<std::int16_t>& sentence_alone() {
    static const std::vector<std::int16_t> audio = Speaker().speak(sentence);
    return audio;
}

// The sentence whole: as long as spoken alone, and the same sound. Not
// sample for sample: eSpeak NG's output varies a little from one utterance
// to the next (a few per cent of its power), whereas an utterance cut short,
// spoken without its data or mixed with another differs in length or by
// far more.
void expect_the_sentence(const std::vector<std::int16_t>& audio) {
    const std::vector<std::int16_t>& alone = sentence_alone();
    ASSERT_GT(seconds(alone.size()), 1.0);
    EXPECT_NEAR(static_cast<double>(audio.size()), static_cast<double>(alone.size()),
                0.01 * static_cast<double>(alone.size()));
    EXPECT_LT(relative_difference(alone, audio), 0.2);
}

// Which copy makes the instance that is replaced, and which the one that
// replaces it: copy "one" or "two", or "" for the library itself.
struct Replacement {
    const char* name;
    const char* replaced;
    const char* replacing;
};

const EntryPoints& engine_named(const char* name) {
    return name[0] == '\0' ? espeak_engine() : espeak_engine_copy(name);
}

class CopiesTest : public testing::TestWithParam<Replacement> {
protected:
    // The copies are loaded in this order, first of all when the test runs
    // alone: the first loaded is the one whose state all share.
    void SetUp() override {
        espeak_engine_copy("one");
        espeak_engine_copy("two");
    }
};

// Init's order: the new instance is made, then the old one deleted.
TEST_P(CopiesTest, TheReplacingInstanceSpeaksOnceTheReplacedOneIsDeleted) {
    const EntryPoints& replaced_copy = engine_named(GetParam().replaced);
    const EntryPoints& replacing_copy = engine_named(GetParam().replacing);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Speaker old_instance(replaced_copy);
        ASSERT_TRUE(old_instance.ready());
        expect_the_sentence(old_instance.speak(sentence));
        Speaker new_instance(replacing_copy);
        ASSERT_TRUE(new_instance.ready());
        ASSERT_EQ(old_instance.release(), nullptr);
        expect_the_sentence(new_instance.speak(sentence));
    }
}

// Instances of two copies speaking at once take turns at eSpeak NG: each
// utterance comes whole, neither cut into by the other.
TEST_P(CopiesTest, InstancesOfTwoCopiesSpeakingAtOnceEachSpeakWhole) {
    Speaker first(engine_named(GetParam().replaced));
    Speaker second(engine_named(GetParam().replacing));
    ASSERT_TRUE(first.ready() && second.ready());
    first.start(sentence, Speaker::end_mark);
    second.start(sentence, Speaker::end_mark);
    ASSERT_TRUE(first.wait_for_index(Speaker::end_mark));
    ASSERT_TRUE(second.wait_for_index(Speaker::end_mark));
    expect_the_sentence(first.audio());
    expect_the_sentence(second.audio());
}

INSTANTIATE_TEST_SUITE_P(Table, CopiesTest,
                         testing::Values(Replacement{"LaterLoadedReplacesFirstLoaded", "one", "two"},
                                         Replacement{"FirstLoadedReplacesLaterLoaded", "two", "one"},
                                         Replacement{"LibraryReplacesACopy", "one", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
