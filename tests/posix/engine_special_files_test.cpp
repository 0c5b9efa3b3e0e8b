// FIFOs and devices where the engine library or its configuration file
// should be: the load refuses them and relocation leaves them alone, both at
// once. Each case runs in a child process with an alarm, so that a call that
// waits for a FIFO's writer or reads a device without end cannot hold up or
// exhaust the test run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "binding/config_relocation.h"
#include "binding/loader.h"
#include "support/test_engine_library.h"

using namespace eci_server;

namespace {

namespace fs = std::filesystem;

enum class Role { library, configuration };

struct SpecialFileCase {
    const char* name;
    Role role;
    // Puts the special file at `path`.
    std::function<void(const fs::path& path)> make;
};

void make_fifo(const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }
void link_to_dev_zero(const fs::path& path) { fs::create_symlink("/dev/zero", path); }

// True when `path` is still what `make` left there.
bool unchanged(const fs::path& path, const std::function<void(const fs::path&)>& make) {
    const fs::path fresh = path.parent_path() / "fresh";
    make(fresh);
    const bool same = fs::symlink_status(path).type() == fs::symlink_status(fresh).type() &&
                      fs::status(path).type() == fs::status(fresh).type();
    fs::remove(fresh);
    return same;
}

// Exits 0 when the case behaves within one second, 1 otherwise.
[[noreturn]] void run_case(const SpecialFileCase& c, const fs::path& dir) {
    alarm(2);                                     // ends the child should the call wait or read for ever
    const fs::path library = dir / "engine.dll";  // its configuration file: engine.ini
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    if (c.role == Role::library) {
        c.make(library);
        platform::ModuleHandle module = nullptr;
        EntryPoints table;
        std::string error;
        ok = !load_engine_library(library.u16string(), module, table, error) &&
             error == "LoadLibraryEx failed: not a regular file";
    } else {
        const fs::path config = dir / "engine.ini";
        c.make(config);
        relocate_engine_config(library.u16string());
        ok = unchanged(config, c.make);
    }
    ok = ok && std::chrono::steady_clock::now() - start < std::chrono::seconds(1);
    std::_Exit(ok ? 0 : 1);
}

class SpecialFile : public ::testing::TestWithParam<SpecialFileCase> {};

TEST_P(SpecialFile, IsRefusedOrLeftAloneAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = make_temp_directory();
    EXPECT_EXIT(run_case(GetParam(), dir), ::testing::ExitedWithCode(0), "");
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpecialFile,
    ::testing::Values(SpecialFileCase{"FifoAsLibrary", Role::library, make_fifo},
                      SpecialFileCase{"LinkToDevZeroAsLibrary", Role::library, link_to_dev_zero},
                      SpecialFileCase{"FifoAsConfiguration", Role::configuration, make_fifo},
                      SpecialFileCase{"LinkToDevZeroAsConfiguration", Role::configuration,
                                      link_to_dev_zero}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
