// UTF-8 <-> UTF-16 conversions and the conversion to the engine's character set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "engine/text_conversion.h"

namespace {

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
    ::testing::Values(
        UnicodeCase{"Empty", "", u""},
        UnicodeCase{"Ascii", "abc", u"abc"},
        UnicodeCase{"TwoByteSequence", "\xC3\xA9", Wide{0x00E9}},
        UnicodeCase{"ThreeByteSequence", "\xE4\xB8\xAD", Wide{0x4E2D}},
        UnicodeCase{"SurrogatePair", "\xF0\x9F\x98\x80", Wide{0xD83D, 0xDE00}},
        UnicodeCase{"LeadingByteOrderMarkIsKept", "\xEF\xBB\xBF" "a", Wide{0xFEFF, u'a'}},
        UnicodeCase{"EmbeddedNul", std::string("a\0b", 3), Wide{u'a', 0, u'b'}},
        UnicodeCase{"HighestCodePoint", "\xF4\x8F\xBF\xBF", Wide{0xDBFF, 0xDFFF}}),
    [](const auto& info) { return std::string(info.param.name); });

class InvalidUtf8 : public ::testing::TestWithParam<std::string> {};

TEST_P(InvalidUtf8, RaisesBadConversion) {
    try {
        utf8_to_wide(GetParam());
        FAIL() << "no exception";
    } catch (const std::range_error& error) {
        EXPECT_STREQ(error.what(), "bad conversion");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InvalidUtf8,
                         ::testing::Values(std::string("\xFF"), std::string("a\xC3"),
                                           std::string("\xE2\x82"), std::string("\x80" "abc"),
                                           std::string("\xF0\x9F\x98")));

class InvalidUtf16 : public ::testing::TestWithParam<Wide> {};

TEST_P(InvalidUtf16, RaisesBadConversion) {
    try {
        wide_to_utf8(GetParam());
        FAIL() << "no exception";
    } catch (const std::range_error& error) {
        EXPECT_STREQ(error.what(), "bad conversion");
    }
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
        EXPECT_EQ(converted, "a\xE4\xB8\xAD" "b");
    } else {
        GTEST_SKIP() << "run through ctest to set the locale";
    }
}

TEST(EngineEncoding, UnpairedSurrogateIsReplacedNotAnError) {
    const Wide text{u'x', 0xD800, u'y'};
    const std::string converted = wide_to_ansi(text);
    ASSERT_GE(converted.size(), 3u);
    EXPECT_EQ(converted.front(), 'x');
    EXPECT_EQ(converted.back(), 'y');
}

}  // namespace
