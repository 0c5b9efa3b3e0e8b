// Init through a real gRPC channel: bring-up order, replies and error texts,
// dictionaries, repeated Init, and calls made before any engine is ready.
#include <gmock/gmock.h>

#include "support/service_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class InitTest : public ServiceTest {};

void expect_success(const eci::InitReply& reply) {
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply.message(), "ok");
    EXPECT_EQ(reply.sample_rate(), 11025u);
    EXPECT_EQ(reply.channels(), 1u);
    EXPECT_EQ(reply.sample_bits(), 16u);
}

void expect_failure(const eci::InitReply& reply, const std::string& message) {
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.message(), message);
    EXPECT_EQ(reply.sample_rate(), 0u);
    EXPECT_EQ(reply.channels(), 0u);
    EXPECT_EQ(reply.sample_bits(), 0u);
}

TEST_F(InitTest, BringsTheEngineUpInOrder) {
    use_engine();
    expect_success(init(engine->path_text()));
    EciEngine& state = service->engine();
    EXPECT_THAT(engine->calls(),
                ElementsAre("eciNewEx(65536)",
                            "eciSetOutputBuffer(#1,3300," + pointer_text(state.output_buffer.data()) + ")",
                            "eciRegisterCallback(#1," + pointer_text(&state) + ")",
                            "eciSetParam(#1,1,1)",
                            "eciNewDict(#1)",
                            "eciSetDict(#1," + pointer_text(state.dictionary_handle) + ")"));
    EXPECT_EQ(state.output_buffer.size(), 3300u);
}

class InitLanguage : public InitTest,
                     public ::testing::WithParamInterface<std::pair<std::uint32_t, std::string>> {};

TEST_P(InitLanguage, ReachesEciNewEx) {
    use_engine();
    expect_success(init(engine->path_text(), GetParam().first));
    EXPECT_THAT(engine->calls_starting("eciNewEx"), ElementsAre("eciNewEx(" + GetParam().second + ")"));
}

INSTANTIATE_TEST_SUITE_P(Table, InitLanguage,
                         ::testing::Values(std::make_pair(0u, "65536"), std::make_pair(65536u, "65536"),
                                           std::make_pair(65537u, "65537"),
                                           std::make_pair(0x90000u, "589824")));

TEST_F(InitTest, MissingLibraryFailsWithTheLoadText) {
    grpc::Status status;
    const eci::InitReply reply = init((make_temp_directory() / "missing.dll").string(), 0, &status);
    EXPECT_TRUE(status.ok());
    EXPECT_FALSE(reply.ok());
    EXPECT_THAT(reply.message(), StartsWith("LoadLibraryEx failed: "));
    EXPECT_EQ(reply.sample_rate(), 0u);
}

TEST_F(InitTest, DirectoryIsNotALibrary) {
    const eci::InitReply reply = init(make_temp_directory().string());
    EXPECT_FALSE(reply.ok());
    EXPECT_THAT(reply.message(), StartsWith("LoadLibraryEx failed: "));
}

class InitMissingEntryPoint : public InitTest,
                              public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(InitMissingEntryPoint, NamesTheFirstOneMissing) {
    use_engine(GetParam().first);
    expect_failure(init(engine->path_text()), GetParam().second);
    EXPECT_THAT(engine->calls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, InitMissingEntryPoint,
    ::testing::Values(std::make_pair(TEST_ENGINE_NO_GETPARAM_FILE, "GetProcAddress failed for eciGetParam"),
                      std::make_pair(TEST_ENGINE_NO_LOADDICT_FILE, "GetProcAddress failed for eciLoadDict"),
                      std::make_pair(TEST_ENGINE_NO_SEVERAL_FILE, "GetProcAddress failed for eciNewEx")));

TEST_F(InitTest, RefusedLanguageFailsWithEciNewExFailed) {
    use_engine();
    TestEngineConfig config = engine->config();
    config.refuse_language = 0x20000;
    engine->configure(config);
    expect_failure(init(engine->path_text(), 0x20000), "eciNewEx failed");
    EXPECT_THAT(engine->calls(), ElementsAre("eciNewEx(131072)"));
}

// ---- Dictionaries -------------------------------------------------------------------

struct DictionaryCase {
    const char* name;
    std::vector<std::string> files;        // created beside the library
    std::vector<std::string> directories;  // created beside the library
    std::vector<std::pair<int, std::string>> loaded;  // volume, file name
};

class InitDictionaries : public InitTest, public ::testing::WithParamInterface<DictionaryCase> {};

TEST_P(InitDictionaries, LoadsTheFirstNameFoundPerVolume) {
    use_engine();
    for (const auto& f : GetParam().files) write_file(engine->directory() / f, "entry\treplacement\n");
    for (const auto& d : GetParam().directories) std::filesystem::create_directory(engine->directory() / d);
    expect_success(init(engine->path_text()));
    std::vector<std::string> expected;
    const std::string dict = pointer_text(service->engine().dictionary_handle);
    for (const auto& [volume, name] : GetParam().loaded) {
        expected.push_back("eciLoadDict(#1," + dict + "," + std::to_string(volume) + "," +
                           (engine->directory() / name).string() + ")");
    }
    EXPECT_EQ(engine->calls_starting("eciLoadDict"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InitDictionaries,
    ::testing::Values(
        DictionaryCase{"None", {}, {}, {}},
        DictionaryCase{"SecondNameOnly", {"main.dic"}, {}, {{0, "main.dic"}}},
        DictionaryCase{"FirstNameWins", {"enumain.dic", "main.dic"}, {}, {{0, "enumain.dic"}}},
        DictionaryCase{"AllThreeVolumes",
                       {"enumain.dic", "root.dic", "enuabbr.dic", "abbr.dic"}, {},
                       {{0, "enumain.dic"}, {1, "root.dic"}, {2, "enuabbr.dic"}}},
        DictionaryCase{"DirectoryPassesTheExistenceTest", {"root.dic"}, {"enuroot.dic"},
                       {{1, "enuroot.dic"}}},
        DictionaryCase{"AbbreviationsOnly", {"abbr.dic"}, {}, {{2, "abbr.dic"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Repeated Init -----------------------------------------------------------------

TEST_F(InitTest, SecondInitCreatesASecondInstanceThatLaterCallsDrive) {
    init_engine();
    expect_success(init(engine->path_text()));
    EXPECT_THAT(engine->calls_starting("eciNewEx"), ElementsAre("eciNewEx(65536)", "eciNewEx(65536)"));
    EXPECT_THAT(engine->calls_starting("eciDelete"), IsEmpty());

    grpc::ClientContext context;
    eci::SetParamRequest request;
    request.set_param(9);
    request.set_value(4);
    eci::Empty reply;
    ASSERT_TRUE(stub->SetParam(&context, request, &reply).ok());
    EXPECT_THAT(engine->calls_starting("eciSetParam(#2,9"), ElementsAre("eciSetParam(#2,9,4)"));
}

TEST_F(InitTest, FailedInitLeavesTheEarlierEngineUsable) {
    init_engine();
    TestEngineLibrary& first = *engine;
    TestEngineLibrary& broken = *more_engines.emplace_back(
        std::make_unique<TestEngineLibrary>(test_engine_source(TEST_ENGINE_NO_LOADDICT_FILE)));
    expect_failure(init(broken.path_text()), "GetProcAddress failed for eciLoadDict");
    const eci::InitReply missing = init((make_temp_directory() / "gone.dll").string());
    EXPECT_FALSE(missing.ok());
    EXPECT_THAT(missing.message(), StartsWith("LoadLibraryEx failed: "));

    grpc::ClientContext context;
    eci::SetParamRequest request;
    request.set_param(2);
    request.set_value(3);
    eci::Empty reply;
    EXPECT_TRUE(stub->SetParam(&context, request, &reply).ok());
    EXPECT_THAT(first.calls_starting("eciSetParam(#1,2"), ElementsAre("eciSetParam(#1,2,3)"));
}

TEST_F(InitTest, RefusedInstanceAfterAGoodOneLeavesNoEngine) {
    init_engine();
    TestEngineConfig config = engine->config();
    config.refuse_language = 0x50000;
    engine->configure(config);
    expect_failure(init(engine->path_text(), 0x50000), "eciNewEx failed");

    grpc::ClientContext context;
    eci::Empty request, reply;
    const grpc::Status status = stub->Stop(&context, request, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_THAT(engine->calls_starting("eciStop"), IsEmpty());
}

// ---- Before any Init ---------------------------------------------------------------

TEST_F(InitTest, UnaryCallsBeforeInitAreRefused) {
    const auto expect_refused = [](const grpc::Status& status) {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(status.error_message(), "engine is not initialized; call Init first");
    };
    eci::Empty empty;
    {
        grpc::ClientContext c;
        expect_refused(stub->SetParam(&c, eci::SetParamRequest(), &empty));
    }
    {
        grpc::ClientContext c;
        expect_refused(stub->SetVParam(&c, eci::SetVParamRequest(), &empty));
    }
    {
        grpc::ClientContext c;
        eci::GetVParamReply reply;
        expect_refused(stub->GetVParam(&c, eci::GetVParamRequest(), &reply));
    }
    {
        grpc::ClientContext c;
        expect_refused(stub->CopyVoice(&c, eci::CopyVoiceRequest(), &empty));
    }
    {
        grpc::ClientContext c;
        expect_refused(stub->Stop(&c, eci::Empty(), &empty));
    }
}

TEST_F(InitTest, TtsBeforeInitEndsWhenItNeedsTheEngine) {
    {
        TtsCall call(*stub);
        call.close_writes();
        EXPECT_TRUE(call.finish().ok());
        ASSERT_EQ(call.events().size(), 1u);
        EXPECT_TRUE(call.events()[0].stopped().dummy());
    }
    {
        TtsCall call(*stub);
        call.add_text("hello");
        const grpc::Status status = call.finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_THAT(call.events(), IsEmpty());
    }
    EXPECT_FALSE(service->engine().has_sinks());
}

}  // namespace
