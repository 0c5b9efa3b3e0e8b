// Instances of the bundled engine end completely at eciDelete (thread,
// callbacks, memory), and each holds a bounded amount of unspoken text.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "espeak_harness.h"

namespace {

using namespace std::chrono_literals;

// ---- eciDelete ---------------------------------------------------------------------

// Threads of the process once the engine has spoken: whatever the loader or
// the synthesizer start for good is running by then, and the warm-up
// instance's worker is gone.
int settled_thread_count() {
    Speaker warm_up;
    warm_up.speak("Warm up.");
    const int with_worker = thread_count();
    warm_up.release();
    return thread_count_down_to(with_worker - 1);
}

TEST(DeleteTest, ThousandInstancesLeaveTheThreadCountFlat) {
    const EntryPoints& eci = espeak_engine();
    const int before = settled_thread_count();
    ASSERT_GT(before, 0);
    const int languages[] = {0x10000, 0x40000, 0x30000, 0x20000};
    int most = before;
    for (int i = 0; i < 1000; ++i) {
        Speaker speaker(languages[i % 4], 1000);
        ASSERT_TRUE(speaker.ready());
        // Some are deleted before speaking, some while speaking.
        if (i % 2 == 0) {
            speaker.add("Speak a little and then go away.");
            speaker.synthesize();
        }
        if (i % 50 == 0) {
            ASSERT_TRUE(speaker.wait_for_waveforms(1));
        }
        // At most one worker: this instance's. The one joined at the last
        // delete may still be counted for a moment.
        most = std::max(most, thread_count_down_to(before + 1));
        const EciHandle handle = speaker.handle();
        ASSERT_EQ(speaker.release(), nullptr);
        EXPECT_EQ(eci.eciAddText(handle, "gone"), 0);
    }
    const int after = thread_count_down_to(before);
    std::cout << "[ figure ] threads before " << before << ", most " << most << ", after " << after
              << "\n";
    EXPECT_EQ(after, before);
    EXPECT_LE(most, before + 1);
}

TEST(DeleteTest, NoCallbackAfterDeleteReturnsMidSpeech) {
    for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        Speaker speaker(trial % 2 == 0 ? 0x10000 : 0x40000, 300);
        speaker.start(long_text(), 1);
        ASSERT_TRUE(speaker.wait_for_waveforms(1 + trial));
        const int threads = thread_count();
        ASSERT_EQ(speaker.release(), nullptr);
        const std::size_t at_delete = speaker.message_count();
        EXPECT_LT(thread_count_down_to(threads - 1), threads) << "the worker still runs";
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(speaker.message_count(), at_delete);
        EXPECT_TRUE(speaker.indexes().empty());
    }
}

TEST(DeleteTest, DeleteFromItsOwnCallbackEndsSpeechAndTheWorker) {
    const int threads = settled_thread_count();
    Speaker speaker;
    speaker.delete_at(2);
    speaker.start(long_text(), 1);
    ASSERT_TRUE(speaker.wait_for_waveforms(3));
    const auto deleted = speaker.wait_for_delete_in_callback();
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->first, nullptr);
    EXPECT_EQ(deleted->second, 3u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(speaker.message_count(), 3u);
    // The worker ends on its own once the callback has returned.
    EXPECT_EQ(thread_count_down_to(threads, 5s), threads);
}

// One instance's callback deletes another whose utterance waits for its turn
// at the synthesizer (which the first holds): no deadlock, and the second
// never speaks.
TEST(DeleteTest, DeleteFromAnotherInstancesCallbackDoesNotWaitForItsTurn) {
    Speaker waiting;
    waiting.add("I never get my turn.");
    waiting.mark(1);
    const EciHandle waiting_handle = waiting.handle();
    Speaker speaking;
    speaking.add(long_text());
    speaking.mark(2);
    speaking.act_at(1, [&] {
        waiting.synthesize();
        std::this_thread::sleep_for(20ms);  // its worker now waits for the synthesizer
    });
    speaking.delete_at(3, waiting_handle);
    speaking.synthesize();
    ASSERT_TRUE(speaking.wait_for_index(2)) << "the deleting callback never returned";
    const auto deleted = speaking.wait_for_delete_in_callback();
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->first, nullptr);
    EXPECT_EQ(waiting.message_count(), 0u);
    EXPECT_EQ(espeak_engine().eciSynthesize(waiting_handle), 0) << "the handle is still live";
}

TEST(DeleteTest, SecondDeleteOfTheSameHandleFails) {
    const EntryPoints& eci = espeak_engine();
    EciHandle handle = eci.eciNewEx(0x10000);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(eci.eciDelete(handle), nullptr);
    EXPECT_EQ(eci.eciDelete(handle), handle);
}

// ---- Unspoken text ----------------------------------------------------------------

constexpr std::size_t limit = std::size_t{16} << 20;

class UnspokenLimitTest : public testing::Test {
protected:
    Speaker speaker;
    int add(std::size_t bytes) {
        return espeak_engine().eciAddText(speaker.handle(), std::string(bytes, 'a').c_str());
    }
};

TEST_F(UnspokenLimitTest, TextUpToTheLimitIsTakenAndNotOneByteMore) {
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(add(limit / 16), 1) << i;
    EXPECT_EQ(add(1), 0);
    ASSERT_EQ(espeak_engine().eciStop(speaker.handle()), 1);  // drops it all
    EXPECT_EQ(add(limit), 1);
    EXPECT_EQ(add(1), 0);
}

TEST_F(UnspokenLimitTest, RefusedTextAddsNothing) {
    ASSERT_EQ(add(limit - 5), 1);
    EXPECT_EQ(add(8), 0);
    EXPECT_EQ(add(5), 1) << "the refused text took room";
    EXPECT_EQ(add(1), 0);
}

TEST_F(UnspokenLimitTest, OneTextOverTheLimitIsRefusedAndTheInstanceStillSpeaks) {
    EXPECT_EQ(add(limit + 1), 0);
    const auto audio = speaker.speak("Still speaking.");
    EXPECT_GT(seconds(audio.size()), 0.3);
    EXPECT_EQ(speaker.indexes(), std::vector<int>{Speaker::end_mark});
}

TEST_F(UnspokenLimitTest, SpokenTextFreesItsRoom) {
    ASSERT_EQ(add(limit - 100), 1);
    ASSERT_EQ(espeak_engine().eciStop(speaker.handle()), 1);
    speaker.start("Short text, soon spoken.", Speaker::end_mark);
    ASSERT_TRUE(speaker.wait_for_index(Speaker::end_mark));
    EXPECT_EQ(add(limit), 1);
}

}  // namespace
