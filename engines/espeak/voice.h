// Languages and voice parameters of the bundled engine, and how they turn
// into the synthesizer's own settings. Pure data and arithmetic: no eSpeak NG
// calls here, so the mapping can be tested on its own.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/eci_protocol.h"

namespace espeak_engine {

// One language number that clients send and the eSpeak NG language tag that
// names it among the installed voices.
struct Language {
    int number;
    std::string tag;   // as eSpeak NG's voices list their languages, e.g. "en-gb"
    int stand_in = 0;  // language whose voice speaks it when it has none (0: none)
};

// Every language number the engine knows.
const std::vector<Language>& known_languages();

// An installed eSpeak NG voice as its voice list gives it.
struct InstalledVoice {
    std::string identifier;  // the voice file, e.g. "gmw/en"
    // The languages it speaks with their priorities (lower is better).
    std::vector<std::pair<int, std::string>> languages;
};

// The voice file that speaks language `tag` best: the lowest priority among
// the voices listing exactly that tag. MBROLA voices ("mb/...") are skipped:
// they need voice data that is installed separately. Nothing when no voice
// lists the tag.
std::optional<std::string> pick_voice(const std::string& tag, const std::vector<InstalledVoice>& voices);

// Tells the voice file that speaks a language tag, nothing when none loads.
using VoiceLookup = std::function<std::optional<std::string>(const std::string& tag)>;

// The voice file for language `number`: its own, else its stand-in's.
// Nothing for an unknown number or when neither has a voice.
std::optional<std::string> voice_for_language(int number, const VoiceLookup& lookup);

// The language numbers that have a voice of their own, in table order. A
// language that would only speak through its stand-in is not listed.
std::vector<int> available_languages(const VoiceLookup& lookup);

// Voice parameter numbers, as clients send them (the protocol's), under the
// short names the engine's code indexes VoiceParams with.
inline constexpr int gender = eci_protocol::voice_gender;
inline constexpr int head_size = eci_protocol::voice_head_size;
inline constexpr int pitch_baseline = eci_protocol::voice_pitch_baseline;
inline constexpr int pitch_fluctuation = eci_protocol::voice_pitch_fluctuation;
inline constexpr int roughness = eci_protocol::voice_roughness;
inline constexpr int breathiness = eci_protocol::voice_breathiness;
inline constexpr int speed = eci_protocol::voice_speed;
inline constexpr int volume = eci_protocol::voice_volume;
inline constexpr int voice_param_count = eci_protocol::voice_param_count;

using VoiceParams = std::array<int, voice_param_count>;

// The highest value each parameter takes (all start at 0).
int voice_param_maximum(int param);
// Volume is eSpeak NG's, in percent of its normal loudness: the presets
// speak at 90, and values above 100 amplify, up to twice (6 dB).
inline constexpr int max_volume = eci_protocol::max_volume;
// `value` brought into the range of `param`; `param` must be 0..7.
int clamp_voice_param(int param, int value);

// Preset voices for eciCopyVoice: 1 adult male, 2 adult female, 3 child,
// 4 older male, 5 older female, 6 younger male, 7 younger female, 8 level
// (monotone) male. Nothing for any other number.
std::optional<VoiceParams> preset_voice(int number);
inline constexpr int first_preset = 1;
inline constexpr int last_preset = 8;

// Head size, roughness and breathiness act in steps of 10: a value is
// rounded to the nearest multiple of 10 (step 0..10).
inline constexpr int voice_shape_step = 10;
int shape_step(int value);

// An eSpeak NG voice variant: a small voice file loaded over the language's
// voice that sets its formants, pitch range, flutter, roughness and breath.
struct VoiceVariant {
    std::string name;  // file name, unique for each distinct content
    std::string text;  // the file's content
    bool operator==(const VoiceVariant&) const = default;
};

// The variant for gender, head size, roughness and breathiness. The adult
// male voice (male, head size 50, roughness and breathiness 0) is eSpeak
// NG's voice without its flutter.
VoiceVariant voice_variant(const VoiceParams& params);

// What eSpeak NG is told for one utterance.
struct SynthSettings {
    std::string voice;     // voice file, e.g. "gmw/en-US"
    VoiceVariant variant;  // loaded over it
    int rate;              // words per minute
    int pitch;             // 0..100
    int range;             // 0..100
    int volume;            // 0..200; eSpeak NG's normal is 100
    bool operator==(const SynthSettings&) const = default;
};

// Maps voice parameters onto eSpeak NG's settings for `voice`.
SynthSettings synth_settings(const std::string& voice, const VoiceParams& params);

// eSpeak NG's speaking rate in words per minute for a speed value: 0 gives
// 80 (its slowest), 50 (the presets' speed) its normal 175, 250 gives 1000,
// which eSpeak NG reaches by time-compressing its audio (its rate boost).
// Straight from 0 to 50; from 50 to 250 each step multiplies the rate by the
// same factor (about 0.9 %), so that a step is heard alike at any speed.
int rate_for_speed(int speed);
inline constexpr int slowest_rate = 80;
inline constexpr int normal_rate = 175;
inline constexpr int fastest_rate = 1000;

}  // namespace espeak_engine
