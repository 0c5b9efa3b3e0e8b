// Languages and voice parameters of the bundled engine, and how they turn
// into the synthesizer's own settings. Pure data and arithmetic: no eSpeak NG
// calls here, so the mapping can be tested on its own.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace espeak_engine {

// One language number that clients send, with the eSpeak NG voices that can
// speak it, best first.
struct Language {
    int number;
    std::vector<std::string> voices;
};

// Every language number the engine knows.
const std::vector<Language>& known_languages();

// The eSpeak NG voice to use for `number`, given a predicate telling which
// voice names the installed eSpeak NG has; nothing when the number is unknown
// or none of its voices is installed.
std::optional<std::string> voice_for_language(int number,
                                              const std::function<bool(const std::string&)>& installed);

// Voice parameter numbers, as clients send them.
enum VoiceParam : int {
    gender = 0,           // 0 male, 1 female
    head_size = 1,        // 0..100
    pitch_baseline = 2,   // 0..100
    pitch_fluctuation = 3,// 0..100
    roughness = 4,        // 0..100
    breathiness = 5,      // 0..100
    speed = 6,            // 0..250
    volume = 7,           // 0..100
};
inline constexpr int voice_param_count = 8;

using VoiceParams = std::array<int, voice_param_count>;

// The highest value each parameter takes (all start at 0).
int voice_param_maximum(int param);
// `value` brought into the range of `param`; `param` must be 0..7.
int clamp_voice_param(int param, int value);

// Preset voices for eciCopyVoice: 1 adult male, 2 adult female, 3 child,
// 4 older male, 5 older female, 6 younger male, 7 younger female, 8 level
// (monotone) male. Nothing for any other number.
std::optional<VoiceParams> preset_voice(int number);
inline constexpr int first_preset = 1;
inline constexpr int last_preset = 8;

// What eSpeak NG is told for one utterance.
struct SynthSettings {
    std::string voice;  // voice name with its variant, e.g. "en-us+f3"
    int rate;           // words per minute
    int pitch;          // 0..100
    int range;          // 0..100
    int volume;         // 0..100; eSpeak NG's normal is 100
    bool operator==(const SynthSettings&) const = default;
};

// Maps voice parameters onto eSpeak NG's settings for `base_voice`. Head size,
// roughness and breathiness only choose between variants or are kept.
SynthSettings synth_settings(const std::string& base_voice, const VoiceParams& params);

// Speaking rate in words per minute for a speed value: 0 gives 80, 50 (the
// presets' speed) eSpeak NG's normal 175, 250 its maximum of 450.
int rate_for_speed(int speed);

}  // namespace espeak_engine
