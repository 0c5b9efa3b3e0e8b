#include "voice.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace espeak_engine {

const std::vector<Language>& known_languages() {
    using namespace eci_protocol;
    static const std::vector<Language> languages = {
        {american_english, "en-us"},
        {british_english, "en-gb"},
        {castilian_spanish, "es"},
        {latin_american_spanish, "es-419"},
        {french, "fr-fr"},
        {canadian_french, "fr-ca", french},  // French speaks it where it has no voice
        {german, "de"},
        {italian, "it"},
        {mandarin_chinese, "cmn"},
        {brazilian_portuguese, "pt-br"},
        {european_portuguese, "pt"},
        {japanese, "ja"},
        {finnish, "fi"},
    };
    return languages;
}

std::optional<std::string> pick_voice(const std::string& tag,
                                      const std::vector<InstalledVoice>& voices) {
    std::optional<std::string> best;
    int best_priority = std::numeric_limits<int>::max();
    for (const InstalledVoice& voice : voices) {
        if (voice.identifier.rfind("mb/", 0) == 0) continue;
        for (const auto& [priority, language] : voice.languages) {
            if (language == tag && priority < best_priority) {
                best = voice.identifier;
                best_priority = priority;
            }
        }
    }
    return best;
}

namespace {

const Language* find_language(int number) {
    for (const Language& language : known_languages()) {
        if (language.number == number) return &language;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> voice_for_language(int number, const VoiceLookup& lookup) {
    const Language* language = find_language(number);
    if (language == nullptr) return std::nullopt;
    if (auto voice = lookup(language->tag)) return voice;
    if (language->stand_in == 0) return std::nullopt;
    const Language* stand_in = find_language(language->stand_in);
    return stand_in == nullptr ? std::nullopt : lookup(stand_in->tag);
}

std::vector<int> available_languages(const VoiceLookup& lookup) {
    std::vector<int> numbers;
    for (const Language& language : known_languages()) {
        if (lookup(language.tag)) numbers.push_back(language.number);
    }
    return numbers;
}

int voice_param_maximum(int param) {
    switch (param) {
        case gender:
            return eci_protocol::max_gender;
        case speed:
            return eci_protocol::max_speed;
        case volume:
            return max_volume;
        default:
            return eci_protocol::max_percent;
    }
}

int clamp_voice_param(int param, int value) { return std::clamp(value, 0, voice_param_maximum(param)); }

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
    speed = clamp_voice_param(espeak_engine::speed, speed);
    if (speed <= 50) return slowest_rate + (normal_rate - slowest_rate) * speed / 50;
    const double fraction = (speed - 50) / 200.0;
    return static_cast<int>(
        std::lround(normal_rate * std::pow(double(fastest_rate) / normal_rate, fraction)));
}

int shape_step(int value) {
    return (std::clamp(value, 0, static_cast<int>(eci_protocol::max_percent)) + voice_shape_step / 2) /
           voice_shape_step;
}

namespace {

// eSpeak NG's own roughness for its voices.
constexpr int plain_roughness = 2;

// Formant frequencies, in percent of the voice's: a female vocal tract is
// shorter, so its resonances sit about 17 % higher; each step of head size
// away from 50 moves them 2.5 % the other way (a larger head, lower ones).
int formant_percent(bool female, int head_step) {
    const double sex = female ? 1.17 : 1.0;
    const double head = 1.0 + 0.025 * (5 - head_step);
    return static_cast<int>(std::lround(100 * sex * head));
}

}  // namespace

VoiceVariant voice_variant(const VoiceParams& params) {
    const bool female = params[gender] == 1;
    const int head = shape_step(params[head_size]);
    const int rough = shape_step(params[roughness]);
    const int breath = shape_step(params[breathiness]);

    VoiceVariant variant;
    variant.name = std::string("eci-") + (female ? "f" : "m") + std::to_string(head) + "r" +
                   std::to_string(rough) + "b" + std::to_string(breath);
    std::string& text = variant.text;
    text = "language variant\nname " + variant.name + "\n";
    if (female) text += "gender female\npitch 140 240\n";
    const int percent = formant_percent(female, head);
    if (percent != 100) {
        // Formant 0 is the low voicing resonance; 1 to 8 are the vocal tract's.
        for (int formant = 1; formant <= 8; ++formant) {
            text += "formant " + std::to_string(formant) + " " + std::to_string(percent) + " 100 100\n";
        }
    }
    // Flutter is eSpeak NG's slow pitch wobble. Its phase runs on from one
    // utterance to the next in the synthesizer and cannot be reset, so with
    // it the same text would come out different each time and depend on what
    // any instance said before. A smooth voice has none; roughness brings it
    // back, two units a step, with eSpeak NG's roughness (which weakens
    // alternate glottal pulses, 0..7: half as many levels as ours).
    text += "flutter " + std::to_string(2 * rough) + "\n";
    if (rough > 0) text += "roughness " + std::to_string(plain_roughness + (rough * 5 + 5) / 10) + "\n";
    if (breath > 0) {
        // Noise added to each formant, none to the voicing one.
        static constexpr int shape[8] = {0, 3, 5, 5, 5, 5, 5, 3};
        text += "breath";
        for (const int weight : shape) {
            text += ' ';
            text += std::to_string(weight * breath);
        }
        text += "\n";
    }
    return variant;
}

SynthSettings synth_settings(const std::string& voice, const VoiceParams& params) {
    SynthSettings settings;
    settings.voice = voice;
    settings.variant = voice_variant(params);
    settings.rate = rate_for_speed(params[speed]);
    settings.pitch = clamp_voice_param(pitch_baseline, params[pitch_baseline]);
    settings.range = clamp_voice_param(pitch_fluctuation, params[pitch_fluctuation]);
    settings.volume = clamp_voice_param(volume, params[volume]);
    return settings;
}

}  // namespace espeak_engine
