#include "text_conversion.h"

#include <iterator>
#include <stdexcept>

#include <utf8/checked.h>

namespace {

// Every failure reads the same, whatever utfcpp found: an invalid or
// overlong sequence, a sequence cut off at the end, an encoded surrogate, a
// code point above U+10FFFF, or an unpaired surrogate in UTF-16.
[[noreturn]] void bad_conversion() { throw std::range_error("bad conversion"); }

}  // namespace

Wide utf8_to_wide(const std::string& text) {
    Wide result;
    result.reserve(text.size());
    try {
        utf8::utf8to16(text.begin(), text.end(), std::back_inserter(result));
    } catch (const utf8::exception&) {
        bad_conversion();
    }
    return result;
}

std::string wide_to_utf8(const Wide& text) {
    std::string result;
    result.reserve(text.size());
    try {
        utf8::utf16to8(text.begin(), text.end(), std::back_inserter(result));
    } catch (const utf8::exception&) {
        bad_conversion();
    }
    return result;
}

std::string wide_to_ansi(const Wide& text) { return platform::to_engine_encoding(text); }
