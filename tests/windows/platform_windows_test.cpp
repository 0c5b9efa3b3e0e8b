// The Windows platform layer against the real system: library loading and the
// DLL search, the system's error texts, the ANSI code page conversion, file
// existence, and bring-up of an engine that lives under a non-ASCII path.
// Built only for Windows; runs under Wine as well.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "binding/engine_host.h"
#include "binding/text_conversion.h"
#include "platform/platform.h"
#include "support/test_engine_library.h"

using namespace eci_server;

namespace {

namespace fs = std::filesystem;

std::string library(const char* variant) { return std::string(TEST_ENGINE_DIR) + "/" + variant; }

// What the system says for `code`, read here without the platform layer:
// FormatMessageW's text in UTF-8 as the system converts it, line breaks kept.
// Empty when the system has no text for the code.
std::string system_text_utf8(DWORD code) {
    wchar_t* buffer = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (buffer == nullptr) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, buffer, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(std::max(n, 1)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buffer, -1, text.data(), n, nullptr, nullptr);
    LocalFree(buffer);
    text.resize(text.size() - 1);  // the terminator the system counted
    return text;
}

std::string without_cr_lf(std::string text) {
    std::erase(text, '\r');
    std::erase(text, '\n');
    return text;
}

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// ---- Error texts -------------------------------------------------------------

// Every Win32 error code the system has a text for: the platform layer gives
// that very text, and windows_error_text puts it on one line with nothing
// else changed. System texts end in CR LF, and some span several lines.
TEST(WindowsErrorText, MatchesTheSystemTextOnOneLineForEveryKnownCode) {
    int with_text = 0;
    int with_line_break = 0;
    for (DWORD code = 0; code < 16000; ++code) {
        const std::string system = system_text_utf8(code);
        if (system.empty()) {
            EXPECT_EQ(windows_error_text(code), "WinErr " + std::to_string(code) + ": (unknown)");
            continue;
        }
        ++with_text;
        if (has_line_break(system)) ++with_line_break;
        const std::string text = windows_error_text(code);
        ASSERT_EQ(text, "WinErr " + std::to_string(code) + ": " + without_cr_lf(system))
            << "system text: " << system;
        ASSERT_FALSE(has_line_break(text)) << text;
    }
    // Guards against a system that answers nothing: then this test proves nothing.
    EXPECT_GT(with_text, 100);
    EXPECT_GT(with_line_break, 0);
}

TEST(WindowsErrorText, KnownCodesHaveSystemText) {
    for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_MOD_NOT_FOUND}) {
        const auto message = platform::system_message(code);
        ASSERT_TRUE(message.has_value()) << code;
        EXPECT_FALSE(message->empty()) << code;
        const std::string text = windows_error_text(code);
        EXPECT_EQ(text.rfind("WinErr " + std::to_string(code) + ": ", 0), 0u) << text;
        EXPECT_EQ(text.find("(unknown)"), std::string::npos) << text;
    }
}

struct UnknownCodeCase {
    std::uint32_t code;
    const char* text;
};
void PrintTo(const UnknownCodeCase& test_case, std::ostream* out) { *out << test_case.code; }

class UnknownErrorCode : public ::testing::TestWithParam<UnknownCodeCase> {};

TEST_P(UnknownErrorCode, ReadsUnknownWithTheCodeUnsigned) {
    EXPECT_FALSE(platform::system_message(GetParam().code).has_value());
    EXPECT_EQ(windows_error_text(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, UnknownErrorCode,
                         ::testing::Values(UnknownCodeCase{4000000000u, "WinErr 4000000000: (unknown)"},
                                           UnknownCodeCase{0xFFFFFFFFu, "WinErr 4294967295: (unknown)"},
                                           UnknownCodeCase{0x7FFFFFFFu,
                                                           "WinErr 2147483647: (unknown)"}));

// ---- Loading -------------------------------------------------------------------

struct LoadFailureCase {
    const char* name;
    // Builds the path to load inside a fresh directory.
    Wide (*path)(const fs::path& directory);
    DWORD code;
};
void PrintTo(const LoadFailureCase& test_case, std::ostream* out) { *out << test_case.name; }

class LoadLibraryFailure : public ::testing::TestWithParam<LoadFailureCase> {};

TEST_P(LoadLibraryFailure, ReportsTheSystemCodeAndTextOnOneLine) {
    const fs::path directory = make_temp_directory();
    platform::ModuleHandle module = nullptr;
    EntryPoints table;
    std::string error = "untouched";
    ASSERT_FALSE(load_engine_library(GetParam().path(directory), module, table, error));
    const std::string prefix = "LoadLibraryEx failed: WinErr " + std::to_string(GetParam().code) + ": ";
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_EQ(error, "LoadLibraryEx failed: " + windows_error_text(GetParam().code));
    EXPECT_GT(error.size(), prefix.size()) << "the system's text is missing";
    EXPECT_FALSE(has_line_break(error)) << error;
    EXPECT_EQ(module, nullptr);
    std::error_code ignored;
    fs::remove_all(directory, ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadLibraryFailure,
    ::testing::Values(LoadFailureCase{"MissingFile",
                                      [](const fs::path& dir) {
                                          return (dir / "no-such-engine.dll").u16string();
                                      },
                                      ERROR_MOD_NOT_FOUND},
                      LoadFailureCase{"MissingDirectory",
                                      [](const fs::path& dir) {
                                          return (dir / "no-such-directory" / "engine.dll").u16string();
                                      },
                                      ERROR_MOD_NOT_FOUND},
                      LoadFailureCase{"NotALibrary",
                                      [](const fs::path& dir) {
                                          write_file(dir / "engine.dll", "this is not a library\r\n");
                                          return (dir / "engine.dll").u16string();
                                      },
                                      ERROR_BAD_EXE_FORMAT},
                      // No separator: the directory "." is not added (the system takes
                      // absolute directories only), the load is attempted all the same and
                      // refused, since a search of the library's own directory needs a
                      // full path.
                      LoadFailureCase{"BareFileName",
                                      [](const fs::path&) { return Wide(u"test-engine-bare-name.dll"); },
                                      ERROR_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

// The exports of each test engine variant, as the system's loader sees them:
// the omitted entry points are really absent and every other one is present
// under its plain, undecorated name.
struct ExportCase {
    const char* variant;
    std::vector<std::string> absent;
};
void PrintTo(const ExportCase& test_case, std::ostream* out) { *out << test_case.variant; }

class TestEngineExports : public ::testing::TestWithParam<ExportCase> {};

TEST_P(TestEngineExports, LackExactlyTheOmittedEntryPoints) {
    TestEngineLibrary copy(library(GetParam().variant));
    platform::LoadFailure failure;
    const platform::ModuleHandle module = platform::load_library(copy.path().u16string(), failure);
    ASSERT_NE(module, nullptr);
    for (const char* name : eci_entry_point_names) {
        const bool omitted = std::find(GetParam().absent.begin(), GetParam().absent.end(), name) !=
                             GetParam().absent.end();
        EXPECT_EQ(platform::find_symbol(module, name) == nullptr, omitted) << name;
    }
    platform::free_library(module);
}

INSTANTIATE_TEST_SUITE_P(Table, TestEngineExports,
                         ::testing::Values(ExportCase{TEST_ENGINE_FILE, {}},
                                           ExportCase{TEST_ENGINE_NO_GETPARAM_FILE, {"eciGetParam"}},
                                           ExportCase{TEST_ENGINE_NO_LOADDICT_FILE, {"eciLoadDict"}},
                                           ExportCase{TEST_ENGINE_NO_SEVERAL_FILE,
                                                      {"eciNewEx", "eciStop", "eciLoadDict"}}));

// Loads `file_name` by name alone, from the added directories and the
// system's, as a dependency of the engine would be found.
HMODULE load_by_name(const wchar_t* file_name) {
    return LoadLibraryExW(file_name, nullptr,
                          LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

// Each probe is a copy of the test engine under its own name: once a name is
// loaded the system answers it from memory, so every look-up needs a new one.
fs::path directory_with_probes(const std::vector<std::string>& names) {
    const fs::path directory = make_temp_directory();
    for (const auto& name : names)
        fs::copy_file(library(TEST_ENGINE_FILE), directory / name);
    return directory;
}

TEST(LibrarySearch, AnAddedDirectoryIsSearchedUntilRemoved) {
    const fs::path directory =
        directory_with_probes({"probe-before.dll", "probe-during.dll", "probe-after.dll"});
    platform::restrict_library_search();
    EXPECT_EQ(load_by_name(L"probe-before.dll"), nullptr);

    const platform::DirectoryCookie cookie = platform::add_library_directory(directory.u16string());
    ASSERT_NE(cookie, nullptr);
    EXPECT_NE(load_by_name(L"probe-during.dll"), nullptr);

    platform::remove_library_directory(cookie);
    EXPECT_EQ(load_by_name(L"probe-after.dll"), nullptr);
}

// Once restricted, a plain LoadLibraryW by name no longer looks in the
// directories of PATH (nor in the current directory).
TEST(LibrarySearch, RestrictedSearchLeavesOutThePath) {
    const fs::path directory = directory_with_probes({"probe-on-path.dll"});
    std::wstring old_path(32767, L'\0');
    old_path.resize(
        GetEnvironmentVariableW(L"PATH", old_path.data(), static_cast<DWORD>(old_path.size())));
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (directory.wstring() + L";" + old_path).c_str()));
    wchar_t found[MAX_PATH];
    EXPECT_GT(SearchPathW(nullptr, L"probe-on-path.dll", nullptr, MAX_PATH, found, nullptr), 0u)
        << "the probe must be on PATH for this test to mean anything";

    platform::restrict_library_search();
    EXPECT_EQ(LoadLibraryW(L"probe-on-path.dll"), nullptr);
    SetEnvironmentVariableW(L"PATH", old_path.c_str());
}

TEST(LibrarySearch, RelativeDirectoriesAreNotAdded) {
    EXPECT_EQ(platform::add_library_directory(u"."), nullptr);
    EXPECT_EQ(platform::add_library_directory(u"relative\\dir"), nullptr);
}

// The engine's directory is in the search only while its library loads.
TEST(LibrarySearch, LoadingAnEngineLeavesItsDirectoryOutOfTheSearch) {
    const fs::path directory = directory_with_probes({"engine.dll", "probe-beside-engine.dll"});
    platform::ModuleHandle module = nullptr;
    EntryPoints table;
    std::string error;
    ASSERT_TRUE(load_engine_library((directory / "engine.dll").u16string(), module, table, error))
        << error;
    EXPECT_EQ(load_by_name(L"probe-beside-engine.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// Paths as a client may spell them: forward slashes, mixed separators, the
// extended-length prefix. Each loads and binds.
struct PathSpellingCase {
    const char* name;
    Wide (*spell)(const Wide& backslashed);
};
void PrintTo(const PathSpellingCase& test_case, std::ostream* out) { *out << test_case.name; }

class EnginePathSpelling : public ::testing::TestWithParam<PathSpellingCase> {};

TEST_P(EnginePathSpelling, LoadsAndBinds) {
    TestEngineLibrary copy(library(TEST_ENGINE_FILE));
    const Wide path = GetParam().spell(copy.path().u16string());
    platform::ModuleHandle module = nullptr;
    EntryPoints table;
    std::string error;
    ASSERT_TRUE(load_engine_library(path, module, table, error)) << error;
    EXPECT_NE(table.eciLoadDict, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnginePathSpelling,
    ::testing::Values(PathSpellingCase{"Backslashes", [](const Wide& p) { return p; }},
                      PathSpellingCase{"ForwardSlashes",
                                       [](const Wide& p) {
                                           Wide q = p;
                                           std::replace(q.begin(), q.end(), u'\\', u'/');
                                           return q;
                                       }},
                      PathSpellingCase{"LastSeparatorForward",
                                       [](const Wide& p) {
                                           Wide q = p;
                                           q[q.find_last_of(u'\\')] = u'/';
                                           return q;
                                       }},
                      PathSpellingCase{"ExtendedLengthPrefix",
                                       [](const Wide& p) { return Wide(u"\\\\?\\") + p; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- File existence ----------------------------------------------------------------

struct ExistenceCase {
    const char* name;
    Wide (*path)(const fs::path& directory);  // inside a directory holding "file.dic" and "sub"
    bool exists;
};
void PrintTo(const ExistenceCase& test_case, std::ostream* out) { *out << test_case.name; }

class PathExists : public ::testing::TestWithParam<ExistenceCase> {};

TEST_P(PathExists, ReportsAnyFileSystemObject) {
    const fs::path directory = make_temp_directory();
    write_file(directory / "file.dic", "x");
    write_file(directory / u"dictionnaire-\u00E9\u4E2D.dic", "x");
    fs::create_directory(directory / "sub");
    EXPECT_EQ(platform::path_exists(GetParam().path(directory)), GetParam().exists);
    std::error_code ignored;
    fs::remove_all(directory, ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PathExists,
    ::testing::Values(
        ExistenceCase{"File", [](const fs::path& d) { return (d / "file.dic").u16string(); }, true},
        ExistenceCase{"FileNameInOtherCase",
                      [](const fs::path& d) { return (d / "FILE.DIC").u16string(); }, true},
        ExistenceCase{
            "NonAsciiFileName",
            [](const fs::path& d) { return (d / u"dictionnaire-\u00E9\u4E2D.dic").u16string(); }, true},
        ExistenceCase{"Directory", [](const fs::path& d) { return (d / "sub").u16string(); }, true},
        ExistenceCase{"DirectoryWithTrailingSeparator",
                      [](const fs::path& d) { return (d / "sub").u16string() + u"\\"; }, true},
        ExistenceCase{"MissingFile", [](const fs::path& d) { return (d / "missing.dic").u16string(); },
                      false},
        ExistenceCase{"FileInMissingDirectory",
                      [](const fs::path& d) { return (d / "missing" / "file.dic").u16string(); }, false},
        ExistenceCase{
            "NonAsciiNameNotThere",
            [](const fs::path& d) { return (d / u"dictionnaire-\u00E8\u4E2D.dic").u16string(); }, false},
        ExistenceCase{"Empty", [](const fs::path&) { return Wide(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- ANSI code page ------------------------------------------------------------------

TEST(AnsiCodePage, NameIsTheActiveCodePage) {
    EXPECT_EQ(platform::engine_encoding_name(), "CP" + std::to_string(GetACP()));
}

struct AnsiCase {
    const char* name;
    Wide text;
    std::string ansi;
};
void PrintTo(const AnsiCase& test_case, std::ostream* out) { *out << test_case.name; }

class Windows1252 : public ::testing::TestWithParam<AnsiCase> {};

// Wine and a western Windows use code page 1252; the expected bytes are that
// code page's, replacements included.
TEST_P(Windows1252, ConvertsAndReplacesWhatItLacks) {
    if (GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
    EXPECT_EQ(wide_to_ansi(GetParam().text), GetParam().ansi);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Windows1252,
    ::testing::Values(AnsiCase{"Empty", u"", ""}, AnsiCase{"Ascii", u"Hello, world.", "Hello, world."},
                      AnsiCase{"LatinLetter", u"caf\u00E9", "caf\xE9"},
                      AnsiCase{"EuroSignAtItsCodePagePlace", u"5\u20AC", "5\x80"},
                      AnsiCase{"RightQuote", u"it\u2019s", "it\x92s"},
                      AnsiCase{"CjkBecomesQuestionMark", u"a\u4E2Db", "a?b"},
                      AnsiCase{"BestFitDropsTheMacron", u"\u0100b", "Ab"},
                      AnsiCase{"EmbeddedNulKept", Wide{u'a', 0, u'b'}, std::string("a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the code page, a character it lacks is replaced by one byte, never
// dropped, and ASCII passes unchanged.
TEST(AnsiCodePage, KeepsOneByteForEachCharacterTheCodePageLacks) {
    CPINFO info{};
    ASSERT_TRUE(GetCPInfo(CP_ACP, &info));
    if (info.MaxCharSize != 1) GTEST_SKIP() << "a multi-byte ANSI code page";
    // U+10FFFF's high surrogate alone is in no single-byte code page.
    const Wide text{u'x', 0xDBFF, u'y'};
    const std::string converted = wide_to_ansi(text);
    ASSERT_EQ(converted.size(), 3u);
    EXPECT_EQ(converted[0], 'x');
    EXPECT_EQ(converted[2], 'y');
    EXPECT_NE(converted[1], '\0');
}

// ---- Bring-up under a non-ASCII path -------------------------------------------------

// The library's path goes to the system unchanged as UTF-16; the directory
// written into the configuration file and the dictionary paths given to the
// engine are UTF-8, joined with a backslash. A directory passes the dictionary
// check like a file.
TEST(BringUp, NonAsciiLibraryPathReachesTheEngineAsUtf8) {
    const fs::path directory = make_temp_directory() / u"voix-\u00E9\u4E2D";
    fs::create_directories(directory);
    const fs::path dll = directory / "engine.dll";
    fs::copy_file(library(TEST_ENGINE_FILE), dll);
    write_file(directory / "engine.ini", "[Data]\r\nFile=\\\\?\\C:\\Old\\sonorital\\lang.dat\r\n");
    write_file(directory / "main.dic", "");
    fs::create_directory(directory / "enuroot.dic");

    // A reference of the test's own, never released: the engine instance's
    // thread runs in the library's code until the process ends.
    platform::LoadFailure failure;
    const platform::ModuleHandle module = platform::load_library(dll.u16string(), failure);
    ASSERT_NE(module, nullptr);
    const auto call_log = reinterpret_cast<std::size_t (*)(char*, std::size_t)>(
        platform::find_symbol(module, "test_engine_call_log"));
    ASSERT_NE(call_log, nullptr);

    EventDelivery delivery;
    EngineHost host(delivery);
    std::string error;
    ASSERT_TRUE(host.bring_up(dll.u16string(), 0, error)) << error;

    const std::string utf8_directory = wide_to_utf8(directory.u16string());
    ASSERT_NE(utf8_directory.find("voix-\xC3\xA9\xE4\xB8\xAD"), std::string::npos) << utf8_directory;
    EXPECT_EQ(read_file(directory / "engine.ini"),
              "[Data]\r\nFile=\\\\?\\" + utf8_directory + "\\\\sonorital\\lang.dat\r\n");

    std::string log(call_log(nullptr, 0) + 1, '\0');
    call_log(log.data(), log.size());
    std::vector<std::string> loads;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find('\n', start);
        const std::string line = log.substr(start, end - start);
        if (line.rfind("eciLoadDict(", 0) == 0) loads.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ASSERT_EQ(loads.size(), 2u) << log;
    EXPECT_NE(loads[0].find(",0," + utf8_directory + "\\main.dic)"), std::string::npos) << loads[0];
    EXPECT_NE(loads[1].find(",1," + utf8_directory + "\\enuroot.dic)"), std::string::npos) << loads[1];
}

}  // namespace
