/*
 * Turns client bytes and queued pieces into the markup for one utterance. Incoming bytes become
 * well-formed UTF-8, either through iconv or by a repair pass built on the same character-length
 * check that validates dictionary entries. A Dictionary is filled one volume at a time, and its
 * apply is a const lookup that rewrites text word by word. plan_utterance ties these together: it
 * applies the dictionary, blanks control characters, finds the first and last piece with something
 * to speak, then escapes the text and places the marks. Escaping has to come after replacement, so
 * that dictionary output cannot be taken for markup.
 */
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/iconv_handle.h"

namespace espeak_engine {

namespace {

// Spelled out instead of calling std::isspace, which depends on the locale and is undefined for
// negative char values such as UTF-8 bytes where char is signed.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Folds A to Z only. Other bytes pass unchanged, so UTF-8 sequences stay intact and the length
// stays the same, which the stem cut in Dictionary::apply relies on.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return lower_ascii(c); });
    return out;
}

// Letters and digits; every byte of a multi-byte UTF-8 character counts.
bool is_word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u >= 0x80;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Length of the well-formed UTF-8 character at the start of `text`, or 0.
std::size_t utf8_char_length(std::string_view text) {
    // `text` must not be empty, since the lead byte is read unchecked; the callers loop only while
    // text remains. The continuation test checks its bounds, so a character cut off at the end
    // gives 0.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
        if (lead == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
        if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    // Reached by stray continuation bytes and by lead values that UTF-8 never uses.
    return 0;
}

// Well-formed characters kept, every other byte replaced with '?'.
std::string repair_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = utf8_char_length(text);
        if (length == 0) {
            out += '?';
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return out;
}

bool names_utf8(const std::string& charset) {
    const std::string name = lower_ascii(charset);
    return name == "utf-8" || name == "utf8";
}

// Control characters would reach the synthesizer as commands or noise.
std::string without_controls(std::string text) {
    // Working byte by byte is fine here: the bytes of a multi-byte character are 0x80 or above and
    // never match.
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    return text;
}

// Anything other than whitespace counts, so a piece holding only punctuation is still spoken.
bool has_words(std::string_view text) { return !trim(text).empty(); }

}  // namespace

// Empty text is valid.
bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = utf8_char_length(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string decode_to_utf8(std::string_view bytes, const std::string& charset) {
    if (bytes.empty()) return {};
    if (names_utf8(charset)) return repair_utf8(bytes);
    const platform::IconvHandle converter("UTF-8", charset.c_str());
    if (!converter.valid()) return repair_utf8(bytes);

    // Four bytes is the longest UTF-8 character, so one character per input byte fits at once: 3
    // bytes get 28. Sets that yield more make the loop below grow the buffer.
    std::string out(bytes.size() * 4 + 16, '\0');
    char* in_ptr = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    while (in_left > 0) {
        // iconv moves the pointers and counts past what it converted even when it fails, so each
        // pass resumes where the last one stopped. Any result but -1 means the input is used up.
        if (iconv(converter.get(), &in_ptr, &in_left, &out_ptr, &out_left) !=
            static_cast<std::size_t>(-1))
            break;
        // Kept as an offset because the resize may move the buffer and leave out_ptr dangling.
        const std::size_t used = static_cast<std::size_t>(out_ptr - out.data());
        // A full buffer also grows after other errors, so the branch below has room for its '?'.
        if (errno == E2BIG || out_left == 0) {
            out.resize(out.size() * 2);
            out_ptr = out.data() + used;
            out_left = out.size() - used;
        } else {
            // A byte the set does not allow (EILSEQ), or a sequence cut off
            // at the end (EINVAL): a '?' for one byte, then go on.
            *out_ptr++ = '?';
            --out_left;
            ++in_ptr;
            --in_left;
        }
    }
    // Cuts off the unused tail of the buffer.
    out.resize(static_cast<std::size_t>(out_ptr - out.data()));
    return out;
}

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the '&' of an entity just written is not escaped again.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// ---- Dictionary -------------------------------------------------------------

bool Dictionary::load(int volume, std::istream& input, int* taken) {
    // Refused before anything is read; the stream, the stored entries and `taken` stay untouched.
    if (volume != main_volume && volume != root_volume && volume != abbreviation_volume) return false;
    // Entries are gathered aside and moved in at the end. The volume is replaced, not merged, so
    // input without a single entry empties it.
    std::unordered_map<std::string, std::string> entries;
    std::vector<std::pair<std::string, std::string>> ordered;
    std::string line;
    int count = 0;
    while (std::getline(input, line)) {
        std::string_view view(line);
        // getline leaves the '\r' of a CRLF line ending in place.
        if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
        if (trim(view).empty() || trim(view).front() == '#') continue;
        // The first tab separates; later ones stay in the replacement. The search runs on the
        // untrimmed line, so a line starting with a tab has an empty word and is skipped.
        const std::size_t tab = view.find('\t');
        if (tab == std::string_view::npos) continue;
        const std::string_view word = trim(view.substr(0, tab));
        const std::string_view replacement = trim(view.substr(tab + 1));
        if (word.empty() || replacement.empty()) continue;
        // Words cut out by apply hold no whitespace, so such a key could never match.
        if (std::any_of(word.begin(), word.end(), is_space)) continue;
        if (!is_valid_utf8(word) || !is_valid_utf8(replacement)) continue;
        const std::string key = volume == abbreviation_volume ? std::string(word) : lower_ascii(word);
        if (volume == root_volume) {
            ordered.emplace_back(key, replacement);
        } else {
            // For a repeated word the last line wins, unlike stems, where the first one does.
            entries.insert_or_assign(key, std::string(replacement));
        }
        // Counts accepted lines, so a repeated word counts each time.
        ++count;
    }
    switch (volume) {
        case main_volume:
            words_ = std::move(entries);
            break;
        case abbreviation_volume:
            abbreviations_ = std::move(entries);
            break;
        case root_volume:
            // Longest first, so the most specific stem wins; among stems of
            // one length the first in the file.
            std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
                return a.first.size() > b.first.size();
            });
            stems_ = std::move(ordered);
            break;
    }
    if (taken != nullptr) *taken = count;
    return true;
}

bool Dictionary::load_file(int volume, const std::string& path, int* taken) {
    std::error_code error;
    // The error_code overload reports failure without throwing, and directories are turned away
    // here.
    if (!std::filesystem::is_regular_file(path, error)) return false;
    std::ifstream input(path, std::ios::binary);
    if (!input) return false;
    return load(volume, input, taken);
}

bool Dictionary::empty() const { return words_.empty() && stems_.empty() && abbreviations_.empty(); }

std::string Dictionary::apply(std::string_view text) const {
    if (empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Spaces and punctuation are copied as they are. Replacements go straight to the output
        // and are not looked up again, so entries cannot chain or loop.
        if (!is_word_byte(text[i])) {
            out += text[i++];
            continue;
        }
        // A word: letters and digits, with apostrophes between them.
        std::size_t end = i;
        while (end < text.size()) {
            if (is_word_byte(text[end])) {
                ++end;
            } else if (text[end] == '\'' && end + 1 < text.size() && is_word_byte(text[end + 1])) {
                // Steps over the apostrophe and the byte just checked. "don't" is one word, while
                // the closing apostrophe of "dogs'" stays outside.
                end += 2;
            } else {
                break;
            }
        }
        const std::string_view word = text.substr(i, end - i);
        i = end;

        if (!abbreviations_.empty()) {
            // The form with the period goes first and consumes it. If only "Dr" is listed, "Dr."
            // still matches below, but its period stays in the text.
            if (i < text.size() && text[i] == '.') {
                const auto dotted = abbreviations_.find(std::string(word) + '.');
                if (dotted != abbreviations_.end()) {
                    out += dotted->second;
                    ++i;
                    continue;
                }
            }
            const auto found = abbreviations_.find(std::string(word));
            if (found != abbreviations_.end()) {
                out += found->second;
                continue;
            }
        }
        const std::string lowered = lower_ascii(word);
        if (const auto found = words_.find(lowered); found != words_.end()) {
            out += found->second;
            continue;
        }
        // stems_ is sorted longest first, so the first hit is the longest. A word shorter than the
        // stem compares unequal.
        const auto stem = std::find_if(stems_.begin(), stems_.end(), [&](const auto& entry) {
            return lowered.compare(0, entry.first.size(), entry.first) == 0;
        });
        if (stem != stems_.end()) {
            out += stem->second;
            // The rest comes from the original word and keeps its letter case: with stem "run"
            // replaced by "wun", "RunNing" becomes "wunNing".
            out.append(word.substr(stem->first.size()));
            continue;
        }
        out.append(word);
    }
    return out;
}

// ---- Utterance plan ---------------------------------------------------------

UtterancePlan plan_utterance(const std::vector<Piece>& pieces, const Dictionary* dictionary) {
    UtterancePlan plan;
    // Runs parallel to `pieces`; the slots of marks stay empty.
    std::vector<std::string> texts(pieces.size());
    // pieces.size() stands for "no piece with words" in both variables.
    std::size_t first_text = pieces.size();
    std::size_t last_text = pieces.size();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].is_mark) continue;
        // Controls are cleared after the dictionary has run, so those inside replacements go too.
        texts[i] =
            without_controls(dictionary != nullptr ? dictionary->apply(pieces[i].text) : pieces[i].text);
        if (has_words(texts[i])) {
            if (first_text == pieces.size()) first_text = i;
            last_text = i;
        }
    }

    bool after_text = false;  // the markup ends with text of ours, not a mark
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        // Blank texts before the first word or after the last are dropped; those in between are
        // kept for their spacing.
        const bool spoken = first_text < pieces.size() && i >= first_text && i <= last_text;
        if (piece.is_mark) {
            // Marks are numbered by position in plan.marks, whether or not they reach the markup.
            // Mark 7, "Hello", mark 8, "world", mark 9 gives marks {7, 8, 9}, with only number 1
            // inline, first_inline 1 and end_inline 2.
            const std::size_t number = plan.marks.size();
            plan.marks.push_back(piece.index);
            if (first_text == pieces.size() || i > last_text) continue;  // trails
            if (i < first_text) {
                plan.first_inline = number + 1;
                continue;
            }
            // The line break keeps eSpeak NG from losing a mark that follows
            // a full stop; it is read as an ordinary space.
            plan.markup += "\n<mark name=\"" + std::to_string(number) + "\"/>";
            after_text = false;
        } else if (spoken) {
            const std::string& text = texts[i];
            if (text.empty()) continue;
            // after_text is set only once text has been appended, so back() has a character to
            // read. After a mark no space is needed, as its line break already separates.
            if (after_text && !is_space(plan.markup.back()) && !is_space(text.front()))
                plan.markup += ' ';
            plan.markup += escape_markup(text);
            after_text = true;
        }
    }
    plan.end_inline = plan.marks.size();
    // Marks after the last word are counted back from the end.
    if (first_text < pieces.size()) {
        std::size_t trailing = 0;
        for (std::size_t i = last_text + 1; i < pieces.size(); ++i)
            trailing += pieces[i].is_mark ? 1 : 0;
        plan.end_inline -= trailing;
    } else {
        // With nothing to speak, both bounds at 0 make every mark a trailing one, and the markup
        // stays empty.
        plan.first_inline = 0;
        plan.end_inline = 0;
    }
    return plan;
}

}  // namespace espeak_engine
