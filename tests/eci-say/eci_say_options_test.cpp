// eci-say's command line: what good arguments set, and which error a bad one gives.
#include <gtest/gtest.h>

#include <functional>

#include "tools/eci-say/options.h"

namespace {

using client::Options;
using client::parse_options;

// One command line that must parse, with the checks to run on the options it gives.
struct GoodCase {
    const char* name;
    std::vector<std::string> args;
    // Called only after the parse succeeded, so it may read the options without looking for an
    // error.
    std::function<void(const Options&)> check;
};

// Test names carry the case's name; the rest is not printed.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class GoodArguments : public ::testing::TestWithParam<GoodCase> {};

// The assertion leaves the test on a parse error and prints its text, so a case's checks do not
// run on options from a failed parse.
TEST_P(GoodArguments, ParseAsExpected) {
    const auto result = parse_options(GetParam().args);
    ASSERT_TRUE(result.ok()) << result.error;
    GetParam().check(result.options);
}

// The last argument names each test after its case, so the names must be unique and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodArguments,
    ::testing::Values(
        GoodCase{"WavOnlyKeepsDefaults",
                 {"--wav", "a.wav", "Hello"},
                 [](const Options& o) {
                     EXPECT_EQ(o.wav_path, "a.wav");
                     EXPECT_FALSE(o.raw);
                     EXPECT_EQ(o.server, "127.0.0.1:18951");
                     EXPECT_EQ(o.engine, "");
                     // 0x10000 is 65536, the language used when --lang is absent.
                     EXPECT_EQ(o.language, 0x10000u);
                     // All four settings read as false when no option gave them, which keeps "not
                     // given" apart from a chosen value.
                     EXPECT_FALSE(o.rate || o.pitch || o.volume || o.voice);
                     EXPECT_FALSE(o.marks);
                     EXPECT_EQ(o.text, std::vector<std::string>{"Hello"});
                 }},
        GoodCase{"RawWithoutTextReadsInput",
                 {"--raw"},
                 [](const Options& o) {
                     EXPECT_TRUE(o.raw);
                     // Missing text is no error at this stage: the empty list is how the parser
                     // reports that the text comes from elsewhere.
                     EXPECT_TRUE(o.text.empty());
                 }},
        GoodCase{"EveryValueOption",
                 {"--raw", "--server", "localhost:5000", "--engine", "/x/e.so", "--lang", "131072",
                  "--rate", "250", "--pitch", "0", "--volume", "200", "--voice", "3", "--marks"},
                 [](const Options& o) {
                     EXPECT_EQ(o.server, "localhost:5000");
                     EXPECT_EQ(o.engine, "/x/e.so");
                     // The same option takes decimal and hexadecimal: 131072 is 0x20000.
                     EXPECT_EQ(o.language, 131072u);
                     // Rate 250 and volume 200 are the highest values accepted and pitch 0 is the
                     // lowest, so this case also holds the inclusive ends of the ranges.
                     EXPECT_EQ(o.rate, 250);
                     EXPECT_EQ(o.pitch, 0);
                     EXPECT_EQ(o.volume, 200);
                     EXPECT_EQ(o.voice, 3u);
                     EXPECT_TRUE(o.marks);
                 }},
        GoodCase{"HexLanguage",
                 {"--raw", "--lang", "0x30001"},
                 [](const Options& o) { EXPECT_EQ(o.language, 0x30001u); }},
        GoodCase{"UpperCaseHexPrefix",
                 {"--raw", "--lang=0XFFFFFFFF"},
                 [](const Options& o) { EXPECT_EQ(o.language, 0xFFFFFFFFu); }},
        GoodCase{"ValuesAfterEquals",
                 {"--wav=o.wav", "--rate=80", "--server=[::1]:18951"},
                 [](const Options& o) {
                     EXPECT_EQ(o.wav_path, "o.wav");
                     EXPECT_EQ(o.rate, 80);
                     // An IPv6 host keeps its brackets in the stored address. They tell the host's
                     // colons from the one before the port, and the bare form "::1:18951" is
                     // refused in the table of bad arguments.
                     EXPECT_EQ(o.server, "[::1]:18951");
                 }},
        GoodCase{"TextWordsInOrderAroundOptions",
                 {"Hello", "--raw", "big", "world."},
                 [](const Options& o) {
                     // The option between the words is taken out without disturbing their order.
                     EXPECT_EQ(o.text, (std::vector<std::string>{"Hello", "big", "world."}));
                 }},
        GoodCase{"DoubleDashMakesTheRestText",
                 {"--raw", "--", "--marks", "-5"},
                 [](const Options& o) {
                     // After the double dash "--marks" is a word to speak, so the flag must stay
                     // unset, and the double dash itself is not kept as text.
                     EXPECT_FALSE(o.marks);
                     EXPECT_EQ(o.text, (std::vector<std::string>{"--marks", "-5"}));
                 }},
        GoodCase{"LoneDashIsText",
                 {"--raw", "-"},
                 [](const Options& o) { EXPECT_EQ(o.text, std::vector<std::string>{"-"}); }},
        GoodCase{"HelpNeedsNoOutput", {"--help"}, [](const Options& o) { EXPECT_TRUE(o.help); }},
        GoodCase{"ShortHelp", {"-h", "--rate", "80"}, [](const Options& o) { EXPECT_TRUE(o.help); }},
        GoodCase{"UnixSocketServer",
                 {"--raw", "--server", "unix:/tmp/eci.sock"},
                 [](const Options& o) { EXPECT_EQ(o.server, "unix:/tmp/eci.sock"); }},
        GoodCase{"LastValueWins",
                 {"--raw", "--rate", "10", "--rate", "20"},
                 [](const Options& o) { EXPECT_EQ(o.rate, 20); }},
        GoodCase{"ShortOptions",
                 {"-w", "a.wav", "-l", "0x20000", "-r", "80", "-p", "40", "-v", "2", "Hi"},
                 [](const Options& o) {
                     EXPECT_EQ(o.wav_path, "a.wav");
                     EXPECT_EQ(o.language, 0x20000u);
                     EXPECT_EQ(o.rate, 80);
                     EXPECT_EQ(o.pitch, 40);
                     EXPECT_EQ(o.voice, 2u);
                     // The short -v stands for --voice, so the 2 must land there and leave the
                     // volume unset.
                     EXPECT_FALSE(o.volume);
                     EXPECT_EQ(o.text, std::vector<std::string>{"Hi"});
                 }},
        GoodCase{"ShortOptionsWithJoinedValues",
                 {"-r80", "-wout.wav"},
                 [](const Options& o) {
                     // The value starts right after the option's letter: "-r80" gives the rate 80
                     // and "-wout.wav" the path "out.wav".
                     EXPECT_EQ(o.rate, 80);
                     EXPECT_EQ(o.wav_path, "out.wav");
                 }},
        GoodCase{"DashWavIsStandardOutput",
                 {"-w", "-", "Hi"},
                 [](const Options& o) {
                     EXPECT_EQ(o.wav_path, "-");
                     // A dash as the WAV path still means WAV, not raw samples, yet
                     // audio_to_stdout() is true for it. Code that must keep other output away
                     // from the audio has to ask that method and not look at `raw` alone.
                     EXPECT_FALSE(o.raw);
                     EXPECT_TRUE(o.audio_to_stdout());
                     EXPECT_EQ(o.text, std::vector<std::string>{"Hi"});
                 }},
        GoodCase{"WavFileIsNotStandardOutput",
                 {"-w", "a.wav"},
                 [](const Options& o) { EXPECT_FALSE(o.audio_to_stdout()); }},
        GoodCase{"TextFile",
                 {"--raw", "-f", "text.txt"},
                 [](const Options& o) {
                     EXPECT_EQ(o.text_file, "text.txt");
                     // A text file leaves the word list empty. Words given together with a file
                     // are refused, as TextFileAndTextWords checks.
                     EXPECT_TRUE(o.text.empty());
                 }},
        GoodCase{"TextFileLongForm",
                 {"--raw", "--file=-"},
                 [](const Options& o) { EXPECT_EQ(o.text_file, "-"); }},
        GoodCase{
            "VersionNeedsNoOutput", {"--version"}, [](const Options& o) { EXPECT_TRUE(o.version); }}),
    [](const auto& info) { return info.param.name; });

// One command line that must be refused, with the piece of the message that tells the user why.
struct BadCase {
    const char* name;
    std::vector<std::string> args;
    // Only a part is compared, so the rest of the wording can change without breaking the case.
    const char* error_part;  // must appear in the error text
};

// Test names carry the case's name; the rest is not printed.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadArguments : public ::testing::TestWithParam<BadCase> {};

// Checks that the parse fails, that the message names the cause, and that it has no line break,
// since eci-say reports a failure as a single line.
TEST_P(BadArguments, AreRefusedWithAClearReason) {
    const auto result = parse_options(GetParam().args);
    ASSERT_FALSE(result.ok());
    // The whole message is printed on a mismatch, because the expected part alone would not show
    // what the parser objected to.
    EXPECT_NE(result.error.find(GetParam().error_part), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find('\n'), std::string::npos) << "one line: " << result.error;
}

// Number cases sit one step outside a range where they can: 251 for a limit of 250, 101 for 100,
// 201 for 200, 65536 for a port, and 0x100000000, which is one more than 32 bits hold. Errors for
// short options must name the long form, so "-r 300" is answered with "--rate takes ...".
INSTANTIATE_TEST_SUITE_P(
    Table, BadArguments,
    ::testing::Values(BadCase{"NoOutput", {"Hello"}, "--wav FILE or --raw"},
                      BadCase{"BothOutputs", {"--raw", "--wav", "a.wav"}, "exclude each other"},
                      BadCase{"UnknownOption", {"--raw", "--speed", "3"}, "unknown option --speed"},
                      BadCase{"UnknownShortOption", {"--raw", "-x"}, "unknown option -x"},
                      BadCase{"MissingValue", {"--raw", "--rate"}, "--rate needs a value"},
                      BadCase{"RateAboveRange",
                              {"--raw", "--rate", "251"},
                              "--rate takes a whole number from 0 to 250"},
                      BadCase{"PitchAboveRange", {"--raw", "--pitch", "101"}, "from 0 to 100"},
                      BadCase{"NegativeVolume", {"--raw", "--volume", "-1"}, "--volume takes"},
                      BadCase{"VolumeAboveRange",
                              {"--raw", "--volume", "201"},
                              "--volume takes a whole number from 0 to 200"},
                      BadCase{"RateNotANumber", {"--raw", "--rate", "fast"}, "not 'fast'"},
                      BadCase{"RateWithTrailingJunk", {"--raw", "--rate", "80x"}, "not '80x'"},
                      BadCase{"EmptyRateAfterEquals", {"--raw", "--rate="}, "--rate takes"},
                      BadCase{"LanguageOverflow", {"--raw", "--lang", "0x100000000"}, "--lang takes"},
                      BadCase{"LanguageBadHex", {"--raw", "--lang", "0xG"}, "--lang takes"},
                      BadCase{"LanguageBarePrefix", {"--raw", "--lang", "0x"}, "--lang takes"},
                      BadCase{"NegativeVoice", {"--raw", "--voice", "-2"}, "--voice takes"},
                      BadCase{"ServerWithoutPort", {"--raw", "--server", "localhost"}, "HOST:PORT"},
                      BadCase{"ServerPortZero", {"--raw", "--server", "127.0.0.1:0"}, "HOST:PORT"},
                      BadCase{"ServerPortTooBig", {"--raw", "--server", "127.0.0.1:65536"}, "HOST:PORT"},
                      BadCase{"ServerEmptyHost", {"--raw", "--server", ":18951"}, "HOST:PORT"},
                      BadCase{"ServerBareIpv6", {"--raw", "--server", "::1:18951"}, "HOST:PORT"},
                      BadCase{"EmptyEngine", {"--raw", "--engine", ""}, "--engine takes"},
                      BadCase{"FlagWithValue", {"--raw=yes"}, "--raw takes no value"},
                      BadCase{"ShortRateAboveRange",
                              {"--raw", "-r", "300"},
                              "--rate takes a whole number from 0 to 250"},
                      BadCase{"ShortPitchNotANumber", {"--raw", "-p", "high"}, "--pitch takes"},
                      BadCase{"ShortLanguageBadHex", {"--raw", "-l", "0xZ"}, "--lang takes"},
                      BadCase{"ShortWavMissingValue", {"-w"}, "--wav needs a value"},
                      BadCase{"UnknownShortLetter", {"--raw", "-q"}, "unknown option -q"},
                      BadCase{"EmptyTextFile", {"--raw", "--file="}, "--file takes a file name"},
                      BadCase{"TextFileAndTextWords", {"--raw", "-f", "t.txt", "Hello"}, "not both"},
                      BadCase{"DashWavAndRaw", {"--raw", "-w", "-"}, "exclude each other"}),
    [](const auto& info) { return info.param.name; });

// One text for parse_number() with its upper limit and the expected outcome.
struct NumberCase {
    const char* name;
    const char* text;
    std::uint32_t max;
    // Holds the number, or is empty when the text must be refused. "0" expects a present 0 and ""
    // expects no value, and the comparison tells the two apart.
    std::optional<std::uint32_t> expected;
};

// Test names carry the case's name; the rest is not printed.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class Numbers : public ::testing::TestWithParam<NumberCase> {};

// Compares the optional results as a whole, so one line covers both accepted and refused texts.
TEST_P(Numbers, ParseDecimalAndHexWithinTheLimit) {
    EXPECT_EQ(client::parse_number(GetParam().text, GetParam().max), GetParam().expected);
}

// The limit is inclusive: with 250 as the maximum, "250" passes and "251" does not. 4294967296 is
// one above the 32-bit maximum and would wrap to 0 if it were cut down, while the 23-digit text is
// too large even for 64 bits. A sign or a leading space is refused, but leading zeros are
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, Numbers,
    ::testing::Values(NumberCase{"Zero", "0", 10, 0u}, NumberCase{"AtLimit", "250", 250, 250u},
                      NumberCase{"AboveLimit", "251", 250, std::nullopt},
                      NumberCase{"Hex", "0x10000", UINT32_MAX, 0x10000u},
                      NumberCase{"HexMixedCase", "0xaBc", UINT32_MAX, 0xABCu},
                      NumberCase{"LargestUnsigned", "4294967295", UINT32_MAX, 4294967295u},
                      NumberCase{"Overflow", "4294967296", UINT32_MAX, std::nullopt},
                      NumberCase{"LongOverflow", "99999999999999999999999", UINT32_MAX, std::nullopt},
                      NumberCase{"Empty", "", 10, std::nullopt},
                      NumberCase{"Plus", "+5", 10, std::nullopt},
                      NumberCase{"Space", " 5", 10, std::nullopt},
                      NumberCase{"LeadingZeroDecimal", "007", 10, 7u}),
    [](const auto& info) { return info.param.name; });

TEST(Usage, NamesEveryOptionAndTheServerCommand) {
    const std::string usage = client::usage_text();
    // The short options are searched with their comma because the bare text "-w" would also be
    // found inside "--wav", and the check would pass without the short form being listed.
    for (const char* option :
         {"--wav",   "--raw",    "--server", "--engine", "--lang",    "--voice", "--rate",
          "--pitch", "--volume", "--marks",  "--help",   "--version", "--file",  "-w,",
          "-f,",     "-l,",      "-v,",      "-r,",      "-p,",       "-h,"}) {
        // Not a fatal check, so one run reports all the options that the text leaves out.
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    // The installed command, not a path in the build tree.
    EXPECT_NE(usage.find("Start a server with: eci-server\n"), std::string::npos);
    // A help text that shows a build path would be of no use once the program is installed.
    EXPECT_EQ(usage.find("build/"), std::string::npos);
}

}  // namespace
