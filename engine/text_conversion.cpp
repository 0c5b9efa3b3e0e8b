#include "text_conversion.h"

#include <codecvt>
#include <locale>
#include <stdexcept>

namespace {

// wstring_convert and codecvt_utf8_utf16 are deprecated since C++17 but are
// still the standard converters with the behaviour we want: no byte-order mark
// consumed or produced, surrogate pairs for characters above U+FFFF.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using Converter = std::wstring_convert<std::codecvt_utf8_utf16<char16_t, 0x10FFFF>, char16_t>;

// Every failure reads the same: input that cannot be converted, also a
// sequence cut off at the end (which the library would drop silently).
[[noreturn]] void bad_conversion() { throw std::range_error("bad conversion"); }

Wide decode(const std::string& text) {
    Converter converter;
    Wide result;
    try {
        result = converter.from_bytes(text.data(), text.data() + text.size());
    } catch (const std::range_error&) {
        bad_conversion();
    }
    if (converter.converted() != text.size()) bad_conversion();
    return result;
}

std::string encode(const Wide& text) {
    Converter converter;
    std::string result;
    try {
        result = converter.to_bytes(text.data(), text.data() + text.size());
    } catch (const std::range_error&) {
        bad_conversion();
    }
    if (converter.converted() != text.size()) bad_conversion();
    return result;
}
#pragma GCC diagnostic pop

}  // namespace

Wide utf8_to_wide(const std::string& text) { return decode(text); }

std::string wide_to_utf8(const Wide& text) { return encode(text); }

std::string wide_to_ansi(const Wide& text) { return platform::to_engine_encoding(text); }
