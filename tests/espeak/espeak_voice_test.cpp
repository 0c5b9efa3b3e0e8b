// Languages, voice parameters and their mapping onto eSpeak NG's settings,
// and the streaming resampler.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "resampler.h"
#include "voice.h"

namespace {

using namespace espeak_engine;

struct VoiceCase {
    int language;
    std::set<std::string> installed;
    std::optional<std::string> expected;
};

class LanguageVoiceTest : public testing::TestWithParam<VoiceCase> {};

TEST_P(LanguageVoiceTest, PicksTheFirstInstalledVoice) {
    const auto& installed = GetParam().installed;
    const auto has = [&](const std::string& name) { return installed.count(name) > 0; };
    EXPECT_EQ(voice_for_language(GetParam().language, has), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, LanguageVoiceTest,
    testing::Values(VoiceCase{0x10000, {"en-us", "en-gb"}, "en-us"},
                    VoiceCase{0x10001, {"en-us", "en-gb"}, "en-gb"},
                    VoiceCase{0x30001, {"fr-ca", "fr-fr"}, "fr-ca"},
                    VoiceCase{0x30001, {"fr-fr"}, "fr-fr"},  // Canadian French falls back to French
                    VoiceCase{0x70001, {"pt", "pt-br"}, "pt"},
                    VoiceCase{0x90000, {"en-us"}, std::nullopt},  // not installed
                    VoiceCase{0x12345, {"en-us"}, std::nullopt}));

struct ClampCase {
    int param;
    int value;
    int expected;
};

class ClampTest : public testing::TestWithParam<ClampCase> {};

TEST_P(ClampTest, BringsIntoRange) {
    EXPECT_EQ(clamp_voice_param(GetParam().param, GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, ClampTest,
                         testing::Values(ClampCase{gender, 2, 1}, ClampCase{gender, -1, 0},
                                         ClampCase{head_size, 100, 100}, ClampCase{head_size, 101, 100},
                                         ClampCase{speed, 250, 250}, ClampCase{speed, 1000, 250},
                                         ClampCase{volume, -50, 0}, ClampCase{roughness, 42, 42}));

TEST(RateTest, RisesWithSpeedFromSlowestToFastest) {
    EXPECT_EQ(rate_for_speed(0), 80);
    EXPECT_EQ(rate_for_speed(50), 175);
    EXPECT_EQ(rate_for_speed(250), 450);
    EXPECT_EQ(rate_for_speed(900), 450);
    for (int speed = 1; speed <= 250; ++speed) EXPECT_GT(rate_for_speed(speed), rate_for_speed(speed - 1) - 1);
    EXPECT_GT(rate_for_speed(150), rate_for_speed(100));
}

TEST(SettingsTest, MapsParametersOntoTheSynthesizer) {
    VoiceParams params = *preset_voice(1);
    params[speed] = 50;
    params[pitch_baseline] = 30;
    params[pitch_fluctuation] = 70;
    params[volume] = 100;
    EXPECT_EQ(synth_settings("en-us", params), (SynthSettings{"en-us", 175, 30, 70, 100}));
    params[gender] = 1;
    EXPECT_EQ(synth_settings("de", params).voice, "de+f3");
    params[head_size] = 20;
    EXPECT_EQ(synth_settings("de", params).voice, "de+f5");
}

TEST(PresetTest, FiveOrMorePresetsAllInRange) {
    for (int number = first_preset; number <= last_preset; ++number) {
        const auto preset = preset_voice(number);
        ASSERT_TRUE(preset) << number;
        for (int p = 0; p < voice_param_count; ++p) EXPECT_EQ(clamp_voice_param(p, (*preset)[p]), (*preset)[p]);
    }
    EXPECT_GE(last_preset, 5);
    EXPECT_FALSE(preset_voice(0));
    EXPECT_FALSE(preset_voice(last_preset + 1));
}

// ---- Resampler -----------------------------------------------------------------------

std::vector<std::int16_t> tone(std::size_t count, double frequency, double rate) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * frequency * i / rate));
    }
    return samples;
}

std::vector<std::int16_t> resample_in_blocks(const std::vector<std::int16_t>& input, std::size_t block) {
    Resampler resampler(22050, 11025);
    std::vector<std::int16_t> out;
    for (std::size_t start = 0; start < input.size(); start += block) {
        resampler.process(input.data() + start, std::min(block, input.size() - start), out);
    }
    resampler.finish(out);
    return out;
}

class ResamplerBlockTest : public testing::TestWithParam<std::size_t> {};

TEST_P(ResamplerBlockTest, BlockSizeMakesNoDifferenceAndNothingIsLost) {
    const auto input = tone(22050, 440, 22050);
    const auto whole = resample_in_blocks(input, input.size());
    const auto blocks = resample_in_blocks(input, GetParam());
    EXPECT_EQ(whole.size(), 11025u);
    EXPECT_EQ(blocks, whole);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ResamplerBlockTest, testing::Values(1, 97, 1103, 4096));

TEST(ResamplerTest, KeepsTheToneInTimeAndStartsAfreshAfterFinish) {
    const auto input = tone(22050, 440, 22050);
    Resampler resampler(22050, 11025);
    std::vector<std::int16_t> first;
    resampler.process(input.data(), input.size(), first);
    resampler.finish(first);
    std::vector<std::int16_t> second;
    resampler.process(input.data(), input.size(), second);
    resampler.finish(second);
    EXPECT_EQ(first, second);
    // Output sample n is input time 2n: compare with the tone itself away
    // from the edges.
    const auto expected = tone(11025, 440, 11025);
    for (std::size_t i = 500; i < 10500; i += 37) EXPECT_NEAR(first[i], expected[i], 150) << i;
}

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
