// The built eci-say run against the service hosted in this process on a free
// port, with a private copy of the test engine, which speaks a running
// sample counter (sample n has the value n modulo 65536). ECI_TESTS_SAY names
// another eci-say to run (the Windows one), through the program in
// ECI_TESTS_SAY_RUNNER when that is set (Wine).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/service.h"
#include "support/child_process.h"
#include "support/emulation.h"
#include "support/test_engine_library.h"
#include "support/tts_call.h"

using namespace eci_server;

namespace {

using support::ChildProcess;
using support::ChildResult;
using support::run_child;

// One text gives a message of 3300 samples and one of 1000, so 4300 samples or 8600 bytes. Tests
// that leave the engine's sizes alone count in multiples of this.
constexpr int default_samples_per_text = 3300 + 1000;  // the test engine's default waveform sizes

// A variable that is set but empty counts as not set, so a test run can clear an override without
// removing it.
std::string from_environment(const char* variable, const std::string& otherwise) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : otherwise;
}

// The eci-say under test: the built one, or ECI_TESTS_SAY.
const std::string& eci_say_path() {
    // Read once, at the first call; being static, it also keeps the returned reference valid for
    // the whole run.
    static const std::string path = from_environment("ECI_TESTS_SAY", ECI_SAY_PATH);
    return path;
}

// The command line that runs eci-say with `args`: through its runner, if any.
std::vector<std::string> eci_say_command(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    // The runner is the program that is started, so it must come before the path of eci-say, which
    // becomes its first argument.
    if (const std::string runner = from_environment("ECI_TESTS_SAY_RUNNER", ""); !runner.empty())
        argv.push_back(runner);
    argv.push_back(eci_say_path());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A WAV file as libsndfile reads it. When `opened` is false the file could not be read and the
// other fields keep their zeros.
struct Wav {
    bool opened = false;
    int sample_rate = 0;
    int channels = 0;
    int format = 0;
    std::vector<short> samples;
};

Wav read_wav(const std::filesystem::path& path) {
    Wav wav;
    // libsndfile wants the format field to be zero when it opens a file for reading, hence the
    // braces.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return wav;
    wav.opened = true;
    wav.sample_rate = info.samplerate;
    wav.channels = info.channels;
    wav.format = info.format;
    // The header's frame count sets the room to read into; the second resize then cuts the list to
    // the samples that were really read. A header that promises more than the file holds thus
    // shows up as a short list, not as trailing zeros.
    wav.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    wav.samples.resize(static_cast<std::size_t>(
        sf_read_short(file, wav.samples.data(), static_cast<sf_count_t>(wav.samples.size()))));
    sf_close(file);
    return wav;
}

// Joins bytes into 16-bit samples, low byte first, whatever the byte order of the machine. The
// bytes 0x34 0x12 give 0x1234, which is 4660. An odd last byte is dropped by the division.
std::vector<short> samples_of_raw(const std::string& bytes) {
    std::vector<short> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Without the cast to unsigned char, a byte of 0x80 or more could become negative and fill
        // the upper bits of the sample with ones.
        const unsigned low = static_cast<unsigned char>(bytes[2 * i]);
        const unsigned high = static_cast<unsigned char>(bytes[2 * i + 1]);
        samples[i] = static_cast<short>(static_cast<std::uint16_t>(low | high << 8));
    }
    return samples;
}

// The index of the first sample that breaks the counter starting at `first`,
// or the sample count when none does.
std::size_t first_counter_break(const std::vector<short>& samples, unsigned first = 0) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The counter wraps at 65536 and is compared as a signed sample: at index 40000 with
        // `first` 0 the expected value is 40000 - 65536 = -25536. A result equal to the list's
        // size means no sample was lost, repeated or moved.
        if (samples[i] != static_cast<short>((first + i) & 0xFFFF)) return i;
    }
    return samples.size();
}

// A loopback port on which nothing listens (taken and given back at once).
int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the system to pick a free one at bind, and getsockname then reads which
    // it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname takes this as the room available and writes back the length it used, so it
    // cannot be a constant.
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    // The port is stored in network byte order and must be turned round before it is printed in an
    // address.
    return ntohs(address.sin_port);
}

// The shell's "command -v" exits with 0 only when it finds the program. The name becomes part of
// the shell's command line, so pass a plain word.
bool has_program(const std::string& name) {
    return run_child({"/bin/sh", "-c", "command -v " + name}).exit_code == 0;
}

// Splits at line breaks without adding an empty line for a final one: "a\nb\n" and "a\nb" both
// give two lines, and empty text gives none. Tests count lines with it, so an empty line in the
// middle does count.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // For a last line without a line break, `end` is npos and the length becomes huge; substr
        // then stops at the end of the text.
        lines.push_back(text.substr(start, end - start));
        // Needed before the next step: npos + 1 is 0, which would start the loop again from the
        // beginning.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Gives each test its own engine copy, service and server, so recorded calls and the sample
// counter start afresh. That is why the expected calls can name the engine handle #1 and the first
// samples can be counted from 0.
class EciSay : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = std::make_unique<TestEngineLibrary>(ECI_TEST_ENGINE_PATH, "engine.so");
        grpc::ServerBuilder builder;
        // Port 0 asks for any free port, and the number is written to port_ when BuildAndStart()
        // runs, not here.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(&service_);
        server_ = builder.BuildAndStart();
        ASSERT_TRUE(server_ != nullptr);
        ASSERT_NE(port_, 0);
        // The caller check needs the real port, so it can only be set once the server has started
        // and before the first eci-say is run.
        service_.callers().set(std::make_shared<CallerCheck>(static_cast<std::uint16_t>(port_)));
        // The output goes into the engine copy's own directory, so tests do not share a file.
        wav_ = engine_->directory() / "out.wav";
    }

    void TearDown() override {
        // The engine is waited for while the server still runs. The shutdown then gives open calls
        // 2 s to finish before gRPC cancels them.
        engine_->wait_idle();
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // eci-say with this test's server and engine, then `args`.
    std::vector<std::string> say(std::vector<std::string> args) const {
        // The fixed options go ahead of `args`, so a double dash among those cannot turn them into
        // text to speak.
        std::vector<std::string> argv = {"--server", address(), "--engine", engine_->path_text()};
        argv.insert(argv.end(), args.begin(), args.end());
        return eci_say_command(argv);
    }

    // Sets how many waveform messages the engine sends for each text and how many samples each
    // holds; the other settings stay as config() returns them. The list must fit the engine's
    // fixed array of sizes.
    void configure_sizes(const std::vector<int>& sizes, int delay_us = 0) {
        TestEngineConfig config = engine_->config();
        config.waveform_count = static_cast<int>(sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i)
            config.waveform_sizes[i] = sizes[i];
        // A delay switches the engine to asynchronous work. A delay of 0 does not switch it back:
        // the flag keeps the value config() gave, and only the delay is cleared.
        config.asynchronous = delay_us > 0 ? 1 : config.asynchronous;
        config.message_delay_us = delay_us;
        engine_->configure(config);
    }

    // eci-say speaking `sentences` sentences from standard input into the
    // WAV, with --marks, once the first mark is out; null when none came.
    std::unique_ptr<ChildProcess> start_speaking(int sentences) const {
        std::string text;
        for (int i = 0; i < sentences; ++i)
            text += "Sentence number " + std::to_string(i) + ". ";
        support::ChildOptions options;
        options.input = text;
        auto child = std::make_unique<ChildProcess>(say({"--wav", wav_.string(), "--marks"}), options);
        // The first mark follows the first sentence, so once it is printed speech is surely under
        // way and audio has arrived. Interrupting earlier could catch eci-say before it had
        // anything to keep.
        if (!child->read_until(
                [](const std::string& out) { return out.find("mark 1 at") != std::string::npos; },
                std::chrono::seconds(20))) {
            return nullptr;
        }
        return child;
    }

    // Members are destroyed in reverse order, so the server goes first, then the service it calls,
    // and the engine copy last. Keep this order when adding members.
    std::unique_ptr<TestEngineLibrary> engine_;
    Service service_;
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;
    std::filesystem::path wav_;
};

// Three sentences give 3 * 4300 = 12900 samples. The total is compared with the engine's own count
// as well, and the counter check then shows that they are the right samples in the right order,
// which a matching size alone would not.
TEST_F(EciSay, WritesEverySampleOfTheSpeechToAWav) {
    const ChildResult result = run_child(say({"--wav", wav_.string(), "One.", "Two!", "Three?"}));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The audio goes to the file, so standard output must stay empty even without --marks.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");  // no progress when standard error is not a terminal

    const Wav wav = read_wav(wav_);
    ASSERT_TRUE(wav.opened);
    EXPECT_EQ(wav.sample_rate, 11025);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(wav.samples.size(), 3u * default_samples_per_text);
    EXPECT_EQ(wav.samples.size(), engine_->samples_produced());
    EXPECT_EQ(first_counter_break(wav.samples), wav.samples.size());
}

TEST_F(EciSay, SoxiReadsTheWavAs11025HzSixteenBitMono) {
    if (!has_program("soxi")) GTEST_SKIP() << "soxi is not installed (package sox)";
    ASSERT_EQ(run_child(say({"--wav", wav_.string(), "Hello there."})).exit_code, 0);
    // soxi answers one question at a time.
    std::vector<std::string> answers;
    // The options ask for the file type, sample rate, channels, bits per sample and number of
    // samples, in that order, and the expected answers follow it.
    for (const char* question : {"-t", "-r", "-c", "-b", "-s"}) {
        // With "sh -c", the first argument after the script becomes $0. The path is passed that
        // way so that the shell does not split or interpret it.
        const ChildResult soxi =
            run_child({"/bin/sh", "-c", std::string("soxi ") + question + " \"$0\"", wav_.string()});
        ASSERT_EQ(soxi.exit_code, 0) << soxi.err;
        answers.push_back(soxi.out);
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"wav\n", "11025\n", "1\n", "16\n",
                                                 std::to_string(default_samples_per_text) + "\n"}));
}

// The text holds three traps for the sentence splitter: a full stop after "Dr" that ends nothing,
// two arguments that must not run together, and an empty line between two sentences. Each sentence
// must reach the engine with one space after it and be followed by its own mark, numbered from 1.
TEST_F(EciSay, SendsEachSentenceFollowedByItsMarkThenTheEndAndSynthesize) {
    const ChildResult result =
        run_child(say({"--wav", wav_.string(), "Dr. Who came.", "Did he?\n\nYes!"}));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> speech_calls;
    // The order between the three kinds of call is what matters, so they are picked out of the
    // full list; asking for one kind at a time would lose it.
    for (const std::string& call : engine_->calls()) {
        // rfind with position 0 can match only at the start, so it works as a test for a prefix.
        if (call.rfind("eciAddText", 0) == 0 || call.rfind("eciInsertIndex", 0) == 0 ||
            call.rfind("eciSynthesize", 0) == 0) {
            speech_calls.push_back(call);
        }
    }
    // The client library opens every utterance with a mark of its own
    // (0x7F000000 + the utterance's number), which it never reports.
    EXPECT_EQ(speech_calls, (std::vector<std::string>{
                                "eciInsertIndex(#1,2130706433)",
                                "eciAddText(#1,\"Dr. Who came. \")",
                                "eciInsertIndex(#1,1)",
                                "eciAddText(#1,\"Did he? \")",
                                "eciInsertIndex(#1,2)",
                                "eciAddText(#1,\"Yes! \")",
                                "eciInsertIndex(#1,3)",
                                "eciInsertIndex(#1,65535)",
                                // The server's mark after the utterance's text.
                                "eciInsertIndex(#1,2130706431)",
                                "eciSynthesize(#1)",
                            }));
}

// Two sentences give 2 * 4300 samples of 2 bytes, so 17200 bytes. The exact size also shows that
// nothing else, such as a header or a message, is mixed into the raw output.
TEST_F(EciSay, RawOutputOfStandardInputIsTheSamplesLowByteFirst) {
    const ChildResult result = run_child(say({"--raw"}), "Hello there.\nGood bye.\n");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_EQ(result.out.size(), 2u * default_samples_per_text * 2);
    const std::vector<short> samples = samples_of_raw(result.out);
    EXPECT_EQ(first_counter_break(samples), samples.size());
    // Each input line is a sentence of its own, so two texts reach the engine.
    EXPECT_EQ(engine_->calls_starting("eciAddText").size(), 2u);
}

TEST_F(EciSay, SettingsReachTheEngineWithThePresetVoiceFirst) {
    const ChildResult result =
        run_child(say({"--wav", wav_.string(), "--lang", "0x20000", "--rate", "80", "--pitch", "40",
                       "--volume", "90", "--voice", "2", "Hola."}));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // 0x20000 on the command line arrives as 131072 when the engine instance is made.
    EXPECT_EQ(engine_->calls_starting("eciNewEx"), std::vector<std::string>{"eciNewEx(131072)"});
    std::vector<std::string> voice_calls;
    for (const std::string& call : engine_->calls()) {
        if (call.rfind("eciCopyVoice", 0) == 0 || call.rfind("eciSetVoiceParam", 0) == 0) {
            voice_calls.push_back(call);
        }
    }
    // The preset is copied over voice 0, whose parameters are then set. In the other order the
    // copy would replace the rate, pitch and volume just chosen. The numbers show which is which:
    // 80 goes to parameter 6, 40 to parameter 2 and 90 to parameter 7.
    EXPECT_EQ(voice_calls, (std::vector<std::string>{
                               "eciCopyVoice(#1,2,0)",
                               "eciSetVoiceParam(#1,0,6,80)",
                               "eciSetVoiceParam(#1,0,2,40)",
                               "eciSetVoiceParam(#1,0,7,90)",
                           }));
}

// Options that were not given must not be sent as defaults, since that would override the engine's
// own voice. The language is different: it is needed to make the instance, so its default 65536 is
// passed.
TEST_F(EciSay, WithoutSettingsNoVoiceCallIsMade) {
    ASSERT_EQ(run_child(say({"--wav", wav_.string(), "Hi."})).exit_code, 0);
    EXPECT_TRUE(engine_->calls_starting("eciCopyVoice").empty());
    EXPECT_TRUE(engine_->calls_starting("eciSetVoiceParam").empty());
    EXPECT_EQ(engine_->calls_starting("eciNewEx"), std::vector<std::string>{"eciNewEx(65536)"});
}

// --marks: each mark with the audio received before it. The server sends
// audio in batches of 6600 bytes or more and reports a mark at once, so the
// offset counts the batches sent before the mark.
struct MarksCase {
    const char* name;
    std::vector<int> sizes;           // the engine's waveform messages for each text
    // For sizes 3300 and 1000, the first text sends 6600 bytes and holds 2000 back, so mark 1 is
    // at 6600. The second text sends those 2000 with its own 6600, which puts mark 2 at 15200, and
    // the third does the same for 23800.
    std::vector<long> offsets_bytes;  // bytes received before marks 1, 2, 3
};

// Test names carry the case's name; the rest is not printed.
void PrintTo(const MarksCase& c, std::ostream* os) { *os << c.name; }

// EciSay already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class EciSayMarks : public EciSay, public ::testing::WithParamInterface<MarksCase> {};

TEST_P(EciSayMarks, PrintsEachMarkWithItsOffset) {
    configure_sizes(GetParam().sizes);
    const ChildResult result =
        run_child(say({"--wav", wav_.string(), "--marks", "First one. Second one. Third one."}));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::string> lines = lines_of(result.out);
    // Fatal, because the loop below uses the line number as an index into the expected offsets.
    ASSERT_EQ(lines.size(), GetParam().offsets_bytes.size()) << result.out;
    // Exactly three decimals are required, and nothing may follow the unit.
    const std::regex line_form(R"(mark (\d+) at (\d+\.\d{3}) s)");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, line_form)) << lines[i];
        EXPECT_EQ(std::stoi(match[1]), static_cast<int>(i + 1));
        // A second is 11025 samples of 2 bytes, or 22050 bytes, so 6600 bytes come to 0.299 s.
        const double expected = static_cast<double>(GetParam().offsets_bytes[i]) / (2 * 11025.0);
        // The allowed difference is half of the last printed digit, which is what rounding to
        // three decimals can cost.
        EXPECT_NEAR(std::stod(match[2]), expected, 0.0005) << lines[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EciSayMarks,
                         ::testing::Values(
                             // A text of exactly one batch: every mark falls on a sentence's end.
                             MarksCase{"WholeBatches", {3300}, {6600, 13200, 19800}},
                             // 1000 samples of each text wait for the next batch, so the marks
                             // count only the whole batches before them.
                             MarksCase{"HeldBackRemainder", {3300, 1000}, {6600, 15200, 23800}},
                             // Nothing reaches 6600 bytes before the end: every mark is at 0.
                             MarksCase{"SmallTexts", {500}, {0, 0, 0}}),
                         [](const auto& info) { return info.param.name; });

// With --raw, standard output belongs to the audio: 2 * 3300 samples make 13200 bytes, and one
// printed mark there would spoil the size and the sound. The marks move to standard error, at 6600
// / 22050 = 0.299 s and 13200 / 22050 = 0.599 s.
TEST_F(EciSay, MarksGoToStandardErrorWithRaw) {
    configure_sizes({3300});
    const ChildResult result = run_child(say({"--raw", "--marks", "Ay. Bee."}));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out.size(), 2u * 3300 * 2);
    EXPECT_EQ(result.err, "mark 1 at 0.299 s\nmark 2 at 0.599 s\n");
}

// Failures: one line on standard error and an exit code of their own.
struct FailureContext {
    std::string server;  // this test's server
    std::string engine;  // this test's engine
    std::string wav;
};

// The port and paths exist only while a test runs, but the table is built before that. Each case
// therefore holds a function that makes its arguments from the context, not the arguments
// themselves.
struct FailureCase {
    const char* name;
    // The arguments after the program name.
    std::function<std::vector<std::string>(const FailureContext&)> args;
    int exit_code;
    std::string error_part;
    // What eci-say finds on standard input; most cases leave it empty because they fail before or
    // without reading it.
    std::string input = "";
};

// Test names carry the case's name; the rest is not printed.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class EciSayFailures : public EciSay, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EciSayFailures, ExitWithTheirCodeAndOneLine) {
    TestEngineConfig config = engine_->config();
    // Set for all the cases, but it matters only to LanguageRefused, the one that asks for this
    // language.
    config.refuse_language = 0x99999;
    engine_->configure(config);
    const FailureContext context{address(), engine_->path_text(), wav_.string()};
    // The cases choose their own server and engine, so the command is built without say(), which
    // would add this test's.
    const ChildResult result = run_child(eci_say_command(GetParam().args(context)), GetParam().input);
    EXPECT_EQ(result.exit_code, GetParam().exit_code) << result.err;
    EXPECT_NE(result.err.find(GetParam().error_part), std::string::npos) << result.err;
    // These checks do not stop at the first mismatch, so a failing case shows its exit code and
    // its message together.
    EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
    EXPECT_EQ(result.err.rfind("eci-say: ", 0), 0u) << result.err;
    // Each of these failures must come before any speech is started.
    EXPECT_TRUE(engine_->calls_starting("eciSynthesize").empty());
}

using Args = std::vector<std::string>;

// The exit code tells a script what went wrong: 3 when the server cannot be reached, 4 when it
// answers but cannot start the engine, 2 for bad arguments or missing text, and 1 when the output
// cannot be written.
INSTANTIATE_TEST_SUITE_P(
    Table, EciSayFailures,
    ::testing::Values(
        FailureCase{"NoServer",
                    [](const FailureContext& c) {
                        // The port is looked up when the test runs, not when the table is built,
                        // so there is little time for something else to take it.
                        return Args{"--server", "127.0.0.1:" + std::to_string(unused_port()),
                                    "--engine", c.engine,
                                    "--wav",    c.wav,
                                    "Hello."};
                    },
                    3, "(start one with eci-server)"},
        FailureCase{"MissingLibrary",
                    [](const FailureContext& c) {
                        return Args{"--server", c.server, "--engine", "/nonexistent/engine.so",
                                    "--wav",    c.wav,    "Hello."};
                    },
                    4, "Init failed for /nonexistent/engine.so: LoadLibraryEx failed: "},
        FailureCase{"LanguageRefused",
                    [](const FailureContext& c) {
                        // 0x99999 is a valid number for --lang, so eci-say lets it through and the
                        // refusal comes from the engine by way of the server.
                        return Args{"--server", c.server, "--engine", c.engine, "--lang",
                                    "0x99999",  "--wav",  c.wav,      "Hello."};
                    },
                    4, ": eciNewEx failed"},
        FailureCase{"RateOutOfRange",
                    [](const FailureContext& c) {
                        // 999 is stopped by eci-say's own range check, so the code is 2 and not
                        // the engine's 4.
                        return Args{"--server", c.server, "--engine", c.engine, "--rate",
                                    "999",      "--wav",  c.wav,      "Hello."};
                    },
                    2, "--rate takes a whole number from 0 to 250"},
        FailureCase{"NoOutputChosen",
                    [](const FailureContext& c) {
                        return Args{"--server", c.server, "--engine", c.engine, "Hello."};
                    },
                    2, "--wav FILE or --raw"},
        FailureCase{"NothingToSay",
                    [](const FailureContext& c) {
                        // Without words or a file the text comes from standard input, which here
                        // holds only spaces and line breaks. Blank text must count as no text.
                        return Args{"--server", c.server, "--engine", c.engine, "--wav", c.wav};
                    },
                    2, "no text to speak", " \n\n "},
        FailureCase{"MissingTextFile",
                    [](const FailureContext& c) {
                        return Args{"--server", c.server, "--engine", c.engine,
                                    "-w",       c.wav,    "-f",       "/nonexistent/text.txt"};
                    },
                    2, "cannot read /nonexistent/text.txt: "},
        FailureCase{"WavInAMissingDirectory",
                    [](const FailureContext& c) {
                        // Only the last part of the path can be created; the missing directory
                        // makes opening the file fail.
                        return Args{"--server", c.server, "--engine",
                                    c.engine,   "--wav",  "/nonexistent/dir/out.wav",
                                    "Hello."};
                    },
                    1, "cannot write /nonexistent/dir/out.wav"}),
    [](const auto& info) { return info.param.name; });

// The short options, --file, "-" for standard output and --version, each run
// end to end: what reaches the engine and what comes out.
struct OptionCase {
    const char* name;
    std::function<std::vector<std::string>(const FailureContext&)> args;  // after --server and --engine
    // Given on standard input even in cases that must not read it, as TextFromAFile checks.
    std::string input;
    // Gets the engine as well as the result, since much of what an option does shows only in the
    // calls the engine received.
    std::function<void(const ChildResult&, TestEngineLibrary&, const FailureContext&)> check;
};

// Test names carry the case's name; the rest is not printed.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class EciSayOptions : public EciSay, public ::testing::WithParamInterface<OptionCase> {};

// The exit code is checked here for all the cases, so their own checks can take a successful run
// for granted.
TEST_P(EciSayOptions, DoWhatTheySay) {
    const FailureContext context{address(), engine_->path_text(), wav_.string()};
    const ChildResult result = run_child(say(GetParam().args(context)), GetParam().input);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    GetParam().check(result, *engine_, context);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EciSayOptions,
    ::testing::Values(
        OptionCase{"ShortOptionsReachTheEngine",
                   [](const FailureContext& c) {
                       return Args{"-w", c.wav, "-l", "0x20000", "-r",   "80",
                                   "-p", "40",  "-v", "2",       "Hola."};
                   },
                   "",
                   [](const ChildResult&, TestEngineLibrary& engine, const FailureContext& c) {
                       // The short forms must have the same effect as --lang, --voice, --rate and
                       // --pitch. No volume was given, so only two parameters are set.
                       EXPECT_EQ(engine.calls_starting("eciNewEx"),
                                 std::vector<std::string>{"eciNewEx(131072)"});
                       EXPECT_EQ(engine.calls_starting("eciCopyVoice"),
                                 std::vector<std::string>{"eciCopyVoice(#1,2,0)"});
                       EXPECT_EQ(engine.calls_starting("eciSetVoiceParam"),
                                 (std::vector<std::string>{"eciSetVoiceParam(#1,0,6,80)",
                                                           "eciSetVoiceParam(#1,0,2,40)"}));
                       EXPECT_EQ(read_wav(c.wav).samples.size(),
                                 static_cast<std::size_t>(default_samples_per_text));
                   }},
        OptionCase{"TextFromAFile",
                   [](const FailureContext& c) {
                       // The text file is put beside the WAV, in the directory that belongs to
                       // this test's engine copy.
                       const std::string path = c.wav + ".txt";
                       // The unnamed stream is closed at the end of this statement, so the text is
                       // fully written before eci-say opens the file.
                       std::ofstream(path) << "First one. Second one.\n";
                       return Args{"--raw", "-f", path};
                   },
                   "Not this.",
                   [](const ChildResult& r, TestEngineLibrary& engine, const FailureContext&) {
                       // The list is compared whole: if standard input were read too, "Not this."
                       // would appear as a further call.
                       EXPECT_EQ(engine.calls_starting("eciAddText"),
                                 (std::vector<std::string>{"eciAddText(#1,\"First one. \")",
                                                           "eciAddText(#1,\"Second one. \")"}));
                       EXPECT_EQ(r.out.size(), 2u * default_samples_per_text * 2);
                   }},
        OptionCase{"DashFileIsStandardInput",
                   [](const FailureContext&) {
                       return Args{"--raw", "--file", "-"};
                   },
                   "From the pipe.",
                   [](const ChildResult&, TestEngineLibrary& engine, const FailureContext&) {
                       // A dash as the file name must be taken as standard input, not as a file
                       // called "-".
                       EXPECT_EQ(engine.calls_starting("eciAddText"),
                                 std::vector<std::string>{"eciAddText(#1,\"From the pipe. \")"});
                   }},
        OptionCase{"DashWavWritesTheWavToStandardOutputAndMarksToStandardError",
                   [](const FailureContext&) {
                       return Args{"-w", "-", "--marks", "One. Two."};
                   },
                   "",
                   [](const ChildResult& r, TestEngineLibrary&, const FailureContext&) {
                       // The smallest PCM WAV header is 44 bytes, so at least 44 + 17200 = 17244
                       // are expected; a longer header is allowed. The check is fatal because the
                       // subtraction below needs that many bytes.
                       ASSERT_GE(r.out.size(), 44u + 2u * default_samples_per_text * 2) << r.out.size();
                       EXPECT_EQ(r.out.substr(0, 4), "RIFF");
                       EXPECT_EQ(r.out.substr(8, 4), "WAVE");
                       // The samples are taken from the end, so the check holds whatever the
                       // header's length. The last 17200 bytes must be the counter from 0.
                       const std::vector<short> tail = samples_of_raw(
                           r.out.substr(r.out.size() - 2u * default_samples_per_text * 2));
                       EXPECT_EQ(first_counter_break(tail), tail.size());
                       EXPECT_EQ(lines_of(r.err).size(), 2u) << r.err;
                       EXPECT_EQ(r.err.rfind("mark 1 at ", 0), 0u) << r.err;
                   }},
        OptionCase{"VersionPrintsOneLineAndSpeaksNothing",
                   [](const FailureContext&) { return Args{"--version"}; }, "",
                   [](const ChildResult& r, TestEngineLibrary& engine, const FailureContext&) {
                       // The whole output must match, so a second line or a missing line break
                       // fails.
                       EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(eci-say \d+\.\d+\.\d+\n)")))
                           << r.out;
                       // The server and engine options are still on the command line here, and the
                       // version must be printed without using them to open the engine.
                       EXPECT_TRUE(engine.calls_starting("eciNewEx").empty());
                   }}),
    [](const auto& info) { return info.param.name; });

// Ctrl-C during speech: Stop reaches the engine, the stream ends cleanly, the
// WAV holds the audio received so far, and the server is ready for the next
// utterance at once.
TEST_F(EciSay, InterruptStopsTheSpeechAndKeepsAValidWav) {
    if (const std::string why = why_signal_handlers_fail(); !why.empty()) GTEST_SKIP() << why;
    constexpr int samples_per_text = 4 * 3300;
    constexpr int sentences = 40;
    // Each text takes four messages of 20 ms, so 80 ms, and 40 texts take at least 3.2 s. The
    // interrupt, sent just after the first mark, thus falls well inside the speech.
    configure_sizes({3300, 3300, 3300, 3300}, 20000);
    const std::unique_ptr<ChildProcess> child = start_speaking(sentences);
    ASSERT_TRUE(child);
    child->send_signal(SIGINT);
    const ChildResult result = child->finish();

    // 130 is 128 + 2, the usual shell status for a program ended by SIGINT, although eci-say
    // handles the signal itself and finishes its file.
    EXPECT_EQ(result.exit_code, 130) << result.err;
    EXPECT_NE(result.err.find("eci-say: stopped; kept "), std::string::npos) << result.err;
    // Exactly one: the interrupt must reach the engine, and ending the stream afterwards must not
    // stop it again.
    EXPECT_EQ(engine_->calls_starting("eciStop").size(), 1u);
    // The engine may still be busy when eci-say has ended. Its sample count must have settled
    // before it is used below, both as a limit and as the next starting value.
    ASSERT_TRUE(engine_->wait_idle());

    const Wav wav = read_wav(wav_);
    ASSERT_TRUE(wav.opened);
    EXPECT_EQ(wav.sample_rate, 11025);
    // The first mark was out before the interrupt, and each message of 3300 samples fills a batch
    // of 6600 bytes, so the first text's 13200 samples had all been sent. The upper limit, 40 *
    // 13200 = 528000, shows that the speech was really cut.
    EXPECT_GE(wav.samples.size(), static_cast<std::size_t>(samples_per_text));
    EXPECT_LT(wav.samples.size(), static_cast<std::size_t>(sentences) * samples_per_text);
    // The engine may have made samples that were dropped by the stop, so the file can hold fewer
    // but not more.
    EXPECT_LE(wav.samples.size(), engine_->samples_produced());
    EXPECT_EQ(first_counter_break(wav.samples), wav.samples.size());

    // The next utterance speaks its own text, whole, and nothing of the
    // stopped one: its samples continue the counter where the engine stopped.
    configure_sizes({3300, 3300, 3300, 3300});
    // Must be read after the engine is idle and before the next run, because the counter goes on
    // from one utterance to the next.
    const unsigned first_sample = engine_->samples_produced();
    const ChildResult next = run_child(say({"--raw", "Next."}));
    ASSERT_EQ(next.exit_code, 0) << next.err;
    const std::vector<short> samples = samples_of_raw(next.out);
    EXPECT_EQ(samples.size(), static_cast<std::size_t>(samples_per_text));
    // A leftover sample of the stopped speech would carry a lower number and break the counter at
    // once.
    EXPECT_EQ(first_counter_break(samples, first_sample), samples.size());
}

// Another client takes the engine while eci-say speaks: eci-say ends at
// once, saying what happened, with a status of its own.
struct TakenCase {
    const char* name;
    // What the other client does; false when its call failed.
    std::function<bool(eci::ECI::Stub&, const std::string& engine, std::unique_ptr<support::TtsCall>&)>
        take_engine;
    // The reason eci-say prints in brackets, which differs with the kind of call that took the
    // engine.
    std::string message;
};

void PrintTo(const TakenCase& c, std::ostream* os) { *os << c.name; }

class EciSayCutShort : public EciSay, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(EciSayCutShort, EndsAtOnceWithTheReasonAndStatus6) {
    configure_sizes({3300, 3300, 3300, 3300}, 20000);
    const std::unique_ptr<ChildProcess> child = start_speaking(40);
    ASSERT_TRUE(child);

    // A channel of its own makes this a second client beside the eci-say process.
    auto stub = eci::ECI::NewStub(grpc::CreateChannel(address(), grpc::InsecureChannelCredentials()));
    // Kept outside the case's function so that the other stream stays open until eci-say has
    // ended. If it were closed early, the test would no longer show a takeover by a client that
    // keeps the engine.
    std::unique_ptr<support::TtsCall> other;
    ASSERT_TRUE(GetParam().take_engine(*stub, engine_->path_text(), other));
    // 40 sentences take 3 s or more; ending at once is well within 2 s.
    child->read_until([](const std::string&) { return false; }, std::chrono::seconds(2));
    // The read above waits for a condition that is never true, so it returns when the output
    // closes or 2 s have passed. The short wait then collects the exit code; an empty result means
    // that eci-say is still running.
    const std::optional<int> exit_code = child->wait(std::chrono::milliseconds(100));
    // The child is stopped before the assertion below leaves the test, so a failure does not leave
    // it speaking.
    if (!exit_code) child->stop();
    ASSERT_TRUE(exit_code) << "eci-say did not end within 2 s";
    EXPECT_EQ(*exit_code, 6) << child->err();
    // Compared in full: the marks went to standard output, so this line must be all there is on
    // standard error.
    EXPECT_EQ(child->err(),
              "eci-say: speech cut short by another client (" + GetParam().message + ")\n");
    const Wav wav = read_wav(wav_);
    ASSERT_TRUE(wav.opened) << "the audio so far is kept";
    EXPECT_GT(wav.samples.size(), 0u);
    // Only the AnotherStream case opens a stream; the other two leave this null.
    if (other) other->cancel();
}

INSTANTIATE_TEST_SUITE_P(
    Table, EciSayCutShort,
    ::testing::Values(TakenCase{"AnotherStream",
                                [](eci::ECI::Stub& stub, const std::string&,
                                   std::unique_ptr<support::TtsCall>& other) {
                                    other = std::make_unique<support::TtsCall>(stub);
                                    return other->speak("Another client's text.");
                                },
                                "another stream"},
                      TakenCase{"Stop",
                                [](eci::ECI::Stub& stub, const std::string&, auto&) {
                                    grpc::ClientContext context;
                                    // Without a deadline a call that the server never answers
                                    // would hang the test; after 10 s it fails instead.
                                    context.set_deadline(std::chrono::system_clock::now() +
                                                         std::chrono::seconds(10));
                                    eci::Empty request, reply;
                                    return stub.Stop(&context, request, &reply).ok();
                                },
                                "stop"},
                      TakenCase{"Init",
                                [](eci::ECI::Stub& stub, const std::string& engine, auto&) {
                                    grpc::ClientContext context;
                                    context.set_deadline(std::chrono::system_clock::now() +
                                                         std::chrono::seconds(10));
                                    eci::InitRequest request;
                                    // The same engine that is already speaking is asked for, so
                                    // even an Init that changes nothing about the engine must cut
                                    // the speech short.
                                    request.set_eci_path(engine);
                                    eci::InitReply reply;
                                    // Two things can fail: the call itself, shown by the status,
                                    // and the loading of the engine, shown in the reply. Both must
                                    // be good before the takeover counts.
                                    return stub.Init(&context, request, &reply).ok() && reply.ok();
                                },
                                "init"}),
    [](const auto& info) { return info.param.name; });

// The bundled engine as installed beside eci-say, found without --engine.
TEST_F(EciSay, SpeaksWithTheBundledEngineByDefault) {
    const std::filesystem::path bundled =
        std::filesystem::path(eci_say_path()).parent_path() / "engines" / "libeci-espeak.so";
    if (!std::filesystem::exists(bundled)) GTEST_SKIP() << bundled << " is not built";
    // Built without say(), which would name the test engine and so defeat the search for the
    // bundled one.
    const ChildResult result =
        run_child(eci_say_command({"--server", address(), "--wav", wav_.string(),
                                   "The quick brown fox jumps over the lazy dog again."}));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const Wav wav = read_wav(wav_);
    ASSERT_TRUE(wav.opened);
    EXPECT_EQ(wav.sample_rate, 11025);
    EXPECT_EQ(wav.channels, 1);
    // A real voice has no sample count known in advance, so the length is only held between loose
    // limits: 5513 to 55124 samples for a sentence of ten words.
    const double seconds = static_cast<double>(wav.samples.size()) / 11025;
    EXPECT_GT(seconds, 0.5);
    EXPECT_LT(seconds, 5.0);
    int loudest = 0;
    for (short sample : wav.samples)
        loudest = std::max(loudest, std::abs(static_cast<int>(sample)));
    // The peak of a 16-bit sample is 32767, so 1000 is about 3 percent of full scale: low enough
    // for quiet speech, yet well above a file of zeros or faint noise.
    EXPECT_GT(loudest, 1000) << "the speech is silent";
}

}  // namespace
