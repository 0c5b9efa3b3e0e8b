// eci-say: speaks text through an eci-server and writes the audio to a WAV
// file or to standard output. See `eci-say --help`.
#include <cerrno>
#include <condition_variable>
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

#include <unistd.h>

#include "clients/cpp/eci_client.h"
#include "tools/eci-say/audio_output.h"
#include "tools/eci-say/interrupt.h"
#include "tools/eci-say/options.h"
#include "tools/eci-say/system.h"
#include "tools/eci-say/text.h"

namespace {

enum ExitCode {
    exit_ok = 0,
    exit_local_failure = 1,  // a file or standard output could not be written
    exit_bad_arguments = 2,
    exit_no_server = 3,
    exit_init_failed = 4,
    exit_call_failed = 5,
    exit_cut_by_another_client = 6,  // another client's Tts, Stop or Init took the engine
    exit_interrupted = 130,          // as a shell reports a program ended by SIGINT
};

constexpr auto init_timeout = std::chrono::seconds(30);
constexpr auto call_timeout = std::chrono::seconds(5);

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "eci-say: %s\n", message.c_str());
    return code;
}

std::string status_text(const eci_client::Error& error) {
    std::string text = "status " + std::to_string(error.grpc_code);
    if (!error.message.empty()) text += ": " + error.message;
    return text;
}

// The bundled engine: engines/<ECI_BUNDLED_ENGINE_FILE> beside the client in
// a build tree (and in the Windows zip), else where `cmake --install` put it
// relative to the client.
std::string bundled_engine_path(const char* argv0) {
    std::error_code error;
    std::filesystem::path program = client::running_program_path();
    if (program.empty()) program = std::filesystem::absolute(argv0, error);
    const std::filesystem::path built = program.parent_path() / "engines" / ECI_BUNDLED_ENGINE_FILE;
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

// Has the server load the engine; gives the audio format.
Outcome init_engine(eci_client::Client& client, const client::Options& options,
                    const std::string& engine, eci_client::AudioFormat& format) {
    const eci_client::Result<eci_client::AudioFormat> init = client.init(engine, options.language);
    if (!init.ok()) {
        const eci_client::Error& error = init.error();
        if (error.kind == eci_client::ErrorKind::no_server) {
            return fail(exit_no_server,
                        "no server at " + options.server + " (start one with eci-server)");
        }
        if (error.kind != eci_client::ErrorKind::init_refused) {
            return fail(exit_call_failed, "Init call failed, " + status_text(error));
        }
        std::string hint;
        std::error_code ignored;
        if (options.engine.empty() && !std::filesystem::exists(engine, ignored)) {
            hint = " (no bundled engine there; name an engine library with --engine PATH)";
        }
        return fail(exit_init_failed, "Init failed for " + engine + ": " + error.message + hint);
    }
    format = init.value();
    if (format.sample_rate == 0 || format.channels == 0 || format.sample_bits != 16) {
        return fail(exit_call_failed, "the server announced an audio format this client cannot write");
    }
    return std::nullopt;
}

// The preset voice, then the voice settings the command line gives.
Outcome apply_voice(eci_client::Client& client, const client::Options& options) {
    // A preset voice replaces all voice parameters, so it goes first.
    if (options.voice) {
        const eci_client::Result<> copied = client.copy_voice(*options.voice);
        if (!copied.ok())
            return fail(exit_call_failed, "CopyVoice failed, " + status_text(copied.error()));
    }
    const std::pair<const std::optional<int>*, std::uint32_t> voice_params[] = {
        {&options.rate, eci_protocol::voice_speed},
        {&options.pitch, eci_protocol::voice_pitch_baseline},
        {&options.volume, eci_protocol::voice_volume},
    };
    for (const auto& [value, param] : voice_params) {
        if (!*value) continue;
        const eci_client::Result<> set = client.set_voice_param(param, **value);
        if (!set.ok()) return fail(exit_call_failed, "SetVParam failed, " + status_text(set.error()));
    }
    return std::nullopt;
}

// The utterance: every sentence followed by its mark (1, 2, ...).
std::vector<eci_client::Piece> utterance_of(const std::vector<std::string>& sentences) {
    std::vector<eci_client::Piece> pieces;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        pieces.emplace_back(sentences[i] + " ");
        pieces.emplace_back(eci_client::Mark{static_cast<int>(i + 1)});
    }
    return pieces;
}

// What came of the speech. The client's callbacks write the audio and the
// marks; the main thread waits until the speech is over.
struct Speech {
    std::mutex mutex;  // guards every field below
    std::condition_variable changed;
    std::uint64_t bytes_received = 0;
    bool started = false;        // speak() was called
    bool interrupted = false;    // Ctrl-C
    bool over = false;           // no callback writes any more
    bool complete = false;       // the end of the utterance arrived
    bool output_failed = false;  // the audio could not all be written
    std::optional<eci_client::Error> error;

    void finish() {
        std::lock_guard lock(mutex);
        over = true;
        changed.notify_all();
    }
};

// The exit code for what came of the speech, with its message.
int outcome_of(const Speech& speech, const client::Options& options, client::AudioOutput& output,
               double bytes_per_second) {
    const double seconds = static_cast<double>(speech.bytes_received) / bytes_per_second;
    const bool closed = output.close();
    if (speech.output_failed || !closed) {
        return fail(exit_local_failure,
                    "cannot write " +
                        (options.audio_to_stdout() ? std::string("the audio") : options.wav_path) +
                        ": " + output.error());
    }
    if (speech.interrupted) {
        char kept[64];
        std::snprintf(kept, sizeof kept, "%.2f s", seconds);
        return fail(exit_interrupted, std::string("stopped; kept ") + kept + " of audio" +
                                          (options.audio_to_stdout() ? "" : " in " + options.wav_path));
    }
    if (speech.error && speech.error->cut_by != eci_client::CutBy::nothing) {
        // The message names what the other client did, e.g. "cut short by
        // another client (another stream)".
        return fail(exit_cut_by_another_client, "speech " + speech.error->message);
    }
    if (speech.error && speech.error->grpc_code != 0) {
        return fail(exit_call_failed,
                    "speech stream from " + options.server + " failed, " + status_text(*speech.error));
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

    Speech speech;
    std::unique_ptr<client::AudioOutput> output;
    double bytes_per_second = eci_protocol::bytes_per_second;
    FILE* marks_out = options.audio_to_stdout() ? stderr : stdout;
    Progress progress;
    std::unique_ptr<eci_client::Client> client;

    eci_client::Callbacks callbacks;
    callbacks.audio = [&](eci_client::UtteranceId, std::string_view pcm) {
        if (!output->write(pcm.data(), pcm.size())) {
            // Nothing more can be kept: stop the speech.
            {
                std::lock_guard lock(speech.mutex);
                speech.output_failed = true;
            }
            client->stop();
            speech.finish();
            return;
        }
        std::lock_guard lock(speech.mutex);
        speech.bytes_received += pcm.size();
        progress.update(static_cast<double>(speech.bytes_received) / bytes_per_second);
    };
    callbacks.mark = [&](eci_client::UtteranceId, int mark) {
        if (!options.marks) return;
        std::lock_guard lock(speech.mutex);
        progress.clear();
        std::fprintf(marks_out, "mark %d at %.3f s\n", mark,
                     static_cast<double>(speech.bytes_received) / bytes_per_second);
        std::fflush(marks_out);
    };
    callbacks.end = [&](eci_client::UtteranceId, const eci_client::Result<>& outcome) {
        {
            std::lock_guard lock(speech.mutex);
            speech.complete = outcome.ok();
            if (!outcome.ok()) speech.error = outcome.error();
        }
        speech.finish();
    };
    eci_client::Options client_options;
    client_options.address = options.server;
    client_options.call_timeout = call_timeout;
    client_options.init_timeout = init_timeout;
    client = std::make_unique<eci_client::Client>(callbacks, client_options);

    // Ctrl-C: the first stops the speech, so the audio so far is kept. The
    // next ones add nothing: leaving waits at most the client's deadlines.
    std::mutex start_mutex;  // guards speech.started against an interrupt that stops it
    client::InterruptWatcher watcher([&](int count) {
        if (count > 1) return;
        std::lock_guard start(start_mutex);
        {
            std::lock_guard lock(speech.mutex);
            speech.interrupted = true;
        }
        if (!speech.started) return;  // no speech yet
        client->stop();
        speech.finish();
    });

    const std::string engine = options.engine.empty() ? bundled_engine_path(argv[0]) : options.engine;
    eci_client::AudioFormat format;
    if (Outcome failed = init_engine(*client, options, engine, format)) return *failed;
    if (Outcome failed = apply_voice(*client, options)) return *failed;

    if (options.raw) {
        output = client::open_raw_output();
    } else {
        std::string error;
        output = client::open_wav_output(options.wav_path, static_cast<int>(format.sample_rate),
                                         static_cast<int>(format.channels), error);
        if (!output) return fail(exit_local_failure, "cannot write " + options.wav_path + ": " + error);
    }
    bytes_per_second = static_cast<double>(format.sample_rate) * format.channels * 2;

    {
        std::lock_guard start(start_mutex);
        if (speech.interrupted) return fail(exit_interrupted, "stopped before speaking");
        const eci_client::Result<eci_client::UtteranceId> spoken =
            client->speak(utterance_of(sentences));
        if (!spoken.ok()) {
            return fail(exit_call_failed, "speech stream from " + options.server + " failed, " +
                                              status_text(spoken.error()));
        }
        speech.started = true;
    }
    {
        std::unique_lock lock(speech.mutex);
        speech.changed.wait(lock, [&] { return speech.over; });
    }
    progress.clear();
    return outcome_of(speech, options, *output, bytes_per_second);
}

}  // namespace

int main(int argc, char** argv) {
    // Raw audio and WAV on standard output are bytes, never text with "\r\n";
    // so are the messages, as on every system.
    client::write_standard_streams_as_bytes();
    return run(argc, argv);
}
