// Cutting the text to speak into sentences, so that the client can place an
// index mark after each one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace client {

// Splits UTF-8 text into sentences, in order. A sentence ends
//  - at a run of '.', '!', '?' or '…', with any closing quotes or brackets
//    after it, when whitespace or the end of the text follows;
//  - right after an ideographic full stop or fullwidth '!' or '?';
//  - at a blank line (a heading or a list item without punctuation).
// A '.' after a title abbreviation (Mr, Dr, ...) or after a single capital
// letter (an initial) ends nothing. Every sentence comes back with its runs
// of whitespace made one space and none at either end; empty ones are left
// out, so text of nothing but whitespace gives none.
std::vector<std::string> split_sentences(std::string_view text);

}  // namespace client
