#include "text_conversion.h"

#include <codecvt>
#include <locale>

namespace {

// wstring_convert and codecvt_utf8_utf16 are deprecated since C++17 but are
// still the converters with exactly the behaviour we want: no byte-order mark
// consumed or produced, and std::range_error("bad conversion") on bad input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using Converter = std::wstring_convert<std::codecvt_utf8_utf16<char16_t, 0x10FFFF>, char16_t>;

Wide decode(const std::string& text) {
    Converter converter;
    return converter.from_bytes(text.data(), text.data() + text.size());
}

std::string encode(const Wide& text) {
    Converter converter;
    return converter.to_bytes(text.data(), text.data() + text.size());
}
#pragma GCC diagnostic pop

}  // namespace

Wide utf8_to_wide(const std::string& text) { return decode(text); }

std::string wide_to_utf8(const Wide& text) { return encode(text); }

std::string wide_to_ansi(const Wide& text) { return platform::to_engine_encoding(text); }
