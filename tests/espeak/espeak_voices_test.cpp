// The bundled engine's voices against eSpeak NG's own command: each
// language speaks with its own voice whatever other instances did before,
// speed reaches the boosted rates, head size, roughness and breathiness are
// heard, and settings made after eciSynthesize wait for the next utterance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "espeak_harness.h"

namespace {

struct VoiceCase {
    const char* name;
    int language;
    const char* voice;     // the eSpeak NG voice file that must speak it
    const char* sentence;  // something to say in it
};

// One clause each: eSpeak NG's intonation for some voices (British English,
// Portuguese, Mandarin, Japanese) carries over from one clause to the next,
// so a sentence of several clauses can come out a little longer or shorter
// than in a fresh process, whatever voice is set.
const VoiceCase voice_cases[] = {
    {"AmericanEnglish", 0x10000, "gmw/en-US",
     "The weather is lovely today and the birds are singing in the garden."},
    {"BritishEnglish", 0x10001, "gmw/en", "The tomatoes in the garden are rather lovely this year."},
    {"CastilianSpanish", 0x20000, "roa/es", "El veloz murciélago hindú comía feliz cardillo y kiwi."},
    {"LatinAmericanSpanish", 0x20001, "roa/es-419", "Hace mucho calor en la ciudad de México hoy."},
    {"French", 0x30000, "roa/fr", "Il fait très beau aujourd'hui dans tout le pays."},
    {"German", 0x40000, "gmw/de", "Das Wetter ist heute in der ganzen Stadt schön."},
    {"Italian", 0x50000, "roa/it", "Oggi il tempo è bellissimo in tutta la città."},
    {"Mandarin", 0x60000, "sit/cmn", "今天天气很好。"},
    {"BrazilianPortuguese", 0x70000, "roa/pt-BR", "O tempo está ótimo hoje no Rio de Janeiro."},
    {"EuropeanPortuguese", 0x70001, "roa/pt", "O tempo está ótimo hoje em Lisboa."},
    {"Japanese", 0x80000, "jpx/ja", "きょうは いい てんき ですね。"},
    {"Finnish", 0x90000, "urj/fi", "Tänään on kaunis ilma koko kaupungissa."},
};

// Samples up to the last one above the noise floor: espeak-ng's command
// ends its file with a pause that the engine does not send.
std::size_t sounding_length(const std::vector<std::int16_t>& samples) {
    std::size_t end = samples.size();
    while (end > 0 && std::abs(samples[end - 1]) < 100)
        --end;
    return end;
}

// What an instance says must be eSpeak NG's voice for its language: the
// samples of `espeak-ng -v <voice>` resampled to 11025 Hz.
void expect_matches_command(const std::vector<std::int16_t>& engine, const VoiceCase& c) {
    const auto reference = espeak_command_audio(c.voice, c.sentence);
    ASSERT_FALSE(reference.empty()) << "espeak-ng or sox failed";
    ASSERT_FALSE(engine.empty());
    const double correlation = best_correlation(engine, reference);
    std::cout << "[ figure ] " << c.name << " correlation " << correlation << "\n";
    EXPECT_GE(correlation, 0.99);
    EXPECT_NEAR(static_cast<double>(sounding_length(engine)),
                static_cast<double>(sounding_length(reference)),
                0.01 * static_cast<double>(sounding_length(reference)));
}

// A female voice in another language, so that a voice or a variant left over
// from it would show.
struct OtherSpeaker {
    explicit OtherSpeaker(int language) : speaker(language == 0x40000 ? 0x10000 : 0x40000) {
        espeak_engine().eciCopyVoice(speaker.handle(), 2, 0);
        speaker.set_voice_param(4, 60);
    }
    Speaker speaker;
};

class VoiceMatchTest : public testing::TestWithParam<VoiceCase> {};

TEST_P(VoiceMatchTest, SpeaksAsEspeakNgWithTheLanguagesVoice) {
    Speaker speaker(GetParam().language);
    ASSERT_TRUE(speaker.ready());
    expect_matches_command(speaker.speak(GetParam().sentence), GetParam());
}

TEST_P(VoiceMatchTest, StillItsOwnVoiceAfterAnotherInstanceSpokeAnotherLanguage) {
    Speaker speaker(GetParam().language);
    ASSERT_TRUE(speaker.ready());
    OtherSpeaker other(GetParam().language);
    ASSERT_FALSE(other.speaker.speak("Eins zwei drei, one two three.").empty());
    expect_matches_command(speaker.speak(GetParam().sentence), GetParam());
    // And again, the other one having spoken in between.
    ASSERT_FALSE(other.speaker.speak("Vier fünf sechs, four five six.").empty());
    expect_matches_command(speaker.speak(GetParam().sentence), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Languages, VoiceMatchTest, testing::ValuesIn(voice_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AvailableVoicesTest, EveryListedLanguageHasACaseAbove) {
    int count = 0;
    ASSERT_EQ(espeak_engine().eciGetAvailableLanguages(nullptr, &count), 0);
    std::vector<int> listed(static_cast<std::size_t>(count));
    ASSERT_EQ(espeak_engine().eciGetAvailableLanguages(listed.data(), &count), 0);
    std::vector<int> covered;
    for (const VoiceCase& c : voice_cases)
        covered.push_back(c.language);
    EXPECT_EQ(listed, covered);
}

// Debian's eSpeak NG has no Canadian French voice: the number is not listed,
// and an instance made for it speaks French.
TEST(CanadianFrenchTest, SpeaksWithTheFrenchVoice) {
    Speaker speaker(0x30001);
    ASSERT_TRUE(speaker.ready());
    OtherSpeaker other(0x30001);
    ASSERT_FALSE(other.speaker.speak("Eins zwei drei.").empty());
    const VoiceCase french = voice_cases[4];
    ASSERT_EQ(french.language, 0x30000);
    expect_matches_command(speaker.speak(french.sentence), french);
}

// ---- Speed ------------------------------------------------------------------------

const std::string passage =
    "Screen reader users often listen to speech all day long, so they turn the rate up "
    "far beyond what a newcomer could follow, and every word still has to come through clearly.";
constexpr int passage_words = 33;

double words_per_minute(std::size_t samples) { return passage_words / (seconds(samples) / 60.0); }

TEST(SpeedTest, TopSpeedIsAtLeastTwiceTheOldTopAndNormalIsUnchanged) {
    Speaker speaker;
    const auto fastest = speaker.speak_with(6, 250, passage);
    const auto normal = speaker.speak_with(6, 50, passage);
    const auto slowest = speaker.speak_with(6, 0, passage);
    ASSERT_FALSE(fastest.empty());
    // Speed 250 used to be eSpeak NG's 450 words per minute, and 50 its 175.
    const auto old_top = espeak_command_audio("gmw/en-US", passage, 450);
    const auto old_normal = espeak_command_audio("gmw/en-US", passage, 175);
    ASSERT_FALSE(old_top.empty());
    std::cout << "[ figure ] words per minute: speed 0 " << words_per_minute(slowest.size()) << ", 50 "
              << words_per_minute(normal.size()) << ", 250 " << words_per_minute(fastest.size())
              << "; before at 250 " << words_per_minute(old_top.size()) << "\n";
    EXPECT_LE(seconds(fastest.size()), 0.5 * seconds(old_top.size()));
    EXPECT_NEAR(seconds(sounding_length(normal)), seconds(sounding_length(old_normal)),
                0.02 * seconds(sounding_length(old_normal)));
    EXPECT_GT(seconds(slowest.size()), 1.8 * seconds(normal.size()));
    // Still speech at the top: not silence, not clipped to nothing.
    EXPECT_GT(rms(fastest), 0.6 * rms(normal));
}

TEST(SpeedTest, EachStepOfTwentyAboveNormalIsFaster) {
    Speaker speaker;
    std::size_t previous = 0;
    for (int speed = 50; speed <= 250; speed += 20) {
        const std::size_t length = speaker.speak_with(6, speed, passage).size();
        ASSERT_GT(length, 0u);
        if (previous > 0) {
            EXPECT_LT(length, previous) << "speed " << speed;
        }
        previous = length;
    }
}

// ---- Head size, roughness, breathiness ----------------------------------------------

const std::string sentence = "Our voices differ in the size of the head, in roughness and in breath.";

std::vector<std::int16_t> speak_with(Speaker& speaker, int gender, int param, int value) {
    espeak_engine().eciCopyVoice(speaker.handle(), gender == 0 ? 1 : 2, 0);
    speaker.set_voice_param(param, value);
    return speaker.speak(sentence);
}

struct ShapeCase {
    const char* name;
    int param;
    int gender;
    double least_difference;  // relative difference between neighbouring steps
};

class ShapeStepTest : public testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeStepTest, EveryStepOfTenChangesTheAudio) {
    Speaker speaker;
    std::vector<std::int16_t> previous;
    for (int value = 0; value <= 100; value += 10) {
        const auto audio = speak_with(speaker, GetParam().gender, GetParam().param, value);
        ASSERT_FALSE(audio.empty());
        if (!previous.empty()) {
            const double difference = relative_difference(previous, audio);
            std::cout << "[ figure ] " << GetParam().name << " " << value - 10 << " -> " << value
                      << ": relative difference " << difference << "\n";
            EXPECT_GT(difference, GetParam().least_difference) << "step to " << value;
        }
        previous = audio;
    }
}

INSTANTIATE_TEST_SUITE_P(Params, ShapeStepTest,
                         testing::Values(ShapeCase{"HeadSizeMale", 1, 0, 0.05},
                                         ShapeCase{"HeadSizeFemale", 1, 1, 0.05},
                                         ShapeCase{"RoughnessMale", 4, 0, 0.05},
                                         ShapeCase{"RoughnessFemale", 4, 1, 0.05},
                                         ShapeCase{"BreathinessMale", 5, 0, 0.01},
                                         ShapeCase{"BreathinessFemale", 5, 1, 0.01}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShapeDirectionTest, LargerHeadLowersTheSpectrum) {
    Speaker speaker;
    const double small = spectral_centroid(speak_with(speaker, 0, 1, 0));
    const double large = spectral_centroid(speak_with(speaker, 0, 1, 100));
    std::cout << "[ figure ] spectral centroid head 0 " << small << " Hz, head 100 " << large << " Hz\n";
    EXPECT_GT(small, 1.1 * large);
}

TEST(ShapeDirectionTest, BreathinessAddsNoiseHighUp) {
    Speaker speaker;
    const double clear = power_above(speak_with(speaker, 0, 5, 0), 3000);
    const double breathy = power_above(speak_with(speaker, 0, 5, 100), 3000);
    std::cout << "[ figure ] power above 3 kHz breathiness 0 " << clear << ", 100 " << breathy << "\n";
    EXPECT_GT(breathy, 1.5 * clear);
}

TEST(ShapeDirectionTest, RoughnessMakesPitchLessRegular) {
    Speaker speaker;
    const auto smooth = speak_with(speaker, 0, 4, 0);
    const auto rough = speak_with(speaker, 0, 4, 100);
    // The same words at nearly the same pace, but the waveforms part.
    EXPECT_NEAR(static_cast<double>(rough.size()), static_cast<double>(smooth.size()),
                0.05 * smooth.size());
    EXPECT_LT(best_correlation(smooth, rough), 0.5);
}

// ---- Settings and the utterance already handed over ----------------------------------

struct LateCase {
    const char* name;
    int param;
    int value;
};

class LateSettingTest : public testing::TestWithParam<LateCase> {};

TEST_P(LateSettingTest, SettingAfterSynthesizeWaitsForTheNextUtterance) {
    const std::string text = "This utterance was handed over before the setting changed.";
    Speaker speaker;
    const auto before = speaker.speak(text);
    ASSERT_FALSE(before.empty());
    for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        ASSERT_EQ(espeak_engine().eciCopyVoice(speaker.handle(), 1, 0), 1);
        speaker.clear();
        speaker.start(text, Speaker::end_mark);
        speaker.set_voice_param(GetParam().param, GetParam().value);
        ASSERT_TRUE(speaker.wait_for_index(Speaker::end_mark));
        const auto handed = speaker.audio();
        EXPECT_EQ(handed.size(), before.size());
        EXPECT_GE(best_correlation(handed, before, 8), 0.99);
    }
    // The next utterance has it.
    const auto after = speaker.speak(text);
    EXPECT_LT(best_correlation(after, before, 8), 0.97);
}

INSTANTIATE_TEST_SUITE_P(Params, LateSettingTest,
                         testing::Values(LateCase{"Speed", 6, 250}, LateCase{"Gender", 0, 1},
                                         LateCase{"PitchBaseline", 2, 95}, LateCase{"HeadSize", 1, 0},
                                         LateCase{"Breathiness", 5, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LateSettingTest, PresetCopiedAfterSynthesizeWaitsForTheNextUtterance) {
    const std::string text = "Copied presets wait as well.";
    Speaker speaker;
    const auto before = speaker.speak(text);
    speaker.clear();
    speaker.start(text, Speaker::end_mark);
    espeak_engine().eciCopyVoice(speaker.handle(), 3, 0);
    ASSERT_TRUE(speaker.wait_for_index(Speaker::end_mark));
    EXPECT_GE(best_correlation(speaker.audio(), before, 8), 0.99);
}

}  // namespace
