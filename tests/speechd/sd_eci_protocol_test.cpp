// sd_eci driven over its standard input and output as speech-dispatcher
// drives it, against the real eci-server (port 18951) with the test engine
// (a running sample counter, marks in order) and the bundled engine (speech).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "eci.grpc.pb.h"
#include "module_driver.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Both paths come from macros that the build must define as strings. Tests that count samples use
// the first engine, tests that measure sound the second.
const std::string test_engine = TEST_ENGINE_PATH;
const std::string bundled_engine = BUNDLED_ENGINE_PATH;

// The test engine's audio is a counter: every sample one more than the last.
bool samples_count_up(const std::vector<short>& samples) {
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // The counter wraps at 16 bits, so the comparison is made unsigned: 32767 is followed by
        // -32768, and 65535 + 1 becomes 0. Empty or single-sample input passes, which is why
        // callers also check the number of samples.
        if (static_cast<unsigned short>(samples[i]) != static_cast<unsigned short>(samples[i - 1] + 1))
            return false;
    }
    return true;
}

// The pitch of the loudest 0.2 s, in Hz: the lag of the highest
// autocorrelation between 60 and 400 Hz.
double pitch_of(const std::vector<short>& samples) {
    // 0.2 s at 11025 samples a second.
    constexpr std::size_t window = 2205;
    // Two windows are needed because the correlation reads past the first one by up to the longest
    // lag. Shorter input gives 0 Hz.
    if (samples.size() < 2 * window) return 0;
    std::size_t loudest = 0;
    double best_energy = -1;
    // Moves on by a quarter window, about 0.05 s. Keeping two windows inside the data bounds
    // `samples[i + lag]` below, as the lag stays under 2205.
    for (std::size_t start = 0; start + 2 * window <= samples.size(); start += window / 4) {
        double energy = 0;
        for (std::size_t i = start; i < start + window; ++i)
            energy += double(samples[i]) * samples[i];
        if (energy > best_energy) best_energy = energy, loudest = start;
    }
    int best_lag = 0;
    double best = -1e300;
    // Integer division gives lags 27 to 183, that is about 408 down to 60 Hz.
    for (int lag = 11025 / 400; lag <= 11025 / 60; ++lag) {
        double sum = 0;
        for (std::size_t i = loudest; i < loudest + window; ++i)
            sum += double(samples[i]) * samples[i + lag];
        // Only a strictly higher sum replaces the best, so of equal peaks the shortest lag wins,
        // not a multiple of the period. The first lag always beats -1e300, so `best_lag` is never
        // 0 in the division below, even for silence.
        if (sum > best) best = sum, best_lag = lag;
    }
    return 11025.0 / best_lag;
}

// Nothing more arrives within `quiet`.
bool stays_quiet(ModuleDriver& module, std::chrono::milliseconds quiet = 300ms) {
    // A line that does arrive is consumed, so this belongs at the end of an exchange. It costs the
    // full `quiet` time whenever it succeeds.
    return !module.line(quiet).has_value();
}

// One module in front of a server that the test runs.
class ModuleTest : public ::testing::Test {
protected:
    // The server must listen before the module starts: the empty server path gives the module none
    // to start itself, and INIT would then be answered with 399.
    void start(const std::string& engine, const std::string& test_engine_settings = "") {
        server_ = std::make_unique<ServerProcess>(test_engine_settings);
        ASSERT_TRUE(server_->listening()) << "eci-server did not start";
        module_ = std::make_unique<ModuleDriver>(module_config(engine, ""));
        ASSERT_THAT(module_->start_up(), ElementsAre(HasSubstr("299-"), "299 OK LOADED SUCCESSFULLY"))
            << module_->log();
    }
    // Sends a message and checks the two replies before its events.
    void speak(const std::string& command, const std::string& data) {
        // `data` goes out as it is. A line in it that starts with a dot must already have that dot
        // doubled, or a lone dot would end the message early.
        module_->send(command + "\n" + data + "\n.\n");
        // Both replies are read here, so the next line a test reads is the first event, `701
        // BEGIN`. Tests that expect a refusal send the command themselves instead of calling this.
        ASSERT_EQ(module_->line(), "202 OK RECEIVING MESSAGE");
        ASSERT_EQ(module_->line(), "200 OK SPEAKING") << module_->log();
    }
    // Takes `name=value` lines. The settings apply to messages sent later, so tests read a message
    // to its closing event before they change anything.
    void set(const std::string& settings) {
        module_->send("SET\n" + settings + "\n.\n");
        ASSERT_EQ(module_->line(), "203 OK RECEIVING SETTINGS");
        ASSERT_EQ(module_->line(), "203 OK SETTINGS RECEIVED");
    }
    // The module goes first, while its server still runs. The server must then be gone before the
    // next test, which needs the same fixed port.
    void TearDown() override {
        module_.reset();
        server_.reset();
    }
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<ModuleDriver> module_;
};

// ---- Commands with a fixed reply ------------------------------------------

struct ReplyCase {
    const char* name;
    const char* input;
    std::vector<std::string> expected;
};

// Only the protocol is checked here, so the engine is never asked to speak.
class Replies : public ModuleTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, AreThoseSpeechDispatcherWaitsFor) {
    start(test_engine);
    module_->send(GetParam().input);
    std::vector<std::string> lines;
    // Reads exactly as many lines as are expected; the quiet check at the end catches any line too
    // many. Stopping at the first missing line avoids waiting out the timeout once for each of the
    // others.
    for (std::size_t i = 0; i < GetParam().expected.size(); ++i) {
        auto next = module_->line();
        ASSERT_TRUE(next) << "after " << testing::PrintToString(lines);
        lines.push_back(*next);
    }
    EXPECT_EQ(lines, GetParam().expected);
    EXPECT_TRUE(stays_quiet(*module_));
}

// STOP and PAUSE have no reply of their own when nothing is being spoken: the three commands in
// the last case bring only the answer to QUIT. SET starts with 203, where AUDIO and LOGLEVEL start
// with 207.
INSTANTIATE_TEST_SUITE_P(
    Module, Replies,
    ::testing::Values(ReplyCase{"audio",
                                "AUDIO\naudio_output_method=server\naudio_pulse_device=default\n.\n",
                                {"207 OK RECEIVING AUDIO SETTINGS", "203 OK AUDIO INITIALIZED"}},
                      ReplyCase{"loglevel",
                                "LOGLEVEL\nlog_level=5\n.\n",
                                {"207 OK RECEIVING LOGLEVEL", "203 OK LOGLEVEL SET"}},
                      ReplyCase{
                          "settings",
                          "SET\npitch=10\npitch_range=0\nrate=-20\nvolume=100\npunctuation_mode=some\n"
                          "spelling_mode=off\ncap_let_recogn=none\nvoice=FEMALE1\nlanguage=en-GB\n"
                          "synthesis_voice=NULL\n.\n",
                          {"203 OK RECEIVING SETTINGS", "203 OK SETTINGS RECEIVED"}},
                      ReplyCase{"unknown", "FROBNICATE\n", {"300 ERR UNKNOWN COMMAND"}},
                      ReplyCase{"stop_when_silent", "STOP\nPAUSE\nQUIT\n", {"210 OK QUIT"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTest, ListsEveryLanguageAsAVoice) {
    start(test_engine);
    module_->send("LIST VOICES\n");
    // Voice lines start with `200-` and the last line with `200 `, and that difference is where
    // `reply` stops.
    const std::vector<std::string> lines = module_->reply();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "200 OK VOICE LIST SENT");
    EXPECT_EQ(lines.front(), "200-american-english\ten-US\tnone");
    EXPECT_THAT(lines, ::testing::Contains("200-german\tde-DE\tnone"));
    // The bundled engine has no Canadian French voice: speech-dispatcher
    // must not think this module speaks it.
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("fr-CA"))));
    // Leaves out the closing line. Two tabs mean three fields, so a tab inside a name would show
    // up here.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), '\t'), 2) << lines[i];
    }
}

// ---- Messages -----------------------------------------------------------------

TEST_F(ModuleTest, SpeaksSsmlWithMarksAndDotEscapedLines) {
    start(test_engine);
    // Three texts around two marks; a data line starting with a dot comes
    // doubled, and a line of one dot would end the message.
    speak("SPEAK",
          "<speak>First &amp; &lt;second&gt;<mark name=\"a&amp;b\"/>\n"
          "..<mark name='__spd_1'/>\n"
          "Third.</speak>");
    const Spoken spoken = module_->spoken();
    EXPECT_EQ(spoken.format_error, "");
    EXPECT_EQ(spoken.events.front(), "701 BEGIN");
    EXPECT_THAT(spoken.marks(), ElementsAre("a&b", "__spd_1"));
    EXPECT_EQ(spoken.closing(), "702 END");
    // The test engine speaks 3300 + 1000 samples for every text it gets.
    EXPECT_EQ(spoken.samples.size(), 3u * 4300u);
    // Any 256 counter values in a row include every low byte, 0x0A and 0x7D among them, so these
    // 12,900 samples pass through the escaping many times.
    EXPECT_TRUE(samples_count_up(spoken.samples)) << "audio bytes altered on the way (escaping?)";
    EXPECT_TRUE(stays_quiet(*module_)) << "events after the closing one";
}

TEST_F(ModuleTest, MarksComeInOrderWithTheAudioBetweenThem) {
    start(test_engine, "async=1;sizes=3300,3300,3300");
    speak("SPEAK", "<speak>One<mark name=\"m1\"/>Two<mark name=\"m2\"/>Three</speak>");
    const Spoken spoken = module_->spoken();
    EXPECT_THAT(spoken.events, ElementsAre("701 BEGIN", "700 m1", "700 m2", "702 END"));
    // `sizes` lists the blocks the engine gives for one text, here 3 × 3300 = 9900 samples, and
    // the marks divide the message into three texts.
    EXPECT_EQ(spoken.samples.size(), 3u * 9900u);
    EXPECT_TRUE(samples_count_up(spoken.samples));
}

TEST_F(ModuleTest, MarkNamesCannotAddLinesOfTheirOwn) {
    start(test_engine);
    // An entity line break, and a literal one (the message's lines are
    // joined with line breaks), inside mark names.
    speak("SPEAK",
          "<speak>One<mark name=\"x&#10;702 END&#10;701 BEGIN\"/>Two<mark name=\"y\n"
          "703 STOP\"/>Three</speak>");
    const Spoken spoken = module_->spoken();
    // `spoken` stops at the first closing event. A name that broke its line would therefore end
    // this list early with its own `702 END`, and leave the real events for the quiet check below
    // to find.
    EXPECT_THAT(spoken.events,
                ElementsAre("701 BEGIN", "700 x 702 END 701 BEGIN", "700 y 703 STOP", "702 END"));
    EXPECT_EQ(spoken.samples.size(), 3u * 4300u);
    EXPECT_TRUE(stays_quiet(*module_)) << "events after the closing one";
}

TEST_F(ModuleTest, BadCharacterEntitiesCostOnlyThemselves) {
    start(test_engine);
    // A correct surrogate pair, a lone high and a lone low surrogate.
    speak("SPEAK",
          "<speak>Smile &#xD83D;&#xDE00;<mark name=\"m\"/>then &#xD800; and &#xDE00; "
          "too</speak>");
    const Spoken spoken = module_->spoken();
    EXPECT_THAT(spoken.events, ElementsAre("701 BEGIN", "700 m", "702 END")) << module_->log();
    // One mark makes two texts, and both must be spoken in full although each of them holds an
    // entity outside the plain range.
    EXPECT_EQ(spoken.samples.size(), 2u * 4300u);
}

TEST_F(ModuleTest, MessageOfFiveMegabytesIsSpokenWithItsMarkInPlace) {
    // One block for each text the engine gets, so the sample count divided by 3300 is the number
    // of parts the module sent.
    start(test_engine, "async=1;sizes=3300");
    std::string half;
    while (half.size() < 2'500'000)
        half += "word" + std::to_string(half.size() % 1000) + " ";
    // The same text stands on both sides of the mark, so both sides must be cut into the same
    // number of parts.
    speak("SPEAK", "<speak>" + half + "<mark name=\"middle\"/>" + half + "</speak>");
    const Spoken spoken = module_->spoken(60s);
    EXPECT_THAT(spoken.events, ElementsAre("701 BEGIN", "700 middle", "702 END")) << module_->log();
    // The test engine speaks 3300 samples for each part of the text it gets:
    // as many parts on each side of the mark.
    ASSERT_EQ(spoken.samples_before_mark.size(), 1u);
    // Four parts or more, shared equally, means that each half was really split.
    EXPECT_GE(spoken.samples.size(), 4u * 3300u);
    EXPECT_EQ(spoken.samples_before_mark[0] * 2, spoken.samples.size());
    EXPECT_TRUE(samples_count_up(spoken.samples));
}

// `data` is bare text for CHAR, KEY and SOUND_ICON; only SPEAK carries SSML.
struct ShortMessage {
    const char* name;
    const char* command;
    const char* data;
};

class ShortMessages : public ModuleTest, public ::testing::WithParamInterface<ShortMessage> {};

TEST_P(ShortMessages, AreSpokenWithTheBundledEngine) {
    start(bundled_engine);
    speak(GetParam().command, GetParam().data);
    const Spoken spoken = module_->spoken();
    EXPECT_EQ(spoken.format_error, "");
    EXPECT_EQ(spoken.events.front(), "701 BEGIN");
    EXPECT_EQ(spoken.closing(), "702 END");
    // A word or a letter: between 0.1 and 3 seconds of sound, not silence.
    EXPECT_GT(spoken.samples.size(), 1100u);
    EXPECT_LT(spoken.samples.size(), 33075u);
    const short loudest = *std::max_element(spoken.samples.begin(), spoken.samples.end());
    // A run of the right length could still be silent, so the peak must also rise clearly above
    // zero; full scale is 32767.
    EXPECT_GT(loudest, 1000);
}

INSTANTIATE_TEST_SUITE_P(Module, ShortMessages,
                         ::testing::Values(ShortMessage{"char", "CHAR", "x"},
                                           ShortMessage{"key", "KEY", "shift_a"},
                                           ShortMessage{"sound_icon", "SOUND_ICON", "message"},
                                           ShortMessage{"speak", "SPEAK", "<speak>Hello.</speak>"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Stopping and pausing -------------------------------------------------------

// Slow speech: 20 blocks of 0.3 s, each after 50 ms.
const char* const slow_engine =
    "async=1;delay_us=50000;sizes=3300,3300,3300,3300,3300,3300,3300,3300,3300,3300";

TEST_F(ModuleTest, StopMidSpeechIsAnsweredAtOnceAndEndsTheMessage) {
    // 150 ms before every block: a 703 that waited for the engine to reach
    // its next block would come too late in most rounds.
    start(test_engine,
          "async=1;delay_us=150000;sizes=3300,3300,3300,3300,3300,3300,3300,3300,3300,3300");
    // In a single round the next block might happen to be due just after STOP and hide a late
    // answer, so the race is run several times.
    for (int round = 0; round < 5; ++round) {
        speak("SPEAK", "<speak>One<mark name=\"__spd_1\"/>Two</speak>");
        ASSERT_EQ(module_->line(), "701 BEGIN");
        ASSERT_TRUE(module_->line());  // the first audio header line: speech is under way
        const auto sent = Clock::now();
        module_->send("STOP\n");
        // Two lines have been taken already, so this picks up inside an audio event; only the
        // closing event is examined.
        const Spoken rest = module_->spoken(5s);
        const auto took = Clock::now() - sent;
        EXPECT_EQ(rest.closing(), "703 STOP") << "round " << round;
        // Less than the 150 ms between blocks, counted from before STOP was written.
        EXPECT_LT(took, 100ms) << "round " << round;
        EXPECT_TRUE(stays_quiet(*module_, 200ms)) << "events after 703 STOP in round " << round;
    }

    // The next message is whole.
    speak("SPEAK", "<speak>Again</speak>");
    const Spoken again = module_->spoken();
    EXPECT_EQ(again.closing(), "702 END");
    // One text of ten blocks. Audio left over from a stopped message, or a stop that still had
    // effect, would change this count.
    EXPECT_EQ(again.samples.size(), 10u * 3300u);
}

// A screen reader's keystrokes: a message stopped at once, then two more,
// the second replacing the first. Every message gets its closing event, the
// last one is spoken to its end, and the module keeps answering.
TEST_F(ModuleTest, SpeakStopSpeakSpeakEndsEveryMessage) {
    start(test_engine, "async=1;delay_us=200;sizes=3300,1000");
    for (int round = 0; round < 100; ++round) {
        // Everything goes out in one write, so STOP and the later messages are already waiting
        // when the module handles the first one. Waiting for replies in between would hide the
        // races this test is after.
        module_->send(
            "SPEAK\n<speak>One</speak>\n.\nSTOP\nSPEAK\n<speak>Two</speak>\n.\n"
            "SPEAK\n<speak>Three</speak>\n.\n");
        std::vector<std::string> closings;
        for (int message = 0; message < 3; ++message) {
            // The replies to a message come only after the closing event of the one before it, so
            // each round can be read strictly in order.
            ASSERT_EQ(module_->line(5s), "202 OK RECEIVING MESSAGE") << "round " << round;
            ASSERT_EQ(module_->line(5s), "200 OK SPEAKING") << "round " << round << module_->log();
            closings.push_back(module_->spoken(5s).closing());
        }
        ASSERT_EQ(closings[0], "703 STOP") << "round " << round;
        // The second message may finish before the third is read or be cut short by it, and both
        // are right. The first has a STOP right behind it, and the third has nothing after it in
        // the round, so their endings are fixed.
        ASSERT_THAT(closings[1], ::testing::AnyOf("702 END", "703 STOP")) << "round " << round;
        ASSERT_EQ(closings[2], "702 END") << "round " << round;
    }
    // After 300 messages the module must still read commands, with no event left over ahead of
    // this reply.
    module_->send("LIST VOICES\n");
    EXPECT_THAT(module_->reply(5s), ::testing::Contains("200 OK VOICE LIST SENT"));
}

// Another client takes the engine while a message is spoken: the module
// closes the message with 703 STOP at once, and speaks the next one whole.
struct TakenCase {
    // The context and the stream are handed in by reference because one case leaves its call open
    // after the function returns.
    const char* name;
    // What the other client does; false when its call failed.
    std::function<bool(eci::ECI::Stub&, std::unique_ptr<grpc::ClientContext>&,
                       std::unique_ptr<grpc::ClientReaderWriter<eci::TtsRequest, eci::TtsEvent>>&)>
        take_engine;
};

// GoogleTest finds this by its name and uses it to print the parameter; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const TakenCase& c, std::ostream* os) { *os << c.name; }

class EngineTaken : public ModuleTest, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(EngineTaken, ClosesTheMessageAtOnce) {
    start(test_engine, slow_engine);
    speak("SPEAK", "<speak>One<mark name=\"m1\"/>Two<mark name=\"m2\"/>Three</speak>");
    ASSERT_EQ(module_->line(), "701 BEGIN");
    ASSERT_TRUE(module_->line());  // the first audio header line: speech is under way
    auto stub =
        eci::ECI::NewStub(grpc::CreateChannel("127.0.0.1:18951", grpc::InsecureChannelCredentials()));
    // Declared before the stream so that it is destroyed after it: a gRPC call needs its context
    // for as long as it exists.
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientReaderWriter<eci::TtsRequest, eci::TtsEvent>> other;
    // Taken before the call, so the 500 ms below also cover connecting, as a gRPC channel connects
    // only when it is first used.
    const auto taken = Clock::now();
    ASSERT_TRUE(GetParam().take_engine(*stub, context, other));
    const Spoken rest = module_->spoken(5s);
    EXPECT_EQ(rest.closing(), "703 STOP");
    EXPECT_LT(Clock::now() - taken, 500ms);
    EXPECT_THAT(module_->log(), HasSubstr("cut short by another client"));
    // Set only by the stream case, whose call is still open here. The other two finish their calls
    // inside the function and leave this null.
    if (context) context->TryCancel();

    speak("SPEAK", "<speak>Again</speak>");
    const Spoken again = module_->spoken(20s);
    EXPECT_EQ(again.closing(), "702 END") << module_->log();
    // `slow_engine` lists ten blocks for each text, so a whole message of one text is 33,000
    // samples. Anything less means that the other client's call still cut into it.
    EXPECT_EQ(again.samples.size(), 10u * 3300u);
}

INSTANTIATE_TEST_SUITE_P(
    Module, EngineTaken,
    ::testing::Values(TakenCase{"AnotherStream",
                                [](eci::ECI::Stub& stub, auto& context, auto& call) {
                                    context = std::make_unique<grpc::ClientContext>();
                                    call = stub.Tts(context.get());
                                    eci::TtsRequest request;
                                    request.mutable_add_text()->set_text("Another client.");
                                    eci::TtsRequest synth;
                                    // Calling the accessor is what selects this field in the
                                    // request; it has no content to set.
                                    synth.mutable_synth();
                                    return call->Write(request) && call->Write(synth);
                                }},
                      TakenCase{"Stop",
                                [](eci::ECI::Stub& stub, auto&, auto&) {
                                    grpc::ClientContext context;
                                    // Keeps a server that does not answer from hanging the test.
                                    context.set_deadline(std::chrono::system_clock::now() + 10s);
                                    eci::Empty request, reply;
                                    return stub.Stop(&context, request, &reply).ok();
                                }},
                      TakenCase{"Init",
                                [](eci::ECI::Stub& stub, auto&, auto&) {
                                    grpc::ClientContext context;
                                    context.set_deadline(std::chrono::system_clock::now() + 10s);
                                    eci::InitRequest request;
                                    // The same engine the module already uses: bringing it up
                                    // again is enough to end the message.
                                    request.set_eci_path(test_engine);
                                    eci::InitReply reply;
                                    // Two separate failures: `Status` tells whether the call went
                                    // through, `reply.ok()` whether the engine came up.
                                    return stub.Init(&context, request, &reply).ok() && reply.ok();
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTest, PauseEndsAtTheNextSentenceMark) {
    start(test_engine, slow_engine);
    speak("SPEAK",
          "<speak>One<mark name=\"client\"/>Two<mark name=\"__spd_1\"/>Three<mark "
          "name=\"__spd_2\"/>Four</speak>");
    // PAUSE must fall inside `One`. The engine needs about half a second for the ten blocks of
    // each text, so it arrives well before `__spd_1`.
    ASSERT_EQ(module_->line(), "701 BEGIN");
    module_->send("PAUSE\n");
    const Spoken rest = module_->spoken(10s);
    // A mark with a client's own name is reported but passed over. The pause takes hold at the
    // next `__spd_` mark, which is itself still reported before 704.
    EXPECT_THAT(rest.marks(), ElementsAre("client", "__spd_1"));
    EXPECT_EQ(rest.closing(), "704 PAUSE");
    EXPECT_EQ(rest.samples.size(), 2u * 33000u) << "all of One and Two, none of Three";
    EXPECT_TRUE(stays_quiet(*module_));
}

// ---- Settings ----------------------------------------------------------------

// A setting sent between two messages changes what the second sounds like.
struct SettingCase {
    const char* name;
    const char* low;   // SET before the first message
    const char* high;  // SET before the second
    // Must grow with the setting, as the test only looks for an increase.
    double (*measure)(const std::vector<short>&);
    double ratio;  // measure(second) at least ratio × measure(first)
};

// Faster speech is shorter, so the inverse of the length rises with the rate: 22,050 samples are 2
// s and give 0.5. The lower bound of 1 avoids dividing by zero when there is no audio.
double inverse_seconds_of(const std::vector<short>& samples) {
    return 11025.0 / std::max<std::size_t>(samples.size(), 1);
}
double peak_of(const std::vector<short>& samples) {
    int peak = 0;
    // Widened to `int` first, because the magnitude of -32768 does not fit in a `short`.
    for (short s : samples)
        peak = std::max(peak, std::abs(int(s)));
    return peak;
}

class Settings : public ModuleTest, public ::testing::WithParamInterface<SettingCase> {};

// Both messages go through the same module and server, so the second SET has to replace a value
// already in use, not just fill in a fresh one.
TEST_P(Settings, SetBetweenMessagesChangeTheSpeech) {
    start(bundled_engine);
    const std::string text = "<speak>The quick brown fox jumps over the lazy dog.</speak>";
    set(GetParam().low);
    speak("SPEAK", text);
    const Spoken first = module_->spoken();
    set(GetParam().high);
    speak("SPEAK", text);
    const Spoken second = module_->spoken();
    ASSERT_EQ(first.closing(), "702 END");
    ASSERT_EQ(second.closing(), "702 END");
    const double before = GetParam().measure(first.samples), after = GetParam().measure(second.samples);
    EXPECT_GT(after, GetParam().ratio * before) << before << " then " << after;
}

// The ratios sit well under what the settings ask for, since speech does not follow them exactly:
// 450 against 80 words a minute is about 5.6 times, and 3 is enough to pass.
INSTANTIATE_TEST_SUITE_P(Module, Settings,
                         ::testing::Values(
                             // 80 against 450 words a minute.
                             SettingCase{"rate", "rate=-100", "rate=100", inverse_seconds_of, 3.0},
                             // Pitch baseline 0 against 100.
                             SettingCase{"pitch", "pitch=-100", "pitch=100", pitch_of, 1.3},
                             // Volume a quarter of the voice's own value against the maximum.
                             SettingCase{"volume", "volume=-75", "volume=100", peak_of, 2.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTest, LanguageChangeBringsTheEngineUpAgain) {
    start(bundled_engine);
    set("language=de");
    speak("SPEAK", "<speak>Guten Tag.</speak>");
    EXPECT_EQ(module_->spoken().closing(), "702 END");
    // 0x40000 is the engine's number for `de`. The log is checked because an ending of `702 END`
    // would look the same in any language.
    EXPECT_THAT(module_->log(), HasSubstr("language 0x40000"));
}

TEST_F(ModuleTest, VoiceTypeSetBetweenMessagesChangesTheVoice) {
    start(bundled_engine);
    const std::string text = "<speak>Good morning.</speak>";
    set("voice=MALE1");
    speak("SPEAK", text);
    const Spoken male = module_->spoken();
    set("voice=FEMALE1");
    speak("SPEAK", text);
    const Spoken female = module_->spoken();
    set("voice=MALE1");
    // Going back to the first voice shows that nothing of the second one stays behind.
    speak("SPEAK", text);
    const Spoken male_again = module_->spoken();
    ASSERT_EQ(male.closing(), "702 END");
    ASSERT_EQ(female.closing(), "702 END");
    ASSERT_EQ(male_again.closing(), "702 END");
    const double male_pitch = pitch_of(male.samples), female_pitch = pitch_of(female.samples);
    EXPECT_GT(female_pitch, 1.3 * male_pitch) << male_pitch << " Hz against " << female_pitch << " Hz";
    // Within a tenth, not equal: this compares the voices' pitch and not the samples.
    EXPECT_NEAR(pitch_of(male_again.samples), male_pitch, 0.1 * male_pitch);
}

// ---- Languages, and other clients of the same server ----------------------------

// The same sentence as spoken by the module in `language`, with a fresh
// module and server.
class LanguageTest : public ModuleTest {
protected:
    const std::string sentence = "<speak>Good morning to you.</speak>";
    // Returns the audio so that tests can compare it sample for sample, which relies on the engine
    // giving the same audio for the same text and settings. The check inside is not fatal because
    // GoogleTest's ASSERT macros need a function that returns nothing.
    std::vector<short> say() {
        speak("SPEAK", sentence);
        const Spoken spoken = module_->spoken();
        EXPECT_EQ(spoken.closing(), "702 END") << module_->log();
        return spoken.samples;
    }
};

TEST_F(LanguageTest, OneTheEngineLacksIsSpokenInTheDefaultLanguage) {
    start(bundled_engine);
    const std::vector<short> english = say();
    set("language=de");
    const std::vector<short> german = say();
    // Fatal, because the comparisons below prove nothing unless the two languages sound different.
    ASSERT_NE(german, english);
    // The first of these follows German, so hearing English shows a return to the default language
    // and not to the last one that worked.
    for (const char* lacking : {"language=ru", "language=pl-PL"}) {
        set(lacking);
        EXPECT_EQ(say(), english) << lacking << " was not spoken in English";
    }
    EXPECT_THAT(module_->log(), HasSubstr("the engine has no language ru; speaking en-US"));
    EXPECT_THAT(module_->log(), HasSubstr("the engine has no language pl-PL; speaking en-US"));
}

TEST_F(LanguageTest, AnotherClientsInitIsUndoneBeforeTheNextMessage) {
    start(bundled_engine);
    const std::vector<short> english = say();
    // Another client brings up German on the shared server.
    auto stub =
        eci::ECI::NewStub(grpc::CreateChannel("127.0.0.1:18951", grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    eci::InitRequest request;
    eci::InitReply reply;
    request.set_eci_path(bundled_engine);
    // German, as in the language table. The module is not told of the change and has to notice it
    // by itself before it speaks.
    request.set_voice_lang_id(0x40000);
    ASSERT_TRUE(stub->Init(&context, request, &reply).ok());
    ASSERT_TRUE(reply.ok()) << reply.message();
    EXPECT_EQ(say(), english) << "the other client's German engine spoke";
    EXPECT_THAT(module_->log(), HasSubstr("another client brought up the server's engine"));
    // Once is enough: the next message finds the module's own engine.
    EXPECT_EQ(say(), english);
    const std::string log = module_->log();
    // The first and last place are the same when the words occur once. They would also agree if
    // the words were missing, but the check above has already found them.
    EXPECT_EQ(log.find("another client"), log.rfind("another client")) << log;
}

// ---- A server that stops answering --------------------------------------------------

TEST_F(ModuleTest, FrozenServerCostsAMessageAFewSecondsAndSpeaksWhenItThaws) {
    start(test_engine);
    // A frozen server still holds its connections, so calls to it are not refused but go
    // unanswered, and only a time limit in the module can end them.
    server_->send_signal(SIGSTOP);
    // A language change needs Init; an unchanged one only the engine check.
    for (const char* settings : {"language=de", "rate=10"}) {
        set(settings);
        const auto sent = Clock::now();
        // Sent by hand because `speak` insists on `200 OK SPEAKING`, and here the second reply is
        // the error.
        module_->send("SPEAK\n<speak>Anyone there?</speak>\n.\n");
        EXPECT_EQ(module_->line(), "202 OK RECEIVING MESSAGE");
        EXPECT_EQ(module_->line(10s), "301 ERROR CANT SPEAK") << settings;
        // The wait above allows 10 s, so an answer that is merely slow is reported here instead of
        // as a missing line.
        EXPECT_LT(Clock::now() - sent, 8s) << settings;
        // The module reads its commands again.
        module_->send("LIST VOICES\n");
        EXPECT_THAT(module_->reply(1s), ::testing::Contains("200 OK VOICE LIST SENT"));
    }
    server_->send_signal(SIGCONT);
    // The same module and server go on, so neither failed message may have left the module unable
    // to speak.
    speak("SPEAK", "<speak>Back again.</speak>");
    EXPECT_EQ(module_->spoken().closing(), "702 END") << module_->log();
}

// ---- Without a server ------------------------------------------------------------

TEST_F(ModuleTest, MessageWithNoServerRunningCannotBeSpoken) {
    start(test_engine);
    // Killed only after INIT succeeded: the module has to find out about the loss when the message
    // comes.
    server_->kill_now();
    module_->send("SPEAK\n<speak>Nobody listens.</speak>\n.\n");
    EXPECT_EQ(module_->line(), "202 OK RECEIVING MESSAGE");
    EXPECT_EQ(module_->line(), "301 ERROR CANT SPEAK");
    EXPECT_THAT(module_->log(), HasSubstr("no eci-server listens at 127.0.0.1:18951"));
    // Failing to speak does not end the module; it still answers QUIT and exits with status 0.
    module_->send("QUIT\n");
    EXPECT_EQ(module_->line(), "210 OK QUIT");
    EXPECT_EQ(module_->wait_exit(5s), 0);
}

// `reason` is a part of the first reply line, not all of it.
struct InitFailure {
    const char* name;
    std::string engine;
    std::string server_binary;
    const char* reason;
};

// Not built on `ModuleTest`, whose `start` brings up a server; these cases need the port free.
class InitFailures : public ::testing::TestWithParam<InitFailure> {};

TEST_P(InitFailures, AreReportedWith399AndAReason) {
    // The port is fixed, so a server left over from elsewhere would answer the module and make the
    // case meaningless.
    ASSERT_FALSE(server_answers(200ms)) << "something already listens on 18951";
    ModuleDriver module(module_config(GetParam().engine, GetParam().server_binary));
    const std::vector<std::string> reply = module.start_up();
    ASSERT_EQ(reply.size(), 2u) << testing::PrintToString(reply);
    // The reason travels in the continuation line, `399-`; the closing line is the same for every
    // failure.
    EXPECT_EQ(reply[0].substr(0, 4), "399-");
    EXPECT_THAT(reply[0], HasSubstr(GetParam().reason));
    EXPECT_EQ(reply[1], "399 ERR CANT INIT MODULE");
    module.send("QUIT\n");
    EXPECT_EQ(module.line(), "210 OK QUIT");
    // The module object still exists at this point, so it is QUIT that must have ended the server,
    // not the destructor.
    EXPECT_FALSE(server_answers(200ms)) << "a server it started outlived it";
}

// The cases differ in how far the module can get: with no server path it has nothing to start,
// with a wrong one the start fails, and with the real one only the engine is missing.
INSTANTIATE_TEST_SUITE_P(
    Module, InitFailures,
    ::testing::Values(InitFailure{"no_server_and_none_to_start", test_engine, "",
                                  "no eci-server listens at 127.0.0.1:18951"},
                      InitFailure{"server_binary_missing", test_engine, "/nonexistent/eci-server",
                                  "/nonexistent/eci-server cannot be run"},
                      InitFailure{"engine_missing", "/nonexistent/libengine.so", ECI_SERVER_PATH,
                                  "cannot bring up the engine /nonexistent/libengine.so"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModuleStartsServer, OnTheFirstMessageWhenNoneListensAndEndsItOnQuit) {
    ASSERT_FALSE(server_answers(200ms)) << "something already listens on 18951";
    ModuleDriver module(module_config(bundled_engine, ECI_SERVER_PATH));
    ASSERT_THAT(module.start_up(), ElementsAre(HasSubstr("299-"), "299 OK LOADED SUCCESSFULLY"))
        << module.log();
    // speech-dispatcher initializes every module it finds: the server waits
    // for the first message.
    EXPECT_THAT(module.log(), Not(HasSubstr("started " ECI_SERVER_PATH)));
    EXPECT_FALSE(server_answers(200ms)) << "a server was started before any message";
    module.send("SPEAK\n<speak>Hello.</speak>\n.\n");
    EXPECT_EQ(module.line(), "202 OK RECEIVING MESSAGE");
    // The server is started between the previous reply and this one, so the default 15 s must
    // cover its start and that of the engine.
    EXPECT_EQ(module.line(), "200 OK SPEAKING");
    EXPECT_EQ(module.spoken().closing(), "702 END");
    EXPECT_THAT(module.log(), HasSubstr("started " ECI_SERVER_PATH));
    module.send("QUIT\n");
    EXPECT_EQ(module.line(), "210 OK QUIT");
    // Waits for the exit first, so that the check below sees the port after the module has
    // finished cleaning up.
    EXPECT_EQ(module.wait_exit(5s), 0);
    EXPECT_FALSE(server_answers(300ms));
}

}  // namespace
