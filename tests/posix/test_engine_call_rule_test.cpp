// The test engine holds its caller to the rule for engine calls
// (binding/eci_api.h): a call for an instance while another thread is inside
// one for it ends the process with a message, so that a test driving the
// engine so fails; eciStop may come at any time. Death tests fork, hence
// POSIX only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "binding/engine_host.h"
#include "binding/text_conversion.h"
#include "support/test_engine_library.h"

using namespace eci_server;

namespace {

// An instance of a private copy of the test engine, speaking synchronously
// and slowly (20 messages, 20 ms apart) inside eciSynthesize on a thread of
// its own, so that the test can call in while it speaks.
class SpeakingInstance {
public:
    SpeakingInstance() : library_(std::string(TEST_ENGINE_DIR) + "/" + TEST_ENGINE_FILE) {
        TestEngineConfig config = library_.config();
        config.asynchronous = 0;
        config.message_delay_us = 20000;
        config.waveform_count = 20;
        for (int i = 0; i < config.waveform_count; ++i)
            config.waveform_sizes[i] = 100;
        library_.configure(config);
        platform::ModuleHandle module = nullptr;
        std::string error;
        if (!load_engine_library(library_.path().u16string(), module, eci_, error)) return;
        handle_ = eci_.eciNewEx(0x10000);
        eci_.eciSetOutputBuffer(handle_, static_cast<int>(sizeof buffer_ / sizeof buffer_[0]), buffer_);
        eci_.eciRegisterCallback(handle_, on_message, &messages_);
    }
    ~SpeakingInstance() {
        if (speaker_.joinable()) speaker_.join();
        if (handle_ != nullptr) eci_.eciDelete(handle_);
    }

    // Starts the utterance on the speaking thread; returns once the first
    // message has come, eciSynthesize still running.
    bool start() {
        if (handle_ == nullptr) return false;
        eci_.eciAddText(handle_, "text");
        speaker_ = std::thread([this] { eci_.eciSynthesize(handle_); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (messages_ == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return messages_ > 0;
    }
    // Waits for eciSynthesize to return.
    void finish() { speaker_.join(); }

    const EntryPoints& eci() const { return eci_; }
    EciHandle handle() const { return handle_; }
    int messages() const { return messages_; }

private:
    static int ECI_CALL on_message(EciHandle, int, int, int, void* user_data) {
        ++*static_cast<std::atomic<int>*>(user_data);
        return eci_callback_processed;
    }

    TestEngineLibrary library_;
    EntryPoints eci_;
    EciHandle handle_ = nullptr;
    short buffer_[3300] = {};
    std::atomic<int> messages_{0};
    std::thread speaker_;
};

struct OverlappingCall {
    const char* name;
    const char* call;  // as the message names it
    std::function<void(const EntryPoints&, EciHandle)> make;
};

class CallRule : public testing::TestWithParam<OverlappingCall> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(CallRule, ACallDuringSynthesizeOnAnotherThreadEndsTheProcess) {
    EXPECT_DEATH(
        {
            SpeakingInstance instance;
            if (!instance.start()) return;  // no death: the test fails
            GetParam().make(instance.eci(), instance.handle());
            instance.finish();
        },
        std::string("test engine: ") + GetParam().call +
            " for instance #1 while eciSynthesize for it runs on another thread");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CallRule,
    testing::Values(
        OverlappingCall{"AddText", "eciAddText",
                        [](const EntryPoints& eci, EciHandle h) { eci.eciAddText(h, "more"); }},
        OverlappingCall{"InsertIndex", "eciInsertIndex",
                        [](const EntryPoints& eci, EciHandle h) { eci.eciInsertIndex(h, 5); }},
        OverlappingCall{"SetVoiceParam", "eciSetVoiceParam",
                        [](const EntryPoints& eci, EciHandle h) { eci.eciSetVoiceParam(h, 0, 6, 50); }},
        OverlappingCall{"Synthesize", "eciSynthesize",
                        [](const EntryPoints& eci, EciHandle h) { eci.eciSynthesize(h); }},
        OverlappingCall{"Delete", "eciDelete",
                        [](const EntryPoints& eci, EciHandle h) { eci.eciDelete(h); }}),
    [](const auto& info) { return std::string(info.param.name); });

// eciStop may come at any time: it ends the utterance, and eciSynthesize
// returns.
TEST(CallRuleStop, StopDuringSynthesizeOnAnotherThreadIsAllowed) {
    SpeakingInstance instance;
    ASSERT_TRUE(instance.start());
    EXPECT_EQ(instance.eci().eciStop(instance.handle()), 1);
    instance.finish();
    EXPECT_LT(instance.messages(), 20) << "the utterance was not stopped";
    // Calls one after another on different threads are fine.
    std::thread([&] { EXPECT_EQ(instance.eci().eciAddText(instance.handle(), "again"), 1); }).join();
}

}  // namespace
