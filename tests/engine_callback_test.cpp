// The engine callback: the gate, the 6600-byte batching, the end marker and
// the sinks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "engine/eci_engine.h"

namespace {

struct Message {
    int message;
    int parameter;
};

// An engine state with a 3300-sample buffer and recording sinks. Before each
// waveform message the "engine" writes the next samples of a running counter
// into the buffer, so batches can be checked sample by sample.
class Callback : public ::testing::Test {
protected:
    EciEngine engine;
    std::vector<std::string> batches;  // bytes of every on_audio call
    std::vector<int> indexes;          // every on_index value
    std::vector<std::string> order;    // "audio" / "index", in call order
    std::uint16_t next_sample = 0;
    std::string produced;  // bytes of every sample the engine reported

    void SetUp() override {
        engine.output_buffer.assign(EciEngine::output_buffer_samples, 0);
        install_recording_sinks();
    }

    void install_recording_sinks() {
        engine.set_sinks(
            [this](const char* data, unsigned size) {
                batches.emplace_back(data, size);
                order.push_back("audio");
            },
            [this](int value) {
                indexes.push_back(value);
                order.push_back("index");
            });
    }

    int send(Message m) {
        if (m.message == eci_message_waveform) {
            const int written = std::clamp(m.parameter, 0, EciEngine::output_buffer_samples);
            for (int i = 0; i < written; ++i) engine.output_buffer[i] = static_cast<std::int16_t>(next_sample++);
            produced.append(reinterpret_cast<const char*>(engine.output_buffer.data()),
                            static_cast<std::size_t>(written) * 2);
        }
        return engine_callback(nullptr, m.message, m.parameter, 0, &engine);
    }

    std::string all_batches() const {
        std::string joined;
        for (const auto& b : batches) joined += b;
        return joined;
    }
};

struct BatchingCase {
    const char* name;
    std::vector<Message> messages;
    std::vector<std::size_t> batch_sizes;
    std::vector<int> index_values;
    std::size_t held_after;
};

class Batching : public Callback, public ::testing::WithParamInterface<BatchingCase> {};

TEST_P(Batching, HandsOverBatchesAndIndexValues) {
    engine.activate();
    for (const Message& m : GetParam().messages) EXPECT_EQ(send(m), eci_callback_processed);

    std::vector<std::size_t> sizes;
    for (const auto& b : batches) sizes.push_back(b.size());
    EXPECT_EQ(sizes, GetParam().batch_sizes);
    EXPECT_EQ(indexes, GetParam().index_values);
    EXPECT_EQ(engine.pending_bytes(), GetParam().held_after);
    // Batches are the produced samples, in order, without gaps.
    EXPECT_EQ(all_batches(), produced.substr(0, produced.size() - GetParam().held_after));
}

constexpr int W = eci_message_waveform;
constexpr int I = eci_message_index;

INSTANTIATE_TEST_SUITE_P(
    Table, Batching,
    ::testing::Values(
        BatchingCase{"FullBufferIsOneBatch", {{W, 3300}}, {6600}, {}, 0},
        BatchingCase{"ThresholdReachedBySecondMessage", {{W, 3299}, {W, 1}}, {6600}, {}, 0},
        BatchingCase{"HeldPlusFullBuffer", {{W, 3299}, {W, 3300}}, {13198}, {}, 0},
        BatchingCase{"ZeroCountAddsNothing", {{W, 0}}, {}, {}, 0},
        BatchingCase{"EndMarkerFlushesHeldAudioFirst", {{W, 2000}, {I, 65535}}, {4000}, {-1}, 0},
        BatchingCase{"EndMarkerWithNothingHeld", {{I, 65535}}, {}, {-1}, 0},
        BatchingCase{"OrdinaryIndexDoesNotFlush", {{W, 100}, {I, 7}}, {}, {7}, 200},
        BatchingCase{"IndexValuesPassUnchanged", {{I, -1}, {I, 0}, {I, 65536}}, {}, {-1, 0, 65536}, 0},
        BatchingCase{"UnknownMessageIsIgnored", {{W, 10}, {1, 3300}, {5, 7}}, {}, {}, 20},
        BatchingCase{"OversizedCountIsCutToTheBuffer", {{W, 5000}}, {6600}, {}, 0},
        BatchingCase{"NegativeCountAddsNothing", {{W, 10}, {W, -3}}, {}, {}, 20},
        BatchingCase{"HeldAudioRidesWithTheNextUtterance",
                     {{W, 1000}, {W, 3300}, {W, 3300}}, {8600, 6600}, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Callback, EndMarkerSendsAudioBeforeTheIndex) {
    engine.activate();
    send({W, 3300});
    send({W, 50});
    send({I, 5});
    send({W, 50});
    send({I, 65535});
    EXPECT_EQ(order, (std::vector<std::string>{"audio", "index", "audio", "index"}));
    EXPECT_EQ(indexes, (std::vector<int>{5, -1}));
    EXPECT_EQ(batches.back().size(), 200u);
}

TEST_F(Callback, ClosedGateDeclinesEverythingAndChangesNothing) {
    for (const Message m : {Message{W, 3300}, Message{W, 10}, Message{I, 65535}, Message{I, 3}}) {
        EXPECT_EQ(send(m), eci_callback_abort);
    }
    EXPECT_TRUE(batches.empty());
    EXPECT_TRUE(indexes.empty());
    EXPECT_EQ(engine.pending_bytes(), 0u);
}

TEST_F(Callback, DeactivateDropsHeldAudio) {
    engine.activate();
    send({W, 1000});
    engine.deactivate();
    EXPECT_EQ(engine.pending_bytes(), 0u);
    EXPECT_EQ(send({I, 65535}), eci_callback_abort);
    EXPECT_TRUE(batches.empty());
    engine.activate();
    send({I, 65535});
    EXPECT_TRUE(batches.empty()) << "the dropped audio must not come back";
    EXPECT_EQ(indexes, std::vector<int>{-1});
}

TEST_F(Callback, MissingSinksAreSkipped) {
    engine.set_sinks(nullptr, nullptr);
    engine.activate();
    EXPECT_EQ(send({W, 3300}), eci_callback_processed);
    EXPECT_EQ(send({I, 65535}), eci_callback_processed);
    EXPECT_EQ(engine.pending_bytes(), 0u);
}

TEST_F(Callback, FailingSinkNeverReachesTheEngine) {
    engine.set_sinks([](const char*, unsigned) { throw std::runtime_error("stream gone"); },
                     [](int) { throw std::runtime_error("stream gone"); });
    engine.activate();
    EXPECT_EQ(send({W, 3300}), eci_callback_processed);
    EXPECT_EQ(engine.pending_bytes(), 0u) << "the failed batch is dropped";
    EXPECT_EQ(send({I, 4}), eci_callback_processed);
    // The mutex was released: a later call goes through.
    install_recording_sinks();
    EXPECT_EQ(send({W, 3300}), eci_callback_processed);
    EXPECT_EQ(batches.size(), 1u);
}

TEST_F(Callback, FinishStreamTakesOutOnlyItsOwnSinks) {
    int a = 0, b = 0;
    engine.set_sinks([](const char*, unsigned) {}, [&](int) { ++a; }, &a);
    engine.set_sinks([](const char*, unsigned) {}, [&](int) { ++b; }, &b);
    bool wrote_last = false;
    engine.finish_stream(&a, [&] { wrote_last = true; });
    EXPECT_TRUE(wrote_last);
    engine.activate();
    send({I, 1});
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1) << "a stream that ended must not take out the newer stream's sinks";
    engine.finish_stream(&b, [] {});
    EXPECT_FALSE(engine.has_sinks());
    send({I, 2});
    EXPECT_EQ(b, 1);
}

TEST_F(Callback, SinkSwapWaitsForTheCallbackInProgress) {
    engine.activate();
    std::mutex m;  // guards the two flags below
    std::condition_variable cv;
    bool in_sink = false, release = false;
    std::vector<int> old_values, new_values;
    engine.set_sinks(nullptr, [&](int v) {
        std::unique_lock lock(m);
        in_sink = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        old_values.push_back(v);
    });

    std::thread engine_thread([&] { send({I, 1}); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return in_sink; });
    }
    std::atomic<bool> swapped{false};
    std::thread swapper([&] {
        engine.set_sinks(nullptr, [&](int v) { new_values.push_back(v); });
        swapped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(swapped) << "set_sinks must wait while a callback runs";
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    engine_thread.join();
    swapper.join();
    EXPECT_TRUE(swapped);
    send({I, 2});
    EXPECT_EQ(old_values, std::vector<int>{1});
    EXPECT_EQ(new_values, std::vector<int>{2});
}

TEST_F(Callback, ActivateAndDeactivateAreVisible) {
    EXPECT_FALSE(engine.is_active());
    engine.activate();
    EXPECT_TRUE(engine.is_active());
    engine.deactivate();
    EXPECT_FALSE(engine.is_active());
}

}  // namespace
