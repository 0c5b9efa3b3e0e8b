// Languages, voice parameters and their mapping onto eSpeak NG's settings,
// and the streaming resampler.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "resampler.h"
#include "voice.h"

namespace {

using namespace espeak_engine;

// A voice list like Debian's: voice files, their languages and priorities.
const std::vector<InstalledVoice> installed = {
    {"gmw/en", {{2, "en-gb"}, {2, "en"}}},
    {"gmw/en-US", {{2, "en-us"}, {3, "en"}}},
    {"gmw/en-GB-x-rp", {{4, "en-gb"}, {5, "en"}}},
    {"roa/fr", {{5, "fr-fr"}, {5, "fr"}}},
    {"roa/fr-BE", {{5, "fr-be"}, {8, "fr"}}},
    {"mb/mb-fr1", {{5, "fr-ca"}, {5, "fr"}}},  // MBROLA: its voice data is not installed
    {"roa/pt", {{5, "pt"}, {5, "pt-pt"}}},
};

// An empty expected value means that no usable voice lists the tag.
struct PickCase {
    const char* tag;
    std::optional<std::string> expected;
};

class PickVoiceTest : public testing::TestWithParam<PickCase> {};

// A lower priority number is the better one. For "en" the list offers 2, 3 and 5, so gmw/en wins.
// The tag may stand anywhere in a voice's list: "pt-pt" is the second one of roa/pt.
TEST_P(PickVoiceTest, TakesTheBestVoiceListingExactlyThatTag) {
    EXPECT_EQ(pick_voice(GetParam().tag, installed), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tags, PickVoiceTest,
    testing::Values(PickCase{"en-gb", "gmw/en"},  // priority 2 before 4
                    PickCase{"en-us", "gmw/en-US"}, PickCase{"en", "gmw/en"},
                    PickCase{"fr-fr", "roa/fr"}, PickCase{"fr", "roa/fr"},  // priority 5 before 8
                    PickCase{"fr-ca", std::nullopt},  // only an MBROLA voice lists it
                    PickCase{"pt-pt", "roa/pt"}, PickCase{"fi", std::nullopt}));

// Looks tags up in `installed`, as the synthesizer does among the voices
// that loaded.
std::optional<std::string> lookup(const std::string& tag) { return pick_voice(tag, installed); }

// An empty voice stands both for a known language that has no voice installed and for a number
// that is no language at all.
struct LanguageCase {
    int number;
    std::optional<std::string> voice;
};

class LanguageVoiceTest : public testing::TestWithParam<LanguageCase> {};

// The lookup is passed in as a function, so the choice of language can be tested against a made-up
// list. For 0x30001 it finds nothing under "fr-ca", and the French voice is taken instead.
TEST_P(LanguageVoiceTest, GivesTheLanguagesOwnVoiceOrItsStandIn) {
    EXPECT_EQ(voice_for_language(GetParam().number, lookup), GetParam().voice);
}

INSTANTIATE_TEST_SUITE_P(Numbers, LanguageVoiceTest,
                         testing::Values(LanguageCase{0x10000, "gmw/en-US"},
                                         LanguageCase{0x10001, "gmw/en"},
                                         LanguageCase{0x30000, "roa/fr"},
                                         LanguageCase{0x30001, "roa/fr"},  // no Canadian voice: French
                                         LanguageCase{0x70001, "roa/pt"},
                                         LanguageCase{0x90000, std::nullopt},    // not installed
                                         LanguageCase{0x12345, std::nullopt}));  // not a language

TEST(AvailableLanguagesListTest, ListsOnlyLanguagesWithAVoiceOfTheirOwn) {
    EXPECT_EQ(available_languages(lookup), (std::vector<int>{0x10000, 0x10001, 0x30000, 0x70001}));
    // The reverse situation, where Canadian French is the only voice there is.
    const auto canadian = [](const std::string& tag) -> std::optional<std::string> {
        return tag == "fr-ca" ? std::optional<std::string>("roa/fr-CA") : std::nullopt;
    };
    EXPECT_EQ(available_languages(canadian), std::vector<int>{0x30001});
    EXPECT_EQ(voice_for_language(0x30001, canadian), "roa/fr-CA");
    EXPECT_EQ(voice_for_language(0x30000, canadian), std::nullopt);
}

struct ClampCase {
    int param;
    int value;
    int expected;
};

class ClampTest : public testing::TestWithParam<ClampCase> {};

TEST_P(ClampTest, BringsIntoRange) {
    EXPECT_EQ(clamp_voice_param(GetParam().param, GetParam().value), GetParam().expected);
}

// The cases sit on the limits and just past them: gender goes from 0 to 1, head size ends at 100,
// speed at 250 and volume runs from 0 to 200. Values inside the range, such as roughness 42, come
// back unchanged.
INSTANTIATE_TEST_SUITE_P(Values, ClampTest,
                         testing::Values(ClampCase{gender, 2, 1}, ClampCase{gender, -1, 0},
                                         ClampCase{head_size, 100, 100}, ClampCase{head_size, 101, 100},
                                         ClampCase{speed, 250, 250}, ClampCase{speed, 1000, 250},
                                         ClampCase{volume, -50, 0}, ClampCase{volume, 200, 200},
                                         ClampCase{volume, 201, 200}, ClampCase{roughness, 42, 42}));

// The curve has two parts that meet at speed 50. Below it the rate grows by equal amounts, above
// it by equal factors, and speeds outside 0 to 250 get the rate of the nearer end.
TEST(RateTest, RunsFromSlowestThroughNormalToTheBoostedTop) {
    EXPECT_EQ(rate_for_speed(0), 80);
    // Halfway between 80 and 175 is 127.5, which comes out as 127.
    EXPECT_EQ(rate_for_speed(25), 127);
    EXPECT_EQ(rate_for_speed(50), 175);
    EXPECT_EQ(rate_for_speed(150), 418);  // 175 * sqrt(1000 / 175)
    EXPECT_EQ(rate_for_speed(250), 1000);
    EXPECT_EQ(rate_for_speed(900), 1000);
    EXPECT_EQ(rate_for_speed(-4), 80);
    // Rates are whole numbers, so rounding could make two neighbouring speeds equal. The steps are
    // smallest just above 50, about 1.5 each, and must still differ.
    for (int speed = 1; speed <= 250; ++speed) {
        EXPECT_GT(rate_for_speed(speed), rate_for_speed(speed - 1)) << speed;
    }
    // Above normal every step is the same fraction faster.
    for (int speed = 60; speed <= 250; speed += 10) {
        // From 175 to 1000 in 200 steps, ten steps multiply the rate by (1000 / 175) to the power
        // of 0.05, about 1.091. The tolerance leaves room for rounding, which weighs most at the
        // low end, where 1 in 175 is nearly 0.006.
        const double ratio = double(rate_for_speed(speed)) / rate_for_speed(speed - 10);
        EXPECT_NEAR(ratio, 1.091, 0.01) << speed;
    }
}

TEST(SettingsTest, MapsParametersOntoTheSynthesizer) {
    // The variant name expected at the end also rests on this preset, whose head size, roughness
    // and breathiness must round to 50, 0 and 0.
    VoiceParams params = *preset_voice(1);
    params[speed] = 50;
    params[pitch_baseline] = 30;
    params[pitch_fluctuation] = 70;
    params[volume] = 100;
    // Speed 50 turns into the rate 175, while pitch, fluctuation and volume arrive with the
    // numbers they were given.
    EXPECT_EQ(synth_settings("gmw/en-US", params),
              (SynthSettings{"gmw/en-US", voice_variant(params), 175, 30, 70, 100}));
    // Gender changes only the variant. The voice file stays the one of the language.
    params[gender] = 1;
    const SynthSettings female = synth_settings("gmw/de", params);
    EXPECT_EQ(female.voice, "gmw/de");
    EXPECT_EQ(female.variant.name, "eci-f5r0b0");
}

TEST(VariantTest, AdultMaleIsEspeaksVoiceWithoutFlutter) {
    VoiceParams params = *preset_voice(1);
    // Settings at their neutral value write no line of their own: there is no gender, pitch,
    // formant, roughness or breath here, only the flutter switched off.
    const VoiceVariant plain{"eci-m5r0b0", "language variant\nname eci-m5r0b0\nflutter 0\n"};
    EXPECT_EQ(voice_variant(params), plain);
    params[head_size] = 54;  // rounds to 50
    params[roughness] = 4;   // rounds to 0
    params[breathiness] = 2;
    EXPECT_EQ(voice_variant(params), plain);
}

// The parameters are given by position, in the order of the heading above the cases. In the file
// name, the letter is the gender and the numbers are head size, roughness and breathiness in tens,
// so a head of 96 gives f10.
struct VariantCase {
    const char* name;
    VoiceParams params;
    const char* file;
    std::vector<std::string> lines;  // each in the file's text
};

class VariantContentTest : public testing::TestWithParam<VariantCase> {};

TEST_P(VariantContentTest, WritesTheVoiceAttributesOfTheParameters) {
    const VoiceVariant variant = voice_variant(GetParam().params);
    EXPECT_EQ(variant.name, GetParam().file);
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // first line.
    EXPECT_EQ(variant.text.rfind("language variant\n", 0), 0u) << variant.text;
    for (const std::string& line : GetParam().lines) {
        // The line break is part of the search, so that "flutter 2" is not found in "flutter 20".
        EXPECT_NE(variant.text.find(line + "\n"), std::string::npos) << line << " in\n" << variant.text;
    }
}

//                          gender head pitch fluct rough breath speed volume
INSTANTIATE_TEST_SUITE_P(
    Params, VariantContentTest,
    testing::Values(
        VariantCase{"Female",
                    {1, 50, 50, 50, 0, 0, 50, 90},
                    "eci-f5r0b0",
                    {"gender female", "pitch 140 240", "formant 1 117 100 100", "formant 8 117 100 100",
                     "flutter 0"}},
        VariantCase{"SmallHead", {0, 0, 50, 50, 0, 0, 50, 90}, "eci-m0r0b0", {"formant 3 113 100 100"}},
        VariantCase{
            "LargeHead", {0, 100, 50, 50, 0, 0, 50, 90}, "eci-m10r0b0", {"formant 2 88 100 100"}},
        VariantCase{
            "FemaleLargeHead", {1, 96, 50, 50, 0, 0, 50, 90}, "eci-f10r0b0", {"formant 1 102 100 100"}},
        VariantCase{
            "SlightlyRough", {0, 50, 50, 50, 10, 0, 50, 90}, "eci-m5r1b0", {"roughness 3", "flutter 2"}},
        VariantCase{
            "Roughest", {0, 50, 50, 50, 100, 0, 50, 90}, "eci-m5r10b0", {"roughness 7", "flutter 20"}},
        VariantCase{
            "Breathy", {0, 50, 50, 50, 0, 30, 50, 90}, "eci-m5r0b3", {"breath 0 9 15 15 15 15 15 9"}},
        VariantCase{"Breathiest",
                    {0, 50, 50, 50, 0, 100, 50, 90},
                    "eci-m5r0b10",
                    {"breath 0 30 50 50 50 50 50 30"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The loops go in tens because the parameters are rounded to tens, which makes 2 * 11 * 11 * 11 =
// 2662 shapes. If two of them shared a name, one variant could be taken for the other.
TEST(VariantTest, EveryDistinctShapeHasItsOwnFileName) {
    std::map<std::string, std::string> text_by_name;
    VoiceParams params = *preset_voice(1);
    for (int g = 0; g <= 1; ++g) {
        for (int head = 0; head <= 100; head += 10) {
            for (int rough = 0; rough <= 100; rough += 10) {
                for (int breath = 0; breath <= 100; breath += 10) {
                    params[gender] = g;
                    params[head_size] = head;
                    params[roughness] = rough;
                    params[breathiness] = breath;
                    const VoiceVariant variant = voice_variant(params);
                    const auto [it, inserted] = text_by_name.emplace(variant.name, variant.text);
                    // Emplace leaves the map alone when the name is already there, so a false
                    // value means that two shapes got the same name.
                    EXPECT_TRUE(inserted) << variant.name;
                    EXPECT_LT(variant.name.size(), 30u);
                }
            }
        }
    }
    EXPECT_EQ(text_by_name.size(), 2u * 11 * 11 * 11);
}

TEST(PresetTest, FiveOrMorePresetsAllInRange) {
    for (int number = first_preset; number <= last_preset; ++number) {
        const auto preset = preset_voice(number);
        // Fatal, because the loop below reads through the optional.
        ASSERT_TRUE(preset) << number;
        // Clamping leaves a value alone only if it is in range, so equality is the range check.
        for (int p = 0; p < voice_param_count; ++p)
            EXPECT_EQ(clamp_voice_param(p, (*preset)[p]), (*preset)[p]);
    }
    EXPECT_GE(last_preset, 5);
    EXPECT_FALSE(preset_voice(0));
    EXPECT_FALSE(preset_voice(last_preset + 1));
}

// ---- Resampler -----------------------------------------------------------------------

std::vector<std::int16_t> tone(std::size_t count, double frequency, double rate) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The phase depends on the time i / rate, so tones made at two rates are the same sound
        // and can be compared. The peak of 10000 stays well inside 16 bits.
        samples[i] = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * frequency * i / rate));
    }
    return samples;
}

// Feeds the input in pieces as a stream would. The block must not be 0, or the loop would never
// advance.
std::vector<std::int16_t> resample_in_blocks(const std::vector<std::int16_t>& input, std::size_t block) {
    Resampler resampler(22050, 11025);
    std::vector<std::int16_t> out;
    for (std::size_t start = 0; start < input.size(); start += block) {
        // The last piece may be shorter: with blocks of 97, the 22050 samples end in one of 31.
        // Each call appends to the same output.
        resampler.process(input.data() + start, std::min(block, input.size() - start), out);
    }
    // The resampler holds samples back until it has seen what follows them; this brings out the
    // rest.
    resampler.finish(out);
    return out;
}

class ResamplerBlockTest : public testing::TestWithParam<std::size_t> {};

// Halving 22050 samples must give exactly 11025, and where the input is cut must not change a
// single one of them.
TEST_P(ResamplerBlockTest, BlockSizeMakesNoDifferenceAndNothingIsLost) {
    const auto input = tone(22050, 440, 22050);
    const auto whole = resample_in_blocks(input, input.size());
    const auto blocks = resample_in_blocks(input, GetParam());
    EXPECT_EQ(whole.size(), 11025u);
    EXPECT_EQ(blocks, whole);
}

// The odd sizes cut the input between the two samples that make one output sample, and size 1 does
// so at every other call. The last block is shorter for all sizes but 1.
INSTANTIATE_TEST_SUITE_P(Blocks, ResamplerBlockTest, testing::Values(1, 97, 1103, 4096));

TEST(ResamplerTest, KeepsTheToneInTimeAndStartsAfreshAfterFinish) {
    const auto input = tone(22050, 440, 22050);
    Resampler resampler(22050, 11025);
    std::vector<std::int16_t> first;
    resampler.process(input.data(), input.size(), first);
    resampler.finish(first);
    std::vector<std::int16_t> second;
    // The same object is used again without a reset, so anything that finish left behind would
    // make the second output differ.
    resampler.process(input.data(), input.size(), second);
    resampler.finish(second);
    EXPECT_EQ(first, second);
    // Output sample n is input time 2n: compare with the tone itself away
    // from the edges.
    const auto expected = tone(11025, 440, 11025);
    // The tolerance is 1.5 percent of the peak. A delay of just one output sample would put the
    // steep parts of the tone off by about 2500, so a shift in time can't pass. The step of 37
    // visits different points of the wave, whose period is about 25 samples.
    for (std::size_t i = 500; i < 10500; i += 37)
        EXPECT_NEAR(first[i], expected[i], 150) << i;
}

// After a reset, finish has nothing left to bring out, so audio from before it can't run into what
// comes next.
TEST(ResamplerTest, ResetDropsWhatIsHeldBack) {
    const auto input = tone(4000, 440, 22050);
    Resampler resampler(22050, 11025);
    std::vector<std::int16_t> out;
    resampler.process(input.data(), input.size(), out);
    resampler.reset();
    std::vector<std::int16_t> rest;
    resampler.finish(rest);
    EXPECT_TRUE(rest.empty());
}

}  // namespace
