// The engine host and its event delivery: their empty start and teardown.
#include <gtest/gtest.h>

#include "binding/engine_host.h"
#include "support/test_engine_library.h"

using namespace eci_server;

namespace {

TEST(EngineState, NewObjectIsEmpty) {
    EventDelivery delivery;
    EngineHost host(delivery);
    const EngineInstance& engine = host.current();
    EXPECT_EQ(engine.module, nullptr);
    EXPECT_EQ(engine.handle, nullptr);
    EXPECT_EQ(engine.dictionary, nullptr);
    EXPECT_TRUE(engine.dll_path.empty());
    EXPECT_EQ(host.loaded_library_count(), 0u);
    EXPECT_EQ(delivery.output_buffer().size(), 3300u);
    EXPECT_EQ(delivery.pending_bytes(), 0u);
    EXPECT_FALSE(delivery.is_active());
    EXPECT_FALSE(delivery.has_owner());
#define ECI_EXPECT_UNBOUND(name, result, params) EXPECT_EQ(engine.entry_points.name, nullptr) << #name;
    ECI_ENTRY_POINTS(ECI_EXPECT_UNBOUND)
#undef ECI_EXPECT_UNBOUND
}

TEST(EngineState, NoEngineCallBeforeAnInstanceExists) {
    EventDelivery delivery;
    EngineHost host(delivery);
    bool called = false;
    EXPECT_FALSE(host.with_engine([&](const EntryPoints&, EciHandle) { called = true; }));
    EXPECT_FALSE(called);
}

TEST(EngineState, TeardownDeletesTheInstanceBeforeReleasingTheLibrary) {
    TestEngineLibrary copy(std::string(TEST_ENGINE_DIR) + "/" + TEST_ENGINE_FILE);
    {
        EventDelivery delivery;
        EngineHost host(delivery);
        std::string error;
        ASSERT_TRUE(host.bring_up(copy.path().u16string(), 0, error)) << error;
        copy.reset();
    }
    // The test's own reference keeps the library usable, and its log shows
    // the instance stopped and deleted.
    EXPECT_EQ(copy.calls(), (std::vector<std::string>{"eciStop(#1)", "eciDelete(#1)"}));
}

}  // namespace
