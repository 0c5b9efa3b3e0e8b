#include "text_conversion.h"

#include <iterator>
#include <stdexcept>

#include <utf8/checked.h>

namespace eci_server {

namespace {

// Runs one of utfcpp's conversions of `text` into a new string of type Out.
// Every failure reads the same, whatever utfcpp found: an invalid or
// overlong sequence, a sequence cut off at the end, an encoded surrogate, a
// code point above U+10FFFF, or an unpaired surrogate in UTF-16.
template <class Out, class In, class Convert>
Out converted(const In& text, Convert convert) {
    Out result;
    result.reserve(text.size());
    try {
        convert(text.begin(), text.end(), std::back_inserter(result));
    } catch (const utf8::exception&) {
        throw std::range_error("bad conversion");
    }
    return result;
}

}  // namespace

Wide utf8_to_wide(const std::string& text) {
    return converted<Wide>(text,
                           [](auto first, auto last, auto out) { utf8::utf8to16(first, last, out); });
}

std::string wide_to_utf8(const Wide& text) {
    return converted<std::string>(
        text, [](auto first, auto last, auto out) { utf8::utf16to8(first, last, out); });
}

std::string wide_to_ansi(const Wide& text) { return platform::to_engine_encoding(text); }

}  // namespace eci_server
