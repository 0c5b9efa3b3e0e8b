#include "voice.h"

#include <algorithm>

namespace espeak_engine {

const std::vector<Language>& known_languages() {
    static const std::vector<Language> languages = {
        {0x10000, {"en-us"}},                 // American English
        {0x10001, {"en-gb", "en"}},           // British English
        {0x20000, {"es"}},                    // Castilian Spanish
        {0x20001, {"es-419"}},                // Latin American Spanish
        {0x30000, {"fr-fr", "fr"}},           // French
        {0x30001, {"fr-ca", "fr-fr", "fr"}},  // Canadian French; French where it is missing
        {0x40000, {"de"}},                    // German
        {0x50000, {"it"}},                    // Italian
        {0x60000, {"cmn"}},                   // Mandarin Chinese
        {0x70000, {"pt-br"}},                 // Brazilian Portuguese
        {0x70001, {"pt", "pt-pt"}},           // European Portuguese
        {0x80000, {"ja"}},                    // Japanese
        {0x90000, {"fi"}},                    // Finnish
    };
    return languages;
}

std::optional<std::string> voice_for_language(
    int number, const std::function<bool(const std::string&)>& installed) {
    for (const Language& language : known_languages()) {
        if (language.number != number) continue;
        for (const std::string& voice : language.voices) {
            if (installed(voice)) return voice;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

int voice_param_maximum(int param) {
    switch (param) {
        case gender: return 1;
        case speed: return 250;
        default: return 100;
    }
}

int clamp_voice_param(int param, int value) {
    return std::clamp(value, 0, voice_param_maximum(param));
}

std::optional<VoiceParams> preset_voice(int number) {
    //                                 gender head pitch fluct rough breath speed volume
    static constexpr VoiceParams presets[] = {
        /* 1 adult male     */ {0, 50, 50, 50, 0, 0, 50, 90},
        /* 2 adult female   */ {1, 50, 65, 60, 0, 10, 50, 90},
        /* 3 child          */ {1, 20, 85, 65, 0, 0, 52, 90},
        /* 4 older male     */ {0, 60, 35, 40, 25, 20, 42, 90},
        /* 5 older female   */ {1, 55, 55, 45, 20, 25, 42, 90},
        /* 6 younger male   */ {0, 45, 58, 55, 0, 0, 55, 90},
        /* 7 younger female */ {1, 45, 72, 62, 0, 5, 55, 90},
        /* 8 level male     */ {0, 50, 45, 5, 0, 0, 48, 90},
    };
    if (number < first_preset || number > last_preset) return std::nullopt;
    return presets[number - first_preset];
}

int rate_for_speed(int speed) {
    speed = clamp_voice_param(VoiceParam::speed, speed);
    // Two straight pieces meeting at eSpeak NG's normal rate, so that the
    // presets speak at its usual pace and the whole range stays usable.
    if (speed <= 50) return 80 + (175 - 80) * speed / 50;
    return 175 + (450 - 175) * (speed - 50) / 200;
}

SynthSettings synth_settings(const std::string& base_voice, const VoiceParams& params) {
    SynthSettings settings;
    // eSpeak NG's voices are male; a female speaker is a variant, and a small
    // head picks the highest of them, which suits a child.
    settings.voice = base_voice;
    if (params[gender] == 1) settings.voice += params[head_size] < 35 ? "+f5" : "+f3";
    settings.rate = rate_for_speed(params[speed]);
    settings.pitch = clamp_voice_param(pitch_baseline, params[pitch_baseline]);
    settings.range = clamp_voice_param(pitch_fluctuation, params[pitch_fluctuation]);
    settings.volume = clamp_voice_param(volume, params[volume]);
    return settings;
}

}  // namespace espeak_engine
