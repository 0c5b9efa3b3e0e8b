// sd_eci's text handling on its own: SSML into text and marks, the audio
// event's escaping, languages, voices and the scaling of settings.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speechd/message.h"

namespace {

using sd_eci::Piece;

Piece text(const char* value) { return {Piece::text, value}; }
Piece mark(const char* value) { return {Piece::mark, value}; }

struct SsmlCase {
    const char* name;
    std::string ssml;
    std::vector<Piece> pieces;
};

class Ssml : public ::testing::TestWithParam<SsmlCase> {};

TEST_P(Ssml, SplitsIntoTextAndMarks) {
    EXPECT_EQ(sd_eci::parse_ssml(GetParam().ssml), GetParam().pieces);
}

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
        SsmlCase{"empty", "<speak></speak>", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioEvent, EscapesLineFeedsAndTheEscapeByteAndCountsSamples) {
    const std::string pcm("\x0A\x7D\x00\x2A\x5D\x7E", 6);
    const std::string event = sd_eci::audio_event(pcm);
    const std::string header =
        "705-bits=16\n705-num_channels=1\n705-sample_rate=11025\n705-num_samples=3\n705-big_endian="
        "0\n705-AUDIO";
    ASSERT_EQ(event.substr(0, header.size()), header);
    EXPECT_EQ(event.substr(header.size()),
              std::string("\0\x7D\x2A\x7D\x5D\x00\x2A\x5D\x7E\n705 AUDIO\n", 20));
}

struct LanguageCase {
    const char* tag;
    int number;
};

class Languages : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(Languages, MapToTheEngineNumbers) {
    EXPECT_EQ(sd_eci::language_number(GetParam().tag), GetParam().number);
}

INSTANTIATE_TEST_SUITE_P(Message, Languages,
                         ::testing::Values(LanguageCase{"en", 0x10000}, LanguageCase{"en-US", 0x10000},
                                           LanguageCase{"en-gb", 0x10001},
                                           LanguageCase{"en_GB", 0x10001},
                                           LanguageCase{"en-AU", 0x10000}, LanguageCase{"es", 0x20000},
                                           LanguageCase{"es-419", 0x20001},
                                           LanguageCase{"fr-CA", 0x30001}, LanguageCase{"fr", 0x30000},
                                           LanguageCase{"de", 0x40000}, LanguageCase{"pt", 0x70001},
                                           LanguageCase{"pt-BR", 0x70000}, LanguageCase{"zh", 0x60000},
                                           LanguageCase{"fi", 0x90000}));

TEST(Languages, UnknownOnesHaveNoNumber) {
    EXPECT_FALSE(sd_eci::language_number("c"));
    EXPECT_FALSE(sd_eci::language_number("xx-YY"));
    EXPECT_FALSE(sd_eci::voice_language_number("NULL"));
}

TEST(Voices, EveryListedVoiceSelectsItsLanguage) {
    const std::string list = sd_eci::voice_list_reply();
    for (const auto& language : sd_eci::languages()) {
        EXPECT_EQ(sd_eci::voice_language_number(language.voice), language.number) << language.voice;
        EXPECT_EQ(sd_eci::language_number(language.tag), language.number) << language.tag;
        EXPECT_NE(list.find(std::string("200-") + language.voice + "\t" + language.tag + "\tnone\n"),
                  std::string::npos);
    }
    EXPECT_EQ(list.substr(list.size() - 23), "200 OK VOICE LIST SENT\n");
}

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

INSTANTIATE_TEST_SUITE_P(Message, Scale,
                         ::testing::Values(ScaleCase{0, 50, 250, 50}, ScaleCase{-100, 50, 250, 0},
                                           ScaleCase{100, 50, 250, 250}, ScaleCase{50, 50, 250, 150},
                                           ScaleCase{-50, 50, 250, 25}, ScaleCase{20, 65, 100, 72},
                                           ScaleCase{-1000, 90, 100, 0}, ScaleCase{1000, 90, 100, 100}));

}  // namespace
