// Teardown releases the engine library exactly once (POSIX: seen through
// dlopen's RTLD_NOLOAD, which finds a library only while it is loaded).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/eci_engine.h"
#include "support/test_engine_library.h"

namespace {

bool is_loaded(const std::filesystem::path& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

TEST(EngineTeardown, ReleasesTheLoadedLibrary) {
    const auto dir = make_temp_directory();
    const auto path = dir / "engine.so";
    std::filesystem::copy_file(std::string(TEST_ENGINE_DIR) + "/" + TEST_ENGINE_FILE, path);
    {
        EciEngine engine;
        std::string error;
        ASSERT_TRUE(engine.load_engine_library(path.u16string(), error)) << error;
        EXPECT_TRUE(is_loaded(path));
    }
    EXPECT_FALSE(is_loaded(path));
    std::filesystem::remove_all(dir);
}

TEST(EngineTeardown, EmptyObjectReleasesNothing) {
    const auto dir = make_temp_directory();
    const auto path = dir / "engine.so";
    std::filesystem::copy_file(std::string(TEST_ENGINE_DIR) + "/" + TEST_ENGINE_FILE, path);
    void* ours = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(ours, nullptr);
    { EciEngine engine; }
    // Our single reference is still the only one: the library is loaded, and
    // one dlclose unloads it.
    EXPECT_TRUE(is_loaded(path));
    dlclose(ours);
    EXPECT_FALSE(is_loaded(path));
    std::filesystem::remove_all(dir);
}

}  // namespace
