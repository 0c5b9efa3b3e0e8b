// sd_eci's text handling on its own: SSML into text and marks, the audio
// event's escaping, languages, voices and the scaling of settings.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speechd/message.h"

namespace {

using sd_eci::Piece;

// Builds an expected text piece; with `mark` below, it lets each table row read as the sequence
// the parser should give. The vectors are compared whole, so a wrong order or an extra empty piece
// fails too.
Piece text(const char* value) { return {Piece::text, value}; }
Piece mark(const char* value) { return {Piece::mark, value}; }

// `name` becomes the test's name through the lambda at the end of the table, so it must be unique
// and hold only letters, digits and underscores.
struct SsmlCase {
    const char* name;
    std::string ssml;
    std::vector<Piece> pieces;
};

class Ssml : public ::testing::TestWithParam<SsmlCase> {};

TEST_P(Ssml, SplitsIntoTextAndMarks) {
    EXPECT_EQ(sd_eci::parse_ssml(GetParam().ssml), GetParam().pieces);
}

// An element that is dropped does not split the text: `a<mark id="y"/>b` has no name to report and
// gives the one piece `ab`. An empty message gives no piece at all, not an empty one. In a mark
// name each control character becomes its own space, so CR, tab, ESC and DEL after `STOP` leave
// four. The three bytes ED A0 80, a surrogate written as UTF-8, become a single replacement
// character. The expected strings are broken after `\xBD` because a hex escape would swallow a
// following `b`, `c` or `A`.
INSTANTIATE_TEST_SUITE_P(
    Message, Ssml,
    ::testing::Values(
        SsmlCase{"plain", "<speak>Hello there.</speak>", {text("Hello there.")}},
        SsmlCase{"entities",
                 "<speak>a &lt;b&gt; &amp; &quot;c&apos; &#233;&#x263A;</speak>",
                 {text("a <b> & \"c' \xC3\xA9\xE2\x98\xBA")}},
        SsmlCase{"unknown_entity_kept", "<speak>R&D; &nbsp; &#0;</speak>", {text("R&D; &nbsp; &#0;")}},
        SsmlCase{"marks",
                 "<speak>One<mark name=\"m1\"/>Two<mark name='__spd_2' />Three</speak>",
                 {text("One"), mark("m1"), text("Two"), mark("__spd_2"), text("Three")}},
        SsmlCase{"mark_name_escaped",
                 "<speak><mark name=\"a&amp;b&quot;\"/>x</speak>",
                 {mark("a&b\""), text("x")}},
        SsmlCase{"other_elements_dropped",
                 "<speak><prosody rate=\"fast\">Fast</prosody> <say-as "
                 "interpret-as=\"characters\">ab</say-as></speak>",
                 {text("Fast ab")}},
        SsmlCase{"marker_lookalikes_are_not_marks",
                 "<speak><marker name=\"x\"/>a<mark id=\"y\"/>b</speak>",
                 {text("ab")}},
        SsmlCase{"lone_angle_bracket_kept", "2 < 3", {text("2 < 3")}},
        SsmlCase{"lines_kept", "<speak>one\ntwo</speak>", {text("one\ntwo")}},
        SsmlCase{"empty", "<speak></speak>", {}},
        // Mark names go back on a protocol line: nothing in them may end it.
        SsmlCase{"mark_name_line_breaks_become_spaces",
                 "<speak>a<mark name=\"x&#10;702 END&#10;701 BEGIN\"/>b</speak>",
                 {text("a"), mark("x 702 END 701 BEGIN"), text("b")}},
        SsmlCase{"mark_name_control_characters_become_spaces",
                 "<speak><mark name=\"x\n703 STOP\r\t&#27;&#127;\"/>b</speak>",
                 {mark("x 703 STOP    "), text("b")}},
        // Every text piece is valid UTF-8, whatever the entities say.
        SsmlCase{"surrogate_pair_entities_are_one_character",
                 "<speak>smile &#xD83D;&#xDE00; &#55357;&#56832;!</speak>",
                 {text("smile \xF0\x9F\x98\x80 \xF0\x9F\x98\x80!")}},
        SsmlCase{"lone_surrogates_become_replacement_characters",
                 "<speak>a&#xD800;b&#xDE00;c&#xD83D;&#x41;d&#xDBFF;</speak>",
                 {text("a\xEF\xBF\xBD"
                       "b\xEF\xBF\xBD"
                       "c\xEF\xBF\xBD"
                       "Ad\xEF\xBF\xBD")}},
        SsmlCase{"bytes_that_are_not_utf8_become_replacement_characters",
                 "<speak>a\xFF b\xC3 c\xED\xA0\x80 d<mark name=\"m\xFE\"/></speak>",
                 {text("a\xEF\xBF\xBD b\xEF\xBF\xBD c\xEF\xBF\xBD d"), mark("m\xEF\xBF\xBD")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioEvent, EscapesLineFeedsAndTheEscapeByteAndCountsSamples) {
    // The length is given because the data holds a zero byte, where a plain C string would end.
    // Six bytes are three 16-bit samples.
    const std::string pcm("\x0A\x7D\x00\x2A\x5D\x7E", 6);
    const std::string event = sd_eci::audio_event(pcm);
    const std::string header =
        "705-bits=16\n705-num_channels=1\n705-sample_rate=11025\n705-num_samples=3\n705-big_endian="
        "0\n705-AUDIO";
    // Fatal on purpose: `substr` below throws when the event is shorter than the header.
    ASSERT_EQ(event.substr(0, header.size()), header);
    // After the header comes a zero byte, then the data. 0A and 7D go out as 7D followed by the
    // byte with bit 0x20 flipped: 7D 2A and 7D 5D. A 2A or 5D that stands alone in the data passes
    // unchanged, and `num_samples` counts the three samples before escaping. The 20 bytes are 1
    // zero, 8 of data and the 11 of the closing line with its two line feeds.
    EXPECT_EQ(event.substr(header.size()),
              std::string("\0\x7D\x2A\x7D\x5D\x00\x2A\x5D\x7E\n705 AUDIO\n", 20));
}

// `limit` counts bytes, not characters.
struct SplitCase {
    const char* name;
    std::string text;
    std::size_t limit;
    std::vector<std::string> parts;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

// Besides the exact parts, two rules hold for every input here: no part exceeds the limit, and the
// parts joined give the text back byte for byte, so separators stay at the end of a part.
TEST_P(Split, CutsAtWordsWithinTheLimit) {
    const std::vector<std::string> parts = sd_eci::split_text(GetParam().text, GetParam().limit);
    EXPECT_EQ(parts, GetParam().parts);
    std::string joined;
    for (const std::string& part : parts) {
        EXPECT_LE(part.size(), GetParam().limit) << part;
        joined += part;
    }
    EXPECT_EQ(joined, GetParam().text);
}

// With limit 9, `one two t` would fit but cut a word, so the part ends after the space at 8 bytes.
// Only a word that cannot fit by itself is cut: `abcdefghij` at 4 gives `abcd`, `efgh`, then `ij `
// up to its space. For the two-byte and three-byte characters at limit 5, the first part stops at
// 4 bytes, since a fifth would be the start of the next character.
INSTANTIATE_TEST_SUITE_P(
    Message, Split,
    ::testing::Values(
        SplitCase{"short_stays_whole", "one two", 7, {"one two"}},
        SplitCase{
            "after_the_last_space_that_fits", "one two three four", 9, {"one two ", "three ", "four"}},
        SplitCase{"line_breaks_are_boundaries", "abc\ndefgh ij", 6, {"abc\n", "defgh ", "ij"}},
        SplitCase{
            "a_word_longer_than_the_limit_is_cut", "abcdefghij kl", 4, {"abcd", "efgh", "ij ", "kl"}},
        // U+00E9 and U+20AC are never cut in two.
        SplitCase{"never_inside_a_character",
                  "\xC3\xA9\xC3\xA9\xE2\x82\xAC\xE2\x82\xAC",
                  5,
                  {"\xC3\xA9\xC3\xA9", "\xE2\x82\xAC", "\xE2\x82\xAC"}},
        SplitCase{"empty", "", 8, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Split, FiveMegabytesOfWordsGoInPartsUnderAMegabyte) {
    std::string text;
    // Each word takes 6 to 8 bytes with its space, and the text ends in a space, so the check on
    // `back()` holds for the last part too.
    while (text.size() < 5'000'000)
        text += "word" + std::to_string(text.size() % 977) + " ";
    const std::vector<std::string> parts = sd_eci::split_text(text, 1 << 20);
    // 5,000,000 / 1,048,576 is about 4.8. Backing up to a space gives away at most 7 bytes a part,
    // so five parts are enough.
    ASSERT_EQ(parts.size(), 5u);
    std::string joined;
    for (const std::string& part : parts) {
        EXPECT_LE(part.size(), 1u << 20);
        EXPECT_EQ(part.back(), ' ') << "a word was cut";
        joined += part;
    }
    EXPECT_EQ(joined, text);
}

struct LanguageCase {
    const char* tag;
    int number;
};

class Languages : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(Languages, MapToTheEngineNumbers) {
    EXPECT_EQ(sd_eci::language_number(GetParam().tag), GetParam().number);
}

// Case does not matter and `_` works like `-`. A region without an entry falls back to its
// language, as `en-AU` does to 0x10000. The bare tag is not always the number ending in 0: `pt` is
// 0x70001 while `pt-BR` is 0x70000.
INSTANTIATE_TEST_SUITE_P(Message, Languages,
                         ::testing::Values(LanguageCase{"en", 0x10000}, LanguageCase{"en-US", 0x10000},
                                           LanguageCase{"en-gb", 0x10001},
                                           LanguageCase{"en_GB", 0x10001},
                                           LanguageCase{"en-AU", 0x10000}, LanguageCase{"es", 0x20000},
                                           LanguageCase{"es-419", 0x20001},
                                           // No Canadian French voice: French speaks it.
                                           LanguageCase{"fr-CA", 0x30000}, LanguageCase{"fr", 0x30000},
                                           LanguageCase{"de", 0x40000}, LanguageCase{"pt", 0x70001},
                                           LanguageCase{"pt-BR", 0x70000}, LanguageCase{"zh", 0x60000},
                                           LanguageCase{"fi", 0x90000}));

// A known region form does not help an unknown language. `NULL` is what arrives as
// `synthesis_voice` when no voice is chosen, so it must not select a language.
TEST(Languages, UnknownOnesHaveNoNumber) {
    EXPECT_FALSE(sd_eci::language_number("c"));
    EXPECT_FALSE(sd_eci::language_number("xx-YY"));
    EXPECT_FALSE(sd_eci::language_number("ru"));
    EXPECT_FALSE(sd_eci::language_number("pl-PL"));
    EXPECT_FALSE(sd_eci::voice_language_number("NULL"));
}

TEST(Voices, EveryListedVoiceSelectsItsLanguage) {
    const std::string list = sd_eci::voice_list_reply();
    // Walks the module's own table, so a new language is covered as soon as it is added. Its voice
    // name and its tag must both lead back to its number, which rules out two entries sharing
    // either one with different numbers.
    for (const auto& language : sd_eci::languages()) {
        EXPECT_EQ(sd_eci::voice_language_number(language.voice), language.number) << language.voice;
        EXPECT_EQ(sd_eci::language_number(language.tag), language.number) << language.tag;
        EXPECT_NE(list.find(std::string("200-") + language.voice + "\t" + language.tag + "\tnone\n"),
                  std::string::npos);
    }
    // 23 is the length of the closing line with its line feed; it must be the very end of the
    // reply.
    EXPECT_EQ(list.substr(list.size() - 23), "200 OK VOICE LIST SENT\n");
}

// Names match in either case, and an unknown type yields no preset instead of a default one.
TEST(Voices, TypesMapToPresets) {
    EXPECT_EQ(sd_eci::preset_for_voice_type("MALE1"), 1);
    EXPECT_EQ(sd_eci::preset_for_voice_type("FEMALE1"), 2);
    EXPECT_EQ(sd_eci::preset_for_voice_type("child_female"), 3);
    EXPECT_FALSE(sd_eci::preset_for_voice_type("ROBOT"));
}

struct ScaleCase {
    int value, normal, maximum, expected;
};

class Scale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(Scale, KeepsZeroAtTheVoicesOwnValue) {
    const ScaleCase& c = GetParam();
    EXPECT_EQ(sd_eci::scale_setting(c.value, c.normal, c.maximum), c.expected);
}

// Each side of zero is scaled on its own: below it, -100 to 0 covers 0 to `normal`; above it, 0 to
// 100 covers `normal` to `maximum`. So 20 with 65 and 100 gives 65 + 20 × 35 / 100 = 72, and -50
// with 50 gives 25. Values outside -100 to 100 are clamped.
INSTANTIATE_TEST_SUITE_P(Message, Scale,
                         ::testing::Values(ScaleCase{0, 50, 250, 50}, ScaleCase{-100, 50, 250, 0},
                                           ScaleCase{100, 50, 250, 250}, ScaleCase{50, 50, 250, 150},
                                           ScaleCase{-50, 50, 250, 25}, ScaleCase{20, 65, 100, 72},
                                           ScaleCase{-1000, 90, 100, 0}, ScaleCase{1000, 90, 100, 100}));

}  // namespace

namespace {

struct VolumeCase {
    const char* name;
    int value, expected;
};

class Volume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(Volume, ZeroIsTheNormalLoudnessAndEveryValueIsOdd) {
    EXPECT_EQ(sd_eci::volume_setting(GetParam().value), GetParam().expected);
}

// Half of 105 is 52.5, and -50 must give the odd 53. The ends are 1 and 199 for the same reason:
// no input may give an even number.
INSTANTIATE_TEST_SUITE_P(
    Message, Volume,
    ::testing::Values(VolumeCase{"zero_is_normal", 0, 105}, VolumeCase{"loudest_made_odd", 100, 199},
                      VolumeCase{"half_up", 50, 153}, VolumeCase{"half_down", -50, 53},
                      VolumeCase{"just_below_rounds_to_odd", -2, 103}, VolumeCase{"quietest", -100, 1},
                      VolumeCase{"clamped_above", 1000, 199}, VolumeCase{"clamped_below", -1000, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
