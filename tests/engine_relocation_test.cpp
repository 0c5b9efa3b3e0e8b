// Relocation of the engine's configuration file to the library's directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/config_relocation.h"
#include "support/test_engine_library.h"

using namespace eci_server;

namespace {

using namespace std::string_literals;

// A configuration text, the directory to put into it, and the text expected afterwards.
struct RelocationCase {
    const char* name;
    std::string content;
    std::string replacement;
    std::optional<std::string> expected;  // nothing: the file is left alone
};

class RelocatedConfig : public ::testing::TestWithParam<RelocationCase> {};

TEST_P(RelocatedConfig, RewritesOnlyTheFirstPathThroughThePattern) {
    EXPECT_EQ(relocated_config(GetParam().content, GetParam().replacement), GetParam().expected);
}

// Ends in a backslash, and the pattern keeps its own leading one, so relocated paths have two
// backslashes before `sonorital`.
const std::string speech = "D:\\Speech\\";

// The part replaced runs from the drive letter up to the backslash before `sonorital`. It is found
// only if a backslash stands right before the drive letter, as in `\\?\C:`; in `File=C:` an equals
// sign stands there, so the text is left alone. In `\C:\Old\sonorital\x` the colon is at index 2,
// so the byte at index 0 is kept and the replacement starts at index 1. The backslash and the
// pattern must be on one line, and case matters. The last row needs its `s` suffixes, because a
// plain literal would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Table, RelocatedConfig,
    ::testing::Values(
        RelocationCase{"NoBackslashBeforeTheColon", "File=C:\\Old\\sonorital\\lang.dat", speech,
                       std::nullopt},
        RelocationCase{"ExtendedPrefix", "File=\\\\?\\C:\\Old\\sonorital\\lang.dat", speech,
                       "File=\\\\?\\D:\\Speech\\\\sonorital\\lang.dat"},
        RelocationCase{"AlreadyRelocatedGivesEqualContent",
                       "File=\\\\?\\D:\\Speech\\\\sonorital\\lang.dat", speech,
                       "File=\\\\?\\D:\\Speech\\\\sonorital\\lang.dat"},
        RelocationCase{"CaseMatters", "File=\\\\?\\C:\\Old\\Sonorital\\lang.dat", speech, std::nullopt},
        RelocationCase{"OtherLibraryDirectory", "File=\\\\?\\C:\\Old\\sonorital\\lang.dat",
                       "E:\\Voices\\", "File=\\\\?\\E:\\Voices\\\\sonorital\\lang.dat"},
        RelocationCase{"NoSeparatorInLibraryPath", "File=\\\\?\\C:\\Old\\sonorital\\lang.dat", ".\\",
                       "File=\\\\?\\.\\\\sonorital\\lang.dat"},
        RelocationCase{"OnlyTheFirstOccurrence",
                       "A=\\\\?\\C:\\x\\sonorital\\a\nB=\\\\?\\C:\\y\\sonorital\\b\n", speech,
                       "A=\\\\?\\D:\\Speech\\\\sonorital\\a\nB=\\\\?\\C:\\y\\sonorital\\b\n"},
        RelocationCase{"ColonAtIndexOne", "C:\\Old\\sonorital\\x", speech, std::nullopt},
        RelocationCase{"ColonAtIndexZero", ":\\Old\\sonorital\\x", speech, std::nullopt},
        RelocationCase{"ColonAtIndexTwoKeepsFirstByte", "\\C:\\Old\\sonorital\\x", speech,
                       "\\D:\\Speech\\\\sonorital\\x"},
        RelocationCase{"NoPattern", "File=\\\\?\\C:\\Old\\other\\lang.dat", speech, std::nullopt},
        RelocationCase{"NoColon", "File=\\\\?\\Old\\sonorital\\lang.dat", speech, std::nullopt},
        RelocationCase{"ShorterThanPattern", "\\sonorita\\", speech, std::nullopt},
        RelocationCase{"LineBreakBetweenBackslashAndPattern", "Dir=\\\\?\\\nFile=C:\\Old\\sonorital\\x",
                       speech, std::nullopt},
        RelocationCase{"CarriageReturnBetweenBackslashAndPattern",
                       "Dir=\\\\?\\\rFile=C:\\Old\\sonorital\\x", speech, std::nullopt},
        RelocationCase{"BytesAfterThePatternKept",
                       "[x]\r\nF=\\\\?\\C:\\O\\sonorital\\l.dat\r\n\xFF\x00\x80z\n"s, speech,
                       "[x]\r\nF=\\\\?\\D:\\Speech\\\\sonorital\\l.dat\r\n\xFF\x00\x80z\n"s}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The file beside the library --------------------------------------------

class RelocateEngineConfig : public ::testing::Test {
protected:
    // Each test gets a new fixture object and with it a directory of its own.
    std::filesystem::path dir = make_temp_directory();
    Wide dll_path;

    // Sets the engine's library path to `file_name` in the test directory and
    // gives the replacement the relocation will use.
    std::string use_library(const std::string& file_name) {
        dll_path = (dir / file_name).u16string();
        // Worked out from the directory and not from `dll_path`, so the expected text does not
        // depend on the code under test. The backslash is added on each platform, as the
        // relocation does.
        return dir.string() + "\\";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(RelocateEngineConfig, RewritesTheFileNamedLikeTheLibrary) {
    const std::string replacement = use_library("engine.dll");
    write_file(dir / "engine.ini", "[Paths]\r\nData=\\\\?\\C:\\Old\\sonorital\\enu.dat\r\n");
    relocate_engine_config(dll_path);
    // The section line, the line ends and the part after the pattern must survive; only the old
    // directory changes.
    EXPECT_EQ(read_file(dir / "engine.ini"),
              "[Paths]\r\nData=\\\\?\\" + replacement + "\\sonorital\\enu.dat\r\n");
}

// The name is made by exchanging the last three characters for `ini`, not by looking for an
// extension: `ENGINE.DLL` gives `ENGINE.ini`, with the rest of the name in its own case.
TEST_F(RelocateEngineConfig, LastThreeCharactersBecomeIniWhateverTheyAre) {
    const std::string replacement = use_library("ENGINE.DLL");
    write_file(dir / "ENGINE.ini", "x=\\\\?\\C:\\y\\sonorital\\z");
    relocate_engine_config(dll_path);
    EXPECT_EQ(read_file(dir / "ENGINE.ini"), "x=\\\\?\\" + replacement + "\\sonorital\\z");
}

TEST_F(RelocateEngineConfig, NonAsciiDirectoryIsWrittenAsUtf8) {
    // Has to come before use_library(), which builds the library path from `dir`.
    dir /= std::filesystem::path(u"d\u00e9j\u00e0");
    std::filesystem::create_directories(dir);
    // The returned replacement is not used, because a path converted with string() need not be
    // UTF-8. The check below spells out the expected UTF-8 bytes instead.
    use_library("engine.dll");
    write_file(dir / "engine.ini", "x=\\\\?\\C:\\y\\sonorital\\z");
    relocate_engine_config(dll_path);
    const std::string content = read_file(dir / "engine.ini");
    EXPECT_NE(content.find("d\xC3\xA9j\xC3\xA0\\\\sonorital\\z"), std::string::npos) << content;
}

TEST_F(RelocateEngineConfig, MissingEmptyOrShortFileIsLeftAlone) {
    use_library("engine.dll");
    // With no configuration file there is nothing to do, and none may be created.
    relocate_engine_config(dll_path);
    EXPECT_FALSE(std::filesystem::exists(dir / "engine.ini"));

    // An empty file, and one of ten bytes, which is one less than the pattern `\sonorital\` needs.
    for (const std::string& content : {std::string(), std::string("0123456789")}) {
        write_file(dir / "engine.ini", content);
        relocate_engine_config(dll_path);
        EXPECT_EQ(read_file(dir / "engine.ini"), content);
    }
}

TEST_F(RelocateEngineConfig, FileOfExactlyOneMebibyteIsRewritten) {
    const std::string replacement = use_library("engine.dll");
    const std::string line = "x=\\\\?\\C:\\y\\sonorital\\z\n";
    // Pads the file to exactly 1048576 bytes, the largest size that is still rewritten. The table
    // below has the case one byte larger.
    write_file(dir / "engine.ini", line + std::string((1 << 20) - line.size(), ';'));
    relocate_engine_config(dll_path);
    const std::string content = read_file(dir / "engine.ini");
    // Only the start is compared, because the new directory changes the length of the content.
    EXPECT_EQ(content.rfind("x=\\\\?\\" + replacement + "\\sonorital\\z\n", 0), 0u);
}

// Cases where relocation leaves every file alone, and does not throw.
struct LeftAloneCase {
    const char* name;
    Wide library;                    // the library's file name in the test directory
    bool absolute;                   // false: `library` is the whole path
    std::vector<Wide> config_files;  // files that must stay as they are
    std::size_t size;                // each file's size, the pattern at its start
};

// Takes the temporary directory and its removal from RelocateEngineConfig and adds the table of
// cases.
class RelocationLeavesAlone : public RelocateEngineConfig,
                              public ::testing::WithParamInterface<LeftAloneCase> {};

TEST_P(RelocationLeavesAlone, EveryFile) {
    const LeftAloneCase& c = GetParam();
    // For the cases that are not absolute the library path is the bare text, while the files still
    // lie in the test directory to show that nothing there was touched.
    dll_path = c.absolute ? (dir / std::filesystem::path(c.library)).u16string() : c.library;
    // Begins with a line that would be rewritten in a file of acceptable size and name, so
    // unchanged content means that the relocation held back and not that it found no pattern.
    std::string content = "x=\\\\?\\C:\\y\\sonorital\\z\n";
    content.resize(c.size, ';');
    for (const Wide& name : c.config_files)
        write_file(dir / std::filesystem::path(name), content);
    // An unusable path or file must not become an error for the caller, so returning quietly is
    // part of what is checked.
    EXPECT_NO_THROW(relocate_engine_config(dll_path));
    for (const Wide& name : c.config_files) {
        EXPECT_EQ(read_file(dir / std::filesystem::path(name)), content);
    }
}

// A library name that ends in two characters outside the Basic Multilingual
// Plane: its last three UTF-16 units start with the second half of the first.
const Wide two_faces = u"engine\U0001F600\U0001F600";

// The two large files lie above the limit of one mebibyte, one of them by a single byte. `ab` and
// the empty path have fewer than the three characters to be exchanged, so cutting them off would
// reach before the start. In the last case the cut leaves `engine` followed by a lone high
// surrogate, which is not valid UTF-16 and names no file; neither of the two similar names may be
// taken for it.
INSTANTIATE_TEST_SUITE_P(
    Table, RelocationLeavesAlone,
    ::testing::Values(
        LeftAloneCase{"FileLargerThanOneMebibyte", u"engine.dll", true, {u"engine.ini"}, 2 << 20},
        LeftAloneCase{"FileOneByteOverOneMebibyte", u"engine.dll", true, {u"engine.ini"}, (1 << 20) + 1},
        LeftAloneCase{"PathShorterThanThreeCharacters", u"ab", false, {u"engine.ini"}, 100},
        LeftAloneCase{"EmptyPath", u"", false, {u"engine.ini"}, 100},
        // The names a lenient conversion of the half character could give.
        LeftAloneCase{"LastUnitsSplitACharacterOutsideTheBmp",
                      two_faces,
                      true,
                      {u"engine\U0001F600ini", u"engine\U0001F600\uFFFDini"},
                      100}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
