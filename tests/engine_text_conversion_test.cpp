// UTF-8 <-> UTF-16 conversions and the conversion to the engine's character set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "binding/text_conversion.h"

using namespace eci_server;

// Bytes asked of operator new on this thread while counting is on: the
// replaced global operator new below adds to it.
thread_local bool counting_allocations = false;
thread_local std::size_t allocated_bytes = 0;

// The replacements pair malloc with free, which the compiler cannot see
// through the new expressions it inlines them into.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (counting_allocations) allocated_bytes += size;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Everything `run` allocates on this thread, in bytes.
template <class Run>
std::size_t bytes_allocated_by(Run run) {
    allocated_bytes = 0;
    counting_allocations = true;
    run();
    counting_allocations = false;
    return allocated_bytes;
}

struct UnicodeCase {
    const char* name;
    std::string utf8;
    Wide wide;
};

class UnicodeConversion : public ::testing::TestWithParam<UnicodeCase> {};

TEST_P(UnicodeConversion, DecodesAndEncodesByteExact) {
    EXPECT_EQ(utf8_to_wide(GetParam().utf8), GetParam().wide);
    EXPECT_EQ(wide_to_utf8(GetParam().wide), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnicodeConversion,
    ::testing::Values(UnicodeCase{"Empty", "", u""}, UnicodeCase{"Ascii", "abc", u"abc"},
                      UnicodeCase{"TwoByteSequence", "\xC3\xA9", Wide{0x00E9}},
                      UnicodeCase{"ThreeByteSequence", "\xE4\xB8\xAD", Wide{0x4E2D}},
                      UnicodeCase{"SurrogatePair", "\xF0\x9F\x98\x80", Wide{0xD83D, 0xDE00}},
                      UnicodeCase{"LeadingByteOrderMarkIsKept",
                                  "\xEF\xBB\xBF"
                                  "a",
                                  Wide{0xFEFF, u'a'}},
                      UnicodeCase{"EmbeddedNul", std::string("a\0b", 3), Wide{u'a', 0, u'b'}},
                      UnicodeCase{"HighestCodePoint", "\xF4\x8F\xBF\xBF", Wide{0xDBFF, 0xDFFF}}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs `convert`, which must throw std::range_error("bad conversion").
template <class Convert>
void expect_bad_conversion(Convert convert) {
    try {
        convert();
        FAIL() << "no exception";
    } catch (const std::range_error& error) {
        EXPECT_STREQ(error.what(), "bad conversion");
    }
}

class InvalidUtf8 : public ::testing::TestWithParam<std::string> {};

TEST_P(InvalidUtf8, RaisesBadConversion) {
    expect_bad_conversion([this] { utf8_to_wide(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Table, InvalidUtf8,
                         ::testing::Values(std::string("\xFF"), std::string("a\xC3"),
                                           std::string("\xE2\x82"),
                                           std::string("\x80"
                                                       "abc"),
                                           std::string("\xF0\x9F\x98")));

class InvalidUtf16 : public ::testing::TestWithParam<Wide> {};

TEST_P(InvalidUtf16, RaisesBadConversion) {
    expect_bad_conversion([this] { wide_to_utf8(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Table, InvalidUtf16,
                         ::testing::Values(Wide{0xD800}, Wide{u'a', 0xDC00}, Wide{0xDC00, 0xD800}));

// The engine's character set is read from the environment once. ctest runs
// these tests under LC_ALL=C (UTF-8), and once more under a Latin-1 locale
// made for the purpose, with ECI_EXPECT_CHARSET=ISO-8859-1; under Wine with
// ECI_EXPECT_CHARSET=CP1252, which agrees with Latin-1 on these letters.
std::string expected_charset() {
    const char* charset = std::getenv("ECI_EXPECT_CHARSET");
    if (charset != nullptr) return charset;
    const char* all = std::getenv("LC_ALL");
    return all != nullptr && std::string(all) == "C" ? "UTF-8" : "";
}

TEST(EngineEncoding, NameFollowsTheLocale) {
    if (expected_charset().empty()) GTEST_SKIP() << "run through ctest to set the locale";
    EXPECT_EQ(platform::engine_encoding_name(), expected_charset());
}

TEST(EngineEncoding, EmptyGivesEmpty) { EXPECT_EQ(wide_to_ansi(u""), ""); }

TEST(EngineEncoding, KeepsAsciiAndEmbeddedNul) {
    const Wide text{u'H', u'i', 0, u'!'};
    EXPECT_EQ(wide_to_ansi(text), std::string("Hi\0!", 4));
}

TEST(EngineEncoding, ConvertsLettersTheSetHas) {
    const Wide text{u'c', u'a', u'f', 0x00E9};  // "café"
    if (expected_charset() == "ISO-8859-1" || expected_charset() == "CP1252") {
        EXPECT_EQ(wide_to_ansi(text), "caf\xE9");
    } else if (expected_charset() == "UTF-8") {
        EXPECT_EQ(wide_to_ansi(text), "caf\xC3\xA9");
    } else {
        GTEST_SKIP() << "run through ctest to set the locale";
    }
}

TEST(EngineEncoding, ReplacesWhatTheSetLacksInsteadOfDroppingIt) {
    const Wide text{u'a', 0x4E2D, u'b'};  // a CJK character between two letters
    const std::string converted = wide_to_ansi(text);
    if (expected_charset() == "ISO-8859-1" || expected_charset() == "CP1252") {
        EXPECT_EQ(converted, "a?b");
    } else if (expected_charset() == "UTF-8") {
        EXPECT_EQ(converted,
                  "a\xE4\xB8\xAD"
                  "b");
    } else {
        GTEST_SKIP() << "run through ctest to set the locale";
    }
}

TEST(EngineEncoding, AllocatesLittleMoreThanItsOutput) {
    // A long ASCII text has one byte per unit in every character set the
    // engine uses. All the conversion allocates, not only what it returns,
    // stays within an eighth of that (the input alone is twice as large).
    const Wide text(4 << 20, u'a');
    std::string converted;
    const std::size_t allocated = bytes_allocated_by([&] { converted = wide_to_ansi(text); });
    ASSERT_EQ(converted, std::string(text.size(), 'a'));
    EXPECT_LE(allocated, text.size() + text.size() / 8) << "for " << text.size() << " bytes of output";
}

TEST(EngineEncoding, ConvertsAcrossPieceBoundariesAsOneText) {
    // Pieces of the text that the conversion handles one at a time must join
    // without a seam: letters of two bytes in UTF-8 and unpaired surrogates,
    // at every offset, over many kilobytes.
    Wide text;
    std::string expected;
    const bool utf8 = expected_charset() == "UTF-8";
    const bool latin1 = expected_charset() == "ISO-8859-1" || expected_charset() == "CP1252";
    if (!utf8 && !latin1) GTEST_SKIP() << "run through ctest to set the locale";
    for (int i = 0; i < 20000; ++i) {
        text += u'x';
        expected += 'x';
        text += char16_t{0x00E9};
        expected += utf8 ? "\xC3\xA9" : "\xE9";
        if (i % 7 == 0) {
            text += char16_t{0xD800};
            expected += '?';
        }
    }
    EXPECT_EQ(wide_to_ansi(text), expected);
}

TEST(EngineEncoding, UnpairedSurrogateIsReplacedNotAnError) {
    const Wide text{u'x', 0xD800, u'y'};
    const std::string converted = wide_to_ansi(text);
    ASSERT_GE(converted.size(), 3u);
    EXPECT_EQ(converted.front(), 'x');
    EXPECT_EQ(converted.back(), 'y');
}

}  // namespace
