// The parameter and control calls: exact engine arguments, replies, statuses.
#include <gmock/gmock.h>

#include "support/method_calls.h"
#include "support/service_fixture.h"

using namespace eci_server;

namespace {

using ::testing::ElementsAre;

// Sends unary calls through the stub and compares the text of the engine calls they cause with the
// exact text expected. Two tables cover the plain setters and the voice parameter getter, and a
// last test follows Stop through the delivery state of an open stream. Each test runs init_engine
// first, since the expected text names the engine instance and the call list starts after that
// setup.
class ParamsTest : public ServiceTest {};

// One table row: call runs any stub method and hands back its status, and engine_call is the whole
// expected text, arguments included.
struct UnaryCase {
    const char* name;
    std::function<grpc::Status(eci::ECI::Stub&, grpc::ClientContext*)> call;
    std::string engine_call;
};

class UnaryPassThrough : public ParamsTest, public ::testing::WithParamInterface<UnaryCase> {};

// ElementsAre with one matcher accepts a list of exactly one entry, so a missing call fails as
// surely as an extra one.
TEST_P(UnaryPassThrough, MakesExactlyOneEngineCallAndAnswersOk) {
    init_engine();
    grpc::ClientContext context;
    const grpc::Status status = GetParam().call(*stub, &context);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_THAT(calls_since_init(), ElementsAre(GetParam().engine_call));
}

// Unsigned parameters reach the engine as signed 32-bit numbers: 3000000000 - 4294967296 gives
// -1294967296, and 4294967295 gives -1. The smallest int is written -2147483647 - 1 because
// 2147483648 doesn't fit an int literal.
INSTANTIATE_TEST_SUITE_P(
    Table, UnaryPassThrough,
    ::testing::Values(
        UnaryCase{"SetParam", [](auto& s, auto* c) { return set_param(s, c, 1, 0); },
                  "eciSetParam(#1,1,0)"},
        UnaryCase{"SetParamNegativeValue", [](auto& s, auto* c) { return set_param(s, c, 7, -5); },
                  "eciSetParam(#1,7,-5)"},
        UnaryCase{"SetParamAboveInt32Keeps32Bits",
                  [](auto& s, auto* c) { return set_param(s, c, 3000000000u, 1); },
                  "eciSetParam(#1,-1294967296,1)"},
        UnaryCase{"SetParamEmpty", [](auto& s, auto* c) { return set_param(s, c, 0, 0); },
                  "eciSetParam(#1,0,0)"},
        UnaryCase{"SetVParamNotTemporary",
                  [](auto& s, auto* c) { return set_vparam(s, c, 6, 50, false); },
                  "eciSetVoiceParam(#1,0,6,50)"},
        UnaryCase{"SetVParamTemporaryMakesTheSameCall",
                  [](auto& s, auto* c) { return set_vparam(s, c, 6, 50, true); },
                  "eciSetVoiceParam(#1,0,6,50)"},
        UnaryCase{"SetVParamExtremes",
                  [](auto& s, auto* c) { return set_vparam(s, c, 4294967295u, -2147483647 - 1, false); },
                  "eciSetVoiceParam(#1,0,-1,-2147483648)"},
        UnaryCase{"SetVParamEmpty", [](auto& s, auto* c) { return set_vparam(s, c, 0, 0, false); },
                  "eciSetVoiceParam(#1,0,0,0)"},
        UnaryCase{"CopyVoiceOntoVoiceZero", [](auto& s, auto* c) { return copy_voice(s, c, 3); },
                  "eciCopyVoice(#1,3,0)"},
        UnaryCase{"CopyVoiceEmpty", [](auto& s, auto* c) { return copy_voice(s, c, 0); },
                  "eciCopyVoice(#1,0,0)"},
        UnaryCase{"StopWithNothingSpoken",
                  [](auto& s, auto* c) {
                      eci::Empty reply;
                      return s.Stop(c, eci::Empty(), &reply);
                  },
                  "eciStop(#1)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The pair holds the parameter sent and the value the reply must carry.
class GetVParam : public ParamsTest,
                  public ::testing::WithParamInterface<std::pair<std::uint32_t, int>> {};

TEST_P(GetVParam, ReturnsTheEngineValueUnchanged) {
    init_engine();
    grpc::ClientContext context;
    eci::GetVParamRequest request;
    request.set_param(GetParam().first);
    eci::GetVParamReply reply;
    ASSERT_TRUE(stub->GetVParam(&context, request, &reply).ok());
    EXPECT_EQ(reply.value(), GetParam().second);
    // The cast prints the parameter as the engine sees it: 2147483648 becomes -2147483648. Times 7
    // that wraps to 2147483648 in 32 bits, and minus 3 gives the 2147483645 in the table.
    EXPECT_THAT(calls_since_init(),
                ElementsAre("eciGetVoiceParam(#1,0," +
                            std::to_string(static_cast<int>(GetParam().first)) + ")"));
}

// The test engine answers param * 7 - 3, and -1 for parameter 99.
INSTANTIATE_TEST_SUITE_P(Table, GetVParam,
                         ::testing::Values(std::make_pair(5u, 32), std::make_pair(0u, -3),
                                           std::make_pair(99u, -1),
                                           std::make_pair(2147483648u, 2147483645)));

TEST_F(ParamsTest, StopClearsTheGateAndHeldAudioBeforeStoppingTheEngine) {
    init_engine(engine_config({1000}));
    TtsCall call(*stub);
    call.add_text("held");
    call.synth();
    ASSERT_TRUE(engine->wait_idle());
    // 2000 bytes are held: below the batch size, and no end marker came.
    for (int i = 0; i < 500 && service->delivery().pending_bytes() == 0; ++i) {
        // Up to 500 waits of 2 ms give the audio about a second to arrive. A timeout falls through
        // to the check below, which then reports the actual count.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(service->delivery().pending_bytes(), 2000u);
    grpc::ClientContext context;
    eci::Empty reply;
    ASSERT_TRUE(stub->Stop(&context, eci::Empty(), &reply).ok());
    // There is no polling here: the state has to be clear by the time the Stop reply is back.
    EXPECT_EQ(service->delivery().pending_bytes(), 0u);
    EXPECT_FALSE(service->delivery().is_active());
    EXPECT_TRUE(service->delivery().has_owner()) << "Stop leaves the stream the owner";
    // The stream is finished before its events are counted, so the closing event is in the list.
    EXPECT_TRUE(call.finish().ok());
    // Only the stream's own last event: Stop writes nothing to it.
    ASSERT_EQ(call.events().size(), 1u);
    EXPECT_TRUE(call.events()[0].has_stopped());
}

}  // namespace
