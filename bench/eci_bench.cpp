// eci-bench: how soon audio reaches a client, how soon speech stops, how fast
// audio flows and what it costs, measured three ways side by side:
//   server  the real eci-server binary, over loopback on its fixed port;
//   direct  the same engine library driven in this process through EciEngine
//           (callback, batching and locking as the server has them, no
//           transport): the limit of the design;
//   bare    eci-bench-bare, a gRPC server that only writes ready-made blocks
//           of the same sizes: the limit of the transport.
// With the bundled engine, the espeak-ng command run once per utterance is
// measured as well. A table goes to standard output, and with --json FILE
// the same rows go to a file.
#include <csignal>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <grpcpp/grpcpp.h>

#include "eci.grpc.pb.h"
#include "engine/eci_engine.h"
#include "engine/text_conversion.h"
#include "engines/testing/test_engine_control.h"
#include "process.h"
#include "support/child_process.h"
#include "support/process_info.h"
#include "protocol/eci_protocol.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Samples;
using Stream = grpc::ClientReaderWriter<eci::TtsRequest, eci::TtsEvent>;

using eci_protocol::end_of_utterance;
// Turns byte counts into seconds of speech, so that CPU cost can be given per second of audio
// however much a run moved.
constexpr double bytes_per_audio_second = eci_protocol::bytes_per_second;
// Pause between two timed utterances: a screen reader speaks on keystrokes,
// not back to back, so every utterance starts from an idle server.
constexpr auto utterance_gap = std::chrono::milliseconds(2);
// Spoken by the server, the direct engine and the espeak-ng command alike, so that their times are
// for the same text. The test engine's runs send "x" instead, since its setup fixes how much audio
// a text gives.
const std::string sentence = "The quick brown fox jumps over the lazy dog.";

// The conversion goes to a double, so parts of a microsecond survive: 1500 ns gives 1.5, not 1.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---- Options ------------------------------------------------------------------

struct Options {
    int utterances = 1000;      // timed utterances per latency figure
    // time_utterances runs and checks these but keeps no sample of them. No option sets the
    // number; only --quick changes it.
    int warmup = 20;            // untimed utterances before them
    int stop_trials = 300;      // Stop calls timed
    double throughput_mib = 256;  // audio moved per throughput figure
    bool quick = false;
    std::string json;
    std::string server = ECI_BENCH_SERVER;
    std::string bare = ECI_BENCH_BARE;
    std::string test_engine = ECI_BENCH_TEST_ENGINE;
    std::string bundled_engine = ECI_BENCH_BUNDLED_ENGINE;
    std::string espeak_command = "espeak-ng";
    // No option sets this and eci-server is started without a port argument, so it has to equal
    // the port the server binds by itself.
    int port = 18951;
    int port_wait_seconds = 900;  // how long to wait for the port to be free
    std::string only;             // comma-separated parts to run; empty: all

    // The commas put around both strings make this a match of whole names: with only =
    // "latency,stop" the search is for ",stop," in ",latency,stop,", while "lat" finds nothing.
    // Spaces count as part of a name.
    bool runs(const std::string& part) const {
        return only.empty() || ("," + only + ",").find("," + part + ",") != std::string::npos;
    }
};

void usage() {
    std::fprintf(stderr,
                 "usage: eci-bench [--utterances N] [--stop-trials N] [--throughput-mib M]\n"
                 "                 [--quick] [--json FILE] [--server PATH] [--bare PATH]\n"
                 "                 [--test-engine PATH] [--bundled-engine PATH]\n"
                 "                 [--port-wait SECONDS] [--only latency,bundled,stop,throughput]\n");
}

// Bad input is reported in two ways: false for an unknown option or a count that is not positive,
// and an exception for a missing value or one that std::stoi or std::stod cannot read. main
// answers both with the usage text and exit code 2.
bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Advances the loop's own i, so the value is not taken for an option on the next round. It
        // must therefore be called once per option, and only by options that have a value.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
            return argv[++i];
        };
        if (option == "--utterances") options.utterances = std::stoi(value());
        else if (option == "--stop-trials") options.stop_trials = std::stoi(value());
        else if (option == "--throughput-mib") options.throughput_mib = std::stod(value());
        else if (option == "--quick") options.quick = true;
        else if (option == "--json") options.json = value();
        else if (option == "--server") options.server = value();
        else if (option == "--bare") options.bare = value();
        else if (option == "--test-engine") options.test_engine = value();
        else if (option == "--bundled-engine") options.bundled_engine = value();
        else if (option == "--port-wait") options.port_wait_seconds = std::stoi(value());
        else if (option == "--only") options.only = value();
        else return false;
    }
    // Done after the loop, so the place of --quick on the command line does not matter. The
    // minimum keeps a smaller number the user gave: --utterances 3 --quick stays at 3, while the
    // default 1000 becomes 5. The warm-up is simply set.
    if (options.quick) {
        options.utterances = std::min(options.utterances, 5);
        options.warmup = 2;
        options.stop_trials = std::min(options.stop_trials, 3);
        options.throughput_mib = std::min(options.throughput_mib, 4.0);
        options.port_wait_seconds = std::min(options.port_wait_seconds, 600);
    }
    // Zero would leave a series without a single sample to take percentiles of, so each count has
    // to be positive.
    return options.utterances > 0 && options.stop_trials > 0 && options.throughput_mib > 0;
}

// ---- Result rows ----------------------------------------------------------------

struct Row {
    // Takes only the labels. The value columns start out empty and each measurement fills in the
    // ones it has.
    Row(std::string f, std::string m, std::string u)
        : figure(std::move(f)), measure(std::move(m)), unit(std::move(u)) {}
    std::string figure;
    std::string measure;
    std::string unit;
    // An empty value means "not measured", which is not the same as 0: the table shows "-" and the
    // JSON null.
    std::optional<double> server, direct, bare, command;
    std::string target;          // in words, empty when the figure has none
    std::optional<bool> met;     // whether the server met it
    std::string note;
};

// Filled by the measuring functions through add_row and read at the end by print_table and
// write_json. Rows of one figure that are added one after another share a heading in the table, so
// the order of adding is the layout.
std::vector<Row> rows;

void add_row(Row row) { rows.push_back(std::move(row)); }

// Gives fewer decimals as values grow: 1234.6 becomes "1235", 45.67 becomes "45.7" and 1.2 becomes
// "1.200". The size is judged on the absolute value because an overhead, being a difference, can
// be negative.
std::string format_value(const std::optional<double>& v) {
    if (!v) return "-";
    char text[32];
    const double a = std::abs(*v);
    if (a >= 1000) std::snprintf(text, sizeof text, "%.0f", *v);
    else if (a >= 10) std::snprintf(text, sizeof text, "%.1f", *v);
    else std::snprintf(text, sizeof text, "%.3f", *v);
    return text;
}

void print_table() {
    std::printf("\n%-28s %-34s %11s %11s %11s %11s  %s\n", "figure", "measure", "server",
                "direct", "bare-gRPC", "espeak-ng", "target");
    // Remembers the figure of the row before. A change of figure draws a rule and prints the name;
    // following rows of the same figure leave that column blank.
    std::string last_figure;
    for (const Row& row : rows) {
        if (row.figure != last_figure) std::printf("%s\n", std::string(140, '-').c_str());
        const std::string figure = row.figure == last_figure ? "" : row.figure;
        // Has to come after both comparisons above. Set earlier, every row would look like a
        // repeat, with no rule and no name.
        last_figure = row.figure;
        std::string target = row.target;
        // A row without a verdict gets no mark at all; only a checked target shows as met or
        // missed.
        if (row.met) target += *row.met ? "  [met]" : "  [MISSED]";
        // The two spaces only separate the note from a target: with no target, the column holds
        // just the note in parentheses.
        if (!row.note.empty()) target += (target.empty() ? "" : "  ") + ("(" + row.note + ")");
        std::printf("%-28s %-34s %11s %11s %11s %11s  %s\n", figure.c_str(),
                    (row.measure + " [" + row.unit + "]").c_str(), format_value(row.server).c_str(),
                    format_value(row.direct).c_str(), format_value(row.bare).c_str(),
                    format_value(row.command).c_str(), target.c_str());
    }
    std::fflush(stdout);
}

// Quotes and backslashes are escaped, and control characters, which JSON does not allow raw inside
// a string, become spaces. Bytes from 0x80 up pass through, so UTF-8 text stays intact.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        // Without the cast, a platform with signed char would see the bytes of a UTF-8 character
        // as negative, hence below 0x20, and blank them out.
        if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string json_number(const std::optional<double>& v) {
    if (!v) return "null";
    std::ostringstream out;
    out.precision(6);
    out << *v;
    return out.str();
}

void write_json(const std::string& path, const Options& options, double seconds) {
    std::ofstream out(path);
    out << "{\n  \"utterances\": " << options.utterances << ",\n  \"stop_trials\": "
        << options.stop_trials << ",\n  \"throughput_mib\": " << options.throughput_mib
        << ",\n  \"quick\": " << (options.quick ? "true" : "false")
        << ",\n  \"run_seconds\": " << json_number(seconds) << ",\n  \"rows\": [\n";
    // Needs the index rather than a plain loop over the rows, because JSON allows no comma after
    // the last element.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // "met" has three states: true, false, and null for a row whose target was not checked. A
        // reader of the file should not take null for a miss.
        out << "    {\"figure\": " << json_string(r.figure) << ", \"measure\": " << json_string(r.measure)
            << ", \"unit\": " << json_string(r.unit) << ", \"server\": " << json_number(r.server)
            << ", \"direct\": " << json_number(r.direct) << ", \"bare\": " << json_number(r.bare)
            << ", \"command\": " << json_number(r.command) << ", \"target\": " << json_string(r.target)
            << ", \"met\": " << (r.met ? (*r.met ? "true" : "false") : "null")
            << ", \"note\": " << json_string(r.note) << "}" << (i + 1 < rows.size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
}

// ---- Servers ------------------------------------------------------------------

// A server process this bench started, and a channel to it.
struct RunningServer {
    // Owned here. The measuring functions keep each RunningServer in a block of its own, so this
    // handle is gone before the next contender is measured.
    std::unique_ptr<support::ChildProcess> process;
    int port = 0;
};

// Returns only once the connection stands, so that setting it up is not part of a timed utterance.
// Throws when that takes more than ten seconds.
std::shared_ptr<grpc::Channel> make_channel(int port) {
    // Every channel gets a connection of its own, as separate clients have.
    grpc::ChannelArguments args;
    // By default gRPC lets channels with the same target and arguments share one connection. The
    // eight clients of the throughput run would then all go over a single one.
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
    // Fixed once before the loop, so failed starts and waiting for the port draw on the same
    // allowance.
    const auto deadline = Clock::now() + std::chrono::seconds(options.port_wait_seconds);
    bool told = false;
    for (;;) {
        // Only a first look: another process can still take the port between this check and the
        // server's own bind. That is why the line the server prints decides, not this test.
        if (!bench::port_in_use(options.port)) {
            auto process = start_child({options.server}, environment);
            std::string line;
            // rfind with position 0 can match only at the start, so this tests for a prefix. The
            // server gets ten seconds to print its line; silence or another text counts as a
            // failed start.
            if (process->read_line(line, std::chrono::seconds(10)) &&
                line.rfind("ECI gRPC server listening on", 0) == 0) {
                return {std::move(process), options.port};
            }
            process->stop();  // lost the port to someone else; wait and retry
        }
        // Looked at after an attempt, so even a wait of 0 seconds tries the port once.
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

// Port 0 lets the system choose, so unlike the real server this one needs no waiting or retry. The
// chosen port comes back in the child's first line.
RunningServer start_bare_server(const Options& options, const std::string& blocks) {
    auto process = start_child({options.bare, "--port", "0", "--blocks", blocks});
    std::string line;
    if (!process->read_line(line, std::chrono::seconds(10)) || line.rfind("listening on ", 0) != 0) {
        throw std::runtime_error("eci-bench-bare did not start");
    }
    // "listening on " is 13 characters long, so "listening on 40123" leaves "40123". The prefix
    // was checked above, which makes the fixed offset valid.
    return {std::move(process), std::stoi(line.substr(13))};
}

void init_engine(eci::ECI::Stub& stub, const std::string& library) {
    grpc::ClientContext context;
    eci::InitRequest request;
    request.set_eci_path(library);
    eci::InitReply reply;
    const grpc::Status status = stub.Init(&context, request, &reply);
    // Init can fail on two levels: the call itself does not get through, or it does and the reply
    // says the engine did not come up. Both texts go into the message, since either may hold the
    // reason.
    if (!status.ok() || !reply.ok()) {
        throw std::runtime_error("Init failed: " + status.error_message() + reply.message());
    }
}

// ---- One utterance over a Tts stream --------------------------------------------

struct Utterance {
    // Set only when index -1 arrives. If the stream ends first it stays false, and bytes then
    // holds just the part that came.
    bool ok = false;
    double first_audio_us = 0;  // synth sent -> first audio event
    double end_us = 0;          // synth sent -> index -1 event
    std::size_t bytes = 0;
};

// The result of Write is not looked at. A broken stream shows on the reading side instead: Read
// returns false, and speak gives back an utterance that is not ok.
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
    // Queued behind the texts, so it comes back, as index -1, after the last of their audio.
    // Without it the loop below would have nothing to end on while the stream stays open.
    write_request(stream, [](eci::TtsRequest& r) { r.mutable_insert_index()->set_index(end_of_utterance); });
    Utterance u;
    // Built before the clock starts, so that only sending it is timed. mutable_synth() is called
    // for its effect of selecting synth in the request; there is no field to fill.
    eci::TtsRequest synth;
    synth.mutable_synth();
    // The texts and the marker are already written at this point, so the times cover the synthesis
    // and the way back but not the queueing.
    const auto start = Clock::now();
    stream.Write(synth);
    eci::TtsEvent event;
    while (stream.Read(&event)) {
        if (event.has_audio()) {
            // Tested before the block is added: a count of 0 is what marks the first audio. An
            // empty block would leave the mark to the next one.
            if (u.bytes == 0) u.first_audio_us = micros(Clock::now() - start);
            u.bytes += event.audio().pcm().size();
        } else if (event.has_index() && event.index().value() == -1) {
            u.end_us = micros(Clock::now() - start);
            u.ok = true;
            // Leaves the stream open and in step, so the next utterance can use the same call.
            // Events other than audio and index -1 are passed over.
            break;
        }
    }
    return u;
}

// Ends a Tts call: terminate, then read to its end.
void end_call(Stream& stream) {
    write_request(stream, [](eci::TtsRequest& r) { r.mutable_terminate(); });
    // Closes the sending side. The loop then takes whatever is still on its way, such as the
    // stopped event, until Read returns false; only then is Finish called, with nothing left to
    // receive.
    stream.WritesDone();
    eci::TtsEvent event;
    while (stream.Read(&event)) {
    }
    stream.Finish();
}

// ---- The engine in this process --------------------------------------------------

// Drives an engine library through the server's own EciEngine, with sinks that
// only note what arrives: the engine's time plus the callback and batching.
class DirectEngine {
public:
    explicit DirectEngine(const std::string& library) {
        // Engine instances are never deleted and their threads live on after
        // this object: the library must stay mapped when EciEngine lets go.
        if (dlopen(library.c_str(), RTLD_NOW | RTLD_NODELETE) == nullptr) {
            throw std::runtime_error("cannot load " + library);
        }
        std::string error;
        // Comes before set_sinks, so an engine that fails to come up leaves the constructor by
        // exception with no sink installed.
        if (!engine_.bring_up(utf8_to_wide(library), 0, error)) {
            throw std::runtime_error("bring-up of " + library + " failed: " + error);
        }
        // The sinks run while the bench's thread waits in speak, wait_first_audio or fence. They
        // therefore only note what came, under mutex_, and wake the waiter.
        engine_.set_sinks(
            [this](const char*, unsigned int size) {
                std::lock_guard lock(mutex_);
                // Has to precede the addition: the first block is recognised by the count still
                // being 0.
                if (bytes_ == 0) first_audio_ = Clock::now();
                bytes_ += size;
                // Counts audio that comes through although stop() has already returned; run_stop
                // reports the sum as late audio.
                if (stop_replied_) bytes_after_stop_ += size;
                progress_.notify_all();
            },
            [this](int value) {
                std::lock_guard lock(mutex_);
                if (value == -1) {
                    end_ = Clock::now();
                    ended_ = true;
                }
                last_index_ = value;
                progress_.notify_all();
            });
    }

    // The way by which the methods below reach the engine's functions. The entry points and the
    // handle are valid for the length of c, so nothing here keeps a copy of them.
    template <class Call>
    void call(Call&& c) {
        engine_.with_engine([&](const EntryPoints& eci, EciHandle handle) { c(eci, handle); });
    }

    // Only fills the engine's queue; nothing is spoken before synthesize(). With `end` the end
    // marker goes in last, and speak() depends on it: without it ended_ stays false and the wait
    // runs to its limit.
    void queue(int texts, const std::string& text, bool end) {
        call([&](const EntryPoints& eci, EciHandle handle) {
            for (int i = 0; i < texts; ++i) eci.eciAddText(handle, text.c_str());
            if (end) eci.eciInsertIndex(handle, end_of_utterance);
        });
    }

    Clock::time_point synthesize() {
        // Must come before the engine is started. Afterwards, the first blocks could already be
        // counted and would be wiped again.
        reset();
        const auto start = Clock::now();
        engine_.activate();
        call([](const EntryPoints& eci, EciHandle handle) { eci.eciSynthesize(handle); });
        return start;
    }

    Utterance speak(int texts, const std::string& text) {
        queue(texts, text, true);
        const auto start = synthesize();
        std::unique_lock lock(mutex_);
        Utterance u;
        // The engine may have finished before this line is reached. The predicate is checked
        // before waiting, so an earlier notification is not missed. After 60 seconds the utterance
        // is returned as not ok.
        u.ok = progress_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_; });
        u.bytes = bytes_;
        // reset() leaves first_audio_ as it was, so without any bytes it would still hold the time
        // of an earlier utterance.
        if (u.ok && bytes_ > 0) u.first_audio_us = micros(first_audio_ - start);
        if (u.ok) u.end_us = micros(end_ - start);
        return u;
    }

    bool wait_first_audio() {
        std::unique_lock lock(mutex_);
        return progress_.wait_for(lock, std::chrono::seconds(10), [&] { return bytes_ > 0; });
    }

    // Stop as the server's handler does it: close the gate, drop held audio,
    // stop the engine. Returns its duration in microseconds.
    double stop() {
        const auto start = Clock::now();
        // Closing comes before eciStop, so that audio the engine hands over while it is being
        // stopped no longer passes.
        engine_.deactivate();
        call([](const EntryPoints& eci, EciHandle handle) { eci.eciStop(handle); });
        // Taken before the lock below, so waiting for mutex_ is not part of the figure.
        const double us = micros(Clock::now() - start);
        std::lock_guard lock(mutex_);
        stop_replied_ = true;
        return us;
    }

    // Speaks an index mark alone and waits for it: every event of earlier
    // speech that was going to arrive has arrived by then.
    bool fence(int mark) {
        call([&](const EntryPoints& eci, EciHandle handle) { eci.eciInsertIndex(handle, mark); });
        {
            std::lock_guard lock(mutex_);
            // 0 stands for "no mark yet", so `mark` must not be 0. Clearing is in time here
            // because the mark is reported only once synthesis runs.
            last_index_ = 0;
        }
        // Opens again what stop() closed, so that the mark can get through. reset() is left out on
        // purpose of the count: late audio still adds to bytes_after_stop_ until the mark arrives.
        engine_.activate();
        call([](const EntryPoints& eci, EciHandle handle) { eci.eciSynthesize(handle); });
        std::unique_lock lock(mutex_);
        return progress_.wait_for(lock, std::chrono::seconds(10), [&] { return last_index_ == mark; });
    }

    std::size_t bytes_after_stop() {
        std::lock_guard lock(mutex_);
        return bytes_after_stop_;
    }

private:
    // Clears what the predicates and counts rest on. The two time points may keep old values
    // because they are read only after ended_ or bytes_ says they are new.
    void reset() {
        std::lock_guard lock(mutex_);
        bytes_ = 0;
        ended_ = false;
        stop_replied_ = false;
        bytes_after_stop_ = 0;
    }

    EciEngine engine_;
    // Guards every field below; the sinks take it under the engine mutex.
    std::mutex mutex_;
    std::condition_variable progress_;
    Clock::time_point first_audio_, end_;
    std::size_t bytes_ = 0;
    bool ended_ = false;
    int last_index_ = 0;
    bool stop_replied_ = false;
    std::size_t bytes_after_stop_ = 0;
};

// The test engine's control functions, reached by loading the same library
// again: the loader returns the module EciEngine already has.
void configure_test_engine(const std::string& library, const TestEngineConfig& config) {
    // Call this once a DirectEngine holds the library. The settings live in the loaded module, and
    // the dlclose below gives back only this extra reference, so they last as long as the engine
    // keeps the module mapped.
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) throw std::runtime_error("cannot load " + library);
    auto configure = reinterpret_cast<void (*)(const TestEngineConfig*)>(dlsym(module, "test_engine_configure"));
    // Another engine library loads just as well but lacks this function, so the missing symbol is
    // what tells them apart.
    if (configure == nullptr) throw std::runtime_error(library + " is not the test engine");
    configure(&config);
    dlclose(module);
}

// A test engine configuration and the same as ECI_TEST_ENGINE for a server.
struct EngineSetup {
    int messages;          // waveform messages of 3300 samples per text
    int delay_us;          // pause before each message
    // Fields not named here stay zero. The number of messages must fit the waveform_sizes array;
    // the runs in this program use 7 and 32.
    TestEngineConfig config() const {
        TestEngineConfig c{};
        for (int i = 0; i < messages; ++i) c.waveform_sizes[i] = 3300;
        c.waveform_count = messages;
        c.asynchronous = 1;
        c.message_delay_us = delay_us;
        return c;
    }
    // For a server in another process, where configure_test_engine cannot reach. {2, 1000} gives
    // "ECI_TEST_ENGINE=async=1;delay_us=1000;sizes=3300,3300". It has to say the same as config(),
    // or server and direct would be timed on different work.
    std::string environment() const {
        std::string sizes;
        for (int i = 0; i < messages; ++i) sizes += (i ? ",3300" : "3300");
        return "ECI_TEST_ENGINE=async=1;delay_us=" + std::to_string(delay_us) + ";sizes=" + sizes;
    }
    // One batch per message: 3300 samples are exactly a batch.
    std::string bare_blocks() const {
        // With batches of 6600 bytes, a setup of 7 messages gives "6600x7". The delay is not
        // passed on, as the bare server writes its blocks without pauses.
        return std::to_string(eci_protocol::audio_batch_bytes) + "x" + std::to_string(messages);
    }
    // What a complete utterance must add up to, for example 7 x 6600 = 46200 bytes. The cast comes
    // first so that the product is computed in std::size_t.
    std::size_t bytes_per_text() const {
        return static_cast<std::size_t>(messages) * eci_protocol::audio_batch_bytes;
    }
};

// ---- Figures 1 and 2: first audio and end of an utterance ---------------------

struct LatencySeries {
    Samples first_audio, end;
    bool ok = true;
};

// Takes whatever call speaks one utterance, so the direct engine and the gRPC streams go through
// the same loop, pauses and checks. An expected size of 0 switches the size check off, for real
// speech whose length is not known beforehand. The first bad utterance ends the series with ok
// false.
template <class Speak>
LatencySeries time_utterances(const Options& options, std::size_t expected_bytes, Speak&& speak_one) {
    LatencySeries series;
    for (int i = 0; i < options.warmup + options.utterances; ++i) {
        std::this_thread::sleep_for(utterance_gap);
        const Utterance u = speak_one();
        // No audio is an error even when no size is expected, because there would be no
        // first-audio time to record.
        if (!u.ok || u.bytes == 0 || (expected_bytes != 0 && u.bytes != expected_bytes)) {
            std::fprintf(stderr, "eci-bench: utterance %d: %s, %zu bytes\n", i,
                         u.ok ? "complete" : "incomplete", u.bytes);
            series.ok = false;
            return series;
        }
        // Skipped only after the check above, so a fault during warm-up still fails the series.
        // With the defaults, utterances 0 to 19 are dropped and 20 to 1019 are kept.
        if (i < options.warmup) continue;
        series.first_audio.add(u.first_audio_us);
        series.end.add(u.end_us);
    }
    return series;
}

// All utterances share one connection and one Tts call, both opened before the first is timed, so
// the samples hold no set-up cost. `library` is null for the bare server, which has no engine to
// bring up.
LatencySeries time_over_grpc(const Options& options, int port, const std::string* library,
                             std::size_t expected_bytes, const std::string& text) {
    auto channel = make_channel(port);
    auto stub = eci::ECI::NewStub(channel);
    if (library != nullptr) init_engine(*stub, *library);
    grpc::ClientContext context;
    auto stream = stub->Tts(&context);
    LatencySeries series =
        time_utterances(options, expected_bytes, [&] { return speak(*stream, 1, text); });
    end_call(*stream);
    return series;
}

// Serves both latency figures: `first_audio` picks which of the two sample sets is read, and only
// the first-audio figure gets targets, a ratio and overheads.
void add_latency_rows(const std::string& figure, const LatencySeries& server, const LatencySeries& direct,
                      const std::optional<LatencySeries>& bare, bool first_audio,
                      const std::string& note) {
    for (double p : {50.0, 90.0, 99.0}) {
        const auto pick = [&](const LatencySeries& s) {
            return (first_audio ? s.first_audio : s.end).percentile(p);
        };
        Row row{figure, "p" + std::to_string(static_cast<int>(p)), "us"};
        row.server = pick(server);
        row.direct = pick(direct);
        if (bare) row.bare = pick(*bare);
        // The p90 row is shown without a target; only the median and p99 are judged.
        if (first_audio && bare && p != 90.0) {
            const double factor = p == 50.0 ? 1.2 : 1.5;
            // The allowance is a factor on the sum of both limits. With bare at 150 us and direct
            // at 100 us, the server may take 1.2 x 250 = 300 us at p50; the same values at p99
            // would allow 375 us.
            const double limit = factor * (*row.bare + *row.direct);
            char text[96];
            std::snprintf(text, sizeof text, "<= %.1fx (bare + direct) = %.0f us", factor, limit);
            row.target = text;
            row.met = *row.server <= limit;
        }
        row.note = note;
        add_row(row);
    }
    if (first_audio) {
        const double s = server.first_audio.percentile(50), d = direct.first_audio.percentile(50);
        Row ratio{figure, "p50 server / direct", "x"};
        // A direct time of 0 would make the division meaningless, so the ratio is then given as 0.
        ratio.server = d > 0 ? s / d : 0;
        add_row(ratio);
        for (double p : {50.0, 99.0}) {
            Row overhead{figure, "p" + std::to_string(static_cast<int>(p)) + " overhead server - direct", "us"};
            // The difference of two percentiles, not the percentile of differences: the utterances
            // of the two series are not paired.
            overhead.server = server.first_audio.percentile(p) - direct.first_audio.percentile(p);
            add_row(overhead);
        }
    }
}

bool run_latency_test_engine(const Options& options) {
    const EngineSetup setup{7, 0};  // a sentence: 7 x 3300 samples, about 2 s of audio
    const std::size_t expected = setup.bytes_per_text();
    std::printf("latency, test engine: %d utterances of %zu bytes each\n", options.utterances, expected);
    std::fflush(stdout);

    LatencySeries direct;
    {
        // Each contender has a block of its own, so the engine or server of one is let go before
        // the next is set up and they do not compete for the machine.
        DirectEngine engine(options.test_engine);
        configure_test_engine(options.test_engine, setup.config());
        direct = time_utterances(options, expected, [&] { return engine.speak(1, "x"); });
    }
    LatencySeries bare;
    {
        RunningServer server = start_bare_server(options, setup.bare_blocks());
        bare = time_over_grpc(options, server.port, nullptr, expected, "x");
    }
    LatencySeries real;
    {
        // The delay and message sizes travel in the environment, while the library path goes with
        // Init. Both are needed for the server to do the same work as the direct run.
        RunningServer server = start_real_server(options, {setup.environment()});
        real = time_over_grpc(options, server.port, &options.test_engine, expected, "x");
    }
    // Rows are added only when all three series are complete, so the table holds no comparison
    // built on a part of the samples.
    if (!direct.ok || !bare.ok || !real.ok) return false;
    add_latency_rows("1 first audio, test engine", real, direct, bare, true, "");
    add_latency_rows("2 time to end, test engine", real, direct, bare, false, "7 blocks of 6600 B");
    return true;
}

bool run_latency_bundled_engine(const Options& options) {
    // An engine that was not built is no failure: a row says so, and returning true keeps the exit
    // code of the run at 0.
    if (!std::filesystem::exists(options.bundled_engine)) {
        Row row{"1 first audio, bundled", "skipped", "-"};
        row.note = "bundled engine not built: " + options.bundled_engine;
        add_row(row);
        std::printf("latency, bundled engine: skipped, %s is not built\n", options.bundled_engine.c_str());
        return true;
    }
    std::printf("latency, bundled engine: %d utterances of \"%s\"\n", options.utterances, sentence.c_str());
    std::fflush(stdout);

    LatencySeries direct;
    {
        DirectEngine engine(options.bundled_engine);
        // The size passed is 0, as the length of real speech is not known here; each utterance
        // must still give some audio and reach its end.
        direct = time_utterances(options, 0, [&] { return engine.speak(1, sentence); });
    }
    LatencySeries real;
    {
        RunningServer server = start_real_server(options, {});
        real = time_over_grpc(options, server.port, &options.bundled_engine, 0, sentence);
    }
    // The command a script would run instead: a process per utterance.
    Samples command_first, command_end;
    // A failing command does not fail this part. Its column stays empty, a row at the end tells
    // why, and the server and direct figures are still reported.
    bool command_ok = true;
    for (int i = 0; i < options.utterances; ++i) {
        // Starting the process is part of what is measured, since a script would pay for it with
        // every utterance.
        const bench::CommandTiming t =
            bench::time_command_output(options.espeak_command, {"--stdout", sentence});
        if (!t.ok) {
            command_ok = false;
            break;
        }
        command_first.add(t.first_byte_us);
        command_end.add(t.end_us);
    }
    if (!direct.ok || !real.ok) return false;

    for (double p : {50.0, 90.0, 99.0}) {
        Row row{"1 first audio, bundled", "p" + std::to_string(static_cast<int>(p)), "us"};
        row.server = real.first_audio.percentile(p);
        row.direct = direct.first_audio.percentile(p);
        if (command_ok) row.command = command_first.percentile(p);
        if (command_ok && p == 50.0) {
            row.target = "espeak-ng command >= 10x server";
            // The target is on the command being slow enough: with the server at 200 us, the
            // command must take at least 2000 us at p50.
            row.met = *row.command >= 10 * *row.server;
        }
        add_row(row);
    }
    Row ratio{"1 first audio, bundled", "p50 server / direct", "x"};
    ratio.server = real.first_audio.percentile(50) / direct.first_audio.percentile(50);
    // This column turns the ratio round: a command at 5000 us against a server at 250 us shows 20,
    // where the server column is the server's time over direct. The note below tells the reader.
    if (command_ok) ratio.command = command_first.percentile(50) / real.first_audio.percentile(50);
    ratio.note = "espeak-ng column: command / server";
    add_row(ratio);
    Row overhead{"1 first audio, bundled", "p50 overhead server - direct", "us"};
    overhead.server = real.first_audio.percentile(50) - direct.first_audio.percentile(50);
    add_row(overhead);
    for (double p : {50.0, 90.0, 99.0}) {
        Row row{"2 time to end, bundled", "p" + std::to_string(static_cast<int>(p)), "us"};
        row.server = real.end.percentile(p);
        row.direct = direct.end.percentile(p);
        if (command_ok) row.command = command_end.percentile(p);
        add_row(row);
    }
    if (!command_ok) {
        Row row{"1 first audio, bundled", "espeak-ng command", "-"};
        row.note = "the espeak-ng command failed";
        add_row(row);
    }
    return true;
}

// ---- Figure 3: Stop ------------------------------------------------------------

// Reads a Tts stream on a thread of its own, so that Stop can be called while
// audio flows.
class StreamWatcher {
public:
    explicit StreamWatcher(Stream& stream) : thread_([this, &stream] { run(stream); }) {}
    // Waits for the reader, which leaves its loop only when Read returns false. The stream
    // therefore has to be brought to its end before the watcher goes; run_stop does so with
    // WritesDone after its last trial.
    ~StreamWatcher() { thread_.join(); }

    // Call this before the texts of a trial are sent, or their first audio could be wiped.
    // last_index_ is kept, which does no harm as each trial waits for a mark of its own number.
    void start_trial() {
        std::lock_guard lock(mutex_);
        bytes_ = 0;
        stop_replied_ = false;
        bytes_after_stop_ = 0;
        ended_early_ = false;
    }
    bool wait_first_audio() {
        std::unique_lock lock(mutex_);
        // A closed stream ends the wait at once instead of after ten seconds. The second test then
        // tells audio from closure, because either one wakes the waiter.
        return progress_.wait_for(lock, std::chrono::seconds(10), [&] { return bytes_ > 0 || closed_; }) &&
               bytes_ > 0;
    }
    // Called right after Stop has returned. Audio the reader takes from here on counts as late.
    void stop_replied() {
        std::lock_guard lock(mutex_);
        stop_replied_ = true;
    }
    bool wait_index(int value) {
        std::unique_lock lock(mutex_);
        return progress_.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return last_index_ == value || closed_; }) &&
               last_index_ == value;
    }
    std::size_t bytes_after_stop() {
        std::lock_guard lock(mutex_);
        return bytes_after_stop_;
    }
    bool ended_early() {
        std::lock_guard lock(mutex_);
        return ended_early_;
    }

private:
    void run(Stream& stream) {
        eci::TtsEvent event;
        while (stream.Read(&event)) {
            std::lock_guard lock(mutex_);
            if (event.has_audio()) {
                bytes_ += event.audio().pcm().size();
                if (stop_replied_) bytes_after_stop_ += event.audio().pcm().size();
            } else if (event.has_index()) {
                last_index_ = event.index().value();
                // The end marker before the Stop reply means that all the speech was out already,
                // so the trial did not measure an interruption. run_stop then gives up.
                if (last_index_ == -1 && !stop_replied_) ended_early_ = true;
            }
            progress_.notify_all();
        }
        std::lock_guard lock(mutex_);
        // Set when Read has returned false, so that waiters give up now. It stays set, since a
        // finished stream does not come back.
        closed_ = true;
        progress_.notify_all();
    }

    // Guards every field below; written by the reading thread.
    std::mutex mutex_;
    std::condition_variable progress_;
    std::size_t bytes_ = 0;
    bool stop_replied_ = false;
    std::size_t bytes_after_stop_ = 0;
    int last_index_ = 0;
    bool ended_early_ = false;
    bool closed_ = false;
    // Declared last, so the mutex and every field exist before the thread starts to use them.
    std::thread thread_;
};

bool run_stop(const Options& options) {
    // Speech paced at 1 ms per 3300-sample message, 4 texts of 32 messages, so
    // that Stop always lands in the middle of it.
    const EngineSetup setup{32, 1000};
    // 4 texts of 32 messages at 1 ms make at least 128 ms of speech, while Stop is sent at most
    // about 3 ms after the first audio is seen.
    const int texts = 4;
    std::printf("stop: %d trials\n", options.stop_trials);
    std::fflush(stdout);
    // The fixed seed repeats the same pauses in each run with the same options. The direct trials
    // draw first and the server trials carry on from there. The varied pause lets Stop fall at
    // different points within a message.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause_us(0, 3000);

    Samples direct_latency;
    std::size_t direct_after = 0;
    {
        DirectEngine engine(options.test_engine);
        configure_test_engine(options.test_engine, setup.config());
        for (int i = 0; i < options.stop_trials; ++i) {
            engine.queue(texts, "x", true);
            engine.synthesize();
            if (!engine.wait_first_audio()) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
            direct_latency.add(engine.stop());
            // Must come before the count is read: until the mark is back, late audio may still be
            // under way. The number differs from trial to trial, so a mark from an earlier one
            // cannot be mistaken for it.
            if (!engine.fence(100000 + i)) return false;
            direct_after += engine.bytes_after_stop();
        }
    }

    Samples server_latency;
    std::size_t server_after = 0;
    int trials_with_late_audio = 0;
    {
        RunningServer server = start_real_server(options, {setup.environment()});
        auto channel = make_channel(server.port);
        auto stub = eci::ECI::NewStub(channel);
        init_engine(*stub, options.test_engine);
        grpc::ClientContext context;
        auto stream = stub->Tts(&context);
        {
            // From here the watcher's thread does all the reading and this thread all the writing.
            // gRPC allows one of each at a time on a stream, but not two readers.
            StreamWatcher watcher(*stream);
            for (int i = 0; i < options.stop_trials; ++i) {
                watcher.start_trial();
                for (int t = 0; t < texts; ++t) {
                    write_request(*stream, [](eci::TtsRequest& r) { r.mutable_add_text()->set_text("x"); });
                }
                write_request(*stream, [](eci::TtsRequest& r) { r.mutable_insert_index()->set_index(end_of_utterance); });
                write_request(*stream, [](eci::TtsRequest& r) { r.mutable_synth(); });
                if (!watcher.wait_first_audio()) return false;
                std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));

                // A client context serves a single call, so each Stop needs a new one.
                grpc::ClientContext stop_context;
                eci::Empty empty, reply;
                const auto start = Clock::now();
                const grpc::Status status = stub->Stop(&stop_context, empty, &reply);
                // Taken before the watcher is told, so that waiting for its mutex does not count
                // as time of the Stop call.
                const double us = micros(Clock::now() - start);
                watcher.stop_replied();
                if (!status.ok()) return false;
                server_latency.add(us);

                // An index mark spoken alone after the Stop: whatever the
                // stream delivers before it came after the reply.
                const int mark = 100000 + i;
                write_request(*stream, [&](eci::TtsRequest& r) { r.mutable_insert_index()->set_index(mark); });
                write_request(*stream, [](eci::TtsRequest& r) { r.mutable_synth(); });
                if (!watcher.wait_index(mark)) return false;
                if (watcher.ended_early()) {
                    std::fprintf(stderr, "eci-bench: speech ended before Stop in trial %d\n", i);
                    return false;
                }
                // Read only after the mark has arrived. A stream keeps its order, so audio sent
                // ahead of the mark is in the count by now.
                const std::size_t after = watcher.bytes_after_stop();
                server_after += after;
                if (after > 0) ++trials_with_late_audio;
            }
            // Has to be inside the block: it lets the server end the call, which ends the reader's
            // loop, which the watcher's destructor is waiting for.
            stream->WritesDone();
        }
        // After the block, when the reading thread has been joined and no Read is running any
        // more.
        stream->Finish();
    }

    for (double p : {50.0, 90.0, 99.0}) {
        Row row{"3 stop", "Stop call p" + std::to_string(static_cast<int>(p)), "us"};
        row.server = server_latency.percentile(p);
        row.direct = direct_latency.percentile(p);
        if (p == 50.0) row.note = "engine paced at 1 ms per message";
        add_row(row);
    }
    Row after{"3 stop", "audio after the reply, total", "bytes"};
    after.server = static_cast<double>(server_after);
    after.direct = static_cast<double>(direct_after);
    after.target = "0";
    // Judged on the server alone and without tolerance: a single late byte in any trial misses the
    // target. The direct column is there to compare with.
    after.met = server_after == 0;
    after.note = std::to_string(trials_with_late_audio) + " of " + std::to_string(options.stop_trials) +
                 " trials had late audio";
    add_row(after);
    return true;
}

// ---- Figures 4 and 5: throughput and cost -------------------------------------------

// Samples a process's resident size until stopped; keeps the largest.
class ResidentSampler {
public:
    explicit ResidentSampler(pid_t pid)
        : thread_([this, pid] {
              while (!done_.load()) {
                  // Load and store are separate steps, which is enough because only this thread
                  // writes the value. A peak that rises and falls within the 5 ms between two
                  // looks can be missed.
                  peak_kib_.store(std::max(peak_kib_.load(), support::resident_kib(pid)));
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~ResidentSampler() { finish(); }
    // May be called twice: the join is skipped once done, so the destructor can follow an explicit
    // call. The peak is read after the join, when it no longer changes.
    long finish() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
        return peak_kib_.load();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<long> peak_kib_{0};
    // Declared after the two atomics, so they are initialised before the thread reads them.
    std::thread thread_;
};

struct Flow {
    bool ok = true;
    double bytes_per_second = 0;
    double cpu_per_audio_second = 0;  // seconds of the server's CPU
    long peak_kib = 0;
};

// `clients` clients, each with its own connection, take turns: a turn opens
// a Tts call, speaks one utterance of `texts` texts and ends the call.
Flow stream_audio(int port, pid_t server_pid, int clients, int turns, int texts,
                  std::size_t expected_bytes, const std::string* library) {
    std::vector<std::unique_ptr<eci::ECI::Stub>> stubs;
    // make_channel waits for each connection, so all of them stand before the clock starts.
    for (int c = 0; c < clients; ++c) stubs.push_back(eci::ECI::NewStub(make_channel(port)));
    // Once, through the first client: the engine belongs to the server, not to a connection. Null
    // when the server has no engine or it is up already.
    if (library != nullptr) init_engine(*stubs[0], *library);

    std::mutex turn_mutex;  // one turn on the engine at a time
    std::atomic<int> turns_left{turns};
    std::atomic<std::size_t> total_bytes{0};
    std::atomic<bool> ok{true};

    ResidentSampler sampler(server_pid);
    const double cpu_before = support::cpu_seconds(server_pid);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // fetch_sub returns the value before the subtraction, so with 2 turns left the threads
            // see 2 and 1 and work, and those that see 0 or less stop. The total is exactly
            // `turns`, however the clients share them.
            while (turns_left.fetch_sub(1) > 0) {
                // Held until the Tts call has ended, so no two utterances overlap. More clients
                // thus add changes of connection, not parallel speech.
                std::lock_guard turn(turn_mutex);
                grpc::ClientContext context;
                auto stream = stubs[c]->Tts(&context);
                const Utterance u = speak(*stream, texts, "x");
                end_call(*stream);
                // A short utterance marks the whole run as failed, but the remaining turns still
                // go on.
                if (!u.ok || u.bytes != expected_bytes) ok.store(false);
                total_bytes += u.bytes;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Includes opening and ending a Tts call for each turn, not just the flow of audio.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = support::cpu_seconds(server_pid) - cpu_before;
    Flow flow;
    flow.peak_kib = sampler.finish();
    flow.ok = ok.load();
    flow.bytes_per_second = static_cast<double>(total_bytes.load()) / seconds;
    // CPU time divided by the playing time of what was sent: 0.3 s of CPU for 150 s of audio gives
    // 0.002, shown later as 2 ms.
    flow.cpu_per_audio_second = cpu / (static_cast<double>(total_bytes.load()) / bytes_per_audio_second);
    return flow;
}

// User and system time of all threads of this process. For the direct run this takes in the
// engine's threads along with the bench's own.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool run_throughput(const Options& options) {
    const EngineSetup setup{32, 0};  // as fast as the engine goes
    const int texts = 16;            // 16 x 32 x 6600 B = 3.4 MB, about 153 s of audio
    const std::size_t expected = setup.bytes_per_text() * texts;
    // The fraction is cut off: 256 MiB at 3379200 bytes each gives 79 turns. The 4 MiB of --quick
    // give 1, and a smaller amount is raised to 1 so that something is measured.
    const int turns = std::max(1, static_cast<int>(options.throughput_mib * 1048576.0 / static_cast<double>(expected)));
    // At least as many turns as there are clients, even in a quick run.
    const int turns8 = std::max(8, turns);
    std::printf("throughput: %d utterances of %zu bytes (1 client), %d (8 clients)\n", turns, expected, turns8);
    std::fflush(stdout);

    // Direct: the engine and the batching, with sinks that only count.
    double direct_rate = 0, direct_cpu = 0;
    {
        DirectEngine engine(options.test_engine);
        configure_test_engine(options.test_engine, setup.config());
        std::size_t bytes = 0;
        const double cpu_before = process_cpu_seconds();
        const auto start = Clock::now();
        for (int i = 0; i < turns; ++i) {
            const Utterance u = engine.speak(texts, "x");
            if (!u.ok || u.bytes != expected) return false;
            bytes += u.bytes;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        direct_rate = static_cast<double>(bytes) / seconds;
        direct_cpu = (process_cpu_seconds() - cpu_before) / (static_cast<double>(bytes) / bytes_per_audio_second);
    }

    Flow bare1, bare8;
    long bare_idle_kib = 0;
    {
        RunningServer server = start_bare_server(options, setup.bare_blocks());
        // Read before the first stream, so it can stand beside the real server's idle size.
        bare_idle_kib = support::resident_kib(server.process->pid());
        bare1 = stream_audio(server.port, server.process->pid(), 1, turns, texts, expected, nullptr);
        bare8 = stream_audio(server.port, server.process->pid(), 8, turns8, texts, expected, nullptr);
    }

    Flow real1, real8;
    long idle_kib = 0, init_kib = 0;
    {
        RunningServer server = start_real_server(options, {setup.environment()});
        const pid_t pid = server.process->pid();
        // Gives the server a moment after its start-up line, so that its idle size is not read
        // while it is still settling.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        idle_kib = support::resident_kib(pid);
        {
            // Init is done here on its own, so the size after it can be read before any audio has
            // flowed.
            auto stub = eci::ECI::NewStub(make_channel(server.port));
            init_engine(*stub, options.test_engine);
        }
        init_kib = support::resident_kib(pid);
        real1 = stream_audio(server.port, pid, 1, turns, texts, expected, &options.test_engine);
        real8 = stream_audio(server.port, pid, 8, turns8, texts, expected, nullptr);
    }
    // Checked before the first row is added: a rate from a run that lost audio would count work
    // that was not done.
    if (!bare1.ok || !bare8.ok || !real1.ok || !real8.ok) {
        std::fprintf(stderr, "eci-bench: a throughput run lost audio\n");
        return false;
    }

    const double mib = 1048576.0;
    for (auto [measure, real, bare] : {std::tuple{"1 client", real1, bare1}, std::tuple{"8 clients", real8, bare8}}) {
        Row row{"4 throughput", measure, "MiB/s"};
        row.server = real.bytes_per_second / mib;
        row.direct = direct_rate / mib;
        row.bare = bare.bytes_per_second / mib;
        row.target = ">= 90% of bare";
        // With the bare server at 1000 MiB/s, the real one must reach 900. The direct rate is only
        // shown, not judged, and is the same in both rows because there is no direct run with 8
        // clients.
        row.met = real.bytes_per_second >= 0.9 * bare.bytes_per_second;
        char note[96];
        std::snprintf(note, sizeof note, "%.0f%% of bare, %.0f%% of direct",
                      100 * real.bytes_per_second / bare.bytes_per_second,
                      100 * real.bytes_per_second / direct_rate);
        row.note = note;
        add_row(row);
    }
    // The engine fills a block, then the sink writes it and the engine waits:
    // the two take turns, so the server cannot beat this sum of their times.
    Row serial{"4 throughput", "limit of taking turns, 1 client", "MiB/s"};
    // The times per byte add up, not the rates: 400 MiB/s direct and 600 MiB/s bare give 1 /
    // (1/400 + 1/600) = 240 MiB/s. The server column holds this calculated value, not a
    // measurement.
    serial.server = 1 / (1 / direct_rate + 1 / bare1.bytes_per_second) / mib;
    serial.note = "1 / (1/direct + 1/bare)";
    add_row(serial);
    for (auto [measure, real, bare] : {std::tuple{"CPU per audio second, 1 client", real1, bare1},
                                       std::tuple{"CPU per audio second, 8 clients", real8, bare8}}) {
        Row row{"5 cost", measure, "ms"};
        row.server = real.cpu_per_audio_second * 1000;
        row.direct = direct_cpu * 1000;
        row.bare = bare.cpu_per_audio_second * 1000;
        row.note = "server process CPU; direct: whole bench process";
        add_row(row);
    }
    Row idle{"5 cost", "resident, idle", "MiB"};
    idle.server = idle_kib / 1024.0;
    idle.bare = bare_idle_kib / 1024.0;
    add_row(idle);
    Row init{"5 cost", "resident, after Init", "MiB"};
    init.server = init_kib / 1024.0;
    add_row(init);
    Row streams{"5 cost", "resident, peak during 8 streams", "MiB"};
    streams.server = real8.peak_kib / 1024.0;
    streams.bare = bare8.peak_kib / 1024.0;
    streams.target = "<= 20 MiB";
    // Compared in KiB, the unit of the samples: 20 x 1024 = 20480. The peak is that of the run
    // with 8 clients.
    streams.met = real8.peak_kib <= 20 * 1024;
    add_row(streams);
    return true;
}

// The children go first. Then the default action is put back and the signal raised again, so the
// bench ends by that signal and its caller can see so.
void on_signal(int signal) {
    support::kill_all_children();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        if (!parse_options(argc, argv, options)) {
            usage();
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "eci-bench: %s\n", e.what());
        usage();
        return 2;
    }
    // Installed before the first server starts, so an interrupted run takes its children along.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Writing to a pipe or socket whose other end has gone then fails with an error instead of
    // ending the bench.
    std::signal(SIGPIPE, SIG_IGN);

    const auto start = Clock::now();
    bool ok = true;
    try {
        // The function stands before `&& ok`: the other way round, one failed part would keep the
        // later ones from running. An exception, however, does skip the parts that follow.
        if (options.runs("latency")) ok = run_latency_test_engine(options) && ok;
        if (options.runs("bundled")) ok = run_latency_bundled_engine(options) && ok;
        if (options.runs("stop")) ok = run_stop(options) && ok;
        if (options.runs("throughput")) ok = run_throughput(options) && ok;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "eci-bench: %s\n", e.what());
        ok = false;
    }
    // Catches a server left over when a part ended early, before the results are printed.
    support::kill_all_children();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Printed after a failure too, so the rows of the parts that succeeded are not lost.
    print_table();
    std::printf("\n%d utterances per latency figure, %d Stop trials, %.0f MiB per throughput figure; %.0f s\n",
                options.utterances, options.stop_trials, options.throughput_mib, seconds);
    if (!options.json.empty()) write_json(options.json, options, seconds);
    // Only a measurement that failed gives exit code 1. A missed target shows in the table and the
    // JSON but leaves the code at 0.
    if (!ok) {
        std::fprintf(stderr, "eci-bench: a measurement failed; its rows are missing\n");
        return 1;
    }
    return 0;
}
