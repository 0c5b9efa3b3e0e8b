// Loading an engine library and binding its 17 entry points, with the exact
// failure texts; directory_of and the error-text helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "binding/loader.h"
#include "support/test_engine_library.h"

using namespace eci_server;

namespace {

// A library path and the directory expected for it, both in UTF-16.
struct DirectoryCase {
    const char* name;
    Wide path;
    Wide directory;
};

class DirectoryOf : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(DirectoryOf, IsEverythingBeforeTheLastSeparator) {
    EXPECT_EQ(directory_of(GetParam().path), GetParam().directory);
}

// Both slashes count as separators and the last of either kind decides; it is dropped together
// with what follows. A colon is no separator, so `C:eci.dll` gives `.` like a bare name. A
// separator at the very start gives an empty string and not `.`, and a drive root gives `C:`
// without its backslash.
INSTANTIATE_TEST_SUITE_P(
    Table, DirectoryOf,
    ::testing::Values(
        DirectoryCase{"NoSeparator", u"eci.dll", u"."}, DirectoryCase{"Empty", u"", u"."},
        DirectoryCase{"Backslashes", u"C:\\tts\\eci.dll", u"C:\\tts"},
        DirectoryCase{"ForwardSlashes", u"C:/tts/eci.dll", u"C:/tts"},
        DirectoryCase{"MixedLastIsForward", u"C:\\a/b\\c/eci.dll", u"C:\\a/b\\c"},
        DirectoryCase{"MixedLastIsBackslash", u"C:/a\\eci.dll", u"C:/a"},
        DirectoryCase{"DriveRoot", u"C:\\eci.dll", u"C:"},
        DirectoryCase{"Unc", u"\\\\server\\share\\eci.dll", u"\\\\server\\share"},
        DirectoryCase{"UncDeepPath", u"\\\\server\\share\\tts\\eci.dll", u"\\\\server\\share\\tts"},
        DirectoryCase{"DriveRelativeHasNoSeparator", u"C:eci.dll", u"."},
        DirectoryCase{"ExtendedLengthPrefix", u"\\\\?\\C:\\tts\\eci.dll", u"\\\\?\\C:\\tts"},
        DirectoryCase{"ExtendedLengthUnc", u"\\\\?\\UNC\\server\\share\\eci.dll",
                      u"\\\\?\\UNC\\server\\share"},
        DirectoryCase{"NonAsciiDirectory", u"D:\\voix-\u00E9\u4E2D\\eci.dll", u"D:\\voix-\u00E9\u4E2D"},
        DirectoryCase{"PosixRoot", u"/eci.so", u""},
        DirectoryCase{"TrailingSeparator", u"C:\\tts\\", u"C:\\tts"}),
    [](const auto& info) { return std::string(info.param.name); });

// The characters are removed, not replaced by a space, so `one` and `two.` join up. Spaces stay,
// even at the end.
TEST(WithoutLineBreaks, RemovesEveryCarriageReturnAndLineFeed) {
    EXPECT_EQ(without_line_breaks("one\r\ntwo.\r\n"), "onetwo.");
    EXPECT_EQ(without_line_breaks("\na \rb\n"), "a b");
    EXPECT_EQ(without_line_breaks("kept. "), "kept. ");
}

TEST(WindowsErrorText, HasTheCodeAndOneLine) {
    const std::string text = windows_error_text(2);
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    // The rest of the text comes from the system and is only required to be there and to have no
    // line break.
    EXPECT_EQ(text.rfind("WinErr 2: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::strlen("WinErr 2: "));
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

TEST(WindowsErrorText, UnknownCodeReadsUnknown) {
    // The code is above the signed 32-bit range, so it also shows that the number is printed as
    // unsigned.
    EXPECT_EQ(windows_error_text(4000000000u), "WinErr 4000000000: (unknown)");
}

// ---- Loading ----------------------------------------------------------------

std::string library(const char* variant) { return std::string(TEST_ENGINE_DIR) + "/" + variant; }

TEST(LoadEngineLibrary, BindsAllSeventeenInOrder) {
    TestEngineLibrary copy(library(TEST_ENGINE_FILE));
    platform::ModuleHandle module = nullptr;
    EntryPoints table;
    // A marker value: a successful load must leave the error text as it was.
    std::string error = "untouched";
    ASSERT_TRUE(load_engine_library(copy.path().u16string(), module, table, error));
    EXPECT_EQ(error, "untouched");
    ASSERT_NE(module, nullptr);

    // Every slot holds the library's own address for its name.
    const void* slots[] = {
#define ECI_SLOT_ADDRESS(name, result, params) reinterpret_cast<const void*>(table.name),
        ECI_ENTRY_POINTS(ECI_SLOT_ADDRESS)
#undef ECI_SLOT_ADDRESS
    };
    // The slots and the names are in the same binding order, so index i stands for the same
    // function in both. Comparing with a direct symbol lookup catches two entry points bound the
    // wrong way round, which a check for null would miss.
    for (int i = 0; i < eci_entry_point_count; ++i) {
        EXPECT_EQ(slots[i], platform::find_symbol(module, eci_entry_point_names[i]))
            << eci_entry_point_names[i];
    }
    EXPECT_TRUE(copy.calls().empty()) << "loading must not call the engine";
    // The module handle belongs to the caller after loading, so the test frees it.
    platform::free_library(module);
}

TEST(LoadEngineLibrary, MissingFileReportsTheSystemReasonOnOneLine) {
    platform::ModuleHandle module = nullptr;
    EntryPoints table;
    std::string error;
    // The directory exists and only the library is missing from it.
    const auto missing = make_temp_directory() / "no-such-engine.dll";
    ASSERT_FALSE(load_engine_library(missing.u16string(), module, table, error));
    EXPECT_EQ(error.rfind("LoadLibraryEx failed: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::strlen("LoadLibraryEx failed: "));
    EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos);
    // When the library itself does not load, the handle stays null and there is nothing to free.
    EXPECT_EQ(module, nullptr);
}

// A regular file gets past the check that a directory fails, so the refusal comes from the
// system's loader. Its wording differs between systems, which is why only the prefix is compared.
TEST(LoadEngineLibrary, NonLibraryFileFailsToLoad) {
    platform::ModuleHandle module = nullptr;
    EntryPoints table;
    std::string error;
    const auto file = make_temp_directory() / "engine.dll";
    write_file(file, "this is not a library\n");
    ASSERT_FALSE(load_engine_library(file.u16string(), module, table, error));
    EXPECT_EQ(error.rfind("LoadLibraryEx failed: ", 0), 0u) << error;
}

TEST(LoadEngineLibrary, DirectoryIsNotARegularFile) {
    platform::ModuleHandle module = nullptr;
    EntryPoints table;
    std::string error;
    ASSERT_FALSE(load_engine_library(make_temp_directory().u16string(), module, table, error));
    // Compared in full, since this reason is fixed text and not the system's.
    EXPECT_EQ(error, "LoadLibraryEx failed: not a regular file");
    EXPECT_EQ(module, nullptr);
}

// A test library lacking some entry point, and the exact error that binding it has to give.
struct MissingEntryCase {
    const char* variant;
    const char* error;
};

class MissingEntryPoint : public ::testing::TestWithParam<MissingEntryCase> {};

TEST_P(MissingEntryPoint, NamesTheFirstMissingOneInBindingOrder) {
    TestEngineLibrary copy(library(GetParam().variant));
    platform::ModuleHandle module = nullptr;
    EntryPoints table;
    std::string error;
    ASSERT_FALSE(load_engine_library(copy.path().u16string(), module, table, error));
    EXPECT_EQ(error, GetParam().error);
    // Nothing of a library that could not be bound is taken into the table.
#define ECI_EXPECT_UNBOUND(name, result, params) EXPECT_EQ(table.name, nullptr) << #name;
    // Expands to one check per entry point. Those bound before the missing one must be null as
    // well, so a failed load cannot leave a half-filled table.
    ECI_ENTRY_POINTS(ECI_EXPECT_UNBOUND)
#undef ECI_EXPECT_UNBOUND
    EXPECT_NE(module, nullptr) << "the library itself did load";
    // Unlike a failed load, a failed binding hands the loaded module back, and the caller still
    // has to free it.
    platform::free_library(module);
}

// The error names one entry point only, also for the last library.
INSTANTIATE_TEST_SUITE_P(Table, MissingEntryPoint,
                         ::testing::Values(MissingEntryCase{TEST_ENGINE_NO_GETPARAM_FILE,
                                                            "GetProcAddress failed for eciGetParam"},
                                           MissingEntryCase{TEST_ENGINE_NO_LOADDICT_FILE,
                                                            "GetProcAddress failed for eciLoadDict"},
                                           MissingEntryCase{TEST_ENGINE_NO_SEVERAL_FILE,
                                                            "GetProcAddress failed for eciNewEx"}));

}  // namespace
