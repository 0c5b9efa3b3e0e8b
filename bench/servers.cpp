// The servers the bench starts and the client side of one utterance.
#include <dlfcn.h>

#include <stdexcept>

#include "bench.h"
#include "process.h"

namespace bench {

std::shared_ptr<grpc::Channel> make_channel(int port) {
    // Every channel gets a connection of its own, as separate clients have.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                             grpc::InsecureChannelCredentials(), args);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    return channel;
}

// A server the bench starts: it goes with the bench, however the bench ends,
// and its messages go to the bench's standard error.
std::unique_ptr<support::ChildProcess> start_child(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& environment = {}) {
    support::ChildOptions options;
    options.environment = environment;
    options.die_with_parent = true;
    options.capture_stderr = false;
    return std::make_unique<support::ChildProcess>(argv, options);
}

// Starts eci-server on its fixed port. The port is shared with other users of
// this machine (the binary's own tests, the soak run): while it is taken, wait.
RunningServer start_real_server(const Options& options, const std::vector<std::string>& environment) {
    const auto deadline = Clock::now() + std::chrono::seconds(options.port_wait_seconds);
    bool told = false;
    for (;;) {
        if (!bench::port_in_use(options.port)) {
            auto process = start_child({options.server}, environment);
            std::string line;
            if (process->read_line(line, std::chrono::seconds(10)) &&
                line.rfind("ECI gRPC server listening on", 0) == 0) {
                return {std::move(process), options.port};
            }
            process->stop();  // lost the port to someone else; wait and retry
        }
        if (Clock::now() > deadline) {
            throw std::runtime_error("port " + std::to_string(options.port) + " stayed taken");
        }
        if (!told) {
            std::fprintf(stderr, "eci-bench: port %d is in use; waiting for it\n", options.port);
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

RunningServer start_bare_server(const Options& options, const std::string& blocks) {
    auto process = start_child({options.bare, "--port", "0", "--blocks", blocks});
    std::string line;
    if (!process->read_line(line, std::chrono::seconds(10)) || line.rfind("listening on ", 0) != 0) {
        throw std::runtime_error("eci-bench-bare did not start");
    }
    return {std::move(process), std::stoi(line.substr(13))};
}

RunningServer start_sync_server(const Options& options, const std::vector<std::string>& environment) {
    auto process = start_child({options.sync, "--port", "0"}, environment);
    std::string line;
    if (!process->read_line(line, std::chrono::seconds(10)) || line.rfind("listening on ", 0) != 0) {
        throw std::runtime_error("eci-bench-sync did not start");
    }
    return {std::move(process), std::stoi(line.substr(13))};
}

void init_engine(eci::ECI::Stub& stub, const std::string& library) {
    grpc::ClientContext context;
    eci::InitRequest request;
    request.set_eci_path(library);
    eci::InitReply reply;
    const grpc::Status status = stub.Init(&context, request, &reply);
    if (!status.ok() || !reply.ok()) {
        throw std::runtime_error("Init failed: " + status.error_message() + reply.message());
    }
}

void write_request(Stream& stream, const std::function<void(eci::TtsRequest&)>& fill) {
    eci::TtsRequest request;
    fill(request);
    stream.Write(request);
}

// Sends `texts` copies of `text`, the end marker and synth; reads until -1.
Utterance speak(Stream& stream, int texts, const std::string& text) {
    for (int i = 0; i < texts; ++i) {
        write_request(stream, [&](eci::TtsRequest& r) { r.mutable_add_text()->set_text(text); });
    }
    write_request(stream,
                  [](eci::TtsRequest& r) { r.mutable_insert_index()->set_index(end_of_utterance); });
    Utterance u;
    eci::TtsRequest synth;
    synth.mutable_synth();
    const auto start = Clock::now();
    stream.Write(synth);
    eci::TtsEvent event;
    while (stream.Read(&event)) {
        if (event.has_audio()) {
            if (u.bytes == 0) u.first_audio_us = micros(Clock::now() - start);
            u.bytes += event.audio().pcm().size();
        } else if (event.has_index() && event.index().value() == -1) {
            u.end_us = micros(Clock::now() - start);
            u.ok = true;
            break;
        }
    }
    return u;
}

// Ends a Tts call: terminate, then read to its end.
void end_call(Stream& stream) {
    write_request(stream, [](eci::TtsRequest& r) { r.mutable_terminate(); });
    stream.WritesDone();
    eci::TtsEvent event;
    while (stream.Read(&event)) {
    }
    stream.Finish();
}

// The test engine's control functions, reached by loading the same library
// again: the loader returns the module EciEngine already has.
void configure_test_engine(const std::string& library, const TestEngineConfig& config) {
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) throw std::runtime_error("cannot load " + library);
    auto configure =
        reinterpret_cast<void (*)(const TestEngineConfig*)>(dlsym(module, "test_engine_configure"));
    if (configure == nullptr) throw std::runtime_error(library + " is not the test engine");
    configure(&config);
    dlclose(module);
}

TtsSession::TtsSession(int port, const std::string* library)
    : stub_(eci::ECI::NewStub(make_channel(port))) {
    if (library != nullptr) init_engine(*stub_, *library);
    stream_ = stub_->Tts(&context_);
}

TtsSession::~TtsSession() { end_call(*stream_); }

LatencySeries time_over_grpc(const Options& options, int port, const std::string* library,
                             std::size_t expected_bytes, const std::string& text) {
    TtsSession session(port, library);
    return time_utterances(options, expected_bytes, [&] { return speak(session.stream(), 1, text); });
}

}  // namespace bench
