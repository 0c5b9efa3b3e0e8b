// Hosts the service in-process on a free loopback port, with a client stub
// and a private copy of the test engine.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "eci.grpc.pb.h"
#include "service/service.h"
#include "support/test_engine_library.h"

std::string test_engine_source(const char* file_name = TEST_ENGINE_FILE);

// The pointer text the test engine logs for `p`.
std::string pointer_text(const void* p);

// One client's Tts call: requests go out from the test's thread, events are
// collected by a reader thread.
class TtsCall {
public:
    explicit TtsCall(eci::ECI::Stub& stub);
    ~TtsCall();

    bool add_text(const std::string& text);
    bool insert_index(int index);
    bool synth();
    bool terminate();
    // A whole utterance: the text, the end marker 65535, synth.
    bool speak(const std::string& text);
    bool send(const eci::TtsRequest& request);
    void close_writes();
    void cancel() { context_.TryCancel(); }
    // Closes the writing side and waits for the call's status.
    grpc::Status finish();

    // Waits until `ready(events)` holds; false on timeout.
    bool wait_for(const std::function<bool(const std::vector<eci::TtsEvent>&)>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_for_index(int value, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<eci::TtsEvent> events();
    std::size_t event_count();
    // All audio bytes received so far, joined.
    std::string audio();

private:
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReaderWriter<eci::TtsRequest, eci::TtsEvent>> stream_;
    std::mutex mutex_;  // guards events_ and reading_done_
    std::condition_variable changed_;
    std::vector<eci::TtsEvent> events_;
    bool reading_done_ = false;
    bool writes_closed_ = false;
    std::thread reader_;
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Copies the test engine (or a variant) into a fresh directory and makes
    // it the engine of this test; returns it for configuration.
    TestEngineLibrary& use_engine(const char* file_name = TEST_ENGINE_FILE);
    eci::InitReply init(const std::string& path, std::uint32_t language = 0,
                        grpc::Status* status = nullptr);
    // Brings the test's engine up, with the given configuration.
    void init_engine(const TestEngineConfig& config);
    void init_engine();
    // The engine calls made after bring-up.
    std::vector<std::string> calls_since_init();

    std::unique_ptr<TestEngineLibrary> engine;  // outlives the service: its threads call back
    std::vector<std::unique_ptr<TestEngineLibrary>> more_engines;
    std::unique_ptr<Service> service;
    std::unique_ptr<grpc::Server> server;
    std::string target;  // "127.0.0.1:<port>"
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<eci::ECI::Stub> stub;
    std::size_t calls_at_init = 0;
};

// A config with the given waveform sizes per text.
TestEngineConfig engine_config(std::vector<int> sizes, bool asynchronous = false, int delay_us = 0);

// The audio a test engine produces for samples [first, first + count): its
// running counter, as little-endian 16-bit samples.
std::string counter_audio(unsigned first, unsigned count);
