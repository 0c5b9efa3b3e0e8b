// Teardown releases the engine library exactly once (POSIX: seen through
// dlopen's RTLD_NOLOAD, which finds a library only while it is loaded).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "binding/engine_host.h"
#include "support/test_engine_library.h"

using namespace eci_server;

namespace {

bool is_loaded(const std::filesystem::path& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

// Init once or several times with the same library: either way one release
// at teardown unloads it, so loading a path again holds nothing more.
class EngineTeardown : public ::testing::TestWithParam<int> {};

TEST_P(EngineTeardown, ReleasesTheLoadedLibraryOnce) {
    const auto dir = make_temp_directory();
    const auto path = dir / "engine.so";
    std::filesystem::copy_file(std::string(TEST_ENGINE_DIR) + "/" + TEST_ENGINE_FILE, path);
    {
        EventDelivery delivery;
        EngineHost host(delivery);
        for (int i = 0; i < GetParam(); ++i) {
            std::string error;
            ASSERT_TRUE(host.bring_up(path.u16string(), 0, error)) << error;
        }
        EXPECT_TRUE(is_loaded(path));
        EXPECT_EQ(host.loaded_library_count(), 1u);
    }
    EXPECT_FALSE(is_loaded(path));
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Inits, EngineTeardown, ::testing::Values(1, 3));

TEST(EngineTeardownEmpty, EmptyObjectReleasesNothing) {
    const auto dir = make_temp_directory();
    const auto path = dir / "engine.so";
    std::filesystem::copy_file(std::string(TEST_ENGINE_DIR) + "/" + TEST_ENGINE_FILE, path);
    void* ours = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(ours, nullptr);
    {
        EventDelivery delivery;
        EngineHost host(delivery);
    }
    // Our single reference is still the only one: the library is loaded, and
    // one dlclose unloads it.
    EXPECT_TRUE(is_loaded(path));
    dlclose(ours);
    EXPECT_FALSE(is_loaded(path));
    std::filesystem::remove_all(dir);
}

}  // namespace
