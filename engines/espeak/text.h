// Text handling of the bundled engine: decoding what clients add, user
// dictionaries, and the marked-up text handed to eSpeak NG for one utterance.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace espeak_engine {

// `bytes` in the character set `charset` (an iconv name) as UTF-8. A byte
// sequence the set does not allow becomes '?'; an unknown set is read as
// UTF-8 under the same rule.
std::string decode_to_utf8(std::string_view bytes, const std::string& charset);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Text with the five characters that markup gives a meaning (& < > " ')
// written as entities.
std::string escape_markup(std::string_view text);

// Dictionary volumes, as clients number them.
enum DictVolume : int {
    main_volume = 0,          // whole words, any letter case
    root_volume = 1,          // word stems: the start of a word
    abbreviation_volume = 2,  // whole words, letter case as written
};

// A user dictionary: replacements applied to text before it is spoken.
//
// File format, UTF-8, one entry a line: the word, a tab, its replacement.
// Empty lines and lines starting with '#' are skipped, and so is any line
// that is not an entry (no tab, an empty word or replacement, a word with
// spaces, bytes that are not UTF-8).
class Dictionary {
public:
    // Replaces the entries of `volume` with those read from `input` and
    // returns how many lines were taken. False for an unknown volume.
    bool load(int volume, std::istream& input, int* taken = nullptr);
    // The same from a file; false, leaving the volume as it was, when the
    // file cannot be opened.
    bool load_file(int volume, const std::string& path, int* taken = nullptr);

    bool empty() const;

    // `text` (UTF-8) with every word that has an entry replaced. A word is a
    // run of letters and digits (any byte of a multi-byte character counts as
    // a letter), with apostrophes inside it. An abbreviation may also be
    // written with its final period ("Dr."). Abbreviations are tried first,
    // then whole words, then the longest matching stem.
    std::string apply(std::string_view text) const;

private:
    std::unordered_map<std::string, std::string> words_;          // key in lower case
    std::vector<std::pair<std::string, std::string>> stems_;      // lower case, longest first
    std::unordered_map<std::string, std::string> abbreviations_;  // key as written
};

// One queued piece of an utterance: text (UTF-8) or an index mark.
struct Piece {
    bool is_mark = false;
    std::string text;
    int index = 0;
};

// What one call of the synthesizer speaks, and where its marks go. Marks are
// numbered in order of arrival. Those before the first word are reported
// before any audio, those after the last word once all audio has gone out;
// only the marks between words travel inside the markup, named by their
// number, so that the synthesizer reports where speech reaches them.
struct UtterancePlan {
    std::string markup;            // empty when there is nothing to speak
    std::vector<int> marks;        // index values, by mark number
    std::size_t first_inline = 0;  // marks [0, first_inline) lead
    std::size_t end_inline = 0;    // marks [end_inline, size) trail
};

// Builds the plan for `pieces`, with `dictionary` applied to each text (none
// when null). Control characters become spaces; two texts added one after
// the other are kept apart by a space unless one of them already has one.
UtterancePlan plan_utterance(const std::vector<Piece>& pieces, const Dictionary* dictionary);

}  // namespace espeak_engine
