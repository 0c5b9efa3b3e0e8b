// What sd_eci makes of speech-dispatcher's messages and settings, and what it
// sends back: pure text handling, no I/O, so each piece can be tested alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/cpp/eci_client.h"

namespace sd_eci {

// One piece of a message to speak: text for add_text, or the name of a mark.
struct Piece {
    enum Kind { text, mark };
    Kind kind;
    std::string value;
    bool operator==(const Piece&) const = default;
};

// Splits speech-dispatcher's SSML (`<speak>…</speak>` with `<mark name=…/>`
// elements and `< > &` escaped) into text and marks. Other elements are
// dropped, entities decoded; a `<` that opens no element is kept as text.
// Mark names are made single lines (see single_line).
std::vector<Piece> parse_ssml(std::string_view ssml);

// Decodes the character entities of SSML text (named and numeric). The
// result is valid UTF-8: a surrogate pair written as two entities is its one
// character; a lone surrogate, like any byte that is not UTF-8, becomes
// U+FFFD, so one bad character never costs the rest of the message.
std::string decode_entities(std::string_view text);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// `text` with control characters (line breaks included) turned into spaces,
// so that it cannot end or add a line of the module's protocol.
std::string single_line(std::string_view text);

// `text` cut into parts of at most `limit` bytes (at least 4), after a space
// or line break where there is one, else between two characters: the
// client library's cutting, which its speak() applies to every text longer
// than a request may be.
using eci_client::split_text;

// The whole `705` audio event for 16-bit little-endian PCM at 11025 Hz, one
// channel: header lines, `705-AUDIO`, a NUL, the samples with every 0x0A and
// 0x7D byte sent as 0x7D followed by the byte XOR 0x20, LF and `705 AUDIO`.
std::string audio_event(std::string_view pcm);

// A language of the bundled engine as speech-dispatcher sees it: those it
// has a voice for in Debian 12's eSpeak NG data (Canadian French has none).
struct Language {
    const char* tag;    // BCP 47, as speech-dispatcher sends in `language`
    const char* voice;  // name in LIST VOICES and in `synthesis_voice`
    int number;         // the engine's language number
};
const std::vector<Language>& languages();

// The engine language for a speech-dispatcher `language` value: the exact
// tag (case ignored), else the first language of the same primary subtag.
std::optional<int> language_number(std::string_view tag);
// The engine language for a `synthesis_voice` value (a name from LIST VOICES).
std::optional<int> voice_language_number(std::string_view name);

// The lines of the reply to LIST VOICES, closing line included.
std::string voice_list_reply();

// The engine's preset voice (1..8) for speech-dispatcher's `voice` values
// MALE1 … CHILD_FEMALE; nothing for others.
std::optional<int> preset_for_voice_type(std::string_view type);

// A speech-dispatcher value (-100…100, 0 the voice's normal) mapped onto a
// voice parameter of 0…maximum whose normal is `normal`: -100 gives 0,
// 0 gives `normal`, 100 gives `maximum`; in between linearly on each side.
int scale_setting(int value, int normal, int maximum);

// The engine volume for speech-dispatcher's `volume` (-100…100), scaled as
// scale_setting does: 0 gives normal_volume, as loud as speech-dispatcher's
// own eSpeak NG module at 0 (within half a decibel, for American English
// and for its British English, which is what it speaks for `en`), 100 the
// engine's loudest (6 dB more), -100 silence. Always odd (a step is under
// 0.1 dB), so that the module can tell its engine from a fresh one, whose
// presets are all even.
int volume_setting(int value);
inline constexpr int normal_volume = 105;
inline constexpr int loudest_volume = 200;  // the bundled engine's maximum

}  // namespace sd_eci
