// Fuzzes the three text conversions with arbitrary bytes.
//
// The input is used twice: as UTF-8 bytes, and as UTF-16 code units (pairs
// of bytes, little-endian). Checked:
//   - utf8_to_wide accepts every well-formed UTF-8 input, and
//     wide_to_utf8 gives the very same bytes back;
//   - whatever either Unicode conversion rejects, it rejects with
//     std::range_error, and only input that is not well-formed;
//   - wide_to_utf8 accepts every well-formed UTF-16 input (no unpaired
//     surrogate), and utf8_to_wide gives the same units back;
//   - wide_to_ansi never throws, on any sequence of units; with the engine's
//     character set UTF-8 it equals wide_to_utf8 on well-formed input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "binding/text_conversion.h"
#include "platform/platform.h"

using namespace eci_server;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "text_conversion_fuzzer: %s\n", what.c_str());
    std::abort();
}

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF, no cut-off sequence.
bool is_well_formed_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        int length;
        std::uint32_t low;
        std::uint32_t code;
        if (b0 < 0x80) {
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2, low = 0x80, code = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3, low = 0x800, code = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4, low = 0x10000, code = b0 & 0x07;
        } else {
            return false;
        }
        if (i + static_cast<std::size_t>(length) > text.size()) return false;
        for (int k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80) return false;
            code = code << 6 | (b & 0x3F);
        }
        if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += static_cast<std::size_t>(length);
    }
    return true;
}

bool is_well_formed_utf16(const platform::Wide& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// `convert` (called `name`) applied to `input`, which is well-formed or not
// (`valid`). It may reject only input that is not well-formed, and only with
// std::range_error. Nothing when it rejects.
template <class Out, class In>
std::optional<Out> converted(const char* name, Out (*convert)(const In&), const In& input, bool valid) {
    try {
        return convert(input);
    } catch (const std::range_error&) {
        if (valid) fail(std::string(name) + " rejected well-formed input");
    } catch (...) {
        fail(std::string(name) + " threw something other than std::range_error");
    }
    return std::nullopt;
}

// `input` through `there` as converted() checks it and, when well-formed,
// through `back` again, which must give it back unchanged. What `there`
// gave, nothing when it rejected. Input the converters take beyond the
// well-formed kind is their own business.
template <class In, class Out>
std::optional<Out> check_round_trip(const char* there_name, Out (*there)(const In&),
                                    const char* back_name, In (*back)(const Out&), const In& input,
                                    bool valid) {
    std::optional<Out> result = converted(there_name, there, input, valid);
    if (result && valid && *converted(back_name, back, *result, true) != input) {
        fail(std::string(there_name) + " then " + back_name + " changed the text");
    }
    return result;
}

void check_utf8(const std::string& bytes) {
    check_round_trip("utf8_to_wide", utf8_to_wide, "wide_to_utf8", wide_to_utf8, bytes,
                     is_well_formed_utf8(bytes));
}

void check_utf16(const platform::Wide& wide) {
    const bool valid = is_well_formed_utf16(wide);
    const std::optional<std::string> utf8 =
        check_round_trip("wide_to_utf8", wide_to_utf8, "utf8_to_wide", utf8_to_wide, wide, valid);

    std::string ansi;
    try {
        ansi = wide_to_ansi(wide);
    } catch (...) {
        fail("wide_to_ansi threw");
    }
    if (valid && platform::engine_encoding_name() == "UTF-8" && ansi != *utf8) {
        fail("wide_to_ansi differs from UTF-8 with the engine's character set UTF-8");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    check_utf8(bytes);

    platform::Wide wide;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        wide += static_cast<char16_t>(data[i] | data[i + 1] << 8);
    }
    check_utf16(wide);
    return 0;
}
