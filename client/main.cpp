// eci-say: speaks text through an eci-server and writes the audio to a WAV
// file or to standard output. See `eci-say --help`.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include "client/audio_output.h"
#include "client/interrupt.h"
#include "client/options.h"
#include "client/text.h"
#include "eci.grpc.pb.h"

namespace {

enum ExitCode {
    exit_ok = 0,
    exit_local_failure = 1,  // a file or standard output could not be written
    exit_bad_arguments = 2,
    exit_no_server = 3,
    exit_init_failed = 4,
    exit_call_failed = 5,
    exit_interrupted = 130,  // as a shell reports a program ended by SIGINT
};

using eci_protocol::end_of_utterance;
using eci_protocol::end_reported;

constexpr auto init_timeout = std::chrono::seconds(30);
constexpr auto call_timeout = std::chrono::seconds(10);
constexpr auto stop_timeout = std::chrono::seconds(3);

using TtsStream = grpc::ClientReaderWriter<eci::TtsRequest, eci::TtsEvent>;

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "eci-say: %s\n", message.c_str());
    return code;
}

void set_deadline(grpc::ClientContext& context, std::chrono::seconds timeout) {
    context.set_deadline(std::chrono::system_clock::now() + timeout);
}

std::string status_text(const grpc::Status& status) {
    std::string text = "status " + std::to_string(status.error_code());
    if (!status.error_message().empty()) text += ": " + status.error_message();
    return text;
}

// The bundled engine: <dir>/engines/libeci-espeak.so beside the client in a
// build tree, else where `cmake --install` put it relative to the client.
std::string bundled_engine_path(const char* argv0) {
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) program = std::filesystem::absolute(argv0, error);
    const std::filesystem::path built = program.parent_path() / "engines" / "libeci-espeak.so";
    const std::filesystem::path installed = program.parent_path() / ECI_INSTALLED_ENGINE_FROM_BINDIR;
    if (!std::filesystem::exists(built, error) && std::filesystem::exists(installed, error)) {
        return installed.lexically_normal().string();
    }
    return built.string();
}

std::string read_standard_input() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Seconds of audio received, on one line of the terminal that is rewritten
// in place; nothing at all when standard error is not a terminal.
class Progress {
public:
    Progress() : shown_(::isatty(STDERR_FILENO) == 1) {}

    void update(double seconds) {
        if (!shown_) return;
        std::fprintf(stderr, "\reci-say: %.1f s of audio received", seconds);
        std::fflush(stderr);
        on_screen_ = true;
    }
    // Takes the line away, so that another line can be printed.
    void clear() {
        if (!on_screen_) return;
        std::fputs("\r\033[K", stderr);
        on_screen_ = false;
    }

private:
    bool shown_;
    bool on_screen_ = false;
};

// The request side of the Tts stream. The main thread writes the text and
// ends the stream when speech is complete; the interrupt handler ends it
// early. A stream takes one write at a time, and nothing may follow the
// terminate request.
class RequestSide {
public:
    explicit RequestSide(TtsStream& stream) : stream_(stream) {}

    bool write(const eci::TtsRequest& request) {
        std::lock_guard lock(mutex_);
        return !closed_ && stream_.Write(request);
    }

    // Sends terminate and closes the client's side, once.
    void terminate() {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        eci::TtsRequest request;
        request.mutable_terminate();
        stream_.Write(request);
        stream_.WritesDone();
    }

private:
    TtsStream& stream_;
    std::mutex mutex_;  // guards closed_ and every write to stream_
    bool closed_ = false;
};

// What the interrupt handler needs to reach while a Tts stream is open.
struct OpenStream {
    std::mutex mutex;  // guards both pointers; held while the handler uses them
    RequestSide* requests = nullptr;
    grpc::ClientContext* context = nullptr;
};

// Asks the server to stop speaking; its answer does not matter, since the
// stream ends either way.
void send_stop(eci::ECI::Stub& stub) {
    grpc::ClientContext context;
    set_deadline(context, stop_timeout);
    eci::Empty request, reply;
    stub.Stop(&context, request, &reply);
}

eci::TtsRequest add_text_request(const std::string& text) {
    eci::TtsRequest request;
    request.mutable_add_text()->set_text(text);
    return request;
}

eci::TtsRequest index_request(int value) {
    eci::TtsRequest request;
    request.mutable_insert_index()->set_index(value);
    return request;
}

// An exit code, or nothing while the run goes on.
using Outcome = std::optional<int>;

// The text of the arguments, of --file, or of standard input, in
// sentences; nothing with `error` set when the file cannot be read.
std::vector<std::string> sentences_to_speak(const client::Options& options, std::string& error) {
    std::string text;
    if (!options.text.empty()) {
        for (const std::string& word : options.text)
            text += (text.empty() ? "" : " ") + word;
    } else if (!options.text_file.empty() && options.text_file != "-") {
        std::ifstream file(options.text_file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (!file.is_open() || file.bad()) {
            error = "cannot read " + options.text_file + ": " + std::strerror(errno);
            return {};
        }
    } else {
        text = read_standard_input();
    }
    return client::split_sentences(text);
}

// Has the server load the engine; the reply gives the audio format.
Outcome init_engine(eci::ECI::Stub& stub, const client::Options& options, const std::string& engine,
                    eci::InitReply& reply) {
    grpc::ClientContext context;
    set_deadline(context, init_timeout);
    eci::InitRequest request;
    request.set_eci_path(engine);
    request.set_voice_lang_id(options.language);
    const grpc::Status status = stub.Init(&context, request, &reply);
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
        return fail(exit_no_server, "no server at " + options.server + " (start one with eci-server)");
    }
    if (!status.ok()) return fail(exit_call_failed, "Init call failed, " + status_text(status));
    if (!reply.ok()) {
        std::string hint;
        std::error_code ignored;
        if (options.engine.empty() && !std::filesystem::exists(engine, ignored)) {
            hint = " (no bundled engine there; name an engine library with --engine PATH)";
        }
        return fail(exit_init_failed, "Init failed for " + engine + ": " + reply.message() + hint);
    }
    if (reply.sample_rate() == 0 || reply.channels() == 0 || reply.sample_bits() != 16) {
        return fail(exit_call_failed, "the server announced an audio format this client cannot write");
    }
    return std::nullopt;
}

// The preset voice, then the voice settings the command line gives.
Outcome apply_voice(eci::ECI::Stub& stub, const client::Options& options) {
    // A preset voice replaces all voice parameters, so it goes first.
    if (options.voice) {
        grpc::ClientContext context;
        set_deadline(context, call_timeout);
        eci::CopyVoiceRequest request;
        request.set_variant(*options.voice);
        eci::Empty reply;
        const grpc::Status status = stub.CopyVoice(&context, request, &reply);
        if (!status.ok()) return fail(exit_call_failed, "CopyVoice failed, " + status_text(status));
    }
    const std::pair<const std::optional<int>*, std::uint32_t> voice_params[] = {
        {&options.rate, eci_protocol::voice_speed},
        {&options.pitch, eci_protocol::voice_pitch_baseline},
        {&options.volume, eci_protocol::voice_volume},
    };
    for (const auto& [value, param] : voice_params) {
        if (!*value) continue;
        grpc::ClientContext context;
        set_deadline(context, call_timeout);
        eci::SetVParamRequest request;
        request.set_param(param);
        request.set_value(**value);
        eci::Empty reply;
        const grpc::Status status = stub.SetVParam(&context, request, &reply);
        if (!status.ok()) return fail(exit_call_failed, "SetVParam failed, " + status_text(status));
    }
    return std::nullopt;
}

// What came of the speech stream.
struct Speech {
    std::uint64_t bytes_received = 0;
    bool complete = false;       // the end of the utterance arrived
    bool output_failed = false;  // the audio could not all be written
    grpc::Status status;
};

// Sends every sentence followed by its mark (1, 2, ...), the end marker and
// synth; writes the audio as it comes and prints the marks; ends the stream
// once the end of the utterance arrives.
Speech speak(eci::ECI::Stub& stub, const client::Options& options,
             const std::vector<std::string>& sentences, client::AudioOutput& output,
             double bytes_per_second, OpenStream& open_stream, const std::atomic<bool>& interrupted) {
    grpc::ClientContext tts_context;
    std::unique_ptr<TtsStream> stream = stub.Tts(&tts_context);
    RequestSide requests(*stream);
    {
        std::lock_guard lock(open_stream.mutex);
        open_stream.requests = &requests;
        open_stream.context = &tts_context;
    }
    // An interrupt that came in before the stream was reachable stops it now.
    if (interrupted) requests.terminate();

    for (std::size_t i = 0; i < sentences.size(); ++i) {
        requests.write(add_text_request(sentences[i] + " "));
        requests.write(index_request(static_cast<int>(i + 1)));
    }
    requests.write(index_request(end_of_utterance));
    eci::TtsRequest synth;
    synth.mutable_synth();
    requests.write(synth);

    FILE* marks_out = options.audio_to_stdout() ? stderr : stdout;
    Progress progress;
    Speech speech;
    eci::TtsEvent event;
    while (stream->Read(&event)) {
        if (event.has_audio()) {
            const std::string& pcm = event.audio().pcm();
            if (speech.output_failed) continue;
            speech.bytes_received += pcm.size();
            if (!output.write(pcm.data(), pcm.size())) {
                // Nothing more can be kept: stop the speech and drain the stream.
                speech.output_failed = true;
                send_stop(stub);
                requests.terminate();
                continue;
            }
            progress.update(static_cast<double>(speech.bytes_received) / bytes_per_second);
        } else if (event.has_index()) {
            const int value = event.index().value();
            if (value == end_reported) {
                speech.complete = true;
                requests.terminate();
            } else if (options.marks && value >= 1 &&
                       static_cast<std::size_t>(value) <= sentences.size()) {
                progress.clear();
                std::fprintf(marks_out, "mark %d at %.3f s\n", value,
                             static_cast<double>(speech.bytes_received) / bytes_per_second);
                std::fflush(marks_out);
            }
        }
        // The stopped event is the last one; the loop ends with the stream.
    }
    {
        std::lock_guard lock(open_stream.mutex);
        open_stream.requests = nullptr;
        open_stream.context = nullptr;
    }
    speech.status = stream->Finish();
    progress.clear();
    return speech;
}

// The exit code for what came of the speech, with its message.
int outcome_of(const Speech& speech, const client::Options& options, client::AudioOutput& output,
               double bytes_per_second, bool interrupted) {
    const double seconds = static_cast<double>(speech.bytes_received) / bytes_per_second;
    const bool closed = output.close();
    if (speech.output_failed || !closed) {
        return fail(exit_local_failure,
                    "cannot write " +
                        (options.audio_to_stdout() ? std::string("the audio") : options.wav_path) +
                        ": " + output.error());
    }
    if (interrupted) {
        char kept[64];
        std::snprintf(kept, sizeof kept, "%.2f s", seconds);
        return fail(exit_interrupted, std::string("stopped; kept ") + kept + " of audio" +
                                          (options.audio_to_stdout() ? "" : " in " + options.wav_path));
    }
    if (!speech.status.ok()) {
        return fail(exit_call_failed,
                    "speech stream from " + options.server + " failed, " + status_text(speech.status));
    }
    if (!speech.complete) return fail(exit_call_failed, "the server ended the speech before its end");
    return exit_ok;
}

int run(int argc, char** argv) {
    const client::ParseResult parsed =
        client::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.ok()) return fail(exit_bad_arguments, parsed.error + " (see eci-say --help)");
    const client::Options& options = parsed.options;
    if (options.help) {
        std::fputs(client::usage_text().c_str(), stdout);
        return exit_ok;
    }
    if (options.version) {
        std::fputs(client::version_text().c_str(), stdout);
        return exit_ok;
    }
    if (options.audio_to_stdout() && ::isatty(STDOUT_FILENO) == 1) {
        return fail(exit_bad_arguments, "the audio is binary; send standard output to a file or a pipe");
    }
    std::string read_error;
    const std::vector<std::string> sentences = sentences_to_speak(options, read_error);
    if (!read_error.empty()) return fail(exit_bad_arguments, read_error);
    if (sentences.empty()) return fail(exit_bad_arguments, "no text to speak");

    std::atomic<bool> interrupted{false};
    OpenStream open_stream;
    auto channel = grpc::CreateChannel(options.server, grpc::InsecureChannelCredentials());
    auto stub = eci::ECI::NewStub(channel);

    // Ctrl-C: the first stops the speech and ends the stream cleanly, so the
    // audio so far is kept; another one gives up on the stream at once.
    client::InterruptWatcher watcher([&](int count) {
        interrupted = true;
        std::lock_guard lock(open_stream.mutex);
        if (open_stream.requests == nullptr) return;  // no speech yet
        if (count == 1) {
            send_stop(*stub);
            open_stream.requests->terminate();
        } else {
            open_stream.context->TryCancel();
        }
    });

    const std::string engine = options.engine.empty() ? bundled_engine_path(argv[0]) : options.engine;
    eci::InitReply init_reply;
    if (Outcome failed = init_engine(*stub, options, engine, init_reply)) return *failed;
    if (Outcome failed = apply_voice(*stub, options)) return *failed;
    if (interrupted) return fail(exit_interrupted, "stopped before speaking");

    std::unique_ptr<client::AudioOutput> output;
    if (options.raw) {
        output = client::open_raw_output();
    } else {
        std::string error;
        output = client::open_wav_output(options.wav_path, static_cast<int>(init_reply.sample_rate()),
                                         static_cast<int>(init_reply.channels()), error);
        if (!output) return fail(exit_local_failure, "cannot write " + options.wav_path + ": " + error);
    }
    const double bytes_per_second =
        static_cast<double>(init_reply.sample_rate()) * init_reply.channels() * 2;

    const Speech speech =
        speak(*stub, options, sentences, *output, bytes_per_second, open_stream, interrupted);
    return outcome_of(speech, options, *output, bytes_per_second, interrupted);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
