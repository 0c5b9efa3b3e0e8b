// Setting a new engine instance up at Init, when the engine refuses a step:
// a refused output buffer fails Init and deletes the new instance, leaving
// the engine in use as it was; a dictionary the engine cannot make, take or
// load is noted and Init goes on without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/engine_host.h"
#include "support/test_engine_library.h"

using namespace eci_server;

namespace {

struct RefusalCase {
    const char* name;
    void (*refuse)(TestEngineConfig& config);
    bool init_succeeds;
    bool dictionary_in_use;
    std::vector<std::string> calls_after_new_ex;  // of the new instance, #2
    std::vector<std::string> notes;               // "<file>" stands for the main.dic path
};

class EngineSetupRefusal : public testing::TestWithParam<RefusalCase> {
protected:
    TestEngineLibrary engine{std::string(TEST_ENGINE_DIR) + "/" + TEST_ENGINE_FILE};
};

// An engine in use (#1), then an Init whose new instance (#2) meets the
// refusal; one dictionary file lies beside the library.
TEST_P(EngineSetupRefusal, FailsOnlyForTheOutputBufferAndNotesTheRest) {
    const RefusalCase& row = GetParam();
    const std::string main_dic = (engine.directory() / "main.dic").string();
    write_file(engine.directory() / "main.dic", "word\treplacement\n");
    EventDelivery delivery;
    EngineHost host(delivery);
    std::string error;
    ASSERT_TRUE(host.bring_up(engine.path().u16string(), 0, error)) << error;
    const EciHandle first = host.current().handle;

    TestEngineConfig config = engine.config();
    row.refuse(config);
    engine.reset();  // the call log from here on
    engine.configure(config);
    const bool brought_up = host.bring_up(engine.path().u16string(), 0, error);

    ASSERT_EQ(brought_up, row.init_succeeds) << error;
    std::vector<std::string> calls = engine.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "eciNewEx(65536)");
    calls.erase(calls.begin());
    // Pointers in the log are the engine's; only the call names are compared.
    for (std::string& call : calls)
        call = call.substr(0, call.find('(') + 3);
    EXPECT_EQ(calls, row.calls_after_new_ex);
    if (!row.init_succeeds) {
        EXPECT_EQ(error,
                  "Init failed while setting up the engine instance: eciSetOutputBuffer refused the "
                  "output buffer");
        EXPECT_EQ(host.current().handle, first) << "the engine in use was replaced";
        return;
    }
    EXPECT_NE(host.current().handle, first);
    EXPECT_EQ(host.current().dictionary != nullptr, row.dictionary_in_use);
    std::vector<std::string> expected_notes;
    for (std::string note : row.notes) {
        const auto at = note.find("<file>");
        if (at != std::string::npos) note.replace(at, 6, main_dic);
        expected_notes.push_back(note);
    }
    EXPECT_EQ(host.current().setup_notes, expected_notes);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, EngineSetupRefusal,
    testing::Values(
        RefusalCase{"NothingRefused",
                    [](TestEngineConfig&) {},
                    true,
                    true,
                    {"eciSetOutputBuffer(#2", "eciRegisterCallback(#2", "eciSetParam(#2",
                     "eciNewDict(#2", "eciSetDict(#2", "eciLoadDict(#2", "eciStop(#1", "eciDelete(#1"},
                    {}},
        RefusalCase{"OutputBuffer",
                    [](TestEngineConfig& c) { c.refuse_output_buffer = 1; },
                    false,
                    false,
                    {"eciSetOutputBuffer(#2", "eciStop(#2", "eciDelete(#2"},
                    {}},
        RefusalCase{"NewDict",
                    [](TestEngineConfig& c) { c.refuse_new_dict = 1; },
                    true,
                    false,
                    {"eciSetOutputBuffer(#2", "eciRegisterCallback(#2", "eciSetParam(#2",
                     "eciNewDict(#2", "eciStop(#1", "eciDelete(#1"},
                    {"eciNewDict failed: no dictionary"}},
        RefusalCase{"SetDict",
                    [](TestEngineConfig& c) { c.refuse_set_dict = 1; },
                    true,
                    false,
                    {"eciSetOutputBuffer(#2", "eciRegisterCallback(#2", "eciSetParam(#2",
                     "eciNewDict(#2", "eciSetDict(#2", "eciStop(#1", "eciDelete(#1"},
                    {"eciSetDict refused the dictionary: no dictionary"}},
        RefusalCase{"LoadDict",
                    [](TestEngineConfig& c) { c.load_dict_result = 1; },
                    true,
                    true,
                    {"eciSetOutputBuffer(#2", "eciRegisterCallback(#2", "eciSetParam(#2",
                     "eciNewDict(#2", "eciSetDict(#2", "eciLoadDict(#2", "eciStop(#1", "eciDelete(#1"},
                    {"eciLoadDict answered 1 for <file>: left out"}}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
