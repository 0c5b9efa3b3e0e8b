/*
 * Turns speech-dispatcher's text into values the module can act on, and builds the longer replies
 * it sends back. Incoming SSML is cut at its elements first and decoded afterwards, so an escaped
 * `<` cannot open an element; decoding ends in a UTF-8 check, and mark names are also flattened to
 * one line. Languages, voice names and the voice list all come from one table whose order matters.
 * The rest are small mappings from the dispatcher's settings to engine numbers. Nothing here keeps
 * state between calls, apart from constant tables.
 */
#include "speechd/message.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <iterator>

#include <utf8/checked.h>

#include "protocol/eci_protocol.h"

namespace sd_eci {
namespace {

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// Writes the shortest UTF-8 form of `code`; 0x1F600 becomes F0 9F 98 80. The range is not checked
// here: entity_value has already refused values above 0x10FFFF, and decode_entities replaces lone
// surrogates before calling.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The value of one entity body (between `&` and `;`), if it is one we know.
std::optional<std::uint32_t> entity_value(std::string_view body) {
    if (body == "lt") return '<';
    if (body == "gt") return '>';
    if (body == "amp") return '&';
    if (body == "quot") return '"';
    if (body == "apos") return '\'';
    if (body.size() < 2 || body[0] != '#') return std::nullopt;
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string digits(body.substr(hex ? 2 : 1));
    // Eight digits are the most that surely fit 32 bits in either base, so the multiplication
    // below cannot overflow.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    const int base = hex ? 16 : 10;
    std::uint32_t value = 0;
    for (char c : digits) {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : hex && std::isxdigit(static_cast<unsigned char>(c))
                              ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                              : -1;
        if (digit < 0) return std::nullopt;
        value = value * base + static_cast<std::uint32_t>(digit);
    }
    // A refused value, like an unknown name, is no entity at all, and decode_entities then leaves
    // its characters in the text as written.
    if (value == 0 || value > 0x10FFFF) return std::nullopt;
    return value;
}

constexpr std::uint32_t replacement_character = 0xFFFD;
bool is_high_surrogate(std::uint32_t code) { return code >= 0xD800 && code <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t code) { return code >= 0xDC00 && code <= 0xDFFF; }
bool is_surrogate(std::uint32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

// The entity that starts at text[at] (an `&`), if it is one we know.
struct Entity {
    std::uint32_t value;
    std::size_t length;  // from `&` to `;`, both included
};
std::optional<Entity> entity_at(std::string_view text, std::size_t at) {
    // The bounds test matters when decode_entities looks for a low surrogate and the text ends
    // right after the high one.
    if (at >= text.size() || text[at] != '&') return std::nullopt;
    const std::size_t semicolon = text.find(';', at + 1);
    // The limit leaves at most nine bytes between `&` and `;`, enough for `#` and eight decimal
    // digits, so a stray `&` does not pair with a semicolon far along the sentence.
    if (semicolon == std::string_view::npos || semicolon - at > 10) return std::nullopt;
    const auto value = entity_value(text.substr(at + 1, semicolon - at - 1));
    if (!value) return std::nullopt;
    return Entity{*value, semicolon - at + 1};
}

// The value of attribute `name` in the inside of an element (`mark name="x"/`).
std::optional<std::string> attribute(std::string_view element, std::string_view name) {
    std::size_t at = 0;
    while ((at = element.find(name, at)) != std::string_view::npos) {
        // The name must follow white space, so that `name` is not found at the end of a longer
        // attribute such as `surname`.
        const bool starts_word = at > 0 && std::isspace(static_cast<unsigned char>(element[at - 1]));
        std::size_t pos = at + name.size();
        // Moving on before any of the checks makes every `continue` resume after this match, so
        // the loop always ends.
        at = pos;
        if (!starts_word) continue;
        while (pos < element.size() && std::isspace(static_cast<unsigned char>(element[pos])))
            ++pos;
        if (pos >= element.size() || element[pos] != '=') continue;
        ++pos;
        while (pos < element.size() && std::isspace(static_cast<unsigned char>(element[pos])))
            ++pos;
        if (pos >= element.size() || (element[pos] != '"' && element[pos] != '\'')) continue;
        const char quote = element[pos];
        const std::size_t end = element.find(quote, pos + 1);
        if (end == std::string_view::npos) return std::nullopt;
        return decode_entities(element.substr(pos + 1, end - pos - 1));
    }
    return std::nullopt;
}

// Text next to text is joined, so a dropped element does not split a sentence: `a<b>b</b>c` gives
// the single piece `abc`. Only a mark starts a new text piece.
void add_text(std::vector<Piece>& pieces, std::string text) {
    if (text.empty()) return;
    if (!pieces.empty() && pieces.back().kind == Piece::text) {
        pieces.back().value += text;
    } else {
        pieces.push_back({Piece::text, std::move(text)});
    }
}

}  // namespace

// Decodes in a single pass and does not look at its own output again: `&amp;lt;` becomes the
// literal text `&lt;`, not `<`.
std::string decode_entities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            if (auto entity = entity_at(text, i)) {
                std::uint32_t code = entity->value;
                // Stops on the `;`, since the loop adds one more; i + 1 is then where a low
                // surrogate's entity would have to start.
                i += entity->length - 1;
                // UTF-16 written as entities: a high surrogate followed by a
                // low one is one character; any other surrogate is none.
                if (is_high_surrogate(code)) {
                    const auto low = entity_at(text, i + 1);
                    if (low && is_low_surrogate(low->value)) {
                        // For `&#xD83D;&#xDE00;` this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        // The result is at least 0x10000, so the surrogate test below lets it
                        // through.
                        code = 0x10000 + ((code - 0xD800) << 10) + (low->value - 0xDC00);
                        i += low->length;
                    }
                }
                append_utf8(out, is_surrogate(code) ? replacement_character : code);
                continue;
            }
        }
        out += text[i];
    }
    // The entities were written as valid UTF-8, but the bytes copied from the input may not be.
    return valid_utf8(out);
}

std::string valid_utf8(std::string_view text) {
    if (utf8::is_valid(text.begin(), text.end())) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(out), replacement_character);
    return out;
}

std::string single_line(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are left alone, so multi-byte UTF-8 characters survive.
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    return out;
}

std::vector<Piece> parse_ssml(std::string_view ssml) {
    std::vector<Piece> pieces;
    std::size_t pos = 0;
    while (pos < ssml.size()) {
        const std::size_t open = ssml.find('<', pos);
        // A `<` with no `>` anywhere after it is handled like no `<` at all: the rest of the
        // message is spoken as text.
        const std::size_t close = open == std::string_view::npos ? open : ssml.find('>', open);
        if (open == std::string_view::npos || close == std::string_view::npos) {
            add_text(pieces, decode_entities(ssml.substr(pos)));
            break;
        }
        add_text(pieces, decode_entities(ssml.substr(pos, open - pos)));
        const std::string_view element = ssml.substr(open + 1, close - open - 1);
        // The character after `mark` is checked so that a longer element name such as `marker`
        // does not count; `</mark>` fails on its slash.
        const bool is_mark = element.substr(0, 4) == "mark" &&
                             (element.size() == 4 ||
                              std::isspace(static_cast<unsigned char>(element[4])) || element[4] == '/');
        // A mark without a readable name is dropped like any other element, while the text around
        // it is kept.
        if (is_mark) {
            // The name goes back to speech-dispatcher on a line of its own.
            if (auto name = attribute(element, "name"))
                pieces.push_back({Piece::mark, single_line(*name)});
        }
        pos = close + 1;
    }
    return pieces;
}

std::string audio_event(std::string_view pcm) {
    using eci_protocol::channels, eci_protocol::sample_bits, eci_protocol::sample_rate;
    // The sample count is taken from the PCM as passed in, before escaping makes it longer.
    std::string out = "705-bits=" + std::to_string(sample_bits) +
                      "\n705-num_channels=" + std::to_string(channels) +
                      "\n705-sample_rate=" + std::to_string(sample_rate) +
                      "\n705-num_samples=" + std::to_string(pcm.size() / (sample_bits / 8)) +
                      "\n705-big_endian=0\n705-AUDIO";
    // Added as a character of its own, because a NUL inside the literal would end the string
    // there.
    out += '\0';
    // Room for about one escaped byte in 64; only a guess that saves reallocations, as the string
    // still grows when there are more.
    out.reserve(out.size() + pcm.size() + pcm.size() / 64 + 16);
    for (char byte : pcm) {
        // 0x0A goes out as 7D 2A and 0x7D as 7D 5D. No raw line feed is left among the samples, so
        // the one after them marks their end.
        if (byte == '\n' || byte == 0x7D) {
            out += static_cast<char>(0x7D);
            out += static_cast<char>(byte ^ 0x20);
        } else {
            out += byte;
        }
    }
    out += "\n705 AUDIO\n";
    return out;
}

const std::vector<Language>& languages() {
    // In each primary language, the one chosen for the bare subtag comes first.
    using namespace eci_protocol;
    static const std::vector<Language> table = {
        {"en-US", "american-english", american_english},
        {"en-GB", "british-english", british_english},
        {"es-ES", "castilian-spanish", castilian_spanish},
        {"es-419", "latin-american-spanish", latin_american_spanish},
        {"fr-FR", "french", french},
        {"de-DE", "german", german},
        {"it-IT", "italian", italian},
        {"zh-CN", "mandarin-chinese", mandarin_chinese},
        {"pt-PT", "european-portuguese", european_portuguese},
        {"pt-BR", "brazilian-portuguese", brazilian_portuguese},
        {"ja-JP", "japanese", japanese},
        {"fi-FI", "finnish", finnish},
    };
    return table;
}

// Takes `en_GB` as well as `en-GB`. The whole table is searched for the exact tag before any
// primary subtag is tried, otherwise en-US would answer for en-GB. A tag such as `es-MX` then gets
// es-ES, the first Spanish entry.
std::optional<int> language_number(std::string_view tag) {
    std::string wanted = lower(tag);
    std::replace(wanted.begin(), wanted.end(), '_', '-');
    for (const Language& language : languages()) {
        if (lower(language.tag) == wanted) return language.number;
    }
    const std::string primary = wanted.substr(0, wanted.find('-'));
    for (const Language& language : languages()) {
        const std::string own = lower(language.tag);
        if (own.substr(0, own.find('-')) == primary) return language.number;
    }
    return std::nullopt;
}

std::optional<int> voice_language_number(std::string_view name) {
    const std::string wanted = lower(name);
    for (const Language& language : languages()) {
        // Only the name asked for is lowered, so voice names in the table must stay in lower case.
        if (language.voice == wanted) return language.number;
    }
    return std::nullopt;
}

std::string voice_list_reply() {
    std::string reply;
    for (const Language& language : languages()) {
        reply += std::string("200-") + language.voice + "\t" + language.tag + "\tnone\n";
    }
    return reply + "200 OK VOICE LIST SENT\n";
}

std::optional<int> preset_for_voice_type(std::string_view type) {
    struct Entry {
        const char* type;
        int preset;
    };
    // Presets: 1 adult male, 2 adult female, 3 child, 4 older male,
    // 5 older female, 6 younger male, 7 younger female.
    static constexpr Entry table[] = {
        {"male1", 1},   {"male2", 4},   {"male3", 6},      {"female1", 2},
        {"female2", 5}, {"female3", 7}, {"child_male", 3}, {"child_female", 3},
    };
    const std::string wanted = lower(type);
    for (const Entry& entry : table) {
        if (wanted == entry.type) return entry.preset;
    }
    return std::nullopt;
}

// Setting the lowest bit makes the value odd, and the cap keeps it odd at the top: 100 scales to
// 200, becomes 201 and is cut to 199. At the other end -100 scales to 0 and becomes 1. An even cap
// would break the mark that apply_settings reads back.
int volume_setting(int value) {
    return std::min(scale_setting(value, normal_volume, loudest_volume) | 1, loudest_volume - 1);
}

int scale_setting(int value, int normal, int maximum) {
    // Settings arrive from atoi unchecked, so values outside the range are brought to its ends
    // here.
    value = std::clamp(value, -100, 100);
    // Each side of 0 has its own slope. With normal 65 and maximum 100, -50 gives 65 - 33 = 32
    // (32.5 rounds away from zero) and 40 gives 65 + 14 = 79.
    const int span = value <= 0 ? normal : maximum - normal;
    return normal + static_cast<int>(std::lround(value * span / 100.0));
}

}  // namespace sd_eci
