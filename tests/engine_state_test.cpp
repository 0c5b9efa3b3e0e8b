// The engine host and its event delivery: their empty start and teardown,
// the order of Stop against a synth, and what the host learns of whether
// the engine returns from eciSynthesize at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "binding/engine_host.h"
#include "support/test_engine_library.h"

using namespace eci_server;

namespace {

TEST(EngineState, NewObjectIsEmpty) {
    EventDelivery delivery;
    EngineHost host(delivery);
    const EngineInstance& engine = host.current();
    EXPECT_EQ(engine.module, nullptr);
    EXPECT_EQ(engine.handle, nullptr);
    EXPECT_EQ(engine.dictionary, nullptr);
    EXPECT_TRUE(engine.dll_path.empty());
    EXPECT_EQ(host.loaded_library_count(), 0u);
    EXPECT_EQ(delivery.output_buffer().size(), 3300u);
    EXPECT_EQ(delivery.pending_bytes(), 0u);
    EXPECT_FALSE(delivery.is_active());
    EXPECT_FALSE(delivery.has_owner());
#define ECI_EXPECT_UNBOUND(name, result, params) EXPECT_EQ(engine.entry_points.name, nullptr) << #name;
    ECI_ENTRY_POINTS(ECI_EXPECT_UNBOUND)
#undef ECI_EXPECT_UNBOUND
}

TEST(EngineState, NoEngineCallBeforeAnInstanceExists) {
    EventDelivery delivery;
    EngineHost host(delivery);
    bool called = false;
    EXPECT_FALSE(host.with_engine([&](const EntryPoints&, EciHandle) { called = true; }));
    EXPECT_FALSE(called);
}

TEST(EngineState, TeardownDeletesTheInstanceBeforeReleasingTheLibrary) {
    TestEngineLibrary copy(std::string(TEST_ENGINE_DIR) + "/" + TEST_ENGINE_FILE);
    {
        EventDelivery delivery;
        EngineHost host(delivery);
        std::string error;
        ASSERT_TRUE(host.bring_up(copy.path().u16string(), 0, error)) << error;
        copy.reset();
    }
    // The test's own reference keeps the library usable, and its log shows
    // the instance stopped and deleted.
    EXPECT_EQ(copy.calls(), (std::vector<std::string>{"eciStop(#1)", "eciDelete(#1)"}));
}

// A synth received before a Stop, whose gate opening races the Stop, never
// lets the stopped speech through. The engine goes on speaking after eciStop,
// so a gate opened at the wrong moment would show at once.
TEST(EngineState, ASynthRacingStopNeverReopensTheGateForTheStoppedSpeech) {
    TestEngineLibrary copy(std::string(TEST_ENGINE_DIR) + "/" + TEST_ENGINE_FILE);
    EventDelivery delivery;
    EngineHost host(delivery);
    std::string error;
    ASSERT_TRUE(host.bring_up(copy.path().u16string(), 0, error)) << error;
    TestEngineConfig config{};
    config.waveform_count = 32;
    for (int& size : config.waveform_sizes)
        size = 3300;  // one block of audio each
    config.asynchronous = 1;
    config.message_delay_us = 200;
    config.ignore_stop = 1;
    copy.configure(config);
    const auto call = delivery.open_call();

    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(host.with_engine(
            [](const EntryPoints& eci, EciHandle handle) { eci.eciAddText(handle, "speech"); }));
        ASSERT_TRUE(host.start_speech(delivery.epoch(), nullptr, {}));
        const std::uint64_t seen_by_second_synth = delivery.epoch();
        std::thread second_synth([&] { host.start_speech(seen_by_second_synth, nullptr, {}); });
        ASSERT_TRUE(host.stop_speech());
        const std::size_t queued_at_return = delivery.take_queued(*call).size();
        second_synth.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::size_t queued_later = delivery.take_queued(*call).size();
        ASSERT_EQ(queued_at_return + queued_later, 0u)
            << "round " << round << ": events of the stopped speech were queued after Stop";
        ASSERT_TRUE(copy.wait_idle());
    }
    delivery.forget_call(call);
}

// Whether the host takes the engine to return from eciSynthesize at once,
// after each synth of a row: the engine speaks each one on its own thread
// (asynchronous) or inside eciSynthesize. Only an engine that did so for
// every synth since Init counts as returning at once: a synth's thread may
// be handed the engine's call without the pool only then.
struct SynthesizeCase {
    const char* name;
    std::vector<bool> asynchronous;   // how the engine speaks each synth
    std::vector<bool> at_once_after;  // synthesize_returns_at_once after it
};

class SynthesizeReturns : public testing::TestWithParam<SynthesizeCase> {};

TEST_P(SynthesizeReturns, OnlyWhileEverySynthReturnedAtOnce) {
    const SynthesizeCase& row = GetParam();
    TestEngineLibrary copy(std::string(TEST_ENGINE_DIR) + "/" + TEST_ENGINE_FILE);
    EventDelivery delivery;
    EngineHost host(delivery);
    std::string error;
    ASSERT_TRUE(host.bring_up(copy.path().u16string(), 0, error)) << error;
    EXPECT_FALSE(host.synthesize_returns_at_once()) << "before the first synth";
    const auto call = delivery.open_call();
    for (std::size_t i = 0; i < row.asynchronous.size(); ++i) {
        TestEngineConfig config{};
        config.waveform_count = 2;
        config.waveform_sizes[0] = config.waveform_sizes[1] = 3300;
        config.asynchronous = row.asynchronous[i] ? 1 : 0;
        copy.configure(config);
        Utterance utterance;
        utterance.pieces.push_back({false, "speech", 0});
        ASSERT_TRUE(host.start_speech(delivery.epoch(), call.get(), utterance));
        ASSERT_TRUE(copy.wait_idle());
        EXPECT_EQ(host.synthesize_returns_at_once(), row.at_once_after[i]) << "after synth " << i;
        delivery.take_queued(*call);
    }
    // A new Init forgets what the old instance did.
    ASSERT_TRUE(host.bring_up(copy.path().u16string(), 0, error)) << error;
    EXPECT_FALSE(host.synthesize_returns_at_once()) << "after Init";
    delivery.forget_call(call);
}

INSTANTIATE_TEST_SUITE_P(
    EngineState, SynthesizeReturns,
    testing::Values(SynthesizeCase{"asynchronous", {true, true}, {true, true}},
                    SynthesizeCase{"synchronous", {false, false}, {false, false}},
                    // Once it held a synth's thread, never again taken to return at once.
                    SynthesizeCase{
                        "asynchronous_then_synchronous", {true, false, true}, {true, false, false}},
                    SynthesizeCase{"synchronous_then_asynchronous", {false, true}, {false, false}}),
    [](const testing::TestParamInfo<SynthesizeCase>& info) { return std::string(info.param.name); });

}  // namespace
