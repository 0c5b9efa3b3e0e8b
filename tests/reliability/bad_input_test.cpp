// Bad input against the service hosted in-process on a free port, one row
// per kind: what the client gets, asserted exactly, and after every row a
// fresh engine must still speak a short utterance completely, so no row may
// leave the server broken, hung or crashed.
//
// Requests that a well-behaved client library refuses to build (strings that
// are not UTF-8) are sent as raw bytes through untyped calls on the same
// method paths.
#include <absl/status/status.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/eci_protocol.h"
#include "support/service_fixture.h"

using namespace eci_server;

namespace {

// ---- Raw messages and untyped calls ------------------------------------------

std::string varint(std::uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

// A length-delimited field (string, bytes or sub-message) in wire format.
std::string field(int number, const std::string& bytes) {
    return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(bytes.size()) + bytes;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

std::string from_buffer(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (!buffer.Dump(&slices).ok()) return bytes;
    for (const auto& s : slices)
        bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return bytes;
}

// An Init request whose eci_path holds `path` as it is, valid UTF-8 or not.
std::string raw_init_request(const std::string& path) { return field(1, path); }

// A TtsRequest with add_text holding `text` as it is.
std::string raw_add_text(const std::string& text) { return field(1, field(1, text)); }

std::string serialized(const eci::TtsRequest& request) { return request.SerializeAsString(); }

// An Init call carrying raw request bytes; the reply's bytes go to `reply_bytes`.
grpc::Status raw_init(grpc::Channel& channel, const std::string& request,
                      std::string* reply_bytes = nullptr) {
    grpc::ClientContext context;
    grpc::ByteBuffer reply;
    const grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        &channel, grpc::internal::RpcMethod("/eci.ECI/Init", grpc::internal::RpcMethod::NORMAL_RPC),
        &context, to_buffer(request), &reply);
    if (reply_bytes != nullptr) *reply_bytes = from_buffer(reply);
    return status;
}

// A Tts call carrying raw request bytes; reads every event after the writes.
struct RawTtsResult {
    std::vector<eci::TtsEvent> events;
    grpc::Status status;
};

RawTtsResult raw_tts(grpc::Channel& channel, const std::vector<std::string>& requests) {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
            &channel,
            grpc::internal::RpcMethod("/eci.ECI/Tts", grpc::internal::RpcMethod::BIDI_STREAMING),
            &context));
    RawTtsResult result;
    std::thread reader([&] {
        grpc::ByteBuffer buffer;
        while (stream->Read(&buffer)) {
            eci::TtsEvent event;
            event.ParseFromString(from_buffer(buffer));
            result.events.push_back(event);
        }
    });
    for (const auto& r : requests) {
        if (!stream->Write(to_buffer(r))) break;
    }
    stream->WritesDone();
    reader.join();
    result.status = stream->Finish();
    return result;
}

// ---- What a client got, as one line ------------------------------------------

// "RESOURCE_EXHAUSTED: message": gRPC's status codes are Abseil's canonical
// codes, whose names Abseil gives.
std::string status_text(const grpc::Status& status) {
    std::string text = absl::StatusCodeToString(static_cast<absl::StatusCode>(status.error_code()));
    if (!status.error_message().empty()) text += ": " + status.error_message();
    return text;
}

// The events in order, runs of equal ones counted: "audio 6600 x3, index -1, stopped".
std::string event_text(const std::vector<eci::TtsEvent>& events) {
    const std::vector<std::string> items = event_kinds(events);
    std::string text;
    for (std::size_t i = 0; i < items.size();) {
        std::size_t run = 1;
        while (i + run < items.size() && items[i + run] == items[i])
            ++run;
        if (!text.empty()) text += ", ";
        text += items[i];
        if (run > 1) text += " x" + std::to_string(run);
        i += run;
    }
    return text.empty() ? "no event" : text;
}

std::string joined_audio(const std::vector<eci::TtsEvent>& events) {
    std::string audio;
    for (const auto& e : events) {
        if (e.has_audio()) audio += e.audio().pcm();
    }
    return audio;
}

// Events and status, plus whether the audio is the engine's counter from
// `first` on, complete and in order.
std::string speech_text(const std::vector<eci::TtsEvent>& events, const grpc::Status& status,
                        unsigned first = 0) {
    const std::string audio = joined_audio(events);
    std::string text = event_text(events) + " | " + status_text(status);
    if (!audio.empty() && audio != counter_audio(first, static_cast<unsigned>(audio.size() / 2))) {
        text += " | audio is not the engine's samples in order";
    }
    return text;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// ---- The table ----------------------------------------------------------------

// Rows reach the fixture's members through this class.
class BadInput;
struct Row {
    const char* name;
    std::function<std::string(BadInput&)> run;  // what the client got
    std::string expected;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class BadInput : public ServiceTest, public ::testing::WithParamInterface<Row> {
public:
    using ServiceTest::calls_since_init;
    using ServiceTest::channel;
    using ServiceTest::engine;
    using ServiceTest::init;
    using ServiceTest::init_engine;
    using ServiceTest::service;
    using ServiceTest::stub;
    using ServiceTest::use_engine;

    std::string init_text(const std::string& path) {
        grpc::Status status;
        const eci::InitReply reply = init(path, 0, &status);
        if (!status.ok()) return status_text(status);
        std::string text = reply.ok() ? "ok" : "not ok";
        text += ", message \"" + reply.message() + "\"";
        return text;
    }

    // A fresh engine speaks one short utterance completely through a new call.
    std::string speak_once() {
        use_engine();
        init_engine(engine_config({100}));
        TtsCall call(*stub);
        call.add_text("still here");
        call.insert_index(eci_protocol::end_of_utterance);
        call.synth();
        call.wait_for_index(-1);
        const grpc::Status status = call.finish();
        return speech_text(call.events(), status);
    }
};

TEST_P(BadInput, GetsAClearAnswerAndTheServerKeepsServing) {
    const Row& row = GetParam();
    EXPECT_EQ(row.run(*this), row.expected);
    EXPECT_EQ(speak_once(), "audio 200, index -1, stopped | OK");
}

// -- eci_path ----

std::string init_invalid_utf8_path(BadInput& t) {
    t.init_engine(engine_config({100}));
    const std::size_t bring_ups = t.engine->calls_starting("eciNewEx").size();
    const grpc::Status status =
        raw_init(*t.channel, raw_init_request(t.engine->path_text() + "\xC3\x28\xFF"));
    const std::size_t after = t.engine->calls_starting("eciNewEx").size();
    return status_text(status) + " | engine calls: " + std::to_string(after - bring_ups);
}

std::string init_directory(BadInput& t) {
    const auto dir = make_temp_directory();
    const std::string text = t.init_text(dir.string());
    std::filesystem::remove_all(dir);
    return replace_all(text, dir.string(), "<dir>");
}

std::string init_empty_path(BadInput& t) { return t.init_text(""); }

std::string init_non_library(BadInput& t) {
    const auto dir = make_temp_directory();
    std::string text_file;
    for (int i = 0; i < 20; ++i)
        text_file += "This is a text file, not an engine library.\n";
    write_file(dir / "engine.dll", text_file);
    const std::string text = t.init_text((dir / "engine.dll").string());
    std::filesystem::remove_all(dir);
    return replace_all(text, dir.string(), "<dir>");
}

std::string init_after_good_init_with_missing_file(BadInput& t) {
    t.init_engine(engine_config({100}));
    const std::string text = t.init_text(t.engine->path_text() + ".missing");
    return replace_all(text, t.engine->directory().string(), "<dir>");
}

// Puts what `make` makes where the engine's configuration file goes, beside
// a fresh copy of the engine, and brings that copy up.
std::string init_with_configuration(BadInput& t,
                                    const std::function<void(const std::filesystem::path&)>& make) {
    TestEngineLibrary& copy = t.use_engine();
    make(copy.directory() / "engine.ini");
    return t.init_text(copy.path_text());
}

std::string init_fifo_path(BadInput& t) {
    const auto dir = make_temp_directory();
    mkfifo((dir / "engine.dll").c_str(), 0600);
    const std::string text = t.init_text((dir / "engine.dll").string());
    std::filesystem::remove_all(dir);
    return text;
}

std::string init_large_configuration(BadInput& t) {
    const std::string content = "x=\\\\?\\C:\\y\\sonorital\\z\n" + std::string(2 << 20, ';');
    std::filesystem::path config;
    const std::string text = init_with_configuration(t, [&](const std::filesystem::path& path) {
        write_file(path, content);
        config = path;
    });
    return text + (read_file(config) == content ? " | file unchanged" : " | file changed");
}

std::string init_path_splitting_a_character(BadInput& t) {
    // Two characters outside the Basic Multilingual Plane end the name.
    TestEngineLibrary copy(test_engine_source(), "engine\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
    return t.init_text(copy.path_text());
}

// -- text ----

std::string tts_invalid_utf8_text(BadInput& t) {
    t.init_engine(engine_config({100}));
    eci::TtsRequest after;
    after.mutable_add_text()->set_text("after");
    eci::TtsRequest synth;
    synth.mutable_synth();
    const RawTtsResult result =
        raw_tts(*t.channel, {raw_add_text("before"), raw_add_text("bad \xFF\xFE text"),
                             serialized(after), serialized(synth)});
    std::string calls;
    for (const auto& c : t.calls_since_init())
        calls += " " + c;
    return event_text(result.events) + " | " + status_text(result.status) + " | engine got:" + calls;
}

// A TtsRequest of exactly `size` bytes: add_text of that many bytes minus
// the ten of its framing (two tags, two 4-byte lengths).
constexpr std::size_t limit = 4 * 1024 * 1024;
std::string text_for_request_of(std::size_t size) { return std::string(size - 10, 'a'); }

std::string text_of_request_size(BadInput& t, std::size_t size) {
    t.init_engine(engine_config({10}));
    const std::string text = text_for_request_of(size);
    eci::TtsRequest request;
    request.mutable_add_text()->set_text(text);
    EXPECT_EQ(request.ByteSizeLong(), size);

    TtsCall call(*t.stub);
    call.send(request);
    call.insert_index(eci_protocol::end_of_utterance);
    call.synth();
    // The engine speaks inside eciSynthesize: every event precedes the end.
    const grpc::Status status = call.finish();
    std::size_t engine_text = 0;
    for (const auto& c : t.engine->calls_starting("eciAddText(")) {
        engine_text += c.size() - std::string("eciAddText(#1,\"\")").size();
    }
    return speech_text(call.events(), status) + " | engine got " + std::to_string(engine_text) +
           " bytes of text";
}

std::string text_at_limit(BadInput& t) { return text_of_request_size(t, limit); }
std::string text_above_limit(BadInput& t) { return text_of_request_size(t, limit + 1); }

std::string many_small_requests(BadInput& t) {
    t.init_engine(engine_config({1}));
    constexpr int count = 20000;
    TtsCall call(*t.stub);
    for (int i = 0; i < count; ++i)
        call.add_text("");
    call.insert_index(eci_protocol::end_of_utterance);
    call.synth();
    const grpc::Status status = call.finish();
    return speech_text(call.events(), status) + " | engine got " +
           std::to_string(t.engine->calls_starting("eciAddText(").size()) + " texts";
}

std::string many_unary_calls(BadInput& t) {
    t.init_engine(engine_config({100}));
    constexpr int count = 5000;
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        grpc::ClientContext context;
        eci::GetVParamRequest request;
        request.set_param(static_cast<std::uint32_t>(i % 8));
        eci::GetVParamReply reply;
        const grpc::Status status = t.stub->GetVParam(&context, request, &reply);
        if (status.ok() && reply.value() == (i % 8) * 7 - 3) ++ok;
    }
    return std::to_string(ok) + " of " + std::to_string(count) + " answered OK with the engine's value";
}

// "a", the mark, "b", the end marker: each text is 3300 + 1000 samples.
std::string index_extreme(BadInput& t, int value) {
    t.init_engine(engine_config({3300, 1000}));
    TtsCall call(*t.stub);
    call.add_text("a");
    call.insert_index(value);
    call.add_text("b");
    call.insert_index(eci_protocol::end_of_utterance);
    call.synth();
    const grpc::Status status = call.finish();
    return speech_text(call.events(), status);
}

// -- the engine misbehaving ----

std::string oversized_and_negative_counts(BadInput& t) {
    // 5000 is reported while the buffer holds 3300; -7 writes nothing.
    t.init_engine(engine_config({5000, -7, 10}));
    TtsCall call(*t.stub);
    call.add_text("a");
    call.insert_index(eci_protocol::end_of_utterance);
    call.synth();
    const grpc::Status status = call.finish();
    return speech_text(call.events(), status);
}

// A long utterance on the engine's thread that ignores eciStop and result 2.
TestEngineConfig stubborn_engine() {
    TestEngineConfig config = engine_config({330}, true, 2000);
    config.ignore_stop = 1;
    return config;
}

bool has_audio(const std::vector<eci::TtsEvent>& events) {
    for (const auto& e : events) {
        if (e.has_audio()) return true;
    }
    return false;
}

// Speaks `words` words on `call` as one utterance and waits for its first audio.
void speak_words(TtsCall& call, int words) {
    for (int i = 0; i < words; ++i)
        call.add_text("word");
    call.insert_index(eci_protocol::end_of_utterance);
    call.synth();
    call.wait_for(has_audio);
}

std::string callbacks_after_stop(BadInput& t) {
    t.init_engine(stubborn_engine());
    TtsCall call(*t.stub);
    speak_words(call, 500);
    {
        grpc::ClientContext context;
        eci::Empty request, reply;
        EXPECT_TRUE(t.stub->Stop(&context, request, &reply).ok());
    }
    // Samples the engine made up to here; anything of the stopped speech that
    // reaches the client must be older than this.
    const unsigned made_at_stop = t.engine->samples_produced();
    EXPECT_TRUE(t.engine->wait_idle(30000));  // it speaks all 500 texts anyway
    const std::size_t events_of_stopped_speech = call.event_count();
    const unsigned next_first = t.engine->samples_produced();

    call.add_text("again");
    call.insert_index(eci_protocol::end_of_utterance);
    call.synth();
    call.wait_for_index(-1);
    const grpc::Status status = call.finish();

    const auto events = call.events();
    const std::vector<eci::TtsEvent> before(
        events.begin(), events.begin() + static_cast<long>(events_of_stopped_speech));
    const std::vector<eci::TtsEvent> after(events.begin() + static_cast<long>(events_of_stopped_speech),
                                           events.end());
    const std::string stopped_audio = joined_audio(before);
    std::string text;
    bool only_audio = true;
    for (const auto& e : before)
        only_audio = only_audio && e.has_audio();
    text += only_audio ? "stopped speech: audio only" : "stopped speech: " + event_text(before);
    const unsigned stopped_samples = static_cast<unsigned>(stopped_audio.size() / 2);
    text += stopped_audio == counter_audio(0, stopped_samples) && stopped_samples <= made_at_stop
                ? ", all made before Stop returned"
                : ", with samples made after Stop returned";
    return text + " | next utterance: " + speech_text(after, status, next_first);
}

std::string callbacks_after_stream_ended(BadInput& t) {
    t.init_engine(stubborn_engine());
    std::string first;
    {
        TtsCall call(*t.stub);
        speak_words(call, 300);
        // The call ends while the engine is still speaking, and it goes on
        // with the gate open.
        const grpc::Status status = call.finish();
        const auto events = call.events();
        const bool stopped_last_once = !events.empty() && events.back().has_stopped() &&
                                       std::count_if(events.begin(), events.end(),
                                                     [](const auto& e) { return e.has_stopped(); }) == 1;
        first = std::string(stopped_last_once ? "one stopped, last" : event_text(events)) + " | " +
                status_text(status);
    }
    // Its speech after the call ended reaches nobody; the next call gets only
    // its own events.
    EXPECT_TRUE(t.engine->wait_idle(30000));
    TtsCall next(*t.stub);
    const grpc::Status status = next.finish();
    return "ended call: " + first + " | next call: " + speech_text(next.events(), status);
}

// Init, Stop and streams from three threads at once; streams that report
// cuts are cut by all three at once, too.
std::string init_racing_tts_and_stop(BadInput& t, bool report_cuts) {
    t.init_engine(engine_config({330}, true, 200));
    const std::string path = t.engine->path_text();
    constexpr int inits = 10, streams = 20, stops = 60;  // streams: per speaker
    std::atomic<int> init_ok{0}, stop_ok{0}, streams_ok{0};
    std::thread initer([&] {
        for (int i = 0; i < inits; ++i) {
            grpc::ClientContext context;
            eci::InitRequest request;
            request.set_eci_path(path);
            eci::InitReply reply;
            if (t.stub->Init(&context, request, &reply).ok() && reply.ok()) ++init_ok;
        }
    });
    std::thread stopper([&] {
        for (int i = 0; i < stops; ++i) {
            grpc::ClientContext context;
            eci::Empty request, reply;
            if (t.stub->Stop(&context, request, &reply).ok()) ++stop_ok;
        }
    });
    const auto speak = [&] {
        for (int i = 0; i < streams; ++i) {
            TtsCall call(*t.stub);
            if (report_cuts) call.report_cuts();
            for (int k = 0; k < 5; ++k)
                call.add_text("racing");
            call.insert_index(eci_protocol::end_of_utterance);
            call.synth();
            const grpc::Status status = call.finish();
            const auto events = call.events();
            const auto stopped = std::count_if(events.begin(), events.end(),
                                               [](const auto& e) { return e.has_stopped(); });
            if (status.ok() && stopped == 1 && events.back().has_stopped()) ++streams_ok;
        }
    };
    std::thread speaker(speak), second_speaker(speak);
    initer.join();
    stopper.join();
    speaker.join();
    second_speaker.join();
    t.engine->wait_idle(30000);
    return "Init ok " + std::to_string(init_ok) + "/" + std::to_string(inits) + ", Stop OK " +
           std::to_string(stop_ok) + "/" + std::to_string(stops) + ", Tts one stopped last and OK " +
           std::to_string(streams_ok) + "/" + std::to_string(2 * streams);
}

const Row rows[] = {
    {"InitPathInvalidUtf8", init_invalid_utf8_path,
     "INTERNAL: the Init request does not parse: eci_path is not valid UTF-8, or the bytes are not an "
     "eci.InitRequest | engine calls: 0"},
    {"InitPathEmpty", init_empty_path,
     "not ok, message \"LoadLibraryEx failed: no library path given\""},
    {"InitPathIsDirectory", init_directory,
     "not ok, message \"LoadLibraryEx failed: not a regular file\""},
    {"InitPathIsFifo", init_fifo_path, "not ok, message \"LoadLibraryEx failed: not a regular file\""},
    {"InitConfigurationIsFifo",
     [](BadInput& t) {
         return init_with_configuration(t, [](const auto& path) { mkfifo(path.c_str(), 0600); });
     },
     "ok, message \"ok\""},
    {"InitConfigurationIsLinkToDevZero",
     [](BadInput& t) {
         return init_with_configuration(
             t, [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); });
     },
     "ok, message \"ok\""},
    {"InitConfigurationOver1MiB", init_large_configuration, "ok, message \"ok\" | file unchanged"},
    {"InitPathEndsSplittingACharacter", init_path_splitting_a_character, "ok, message \"ok\""},
    {"InitPathNotALibrary", init_non_library,
     "not ok, message \"LoadLibraryEx failed: <dir>/engine.dll: invalid ELF header\""},
    {"InitPathMissingAfterGoodInit", init_after_good_init_with_missing_file,
     "not ok, message \"LoadLibraryEx failed: <dir>/engine.dll.missing: cannot open shared object file: "
     "No such file or directory\""},
    // The text before is dropped: its stream ended without synth.
    {"TextInvalidUtf8", tts_invalid_utf8_text, "stopped | OK | engine got:"},
    {"TextAtMessageLimit", text_at_limit,
     "audio 20, index -1, stopped | OK | engine got 4194294 bytes of text"},
    {"TextAboveMessageLimit", text_above_limit,
     "no event | RESOURCE_EXHAUSTED: Received message larger than max (4194305 vs. 4194304) | engine "
     "got 0 bytes of text"},
    {"ManySmallTtsRequests", many_small_requests,
     "audio 6600 x6, audio 400, index -1, stopped | OK | engine got 20000 texts"},
    {"ManyUnaryCalls", many_unary_calls, "5000 of 5000 answered OK with the engine's value"},
    {"InsertIndexInt32Min", [](BadInput& t) { return index_extreme(t, INT32_MIN); },
     "audio 6600, index -2147483648, audio 8600, audio 2000, index -1, stopped | OK"},
    {"InsertIndexInt32Max", [](BadInput& t) { return index_extreme(t, INT32_MAX); },
     "audio 6600, index 2147483647, audio 8600, audio 2000, index -1, stopped | OK"},
    {"InsertIndexEndMarker",
     [](BadInput& t) { return index_extreme(t, eci_protocol::end_of_utterance); },
     "audio 6600, audio 2000, index -1, audio 6600, audio 2000, index -1, stopped | OK"},
    {"InsertIndexMinusOne", [](BadInput& t) { return index_extreme(t, -1); },
     "audio 6600, index -1, audio 8600, audio 2000, index -1, stopped | OK"},
    {"WaveformCountsOversizedAndNegative", oversized_and_negative_counts,
     "audio 6600, audio 20, index -1, stopped | OK"},
    {"EngineCallsBackAfterStop", callbacks_after_stop,
     "stopped speech: audio only, all made before Stop returned | next utterance: audio 660, index -1, "
     "stopped | OK"},
    {"EngineCallsBackAfterStreamEnded", callbacks_after_stream_ended,
     "ended call: one stopped, last | OK | next call: stopped | OK"},
    {"InitRacingTtsAndStop", [](BadInput& t) { return init_racing_tts_and_stop(t, false); },
     "Init ok 10/10, Stop OK 60/60, Tts one stopped last and OK 40/40"},
    {"InitRacingTtsThatReportsCutsAndStop",
     [](BadInput& t) { return init_racing_tts_and_stop(t, true); },
     "Init ok 10/10, Stop OK 60/60, Tts one stopped last and OK 40/40"},
};

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(rows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Init whose request does not parse never loads the library ----------------

// Whether a file of this path is mapped into this process: a library the
// service loaded (in-process) stays mapped, since libraries stay loaded.
bool mapped(const std::filesystem::path& path) {
    const std::string maps = read_file("/proc/self/maps");
    return maps.find(path.string() + "\n") != std::string::npos;
}

struct UnloadedCase {
    const char* name;
    std::string file_name;  // of a copy of the test engine that only the service may load
    std::string expected;   // status, reply, whether the copy was loaded, the engine in use
};

void PrintTo(const UnloadedCase& row, std::ostream* out) { *out << row.name; }

class InitRequestBytes : public ServiceTest, public ::testing::WithParamInterface<UnloadedCase> {};

TEST_P(InitRequestBytes, LoadTheLibraryOnlyWhenTheyParse) {
    use_engine();
    init_engine(engine_config({100}));
    const std::filesystem::path copy = engine->directory() / GetParam().file_name;
    std::filesystem::copy_file(engine->path(), copy);
    ASSERT_FALSE(mapped(copy));

    std::string reply_bytes;
    const grpc::Status status = raw_init(*channel, raw_init_request(copy.string()), &reply_bytes);
    std::string got = status_text(status);
    if (status.ok()) {
        eci::InitReply reply;
        got += reply.ParseFromString(reply_bytes) && reply.ok() ? ", ok" : ", not ok";
    }
    got += mapped(copy) ? " | loaded" : " | not loaded";
    // The engine in use answers as before when nothing replaced it.
    eci::GetVParamRequest request;
    request.set_param(eci_protocol::voice_volume);
    eci::GetVParamReply value;
    grpc::ClientContext context;
    got += stub->GetVParam(&context, request, &value).ok() &&
                   engine->calls_starting("eciGetVoiceParam(#1,").size() == 1
               ? " | first engine answers"
               : " | first engine replaced";
    EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InitRequestBytes,
    ::testing::Values(UnloadedCase{"PathUtf8", "engine-copy.dll",
                                   "OK, ok | loaded | first engine replaced"},
                      UnloadedCase{"PathNotUtf8", "engine-\xC3\x28\xFF.dll",
                                   "INTERNAL: the Init request does not parse: eci_path is not valid "
                                   "UTF-8, or the bytes are not an eci.InitRequest | not loaded | first "
                                   "engine answers"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
