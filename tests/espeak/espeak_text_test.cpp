// Text handling of the bundled engine: decoding, markup escaping,
// dictionaries and the plan of an utterance.
#include <gtest/gtest.h>

#include <sstream>

#include "text.h"

namespace {

using namespace espeak_engine;

// Input and expected are compared as raw bytes, so a case can hold sequences that are not valid
// UTF-8. Both are built from literals and therefore end at the first zero byte.
struct DecodeCase {
    const char* name;
    const char* charset;
    std::string input;
    std::string expected;
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

// The rule behind the broken inputs is one question mark for each byte that cannot be decoded, not
// one for each character. The surrogate \xed\xa0\x80 gives three, a euro sign cut after two bytes
// gives two, and the good text around them stays as it is.
TEST_P(DecodeTest, GivesUtf8) {
    EXPECT_EQ(decode_to_utf8(GetParam().input, GetParam().charset), GetParam().expected);
}

// A \x escape takes in every hex digit that follows it, so a new case with a digit or a letter
// from a to f right after such a byte needs its literal split in two. The first field becomes the
// end of the test's name: keep it unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DecodeTest,
    testing::Values(DecodeCase{"Ascii", "ANSI_X3.4-1968", "plain text", "plain text"},
                    DecodeCase{"AsciiHighByte", "ANSI_X3.4-1968", "caf\xe9!", "caf?!"},
                    DecodeCase{"Latin1", "ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
                    DecodeCase{"Windows1252", "CP1252", "\x80 5", "\xe2\x82\xac 5"},
                    DecodeCase{"Utf8Kept", "UTF-8", "h\xc3\xa9 \xe2\x82\xac", "h\xc3\xa9 \xe2\x82\xac"},
                    DecodeCase{"Utf8Broken", "utf8", "a\xc3 b\xff", "a? b?"},
                    DecodeCase{"Utf8Surrogate", "UTF-8", "x\xed\xa0\x80y", "x???y"},
                    DecodeCase{"Utf8CutAtEnd", "UTF-8", "ok\xe2\x82", "ok??"},
                    DecodeCase{"UnknownSetReadAsUtf8", "NO-SUCH-SET", "\xc3\xa9\xff", "\xc3\xa9?"},
                    DecodeCase{"Empty", "UTF-8", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Escaping does not recognise entities that are already there: the ampersand of "&amp;" is escaped
// again. Text must therefore go through it exactly once. Bytes above ASCII pass unchanged.
TEST(EscapeTest, WritesMarkupCharactersAsEntities) {
    EXPECT_EQ(escape_markup("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
    EXPECT_EQ(escape_markup("&amp;"), "&amp;amp;");
    EXPECT_EQ(escape_markup("plain \xc3\xa9"), "plain \xc3\xa9");
}

// ---- Dictionary ------------------------------------------------------------------

Dictionary dictionary_of(int volume, const std::string& content, int* taken = nullptr) {
    Dictionary dictionary;
    std::istringstream input(content);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used
    // in a function that returns one.
    EXPECT_TRUE(dictionary.load(volume, input, taken));
    return dictionary;
}

// Entries holds one entry a line, the word and its replacement parted by a tab. The volume decides
// how a word is matched: 0 takes whole words and 1 the beginnings of words, both in any case,
// while 2 takes abbreviations exactly as written.
struct ApplyCase {
    const char* name;
    int volume;
    const char* entries;
    const char* text;
    const char* expected;
};

class ApplyTest : public testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyTest, ReplacesWhatTheVolumeMatches) {
    const Dictionary dictionary = dictionary_of(GetParam().volume, GetParam().entries);
    EXPECT_EQ(dictionary.apply(GetParam().text), GetParam().expected);
}

// In LongestStem both "in" and "inter" begin "internal"; the longer one wins and the rest of the
// word is kept, so B plus "nal" gives "Bnal". A stem has to begin the word, which is why
// "sidewalk" stays. The period in "Dr." belongs to the entry, so "Dr" without it is left alone.
INSTANTIATE_TEST_SUITE_P(
    Entries, ApplyTest,
    testing::Values(
        ApplyCase{"WholeWord", 0, "cat\tfeline\n", "a cat, cats; cat.", "a feline, cats; feline."},
        ApplyCase{"WordAnyCase", 0, "Cat\tfeline\n", "CAT cat Cat", "feline feline feline"},
        ApplyCase{"WordWithApostrophe", 0, "don't\tdo not\n", "I don't 'know'", "I do not 'know'"},
        ApplyCase{"NotInsideWords", 0, "cat\tX\n", "concat catalog", "concat catalog"},
        ApplyCase{"LastEntryWins", 0, "cat\tone\ncat\ttwo\n", "cat", "two"},
        ApplyCase{"Stem", 1, "walk\tmarch\n", "walking walked walk sidewalk",
                  "marching marched march sidewalk"},
        ApplyCase{"LongestStem", 1, "in\tA\ninter\tB\n", "internal inside", "Bnal Aside"},
        ApplyCase{"StemAnyCase", 1, "walk\tmarch\n", "Walking", "marching"},
        ApplyCase{"AbbreviationAsWritten", 2, "NASA\tthe space agency\n", "NASA nasa Nasa",
                  "the space agency nasa Nasa"},
        ApplyCase{"AbbreviationWithPeriod", 2, "Dr.\tDoctor\n", "Dr. Who and Dr No",
                  "Doctor Who and Dr No"},
        ApplyCase{"NonAsciiWord", 0, "caf\xc3\xa9\tcoffee shop\n", "le caf\xc3\xa9 ouvert",
                  "le coffee shop ouvert"},
        ApplyCase{"CarriageReturns", 0, "cat\tdog\r\n", "cat", "dog"},
        ApplyCase{"SpacesAroundFields", 0, "  cat \t  big dog  \n", "cat", "big dog"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DictionaryLoadTest, SkipsEveryLineThatIsNotAnEntry) {
    // Starts at a value that is no count, so a load that never writes it fails the check below.
    int taken = -1;
    // Nine lines, one entry. The others fail for a different reason each: a comment, a blank line,
    // no tab, an empty word, an empty replacement, two words in the first field, bytes that are
    // not UTF-8, and a comment after spaces. The load as a whole still succeeds, which the helper
    // checks.
    const Dictionary dictionary = dictionary_of(0,
                                                "# comment\tnot an entry\n"
                                                "\n"
                                                "no tab here\n"
                                                "\tno word\n"
                                                "no replacement\t\n"
                                                "two words\treplacement\n"
                                                "bad\xff\tbytes\n"
                                                "good\tfine\n"
                                                "   # indented comment\tx\n",
                                                &taken);
    EXPECT_EQ(taken, 1);
    // The text repeats words from the skipped lines, so an entry taken by mistake would show here
    // as well as in the count.
    EXPECT_EQ(dictionary.apply("good bad no two comment"), "fine bad no two comment");
}

TEST(DictionaryLoadTest, LoadReplacesOnlyItsOwnVolume) {
    Dictionary dictionary;
    std::istringstream words("cat\tfeline\n");
    std::istringstream stems("walk\tmarch\n");
    std::istringstream other_words("dog\tcanine\n");
    ASSERT_TRUE(dictionary.load(0, words));
    ASSERT_TRUE(dictionary.load(1, stems));
    ASSERT_TRUE(dictionary.load(0, other_words));
    // The second load of volume 0 dropped "cat" and brought "dog"; volume 1 was not touched, so
    // "walking" still becomes "march" plus "ing".
    EXPECT_EQ(dictionary.apply("cat dog walking"), "cat canine marching");
}

// A refused load reports false and adds nothing, so the dictionary is still empty after all three
// attempts.
TEST(DictionaryLoadTest, RefusesUnknownVolumesAndMissingFiles) {
    Dictionary dictionary;
    std::istringstream input("cat\tfeline\n");
    EXPECT_FALSE(dictionary.load(3, input));
    EXPECT_FALSE(dictionary.load(-1, input));
    EXPECT_FALSE(dictionary.load_file(0, "/nonexistent/words.dic"));
    EXPECT_TRUE(dictionary.empty());
}

// ---- Plan of an utterance -----------------------------------------------------------

Piece text(const std::string& t) { return Piece{false, t, 0}; }
// The flag tells a mark from text. A mark has no text, and its index is the caller's own number,
// which comes back in the plan's marks.
Piece mark(int index) { return Piece{true, {}, index}; }

// Marks lists the callers' numbers in order, wherever the marks stand. Those from first_inline up
// to but not including end_inline are written into the markup; the ones before that range come
// ahead of the spoken text and the ones after it follow the text.
struct PlanCase {
    const char* name;
    std::vector<Piece> pieces;
    std::string markup;
    std::vector<int> marks;
    std::size_t first_inline;
    std::size_t end_inline;
};

class PlanTest : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, PlacesTextAndMarks) {
    const UtterancePlan plan = plan_utterance(GetParam().pieces, nullptr);
    EXPECT_EQ(plan.markup, GetParam().markup);
    EXPECT_EQ(plan.marks, GetParam().marks);
    EXPECT_EQ(plan.first_inline, GetParam().first_inline);
    EXPECT_EQ(plan.end_inline, GetParam().end_inline);
}

// In MarkBetween the caller's mark 5 is written with the name "0", so the name must not be read as
// the caller's number. LeadingAndTrailing has marks 1, 2 and 3 but the empty range 1 to 1: mark 1
// precedes "Hi", the other two follow it and none is in the markup. With no text to speak, the
// markup is empty and the marks are still listed.
INSTANTIATE_TEST_SUITE_P(
    Pieces, PlanTest,
    testing::Values(
        PlanCase{"TextOnly", {text("Hello.")}, "Hello.", {}, 0, 0},
        PlanCase{"MarkBetween",
                 {text("One."), mark(5), text("Two.")},
                 "One.\n<mark name=\"0\"/>Two.",
                 {5},
                 0,
                 1},
        PlanCase{"LeadingAndTrailing", {mark(1), text("Hi"), mark(2), mark(3)}, "Hi", {1, 2, 3}, 1, 1},
        PlanCase{"TextsJoinedBySpace", {text("Hello"), text("world")}, "Hello world", {}, 0, 0},
        PlanCase{"SpaceKeptOnce", {text("Hello "), text("world")}, "Hello world", {}, 0, 0},
        PlanCase{"Escaped", {text("a<b & \"c\"")}, "a&lt;b &amp; &quot;c&quot;", {}, 0, 0},
        PlanCase{"ControlsBecomeSpaces", {text("a\nb\tc\x01")}, "a b c ", {}, 0, 0},
        PlanCase{"NoText", {mark(1), text("  "), mark(2)}, "", {1, 2}, 0, 0},
        PlanCase{"Nothing", {}, "", {}, 0, 0},
        PlanCase{"BlankTextsAtTheEdgesAreNotSpoken",
                 {text(" "), mark(1), text("x"), mark(2), text(" ")},
                 "x",
                 {1, 2},
                 1,
                 1},
        PlanCase{"SideBySide",
                 {text("a"), mark(1), mark(2), text("b")},
                 "a\n<mark name=\"0\"/>\n<mark name=\"1\"/>b",
                 {1, 2},
                 0,
                 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The replacement itself holds an ampersand and a less-than sign. Were the text escaped first,
// these would reach the markup raw and break it.
TEST(PlanDictionaryTest, AppliesTheDictionaryBeforeEscaping) {
    const Dictionary dictionary = dictionary_of(0, "and\t& more <\n");
    const UtterancePlan plan = plan_utterance({text("this and that")}, &dictionary);
    EXPECT_EQ(plan.markup, "this &amp; more &lt; that");
}

}  // namespace
