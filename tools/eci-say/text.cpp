#include "tools/eci-say/text.h"

#include <algorithm>
#include <array>

namespace client {

namespace {

// Sentence ends that need nothing after them: ideographic full stop,
// fullwidth exclamation and question marks.
constexpr std::array<std::string_view, 3> closed_ends = {"\u3002", "\uFF01", "\uFF1F"};
// Ends that need whitespace or the end of the text after them.
constexpr std::array<std::string_view, 4> open_ends = {".", "!", "?", "\u2026"};
// Closing quotes and brackets that stay with the sentence they close.
constexpr std::array<std::string_view, 8> closers = {"\"", "'",      ")",      "]",
                                                     "}",  "\u2019", "\u201D", "\u00BB"};
// Words after which a '.' is part of the word, not a sentence end.
constexpr std::array<std::string_view, 13> abbreviations = {"Mr", "Mrs", "Ms", "Dr",  "Prof", "St", "Jr",
                                                            "Sr", "Mt",  "vs", "e.g", "i.e",  "cf"};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The element of `set` that `text` starts with at `at`, or an empty view.
template <std::size_t N>
std::string_view match_at(std::string_view text, std::size_t at,
                          const std::array<std::string_view, N>& set) {
    for (std::string_view item : set) {
        if (text.substr(at, item.size()) == item) return item;
    }
    return {};
}

class Splitter {
public:
    explicit Splitter(std::string_view text) : text_(text) {}

    std::vector<std::string> run() {
        std::size_t i = 0;
        while (i < text_.size()) {
            const char c = text_[i];
            if (is_space(c)) {
                i = whitespace(i);
            } else if (std::string_view end = match_at(text_, i, closed_ends); !end.empty()) {
                current_ += end;
                i += end.size();
                flush();
            } else if (!match_at(text_, i, open_ends).empty()) {
                i = open_end(i);
            } else {
                current_ += c;
                ++i;
            }
        }
        flush();
        return std::move(sentences_);
    }

private:
    // Takes the whitespace run at `i`: one space inside a sentence, and the
    // end of the sentence when the run holds a blank line.
    std::size_t whitespace(std::size_t i) {
        int line_breaks = 0;
        while (i < text_.size() && is_space(text_[i])) {
            if (text_[i] == '\n') ++line_breaks;
            ++i;
        }
        if (line_breaks >= 2) {
            flush();
        } else if (!current_.empty()) {
            current_ += ' ';
        }
        return i;
    }

    // Takes a run of open sentence ends and the closers after it, and ends
    // the sentence when whitespace or the end of the text follows.
    std::size_t open_end(std::size_t i) {
        const std::string word = last_word();
        const std::size_t start = i;
        while (i < text_.size()) {
            const std::string_view end = match_at(text_, i, open_ends);
            if (end.empty()) break;
            i += end.size();
        }
        const std::string_view run = text_.substr(start, i - start);
        while (i < text_.size()) {
            const std::string_view closer = match_at(text_, i, closers);
            if (closer.empty()) break;
            i += closer.size();
        }
        current_ += text_.substr(start, i - start);
        const bool space_follows = i == text_.size() || is_space(text_[i]);
        if (space_follows && !(run == "." && keeps_period(word))) flush();
        return i;
    }

    // The word that ends the sentence so far, without opening punctuation.
    std::string last_word() const {
        const auto space = current_.rfind(' ');
        std::string word = space == std::string::npos ? current_ : current_.substr(space + 1);
        const auto letter = word.find_first_not_of("\"'([{");
        return letter == std::string::npos ? std::string() : word.substr(letter);
    }

    static bool keeps_period(const std::string& word) {
        if (word.size() == 1 && word[0] >= 'A' && word[0] <= 'Z') return true;  // an initial
        return std::find(abbreviations.begin(), abbreviations.end(), word) != abbreviations.end();
    }

    void flush() {
        while (!current_.empty() && current_.back() == ' ')
            current_.pop_back();
        if (!current_.empty()) sentences_.push_back(std::move(current_));
        current_.clear();
    }

    std::string_view text_;
    std::string current_;
    std::vector<std::string> sentences_;
};

}  // namespace

std::vector<std::string> split_sentences(std::string_view text) { return Splitter(text).run(); }

}  // namespace client
