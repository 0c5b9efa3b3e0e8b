// Init through a real gRPC channel: bring-up order, replies and error texts,
// dictionaries, repeated Init, and calls made before any engine is ready.
#include <gmock/gmock.h>

#include <unistd.h>

#include "support/method_calls.h"
#include "support/process_info.h"
#include "support/service_fixture.h"

using namespace eci_server;

namespace {

// The threads of this process, from /proc.
int thread_count() { return support::thread_count(::getpid()); }

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class InitTest : public ServiceTest {
protected:
    // The test engine refuses to create an instance for `language`.
    void refuse_language(std::uint32_t language) {
        // Changes one field of the configuration in force and hands the whole back, so settings a
        // test made earlier stay as they were.
        TestEngineConfig config = engine->config();
        config.refuse_language = language;
        engine->configure(config);
    }
};

// The format is part of a good reply: 11025 samples a second, one channel, 16 bits.
void expect_success(const eci::InitReply& reply) {
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply.message(), "ok");
    EXPECT_EQ(reply.sample_rate(), 11025u);
    EXPECT_EQ(reply.channels(), 1u);
    EXPECT_EQ(reply.sample_bits(), 16u);
}

// A failed Init gives no audio format: all three figures are zero. The message is compared whole,
// so a test whose message ends in text from the system's loader checks only its beginning instead.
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
    // The engine is handed plain addresses, so the expected calls are written with the addresses
    // of the service's own buffer and delivery object.
    EventDelivery& delivery = service->delivery();
    // ElementsAre wants exactly these calls in this order. The output buffer and the callback are
    // in place before the parameter and the dictionary are set, and eciSetDict comes last, which
    // ManyInitsDeleteEveryPreviousInstanceInOrder relies on to tell that an instance is ready.
    EXPECT_THAT(
        engine->calls(),
        ElementsAre("eciNewEx(65536)",
                    "eciSetOutputBuffer(#1,3300," + pointer_text(delivery.output_buffer().data()) + ")",
                    "eciRegisterCallback(#1," + pointer_text(&delivery) + ")", "eciSetParam(#1,1,1)",
                    "eciNewDict(#1)",
                    "eciSetDict(#1," + pointer_text(service->host().current().dictionary) + ")"));
    // The engine was told 3300 in eciSetOutputBuffer; a smaller buffer would let it write past the
    // end.
    EXPECT_EQ(delivery.output_buffer().size(), 3300u);
}

class InitLanguage : public InitTest,
                     public ::testing::WithParamInterface<std::pair<std::uint32_t, std::string>> {};

TEST_P(InitLanguage, ReachesEciNewEx) {
    use_engine();
    expect_success(init(engine->path_text(), GetParam().first));
    EXPECT_THAT(engine->calls_starting("eciNewEx"), ElementsAre("eciNewEx(" + GetParam().second + ")"));
}

// Language 0 stands for the default and reaches the engine as 65536. The others pass unchanged and
// show up in decimal: 0x90000 is 9 * 65536, or 589824.
INSTANTIATE_TEST_SUITE_P(Table, InitLanguage,
                         ::testing::Values(std::make_pair(0u, "65536"), std::make_pair(65536u, "65536"),
                                           std::make_pair(65537u, "65537"),
                                           std::make_pair(0x90000u, "589824")));

TEST_F(InitTest, MissingLibraryFailsWithTheLoadText) {
    grpc::Status status;
    const eci::InitReply reply = init((make_temp_directory() / "missing.dll").string(), 0, &status);
    // The RPC itself succeeds: a library that can't be loaded is reported inside the reply, so a
    // client has to look at ok() and not only at the status.
    EXPECT_TRUE(status.ok());
    EXPECT_FALSE(reply.ok());
    EXPECT_THAT(reply.message(), StartsWith("LoadLibraryEx failed: "));
    EXPECT_EQ(reply.sample_rate(), 0u);
}

// The path exists, so a test for existence would let it pass; the refusal has to come from loading
// it.
TEST_F(InitTest, DirectoryIsNotALibrary) {
    const eci::InitReply reply = init(make_temp_directory().string());
    EXPECT_FALSE(reply.ok());
    EXPECT_THAT(reply.message(), StartsWith("LoadLibraryEx failed: "));
}

// Each pair holds the file of a test engine and the whole message expected for it.
class InitMissingEntryPoint : public InitTest,
                              public ::testing::WithParamInterface<std::pair<const char*, const char*>> {
};

TEST_P(InitMissingEntryPoint, NamesTheFirstOneMissing) {
    use_engine(GetParam().first);
    expect_failure(init(engine->path_text()), GetParam().second);
    // The entry points are looked up before the first of them is called, so an incomplete library
    // is turned down without an instance that would have to be deleted.
    EXPECT_THAT(engine->calls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, InitMissingEntryPoint,
                         ::testing::Values(std::make_pair(TEST_ENGINE_NO_GETPARAM_FILE,
                                                          "GetProcAddress failed for eciGetParam"),
                                           std::make_pair(TEST_ENGINE_NO_LOADDICT_FILE,
                                                          "GetProcAddress failed for eciLoadDict"),
                                           std::make_pair(TEST_ENGINE_NO_SEVERAL_FILE,
                                                          "GetProcAddress failed for eciNewEx")));

TEST_F(InitTest, RefusedLanguageFailsWithEciNewExFailed) {
    use_engine();
    refuse_language(0x20000);
    expect_failure(init(engine->path_text(), 0x20000), "eciNewEx failed");
    // 0x20000 is 131072. The list ends with the refused call: without an instance there is nothing
    // to give a buffer or callback to, and nothing to delete.
    EXPECT_THAT(engine->calls(), ElementsAre("eciNewEx(131072)"));
}

// ---- Dictionaries -------------------------------------------------------------------

struct DictionaryCase {
    const char* name;
    std::vector<std::string> files;                   // created beside the library
    std::vector<std::string> directories;             // created beside the library
    std::vector<std::pair<int, std::string>> loaded;  // volume, file name
};

class InitDictionaries : public InitTest, public ::testing::WithParamInterface<DictionaryCase> {};

TEST_P(InitDictionaries, LoadsTheFirstNameFoundPerVolume) {
    use_engine();
    // The files and directories have to be there before Init, which is when the dictionaries are
    // looked for.
    for (const auto& f : GetParam().files)
        write_file(engine->directory() / f, "entry\treplacement\n");
    for (const auto& d : GetParam().directories)
        std::filesystem::create_directory(engine->directory() / d);
    expect_success(init(engine->path_text()));
    std::vector<std::string> expected;
    // Read after Init, as the dictionary is created during the bring-up.
    const std::string dict = pointer_text(service->host().current().dictionary);
    for (const auto& [volume, name] : GetParam().loaded) {
        expected.push_back("eciLoadDict(#1," + dict + "," + std::to_string(volume) + "," +
                           (engine->directory() / name).string() + ")");
    }
    // Compares the whole list, so the order of the volumes counts and a second file loaded for the
    // same volume would fail the test. A row with nothing to load expects no call at all.
    EXPECT_EQ(engine->calls_starting("eciLoadDict"), expected);
}

// The name beginning with "enu" is tried first and the plain one is the fallback. In
// AllThreeVolumes, volume 2 has both enuabbr.dic and abbr.dic, and only the first is loaded;
// volume 1 has only root.dic and takes it.
INSTANTIATE_TEST_SUITE_P(
    Table, InitDictionaries,
    ::testing::Values(
        DictionaryCase{"None", {}, {}, {}},
        DictionaryCase{"SecondNameOnly", {"main.dic"}, {}, {{0, "main.dic"}}},
        DictionaryCase{"FirstNameWins", {"enumain.dic", "main.dic"}, {}, {{0, "enumain.dic"}}},
        DictionaryCase{"AllThreeVolumes",
                       {"enumain.dic", "root.dic", "enuabbr.dic", "abbr.dic"},
                       {},
                       {{0, "enumain.dic"}, {1, "root.dic"}, {2, "enuabbr.dic"}}},
        DictionaryCase{
            "DirectoryPassesTheExistenceTest", {"root.dic"}, {"enuroot.dic"}, {{1, "enuroot.dic"}}},
        DictionaryCase{"AbbreviationsOnly", {"abbr.dic"}, {}, {{2, "abbr.dic"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Repeated Init -----------------------------------------------------------------

TEST_F(InitTest, SecondInitReplacesTheInstanceThatLaterCallsDrive) {
    init_engine();
    expect_success(init(engine->path_text()));
    EXPECT_THAT(engine->calls_starting("eciNewEx"), ElementsAre("eciNewEx(65536)", "eciNewEx(65536)"));
    // The first instance is stopped and deleted once the second is ready.
    const auto calls = calls_since_init();
    // Guards the step back by two from the end below.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()),
                ElementsAre("eciStop(#1)", "eciDelete(#1)"));

    grpc::ClientContext context;
    eci::SetParamRequest request;
    request.set_param(9);
    request.set_value(4);
    eci::Empty reply;
    ASSERT_TRUE(stub->SetParam(&context, request, &reply).ok());
    // The prefix includes the parameter number to leave out the bring-up's own
    // eciSetParam(#2,1,1).
    EXPECT_THAT(engine->calls_starting("eciSetParam(#2,9"), ElementsAre("eciSetParam(#2,9,4)"));
}

// Four languages in turn, as a client does that follows the language of its
// text: each Init replaces the instance, so nothing grows with their number.
TEST_F(InitTest, ManyInitsDeleteEveryPreviousInstanceInOrder) {
    init_engine();
    const std::uint32_t languages[] = {0x10000, 0x10001, 0x20000, 0x30000};
    constexpr int inits = 1000;
    int threads_after_warmup = 0;
    // init_engine made instance #1, so round i makes instance i + 1 and deletes instance i. The
    // first instance had 0x10000 and round 1 takes 0x10001, so each Init changes the language.
    for (int i = 1; i <= inits; ++i) {
        const eci::InitReply reply = init(engine->path_text(), languages[i % 4]);
        ASSERT_TRUE(reply.ok()) << i << ": " << reply.message();
        // Ten rounds let the threads that are started once come up before the count that the end
        // is measured against.
        if (i == 10) threads_after_warmup = thread_count();
    }
    // Init runs on the worker pool, which may start threads up to its
    // maximum when an Init arrives while the last one's thread is finishing;
    // nothing more may grow with the number of Inits.
    EXPECT_LE(thread_count(), threads_after_warmup + static_cast<int>(Service::max_worker_threads) + 2);

    // Each new instance is ready (its dictionaries set) before the one it
    // replaces is stopped and deleted.
    const auto calls = engine->calls();
    int checked = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].rfind("eciDelete(", 0) != 0) continue;
        // Cuts the instance's name out of the call: "eciDelete(" has 10 characters and the closing
        // bracket is one more, so "eciDelete(#12)" with its 14 gives the 3 characters "#12". The
        // next line drops the "#" and reads 12.
        const std::string old_name = calls[i].substr(10, calls[i].size() - 11);
        const int old_number = std::stoi(old_name.substr(1));
        ASSERT_GE(i, 2u);
        EXPECT_EQ(calls[i - 1], "eciStop(" + old_name + ")");
        // Instance 12 may go only after 13 has its dictionary. The pointer is that of the last
        // instance, so the comparison also needs the test engine to give the same dictionary
        // pointer for every instance.
        EXPECT_EQ(calls[i - 2], "eciSetDict(#" + std::to_string(old_number + 1) + "," +
                                    pointer_text(service->host().current().dictionary) + ")");
        ++checked;
    }
    // 1001 instances were made and 1000 deleted; the last is still in use. Without this count the
    // loop would pass on a record with no eciDelete in it.
    EXPECT_EQ(checked, inits);
}

TEST_F(InitTest, InitDuringSpeechEndsTheOldSpeechAndTheStreamSpeaksOn) {
    init_engine(engine_config(std::vector<int>(32, 1000), true, 3000));
    TtsCall call(*stub);
    call.speak("long");
    // Waits for the first event, so that the Init below falls in the middle of the speech and not
    // before it.
    ASSERT_TRUE(call.wait_for([](const auto& events) { return !events.empty(); }));
    expect_success(init(engine->path_text()));
    ASSERT_TRUE(engine->wait_idle());
    // An event sent just before the engine went idle may still be on its way, so it gets 50 ms to
    // arrive before the count is taken. After that the stream must stay silent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t after_init = call.event_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(call.event_count(), after_init) << "the old speech goes on after Init";
    // The old utterance was cut off and must not report an end. It also means that the -1 awaited
    // below can only be the second utterance's.
    EXPECT_FALSE(call.wait_for_index(-1, std::chrono::milliseconds(10)));

    engine->configure(engine_config({3300}));
    call.speak("again");
    ASSERT_TRUE(call.wait_for_index(-1));
    EXPECT_TRUE(call.finish().ok());
    // The same stream spoke on both instances: a stream isn't tied to the instance that was
    // current when it was opened.
    EXPECT_THAT(engine->calls_starting("eciSynthesize"),
                ElementsAre("eciSynthesize(#1)", "eciSynthesize(#2)"));
    EXPECT_TRUE(call.events().back().has_stopped());
}

TEST_F(InitTest, FailedInitLeavesTheEarlierEngineUsable) {
    init_engine();
    TestEngineLibrary& first = *engine;
    // The fixture's list owns this library, so it lasts beyond the failed Init. It fails at the
    // lookup of entry points, and the missing file further down fails a step earlier, at loading.
    TestEngineLibrary& broken = *more_engines.emplace_back(
        std::make_unique<TestEngineLibrary>(test_engine_source(TEST_ENGINE_NO_LOADDICT_FILE)));
    expect_failure(init(broken.path_text()), "GetProcAddress failed for eciLoadDict");
    const eci::InitReply missing = init((make_temp_directory() / "gone.dll").string());
    EXPECT_FALSE(missing.ok());
    EXPECT_THAT(missing.message(), StartsWith("LoadLibraryEx failed: "));

    grpc::ClientContext context;
    EXPECT_TRUE(set_param(*stub, &context, 2, 3).ok());
    // Instance #1 still takes the call, so neither failure has replaced or deleted it.
    EXPECT_THAT(first.calls_starting("eciSetParam(#1,2"), ElementsAre("eciSetParam(#1,2,3)"));
}

// Here the library loads and the failure comes from eciNewEx, the last point at which Init can
// turn back before it has a new instance.
TEST_F(InitTest, RefusedInstanceAfterAGoodOneKeepsTheGoodEngine) {
    init_engine();
    refuse_language(0x50000);
    expect_failure(init(engine->path_text(), 0x50000), "eciNewEx failed");

    grpc::ClientContext context;
    eci::Empty request, reply;
    const grpc::Status status = stub->Stop(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    // The one eciStop is the client's own. Had the failed Init begun to replace the instance,
    // there would be a second one and an eciDelete, as after a successful repeat.
    EXPECT_THAT(engine->calls_starting("eciStop"), ElementsAre("eciStop(#1)"));
    EXPECT_THAT(engine->calls_starting("eciDelete"), IsEmpty());
}

// ---- Before any Init ---------------------------------------------------------------

TEST_F(InitTest, UnaryCallsBeforeInitAreRefused) {
    // Both the code and the text are fixed, so every unary method below has to give the same
    // answer. Each call gets a context of its own, since gRPC doesn't allow a ClientContext to be
    // used for a second call.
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
        // A stream that asks for nothing needs no engine: it ends with OK and a single stopped
        // event.
        TtsCall call(*stub);
        call.close_writes();
        EXPECT_TRUE(call.finish().ok());
        ASSERT_EQ(call.events().size(), 1u);
        EXPECT_TRUE(call.events()[0].stopped().dummy());
    }
    {
        // Adding text does need the engine, so this stream ends with an error status and without
        // even the stopped event.
        TtsCall call(*stub);
        call.add_text("hello");
        const grpc::Status status = call.finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_THAT(event_kinds(call.events()), IsEmpty());
    }
    // Neither stream may stay behind as the owner of the delivery, whether it ended well or with
    // an error.
    EXPECT_FALSE(service->delivery().has_owner());
}

}  // namespace
