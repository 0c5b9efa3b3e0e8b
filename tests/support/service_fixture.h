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
#include "support/tts_call.h"

std::string test_engine_source(const char* file_name = TEST_ENGINE_FILE);

// The pointer text the test engine logs for `p`.
std::string pointer_text(const void* p);

// One client's Tts call, with its events collected by a reader thread.
using TtsCall = support::TtsCall;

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

    // Tts streams the service lets be open at once; a fixture may lower it
    // in its constructor.
    std::size_t max_open_streams = eci_server::Service::default_max_open_streams;
    // The service's other stream limits (their `open` is max_open_streams),
    // and who a stream belongs to (each connection its own client unless set).
    eci_server::StreamLimits stream_limits;
    eci_server::Service::StreamClientOf stream_client_of;

    std::unique_ptr<TestEngineLibrary> engine;  // outlives the service: its threads call back
    std::vector<std::unique_ptr<TestEngineLibrary>> more_engines;
    std::unique_ptr<eci_server::Service> service;
    std::unique_ptr<grpc::Server> server;
    std::string target;  // "127.0.0.1:<port>"
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<eci::ECI::Stub> stub;
    std::size_t calls_at_init = 0;
};

// The engine call that hands over the mark the server puts after each
// synth's text, as calls_since_init shows it for the first instance.
inline const std::string passage_mark_call =
    "eciInsertIndex(#1," + std::to_string(eci_server::EventDelivery::passage_mark) + ")";

// A config with the given waveform sizes per text.
TestEngineConfig engine_config(std::vector<int> sizes, bool asynchronous = false, int delay_us = 0);

// The audio a test engine produces for samples [first, first + count): its
// running counter, as little-endian 16-bit samples.
std::string counter_audio(unsigned first, unsigned count);

// Each event as a short text, in order: "audio 6600", "index -1", "stopped"
// ("stopped(false)" for a stopped event whose flag is not set), "vparams",
// "cut STOP" (and the other reasons), "empty" for an event with nothing set.
std::vector<std::string> event_kinds(const std::vector<eci::TtsEvent>& events);
