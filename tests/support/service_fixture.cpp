#include "support/service_fixture.h"

#include <cstdio>

using namespace eci_server;

std::string test_engine_source(const char* file_name) {
    return std::string(TEST_ENGINE_DIR) + "/" + file_name;
}

std::string pointer_text(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

TestEngineConfig engine_config(std::vector<int> sizes, bool asynchronous, int delay_us) {
    TestEngineConfig config{};
    config.waveform_count = static_cast<int>(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i)
        config.waveform_sizes[i] = sizes[i];
    config.asynchronous = asynchronous ? 1 : 0;
    config.message_delay_us = delay_us;
    return config;
}

std::string counter_audio(unsigned first, unsigned count) {
    std::string bytes;
    bytes.reserve(count * 2);
    for (unsigned n = first; n < first + count; ++n) {
        bytes.push_back(static_cast<char>(n & 0xFF));
        bytes.push_back(static_cast<char>((n >> 8) & 0xFF));
    }
    return bytes;
}

std::vector<std::string> event_kinds(const std::vector<eci::TtsEvent>& events) {
    std::vector<std::string> kinds;
    for (const auto& e : events) {
        if (e.has_audio()) kinds.push_back("audio " + std::to_string(e.audio().pcm().size()));
        if (e.has_index()) kinds.push_back("index " + std::to_string(e.index().value()));
        if (e.has_stopped()) kinds.push_back(e.stopped().dummy() ? "stopped" : "stopped(false)");
        if (e.has_vparams()) kinds.push_back("vparams");
        if (e.has_cut()) kinds.push_back("cut " + eci::Cut::Reason_Name(e.cut().reason()));
        // An event with nothing in it is never written; it would show a
        // write whose message was lost.
        if (e.event_case() == eci::TtsEvent::EVENT_NOT_SET) kinds.push_back("empty");
    }
    return kinds;
}

// ---- ServiceTest ----------------------------------------------------------------

void ServiceTest::SetUp() {
    StreamLimits limits = stream_limits;
    limits.open = max_open_streams;
    service = std::make_unique<Service>(limits);
    if (stream_client_of) service->set_stream_client(stream_client_of);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service.get());
    server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    ASSERT_NE(port, 0);
    service->callers().set(std::make_shared<CallerCheck>(static_cast<std::uint16_t>(port)));
    target = "127.0.0.1:" + std::to_string(port);
    channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    stub = eci::ECI::NewStub(channel);
}

void ServiceTest::TearDown() {
    if (engine) engine->wait_idle();
    for (auto& e : more_engines)
        e->wait_idle();
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server.reset();
    service.reset();
}

TestEngineLibrary& ServiceTest::use_engine(const char* file_name) {
    if (engine) more_engines.push_back(std::move(engine));
    engine = std::make_unique<TestEngineLibrary>(test_engine_source(file_name));
    return *engine;
}

eci::InitReply ServiceTest::init(const std::string& path, std::uint32_t language, grpc::Status* status) {
    grpc::ClientContext context;
    eci::InitRequest request;
    request.set_eci_path(path);
    request.set_voice_lang_id(language);
    eci::InitReply reply;
    const grpc::Status result = stub->Init(&context, request, &reply);
    if (status != nullptr) *status = result;
    EXPECT_TRUE(result.ok()) << result.error_message();
    return reply;
}

void ServiceTest::init_engine(const TestEngineConfig& config) {
    if (!engine) use_engine();
    engine->configure(config);
    const eci::InitReply reply = init(engine->path_text());
    ASSERT_TRUE(reply.ok()) << reply.message();
    calls_at_init = engine->calls().size();
}

void ServiceTest::init_engine() { init_engine(engine_config({3300, 1000})); }

std::vector<std::string> ServiceTest::calls_since_init() {
    auto calls = engine->calls();
    return std::vector<std::string>(calls.begin() + static_cast<long>(calls_at_init), calls.end());
}
