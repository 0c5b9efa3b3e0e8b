// The bundled engine library, driven through its entry points as the server
// drives it: instances, audio, marks, stopping, parameters, dictionaries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <thread>

#include "espeak_harness.h"

namespace {

// Drives the speech engine through the table of C entry points that espeak_engine() returns,
// mostly by way of the Speaker harness. The usual path is to add text and marks, synthesize, wait
// for an index message, then check the recorded messages and samples. Waiting for the last mark
// matters, because messages and audio are read straight after it. Table-driven cases pair a row
// struct with a parameterized fixture. Audio checks mostly compare lengths, loudness or pitch
// within a tolerance, taking 11025 samples as one second. The closing tests call the entry points
// directly with null, foreign and deleted handles.
const std::string ten_words = "The quick brown fox jumps over the lazy dog every morning.";

// ---- Instances ----------------------------------------------------------------

struct LanguageCase {
    // Becomes the last part of the test's name, so it must be unique within the table and hold
    // letters, digits or underscores, as GoogleTest demands.
    const char* name;
    int language;
    const char* word;  // something to say in it
};

class LanguageTest : public testing::TestWithParam<LanguageCase> {};

TEST_P(LanguageTest, CreatesAnInstanceThatSpeaks) {
    Speaker speaker(GetParam().language);
    ASSERT_TRUE(speaker.ready());
    const auto audio = speaker.speak(GetParam().word);
    // The bounds separate speech from silence or a stray click, and say nothing about
    // pronunciation. They sit low because some rows speak a single short word.
    EXPECT_GT(seconds(audio.size()), 0.2);
    EXPECT_GT(rms(audio), 300.0);
}

// Dialects of one language share the high half of the number and differ in the low half: 0x10000
// and 0x10001 are both English. A row added here usually also changes the count of 12 expected in
// AvailableLanguagesTest.
INSTANTIATE_TEST_SUITE_P(Languages, LanguageTest,
                         testing::Values(LanguageCase{"AmericanEnglish", 0x10000, "Hello"},
                                         LanguageCase{"BritishEnglish", 0x10001, "Hello"},
                                         LanguageCase{"CastilianSpanish", 0x20000, "Hola"},
                                         LanguageCase{"LatinAmericanSpanish", 0x20001, "Hola"},
                                         LanguageCase{"French", 0x30000, "Bonjour"},
                                         LanguageCase{"CanadianFrench", 0x30001,
                                                      "Bonjour"},  // not listed; French speaks
                                         LanguageCase{"German", 0x40000, "Guten Tag"},
                                         LanguageCase{"Italian", 0x50000, "Buongiorno"},
                                         LanguageCase{"Mandarin", 0x60000, "ni hao"},
                                         LanguageCase{"BrazilianPortuguese", 0x70000, "Bom dia"},
                                         LanguageCase{"EuropeanPortuguese", 0x70001, "Bom dia"},
                                         LanguageCase{"Japanese", 0x80000, "konnichiwa"},
                                         LanguageCase{"Finnish", 0x90000, "Hyvää päivää"}),
                         [](const auto& info) { return std::string(info.param.name); });

class UnknownLanguageTest : public testing::TestWithParam<int> {};

TEST_P(UnknownLanguageTest, GivesNoInstance) {
    EXPECT_EQ(espeak_engine().eciNewEx(GetParam()), nullptr);
}

// These sit around the accepted numbers: 0x10002 follows the two English ones, 0xA0000 follows
// Finnish at 0x90000, and 1 has a low half without a language above it. None may fall back to a
// neighbouring language.
INSTANTIATE_TEST_SUITE_P(Numbers, UnknownLanguageTest,
                         testing::Values(0, -1, 1, 0x10002, 0x12345, 0xA0000, 0x7FFFFFFF));

TEST(AvailableLanguagesTest, ListsEveryInstalledLanguageAndCountsThem) {
    int count = 0;
    // A null array asks for the count alone, so a caller can size its array before a second call.
    ASSERT_EQ(espeak_engine().eciGetAvailableLanguages(nullptr, &count), 0);
    ASSERT_EQ(count, 12);  // Debian's eSpeak NG data has all of them but Canadian French
    // The filler -7 is no language number, so an element that still holds it was not written.
    std::vector<int> languages(20, -7);
    // The count works in both directions: it goes in as the room in the array and comes back as
    // the number of languages installed. Here 3 goes in and 12 comes out, although just elements 0
    // to 2 may be written.
    int room = 3;
    ASSERT_EQ(espeak_engine().eciGetAvailableLanguages(languages.data(), &room), 0);
    EXPECT_EQ(room, 12);
    EXPECT_EQ(languages[0], 0x10000);
    EXPECT_EQ(languages[3], -7) << "wrote past the room it was given";
    room = 20;
    // The count has to be set again, since the call before overwrote it with 12. With room for 20
    // the whole list fits, and the searches below can tell a listed language from one that is
    // accepted but not listed.
    espeak_engine().eciGetAvailableLanguages(languages.data(), &room);
    EXPECT_NE(std::find(languages.begin(), languages.end(), 0x90000), languages.end());
    EXPECT_EQ(std::find(languages.begin(), languages.end(), 0x30001), languages.end());
    EXPECT_EQ(espeak_engine().eciGetAvailableLanguages(languages.data(), nullptr), -1);
}

// ---- Audio --------------------------------------------------------------------

class BufferSizeTest : public testing::TestWithParam<int> {};

TEST_P(BufferSizeTest, SentenceGivesPlausibleAudioInMessagesThatFitTheBuffer) {
    Speaker speaker(0x10000, GetParam());
    ASSERT_TRUE(speaker.ready());
    const auto audio = speaker.speak(ten_words);
    EXPECT_GE(seconds(audio.size()), 0.5);
    EXPECT_LE(seconds(audio.size()), 5.0);
    EXPECT_GT(rms(audio), 500.0);
    // The buffer size is counted in samples, and a waveform message may fill it but never exceed
    // it.
    EXPECT_LE(speaker.largest_waveform(), GetParam());

    const auto messages = speaker.messages();
    const auto waveforms = std::count_if(messages.begin(), messages.end(),
                                         [](const EngineMessage& m) { return m.message == 0; });
    // As audio becomes ready, not one message for the whole sentence.
    EXPECT_GE(waveforms, 4);
    ASSERT_FALSE(messages.empty());
    // The index message must be the very last one: a waveform arriving after it would mean that
    // audio was still on its way when the mark was reported.
    EXPECT_EQ(messages.back().message, eci_message_index);
    EXPECT_EQ(messages.back().parameter, Speaker::end_mark);
    for (const EngineMessage& m : messages) {
        if (m.message == eci_message_waveform) {
            // An empty waveform message is not allowed, even where the audio runs out exactly at a
            // buffer boundary.
            EXPECT_GT(m.parameter, 0);
        }
    }
}

// 3300 samples are about 0.3 s of audio. 257 is an odd size that round block lengths do not divide
// into evenly, and 1 forces a message for each sample, so half a second of speech takes more than
// 5500 callbacks.
INSTANTIATE_TEST_SUITE_P(Samples, BufferSizeTest, testing::Values(3300, 1000, 257, 1));

TEST(AudioTest, DifferentTextsGiveDifferentAudioAndTheSameTextTheSame) {
    Speaker speaker;
    const auto first = speaker.speak(ten_words);
    const auto again = speaker.speak(ten_words);
    const auto other = speaker.speak("Seven silent swans swam slowly south, singing softly at sunset.");
    ASSERT_FALSE(first.empty());
    // Lengths are compared here, not samples; RepeatTest deals with the samples. If the first
    // rendering lasts 3 s, the repeat must come within 0.15 s of it, while the other text must
    // differ by more than 0.3 s, so the two checks cannot both hold by chance for the same length.
    EXPECT_NEAR(seconds(again.size()), seconds(first.size()), 0.05 * seconds(first.size()));
    EXPECT_GT(std::abs(seconds(other.size()) - seconds(first.size())), 0.1 * seconds(first.size()));
}

// The same text with the same settings is as long after each of these:
// another text, a stopped utterance, another instance's speech in another
// language and voice (other texts can leave a short one with more silence at
// its end: docs/bundled-engine.md). Its samples are one of two renderings
// (docs/bundled-engine.md): spoken twice more, it gives the same samples
// again.
struct RepeatCase {
    const char* name;
    // Rows with a short word are the sensitive ones, because a little extra silence at the end is
    // a large share of the whole.
    const char* text;
    // What happens between the reference and each repetition.
    std::function<void(Speaker&)> between;
    bool same_samples;  // else only as long
    friend void PrintTo(const RepeatCase& row, std::ostream* out) { *out << row.name; }
};

class RepeatTest : public testing::TestWithParam<RepeatCase> {};

TEST_P(RepeatTest, GivesTheSameSamples) {
    Speaker speaker;
    const auto reference = speaker.speak(GetParam().text);
    ASSERT_GT(seconds(reference.size()), 0.2);
    for (int round = 1; round <= 3; ++round) {
        GetParam().between(speaker);
        // Drops what the step before left in the recording, such as the waveforms of a stopped
        // text, so that the repetition starts from an empty one.
        speaker.clear();
        const auto again = speaker.speak(GetParam().text);
        // Must stay an ASSERT: the two algorithms below walk the second range by the length of the
        // first and would read past its end if it were shorter.
        ASSERT_EQ(again.size(), reference.size()) << "round " << round;
        if (!GetParam().same_samples) continue;
        const auto first_difference = std::mismatch(reference.begin(), reference.end(), again.begin());
        // Counts the positions that differ by adding up the results of not_equal_to: for {1, 2, 3}
        // against {1, 5, 3} that is 0 + 1 + 0 = 1. The count tells a single bad sample from a
        // rendering that differs throughout.
        const auto differing = std::inner_product(reference.begin(), reference.end(), again.begin(),
                                                  std::size_t{0}, std::plus<>(), std::not_equal_to<>());
        EXPECT_EQ(differing, 0u) << "round " << round << ": " << differing << " of " << reference.size()
                                 << " samples differ, the first at "
                                 << (first_difference.first - reference.begin());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Audio, RepeatTest,
    testing::Values(
        RepeatCase{"WordAfterAnotherText", "cat",
                   [](Speaker& speaker) { ASSERT_GT(seconds(speaker.speak("A dog.").size()), 0.2); },
                   false},
        RepeatCase{"SentenceAfterAnotherText", "The quick brown fox jumps over the lazy dog.",
                   [](Speaker& speaker) { ASSERT_GT(seconds(speaker.speak("A dog.").size()), 0.2); },
                   false},
        RepeatCase{"WordAfterAStop", "cat",
                   [](Speaker& speaker) {
                       speaker.clear();
                       // Mark 1 stands after the long text and is never reached, since the stop
                       // comes once three waveforms have arrived.
                       speaker.start(long_text(), 1);
                       ASSERT_TRUE(speaker.wait_for_waveforms(3));
                       ASSERT_EQ(espeak_engine().eciStop(speaker.handle()), 1);
                   },
                   false},
        RepeatCase{"WordAfterAnotherVoice", "cat",
                   [](Speaker&) {
                       // A second instance, destroyed when the function returns, so the repetition
                       // runs after another voice has been in use and its instance has gone. The
                       // speaker under test is left untouched.
                       Speaker other(0x40000);
                       ASSERT_EQ(espeak_engine().eciCopyVoice(other.handle(), 2, 0), 1);
                       ASSERT_GT(seconds(other.speak("Guten Tag.").size()), 0.2);
                   },
                   false},
        RepeatCase{"WordTwiceInARow", "cat",
                   [](Speaker& speaker) { ASSERT_GT(seconds(speaker.speak("cat").size()), 0.2); },
                   true}),
    [](const testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

TEST(AudioTest, SecondUtteranceOfOneInstanceFollowsTheFirst) {
    Speaker speaker;
    speaker.add("First sentence.");
    speaker.mark(1);
    speaker.synthesize();
    // Added without waiting for the first utterance, so the engine may still be speaking it. The
    // second must queue behind the first rather than replace it or be refused.
    speaker.add("And the second one.");
    speaker.mark(2);
    speaker.synthesize();
    ASSERT_TRUE(speaker.wait_for_index(2));
    EXPECT_EQ(speaker.indexes(), (std::vector<int>{1, 2}));
}

TEST(AudioTest, TwoInstancesSpeakAtOnceEachItsOwnText) {
    Speaker a;
    Speaker b(0x40000);
    a.add("This is the first speaker talking.");
    a.mark(1);
    b.add("Hier spricht der zweite Sprecher.");
    b.mark(2);
    // Both are started before either is waited for, so that their speech can overlap. The
    // different mark numbers then show whether a message went to the wrong instance.
    a.synthesize();
    b.synthesize();
    ASSERT_TRUE(a.wait_for_index(1));
    ASSERT_TRUE(b.wait_for_index(2));
    EXPECT_EQ(a.indexes(), std::vector<int>{1});
    EXPECT_EQ(b.indexes(), std::vector<int>{2});
    EXPECT_GT(rms(a.audio()), 300.0);
    EXPECT_GT(rms(b.audio()), 300.0);
}

// Markup characters are spoken as text: "&" as "and", "<" as "less than".
struct EscapeCase {
    // As with the other tables, the name ends up in the test's name, so the character under test
    // is spelled out here instead of used.
    const char* name;
    const char* text;
    const char* spelled;
};

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, MarkupCharactersAreSpokenNotObeyed) {
    Speaker speaker;
    // Both texts go through the same instance with the same voice and speed, which leaves the
    // wording as the difference between the lengths.
    const auto written = speaker.speak(GetParam().text);
    const auto spelled = speaker.speak(GetParam().spelled);
    ASSERT_FALSE(spelled.empty());
    // Quotes may add short pauses; markup obeyed would drop words, and an
    // entity read out would add several.
    EXPECT_GT(seconds(written.size()), 0.7 * seconds(spelled.size()));
    // The two bounds catch opposite faults. With a spelled length of 2 s, the written text must
    // last between 1.4 s and 3 s: dropped words fall below that, an entity read out letter by
    // letter rises above it.
    EXPECT_LT(seconds(written.size()), 1.5 * seconds(spelled.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeTest,
    testing::Values(EscapeCase{"Ampersand", "Tom & Jerry are here", "Tom and Jerry are here"},
                    EscapeCase{"LessThan", "two < three is true", "two less than three is true"},
                    EscapeCase{"Quotes", "he said \"yes\" and 'no' today", "he said yes and no today"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioTest, TagsInTheTextAreSpokenNotObeyed) {
    Speaker speaker;
    const auto without = speaker.speak("say this now");
    // The longer length alone would not prove speech, because an obeyed break lengthens the audio
    // too. The loudness check below tells them apart.
    const auto with_tags = speaker.speak("say <mark name=\"9\"/> this <break time=\"5s\"/> now");
    ASSERT_FALSE(without.empty());
    // Obeyed, the mark would add nothing and the break five seconds of
    // silence; spoken, the characters take a few seconds of speech.
    EXPECT_GT(seconds(with_tags.size()), seconds(without.size()) + 1.0);
    // Long silence pulls the average down: one second of speech with five seconds of silence has
    // about 0.41 of the speech's own level, well under the 0.7 demanded here.
    EXPECT_GT(rms(with_tags), 0.7 * rms(without));
}

TEST(AudioTest, BytesOutsideTheCharacterSetAreSpokenAround) {
    Speaker speaker;
    // The bytes 0xFF and 0xFE occur in no valid UTF-8 text. The space after them also ends the hex
    // escape; a letter from a to f in its place would be read as part of the number.
    const auto audio = speaker.speak("good \xff\xfe morning");
    EXPECT_GT(seconds(audio.size()), 0.4);
}

// ---- Marks ------------------------------------------------------------------

// Text spoken alone ends differently from the same text inside a longer one:
// its last syllable is drawn out as at the end of a sentence, and a full stop
// inside brings a pause before the mark. So the mark may come somewhat before
// the end of the text spoken alone, and somewhat after it.
struct MarkCase {
    const char* name;
    std::vector<std::string> parts;  // a mark after each part
    // Set per row, since the texts differ in how they end. 0.15 s is about 1654 samples, and the
    // 0.6 s of the rows with full stops is 6615.
    double early_allowance;          // seconds the mark may come before
    double late_allowance;           // seconds the mark may come after
};

class MarkTest : public testing::TestWithParam<MarkCase> {};

TEST_P(MarkTest, EachMarkFollowsTheAudioBeforeItAndPrecedesTheRest) {
    const auto& parts = GetParam().parts;
    Speaker speaker;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        speaker.add(parts[i]);
        // Marks are numbered from 100 upwards, so each number is unique within a row and can be
        // looked up later by its value.
        speaker.mark(static_cast<int>(100 + i));
    }
    // Follows the last part's own mark with no text between them, so waiting for it guarantees
    // that the marks of the parts have been reported too.
    speaker.mark(Speaker::end_mark);
    speaker.synthesize();
    ASSERT_TRUE(speaker.wait_for_index(Speaker::end_mark));
    const auto messages = speaker.messages();
    const std::size_t total = speaker.audio().size();

    std::vector<int> expected;
    for (std::size_t i = 0; i < parts.size(); ++i)
        expected.push_back(static_cast<int>(100 + i));
    expected.push_back(Speaker::end_mark);
    EXPECT_EQ(speaker.indexes(), expected);

    std::string before;
    std::size_t previous = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Builds the text up to the mark, joined by spaces although the parts were added without
        // any. In the first row the second mark is compared with "one two three four five six", so
        // the engine must keep words apart at the seam between two parts.
        before += (i > 0 ? " " : "") + parts[i];
        const auto found = std::find_if(messages.begin(), messages.end(), [&](const EngineMessage& m) {
            return m.message == eci_message_index && m.parameter == static_cast<int>(100 + i);
        });
        ASSERT_NE(found, messages.end());
        // A fresh instance for each reference, so that no earlier utterance on it can affect the
        // length.
        Speaker alone;
        const std::size_t alone_length = alone.speak(before).size();
        SCOPED_TRACE("mark after \"" + before + "\"");
        // The position is the number of samples delivered before the mark. If the text alone takes
        // 16000 samples, a row with 0.15 s on both sides accepts positions from about 14346 to
        // 17654.
        EXPECT_GE(static_cast<double>(found->position),
                  static_cast<double>(alone_length) - GetParam().early_allowance * 11025);
        EXPECT_LE(static_cast<double>(found->position),
                  static_cast<double>(alone_length) + GetParam().late_allowance * 11025);
        // Equal positions are allowed, as two marks may fall on the same sample, but a later mark
        // may never lie before an earlier one.
        EXPECT_GE(found->position, previous);
        previous = found->position;
        // The last part is left out because nothing is spoken after it, so its mark may stand at
        // the very end.
        if (i + 1 < parts.size()) {
            EXPECT_LT(found->position, total) << "no audio after the mark";
        }
    }
    // The end mark comes after all the audio.
    EXPECT_EQ(messages.back().position, total);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MarkTest,
    testing::Values(MarkCase{"Words", {"one two three", "four five six", "seven eight"}, 0.15, 0.15},
                    MarkCase{"Sentences", {"Hello there.", "How are you today?", "Fine."}, 0.02, 0.6},
                    MarkCase{"Abbreviation", {"I saw Dr.", "Smith and Mrs.", "Jones."}, 0.15, 0.6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MarkOrderTest, MarksBeforeAndAfterAllTextAndSideBySideKeepTheirOrder) {
    Speaker speaker;
    // The numbers are awkward on purpose: negative, zero, repeated, out of numerical order, and
    // 65536, which would turn into 0 if it were cut to 16 bits. Order must come from where the
    // marks were inserted, not from their values.
    speaker.mark(-5);
    speaker.mark(0);
    speaker.add("Good evening");
    speaker.mark(7);
    speaker.mark(7);
    speaker.mark(3);
    speaker.add("everyone.");
    speaker.mark(65536);
    speaker.mark(Speaker::end_mark);
    speaker.synthesize();
    ASSERT_TRUE(speaker.wait_for_index(Speaker::end_mark));
    EXPECT_EQ(speaker.indexes(), (std::vector<int>{-5, 0, 7, 7, 3, 65536, Speaker::end_mark}));
    const auto messages = speaker.messages();
    const std::size_t total = speaker.audio().size();
    // The two leading marks must be the first messages of all, before any waveform, which is why
    // they can be read by plain index.
    EXPECT_EQ(messages[0].position, 0u);
    EXPECT_EQ(messages[1].position, 0u);
    const auto& last_two = std::vector<EngineMessage>(messages.end() - 2, messages.end());
    EXPECT_EQ(last_two[0].position, total);
    EXPECT_EQ(last_two[1].position, total);
}

TEST(MarkOrderTest, MarksWithoutTextAreStillReported) {
    Speaker speaker;
    speaker.mark(1);
    // Spaces alone count as text added but must give no audio, not even a short silence; both
    // marks are still due.
    speaker.add("   ");
    speaker.mark(2);
    speaker.synthesize();
    ASSERT_TRUE(speaker.wait_for_index(2));
    EXPECT_EQ(speaker.indexes(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(speaker.audio().empty());
}

// ---- Voice parameters ---------------------------------------------------------

TEST(VoiceEffectTest, HigherSpeedGivesShorterAudio) {
    Speaker speaker;
    const auto slow = speaker.speak_with(6, 30, ten_words);
    const auto fast = speaker.speak_with(6, 150, ten_words);
    // Without this check an empty fast rendering would pass, as any slow one is longer than
    // nothing.
    ASSERT_FALSE(fast.empty());
    EXPECT_GT(seconds(slow.size()), 1.4 * seconds(fast.size()));
}

TEST(VoiceEffectTest, HigherPitchBaselineGivesHigherPitch) {
    Speaker speaker;
    const double low = median_pitch(speaker.speak_with(2, 10, ten_words));
    const double high = median_pitch(speaker.speak_with(2, 90, ten_words));
    // Guards the ratio below: if no pitch were found for the low rendering and it came back as 0,
    // any positive pitch would pass as higher.
    ASSERT_GT(low, 0);
    EXPECT_GT(high, 1.2 * low);
}

TEST(VoiceEffectTest, LowerVolumeGivesQuieterAudio) {
    Speaker speaker;
    const double loud = rms(speaker.speak_with(7, 100, ten_words));
    const double quiet = rms(speaker.speak_with(7, 30, ten_words));
    // The limit is loose: loudness in step with the number would give 0.3 of the louder level, and
    // up to 0.6 is accepted.
    EXPECT_LT(quiet, 0.6 * loud);
}

TEST(VoiceEffectTest, VolumeAboveAHundredAmplifies) {
    // Twice eSpeak NG's normal loudness: about 6 dB, a little less where
    // the loudest peaks are limited.
    Speaker speaker;
    const double normal = rms(speaker.speak_with(7, 100, ten_words));
    const double loudest = rms(speaker.speak_with(7, 200, ten_words));
    EXPECT_GT(loudest, 1.7 * normal);
    // An exact doubling gives a ratio of 2, so the small excess leaves room for rounding. The
    // lower bound of 1.7 leaves room for the limited peaks.
    EXPECT_LT(loudest, 2.05 * normal);
}

// At the loudest volume what would pass full scale is bent below it: no
// sample is cut flat at full scale, and the peaks stay loud.
TEST(VoiceEffectTest, LoudestVolumeIsLimitedNotClipped) {
    Speaker speaker;
    const auto loudest = speaker.speak_with(7, 200, long_text());
    // Besides asking for enough speech to contain loud peaks, this makes sure the range is not
    // empty, which the dereference of the largest element below relies on.
    ASSERT_GT(seconds(loudest.size()), 5.0);
    // Both ends count as full scale. The lower test also takes in -32768, which has no positive
    // counterpart in 16 bits.
    const auto at_full_scale = std::count_if(loudest.begin(), loudest.end(), [](std::int16_t sample) {
        return sample >= 32767 || sample <= -32767;
    });
    EXPECT_EQ(at_full_scale, 0);
    const auto peak = std::max_element(
        loudest.begin(), loudest.end(),
        [](std::int16_t a, std::int16_t b) { return std::abs(int{a}) < std::abs(int{b}); });
    EXPECT_GT(std::abs(int{*peak}), 28000);
}

TEST(VoiceEffectTest, FemalePresetSpeaksHigherThanMale) {
    Speaker speaker;
    // Copies preset 1 onto voice 0, the voice that speaks. The answer 1 means the copy was made,
    // whereas a refused copy answers 0.
    ASSERT_EQ(espeak_engine().eciCopyVoice(speaker.handle(), 1, 0), 1);
    const double male = median_pitch(speaker.speak(ten_words));
    ASSERT_EQ(espeak_engine().eciCopyVoice(speaker.handle(), 2, 0), 1);
    const double female = median_pitch(speaker.speak(ten_words));
    ASSERT_GT(male, 0);
    EXPECT_GT(female, 1.3 * male);
}

struct ParamCase {
    int param;
    int value;
    int kept;  // what eciGetVoiceParam answers afterwards
};

class VoiceParamTest : public testing::TestWithParam<ParamCase> {};

TEST_P(VoiceParamTest, KeepsTheValueClampedToItsRange) {
    Speaker speaker;
    const int before = speaker.voice_param(GetParam().param);
    // Setting answers with the previous value, not the new one, so the clamped result has to be
    // read back separately.
    EXPECT_EQ(espeak_engine().eciSetVoiceParam(speaker.handle(), 0, GetParam().param, GetParam().value),
              before);
    EXPECT_EQ(speaker.voice_param(GetParam().param), GetParam().kept);
}

// Values out of range are moved to the nearest end rather than refused: 251 for parameter 6 is
// kept as 250, -1 as 0, and 5 for parameter 0 as 1. The upper ends differ: 1 for parameter 0, 250
// for 6, 200 for 7 and 100 where parameters 2 and 5 are pushed past it.
INSTANTIATE_TEST_SUITE_P(Params, VoiceParamTest,
                         testing::Values(ParamCase{0, 1, 1}, ParamCase{0, 5, 1}, ParamCase{0, -3, 0},
                                         ParamCase{1, 37, 37}, ParamCase{2, 101, 100},
                                         ParamCase{3, 0, 0}, ParamCase{4, 55, 55},
                                         ParamCase{5, 200, 100}, ParamCase{6, 250, 250},
                                         ParamCase{6, 251, 250}, ParamCase{6, -1, 0},
                                         ParamCase{7, 64, 64}, ParamCase{7, 200, 200},
                                         ParamCase{7, 250, 200}));

class UnknownVoiceParamTest : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(UnknownVoiceParamTest, AnswersMinusOne) {
    Speaker speaker;
    const auto [voice, param] = GetParam();
    EXPECT_EQ(espeak_engine().eciGetVoiceParam(speaker.handle(), voice, param), -1);
    EXPECT_EQ(espeak_engine().eciSetVoiceParam(speaker.handle(), voice, param, 5), -1);
}

// Voice first, then parameter. 8 is the first number past the known parameters 0 to 7; the last
// two pairs combine a valid parameter with a voice other than 0, so the voice number must be
// checked as well.
INSTANTIATE_TEST_SUITE_P(Numbers, UnknownVoiceParamTest,
                         testing::Values(std::pair{0, 8}, std::pair{0, -1}, std::pair{0, 99},
                                         std::pair{1, 2}, std::pair{-1, 0}));

TEST(VoiceParamDefaultsTest, NewInstanceHasTheAdultMaleVoice) {
    Speaker speaker;
    // Changes another instance before the new one is made, which would show up if voice settings
    // were shared between instances or carried over.
    ASSERT_EQ(espeak_engine().eciCopyVoice(speaker.handle(), 4, 0), 1);  // something else first
    Speaker fresh;
    std::vector<int> values;
    for (int p = 0; p < 8; ++p)
        values.push_back(fresh.voice_param(p));
    // The values were read before this copy. Applying the adult male preset must leave each of
    // them as it was, which proves that a new instance already starts with it.
    ASSERT_EQ(espeak_engine().eciCopyVoice(fresh.handle(), 1, 0), 1);
    for (int p = 0; p < 8; ++p)
        EXPECT_EQ(fresh.voice_param(p), values[p]) << "parameter " << p;
}

struct PresetCase {
    int variant;
    int gender;
};

class PresetTest : public testing::TestWithParam<PresetCase> {};

TEST_P(PresetTest, CopiesThePresetOntoVoiceZero) {
    Speaker speaker;
    for (int p = 0; p < 8; ++p)
        speaker.set_voice_param(p, 77);
    ASSERT_EQ(espeak_engine().eciCopyVoice(speaker.handle(), GetParam().variant, 0), 1);
    EXPECT_EQ(speaker.voice_param(0), GetParam().gender);
    int unchanged = 0;
    for (int p = 1; p < 8; ++p)
        unchanged += speaker.voice_param(p) == 77 ? 1 : 0;
    // Up to two parameters may still read 77, since a preset could happen to use that value.
    // Parameter 0 is left out of the count.
    EXPECT_LT(unchanged, 3) << "the preset left voice 0 mostly as it was";
    for (int p = 0; p < 8; ++p) {
        EXPECT_GE(speaker.voice_param(p), 0);
        // Tighter than what may be set: parameter 7 accepts up to 200, but a preset must stay
        // within 100.
        EXPECT_LE(speaker.voice_param(p), p == 6 ? 250 : 100);
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, PresetTest,
                         testing::Values(PresetCase{1, 0}, PresetCase{2, 1}, PresetCase{3, 1},
                                         PresetCase{4, 0}, PresetCase{5, 1}));

TEST(PresetRelationsTest, ChildIsHighestOlderVoicesSlowest) {
    Speaker speaker;
    // Copies the preset anew before each reading, so the comparisons below do not depend on which
    // of their two calls runs first, although both use the same speaker.
    const auto param_of = [&](int variant, int param) {
        espeak_engine().eciCopyVoice(speaker.handle(), variant, 0);
        return speaker.voice_param(param);
    };
    EXPECT_GT(param_of(3, 2), param_of(2, 2));  // child above adult female
    EXPECT_GT(param_of(2, 2), param_of(1, 2));  // female above male
    EXPECT_LT(param_of(3, 1), param_of(1, 1));  // child has the smaller head
    EXPECT_LT(param_of(4, 6), param_of(1, 6));  // older male slower
    EXPECT_LT(param_of(5, 6), param_of(2, 6));  // older female slower
}

TEST(PresetRelationsTest, UnknownPresetOrTargetChangesNothing) {
    Speaker speaker;
    // A value set by hand, so that a refused copy that still altered voice 0 would be noticed at
    // the end.
    speaker.set_voice_param(2, 12);
    EXPECT_EQ(espeak_engine().eciCopyVoice(speaker.handle(), 99, 0), 0);
    EXPECT_EQ(espeak_engine().eciCopyVoice(speaker.handle(), -1, 0), 0);
    EXPECT_EQ(espeak_engine().eciCopyVoice(speaker.handle(), 2, 1), 0);
    EXPECT_EQ(speaker.voice_param(2), 12);
}

TEST(EngineParamTest, KeepsWhatWasSet) {
    Speaker speaker;
    const EntryPoints& eci = espeak_engine();
    EXPECT_EQ(eci.eciGetParam(speaker.handle(), 1), 0);
    EXPECT_EQ(eci.eciSetParam(speaker.handle(), 1, 1), 0);
    EXPECT_EQ(eci.eciGetParam(speaker.handle(), 1), 1);
    EXPECT_EQ(eci.eciSetParam(speaker.handle(), 1, 0), 1);
    EXPECT_EQ(eci.eciGetParam(speaker.handle(), 1), 0);
    // A number with no special meaning is stored and handed back all the same, with 0 as its value
    // before it is first set. A negative number is refused with -1.
    EXPECT_EQ(eci.eciSetParam(speaker.handle(), 42, 9000), 0);
    EXPECT_EQ(eci.eciGetParam(speaker.handle(), 42), 9000);
    EXPECT_EQ(eci.eciGetParam(speaker.handle(), -2), -1);
    EXPECT_EQ(eci.eciSetParam(speaker.handle(), -2, 1), -1);
}

TEST(EngineParamTest, AnnotatedInputStillSpeaks) {
    Speaker speaker;
    // Switches on the setting for annotated input; plain text without annotations must be spoken
    // as before.
    espeak_engine().eciSetParam(speaker.handle(), 1, 1);
    EXPECT_GT(seconds(speaker.speak(ten_words).size()), 0.5);
}

// ---- Stopping and declining -----------------------------------------------------

TEST(StopTest, NoCallbackAfterStopReturnsAndTheNextUtteranceSpeaksItsOwnText) {
    Speaker speaker;
    // Measured before anything is stopped, as the reference for the same text after the stop.
    const std::size_t next_alone = speaker.speak("Next one.").size();
    speaker.clear();
    speaker.start(long_text(), 1);
    ASSERT_TRUE(speaker.wait_for_waveforms(3));
    ASSERT_EQ(espeak_engine().eciStop(speaker.handle()), 1);
    // Taken after eciStop has returned, because messages may still arrive up to that point. From
    // here on the number must not grow.
    const std::size_t at_stop = speaker.message_count();
    // Whatever the engine still had in hand would arrive now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(speaker.message_count(), at_stop);
    EXPECT_LT(seconds(speaker.audio().size()), 10.0);

    speaker.clear();
    const auto next = speaker.speak("Next one.");
    EXPECT_EQ(speaker.indexes(), std::vector<int>{Speaker::end_mark}) << "mark 1 of the stopped text";
    // Leftover speech from the long text would make this utterance longer, and a cut-off start
    // would make it shorter; 5 percent leaves room for differing silence at the end.
    EXPECT_NEAR(static_cast<double>(next.size()), static_cast<double>(next_alone), 0.05 * next_alone);
}

TEST(StopTest, DropsTextAddedButNotSynthesized) {
    Speaker speaker;
    speaker.add(long_text());
    speaker.mark(1);
    // Nothing is being spoken yet, so this shows that a stop also empties the text and marks
    // waiting for eciSynthesize. Otherwise mark 1 would be reported before mark 2 and the audio
    // would run far past two seconds.
    espeak_engine().eciStop(speaker.handle());
    speaker.add("Short.");
    speaker.mark(2);
    speaker.synthesize();
    ASSERT_TRUE(speaker.wait_for_index(2));
    EXPECT_EQ(speaker.indexes(), std::vector<int>{2});
    EXPECT_LT(seconds(speaker.audio().size()), 2.0);
}

// Starts the long text with mark 1 after it and waits for its first three
// waveforms; the messages there are 300 ms later, when whatever the engine
// still had in hand has arrived. Nothing when the waveforms did not come.
std::optional<std::size_t> messages_after_three_waveforms(Speaker& speaker) {
    speaker.start(long_text(), 1);
    // An empty optional never equals a number, so the callers' comparison with 3 fails by itself
    // when the waveforms did not come in time.
    if (!speaker.wait_for_waveforms(3)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return speaker.message_count();
}

TEST(StopTest, StopFromInsideTheCallbackEndsSpeech) {
    Speaker speaker;
    // Makes the callback itself call for the stop, while the engine is in the middle of delivering
    // audio. The three messages expected are the three waveforms; mark 1 must not follow them.
    speaker.stop_at(2);
    EXPECT_EQ(messages_after_three_waveforms(speaker), 3u);
    EXPECT_TRUE(speaker.indexes().empty());
}

TEST(DeclineTest, AnswerTwoEndsTheUtteranceAndTheNextOneSpeaks) {
    Speaker speaker;
    speaker.decline_from(2);
    EXPECT_EQ(messages_after_three_waveforms(speaker), 3u)
        << "speech went on after the callback answered 2";

    const auto next = speaker.speak("Still here.");
    // The recording is not cleared after the declined utterance, so a late mark 1 from it would
    // appear here in front of the end mark.
    EXPECT_EQ(speaker.indexes(), std::vector<int>{Speaker::end_mark});
    EXPECT_GT(seconds(next.size()), 0.3);
}

// ---- Dictionaries -----------------------------------------------------------------

// A dictionary file in the temporary folder, removed when done. Its name
// carries the process id and a count, so that tests running at once in other
// processes (where objects often sit at the same address) never share one.
class DictionaryFile {
public:
    // The file exists, complete, once the constructor is done. The object must outlive the
    // eciLoadDict call that reads it, since its destructor removes the file.
    explicit DictionaryFile(const std::string& content) {
        static std::atomic<unsigned> made{0};
        path_ = std::filesystem::temp_directory_path() /
                ("eci-espeak-dict-" + std::to_string(getpid()) + "-" + std::to_string(made++) + ".txt");
        // The unnamed stream closes at the end of this statement, so the content is written out
        // before anyone opens the path. Binary mode keeps the bytes exactly as given, which the
        // garbled file needs.
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~DictionaryFile() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

struct DictCase {
    const char* name;
    // Chooses the matching rule, as the rows below show: 0 matches a whole word in any case, 1
    // also matches the beginning of a longer word, and 2 matches the exact spelling with its
    // capitals.
    int volume;
    const char* entry;
    const char* text;
    bool changes;
};

class DictionaryTest : public testing::TestWithParam<DictCase> {};

TEST_P(DictionaryTest, EntryChangesWhatIsSpoken) {
    const std::string replacement = "hippopotamus rhinoceros crocodile";
    // One entry per line, with a tab between the word and its replacement; the line that starts
    // with # is a comment. The replacement is three long words, so that a match shows clearly in
    // the length.
    DictionaryFile file(std::string("# test entries\n") + GetParam().entry + "\t" + replacement + "\n");
    Speaker speaker;
    const std::size_t plain = speaker.speak(GetParam().text).size();
    const EntryPoints& eci = espeak_engine();
    EciDictHandle dict = eci.eciNewDict(speaker.handle());
    ASSERT_NE(dict, nullptr);
    ASSERT_EQ(eci.eciLoadDict(speaker.handle(), dict, GetParam().volume, file.path().c_str()), 0);
    ASSERT_EQ(eci.eciSetDict(speaker.handle(), dict), 0);
    const std::size_t with_dictionary = speaker.speak(GetParam().text).size();
    if (GetParam().changes) {
        // Integer division gives 5512 samples, about half a second, which is more than the 5
        // percent drift tolerated where the entry must not match.
        EXPECT_GT(with_dictionary, plain + 11025 / 2);
    } else {
        EXPECT_NEAR(static_cast<double>(with_dictionary), static_cast<double>(plain), 0.05 * plain);
    }
    // Without a dictionary the text is spoken as written again.
    ASSERT_EQ(eci.eciSetDict(speaker.handle(), nullptr), 0);
    // Measured against the length taken before the dictionary was loaded, so a replacement that
    // outlived the dictionary would show.
    EXPECT_NEAR(static_cast<double>(speaker.speak(GetParam().text).size()), static_cast<double>(plain),
                0.05 * plain);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DictionaryTest,
    testing::Values(DictCase{"MainWord", 0, "cat", "the cat sat", true},
                    DictCase{"MainWordAnyCase", 0, "cat", "the CAT sat", true},
                    DictCase{"MainNotInsideWords", 0, "cat", "the catalog sat", false},
                    DictCase{"RootStem", 1, "cat", "the catalog sat", true},
                    DictCase{"AbbreviationAsWritten", 2, "NASA", "the NASA team", true},
                    DictCase{"AbbreviationOtherCase", 2, "NASA", "the nasa team", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DictionaryLoadTest, MissingOrGarbledFilesAreHarmless) {
    Speaker speaker;
    const EntryPoints& eci = espeak_engine();
    EciDictHandle dict = eci.eciNewDict(speaker.handle());
    // Attached before anything is loaded, unlike in DictionaryTest. The loads below therefore go
    // into a dictionary already in use, and the final utterance is spoken through it.
    ASSERT_EQ(eci.eciSetDict(speaker.handle(), dict), 0);
    EXPECT_EQ(eci.eciLoadDict(speaker.handle(), dict, 0, "/nonexistent/dir/main.dic"), 1);
    // The same missing path gave 1 a moment ago; the unknown volume 7 must be reported first, as
    // 2. So 1 stands for a file that cannot be read and 2 for a bad argument.
    EXPECT_EQ(eci.eciLoadDict(speaker.handle(), dict, 7, "/nonexistent/dir/main.dic"), 2);
    EXPECT_EQ(eci.eciLoadDict(speaker.handle(), dict, 0, nullptr), 2);
    int dummy = 0;
    // The path can be opened, so the refusal must come from the dictionary handle, which is the
    // address of an ordinary int and was never handed out by eciNewDict.
    EXPECT_EQ(eci.eciLoadDict(speaker.handle(), &dummy, 0, "/dev/null"), 2);
    EXPECT_EQ(eci.eciSetDict(speaker.handle(), &dummy), 1);
    // Holds bytes that are not UTF-8, a tab with no word before it, empty lines, a bare #, a word
    // with no replacement and a word containing spaces. Such lines must not make the load fail.
    std::string garbage = "\xff\xfe\tx\n\t\tno word\n\n#\nonly-a-word\nword with space\treplacement\n";
    // Built with the count constructor, because a zero byte inside a literal would end the string
    // there. A well-formed entry follows, after one very long line of zero bytes.
    garbage += std::string(10000, '\0') + "\ncat\tdog\n";
    DictionaryFile file(garbage);
    EXPECT_EQ(eci.eciLoadDict(speaker.handle(), dict, 1, file.path().c_str()), 0);
    // A folder exists but cannot be read as a file, and so must give 1, like a missing file.
    EXPECT_EQ(eci.eciLoadDict(speaker.handle(), dict, 1, std::filesystem::temp_directory_path().c_str()),
              1);
    EXPECT_GT(seconds(speaker.speak(ten_words).size()), 0.5);
}

// ---- Bad handles ---------------------------------------------------------------------

TEST(HandleTest, NullAndForeignHandlesAreRefusedWithoutACrash) {
    const EntryPoints& eci = espeak_engine();
    int foreign_object = 0;
    // Runs the same calls for a null handle and for the address of an int, which is a real address
    // but no instance. The engine has to recognise its own handles rather than read through the
    // pointer.
    for (EciHandle handle : {static_cast<EciHandle>(nullptr), static_cast<EciHandle>(&foreign_object)}) {
        short buffer[16];
        EXPECT_EQ(eci.eciSetOutputBuffer(handle, 16, buffer), 0);
        // Answers nothing, so the one thing to check is that the call returns.
        eci.eciRegisterCallback(handle, nullptr, nullptr);
        EXPECT_EQ(eci.eciAddText(handle, "text"), 0);
        EXPECT_EQ(eci.eciInsertIndex(handle, 1), 0);
        EXPECT_EQ(eci.eciSynthesize(handle), 0);
        EXPECT_EQ(eci.eciStop(handle), 0);
        EXPECT_EQ(eci.eciSetParam(handle, 1, 1), -1);
        EXPECT_EQ(eci.eciGetParam(handle, 1), -1);
        EXPECT_EQ(eci.eciSetVoiceParam(handle, 0, 2, 50), -1);
        EXPECT_EQ(eci.eciGetVoiceParam(handle, 0, 2), -1);
        EXPECT_EQ(eci.eciCopyVoice(handle, 1, 0), 0);
        EXPECT_EQ(eci.eciNewDict(handle), nullptr);
        // A null dictionary is fine on a real instance, where it detaches the current one and
        // gives 0. The 1 here is due to the handle.
        EXPECT_EQ(eci.eciSetDict(handle, nullptr), 1);
        EXPECT_EQ(eci.eciLoadDict(handle, nullptr, 0, "/dev/null"), 2);
        // A refused delete hands the handle back, while a successful one gives null, as the next
        // test shows.
        EXPECT_EQ(eci.eciDelete(handle), handle);
    }
    Speaker speaker;
    EXPECT_EQ(eci.eciAddText(speaker.handle(), nullptr), 0);
}

TEST(HandleTest, DeletedInstanceIsNoLongerAccepted) {
    const EntryPoints& eci = espeak_engine();
    EciHandle handle = eci.eciNewEx(0x10000);
    ASSERT_NE(handle, nullptr);
    eci.eciAddText(handle, long_text().c_str());
    eci.eciSynthesize(handle);
    // Deleted while the long text is probably still being spoken, so the delete has to end that
    // speech itself. Afterwards the old handle must be turned away like a foreign one.
    EXPECT_EQ(eci.eciDelete(handle), nullptr);
    EXPECT_EQ(eci.eciSynthesize(handle), 0);
    EXPECT_EQ(eci.eciGetVoiceParam(handle, 0, 2), -1);
}

TEST(HandleTest, InstanceWithoutCallbackOrBufferSpeaksIntoNothing) {
    const EntryPoints& eci = espeak_engine();
    EciHandle handle = eci.eciNewEx(0x10000);
    ASSERT_NE(handle, nullptr);
    eci.eciAddText(handle, "Nobody listens.");
    eci.eciInsertIndex(handle, 1);
    eci.eciSynthesize(handle);
    // No wait is possible, as there is no callback to report mark 1. The delete must still return
    // and succeed with audio and a mark that had nowhere to go.
    EXPECT_EQ(eci.eciDelete(handle), nullptr);
}

}  // namespace
