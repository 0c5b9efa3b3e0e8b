// The engine state object: its empty start and its teardown.
#include <gtest/gtest.h>

#include "engine/eci_engine.h"
#include "support/test_engine_library.h"

namespace {

TEST(EngineState, NewObjectIsEmpty) {
    EciEngine engine;
    EXPECT_EQ(engine.dll_module.get(), nullptr);
    EXPECT_EQ(engine.engine_handle, nullptr);
    EXPECT_EQ(engine.dictionary_handle, nullptr);
    EXPECT_TRUE(engine.output_buffer.empty());
    EXPECT_TRUE(engine.dll_path.empty());
    EXPECT_EQ(engine.pending_bytes(), 0u);
    EXPECT_FALSE(engine.is_active());
    EXPECT_FALSE(engine.has_sinks());
#define ECI_EXPECT_UNBOUND(name, result, params) EXPECT_EQ(engine.entry_points.name, nullptr) << #name;
    ECI_ENTRY_POINTS(ECI_EXPECT_UNBOUND)
#undef ECI_EXPECT_UNBOUND
}

TEST(EngineState, NoEngineCallBeforeAnInstanceExists) {
    EciEngine engine;
    bool called = false;
    EXPECT_FALSE(engine.with_engine([&](const EntryPoints&, EciHandle) { called = true; }));
    EXPECT_FALSE(called);
}

TEST(EngineState, TeardownReleasesTheLibraryLast) {
    // The sinks are destroyed before the library: a sink that outlived the
    // library would be destroyed with its code gone.
    TestEngineLibrary copy(std::string(TEST_ENGINE_DIR) + "/" + TEST_ENGINE_FILE);
    bool sink_destroyed = false;
    {
        EciEngine engine;
        std::string error;
        ASSERT_TRUE(engine.load_engine_library(copy.path().u16string(), error));
        std::shared_ptr<void> flag(nullptr, [&](void*) { sink_destroyed = true; });
        engine.set_sinks([flag](const char*, unsigned) {}, nullptr);
        flag.reset();
        EXPECT_FALSE(sink_destroyed);
    }
    EXPECT_TRUE(sink_destroyed);
    // The test's own reference keeps the library usable.
    EXPECT_EQ(copy.calls().size(), 0u);
}

}  // namespace
