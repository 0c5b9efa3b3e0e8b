// Who may call the service: the peer text of a call, the verdicts of the
// caller check, and calls from a client process running as another user,
// which must be refused without touching the engine.
#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/socket_table.h"
#include "support/method_calls.h"
#include "support/service_fixture.h"
#include "support/tcp_endpoints.h"

using namespace eci_server;

namespace {

using platform::Owner;
using platform::TcpEndpoint;
using ::testing::HasSubstr;

// The endpoint comes in by value, so the caller's own keeps its port and the result differs from
// it in the port alone. TheLookupGetsTheCallsOwnConnection uses this to name a connection one port
// away from a real one.
TcpEndpoint with_port(TcpEndpoint e, std::uint16_t port) {
    e.port = port;
    return e;
}

// ---- The peer text ------------------------------------------------------------

struct PeerCase {
    // Becomes the last part of the test's name through the lambda that ends the table, so it has
    // to be unique there and use only characters googletest allows in a name.
    const char* name;
    const char* peer;
    // Empty for a text that must be refused. Two empty optionals compare equal, so one comparison
    // serves the accepted and the refused rows alike.
    std::optional<TcpEndpoint> expected;
};

class PeerText : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerText, ParsesToTheClientsEndpointOrNothing) {
    EXPECT_EQ(parse_peer(GetParam().peer), GetParam().expected) << GetParam().peer;
}

// The port rows sit on both sides of the range: 1 and 65535 parse, while 65536, which would turn
// into 0 if it were cut to sixteen bits, is refused like port 0 itself. The short and the full
// spelling of the IPv6 loopback must give the same address, since endpoints are compared by value
// and not as text.
INSTANTIATE_TEST_SUITE_P(
    Table, PeerText,
    ::testing::Values(PeerCase{"Ipv4Loopback", "ipv4:127.0.0.1:53124", v4(127, 0, 0, 1, 53124)},
                      PeerCase{"Ipv4OtherLoopback", "ipv4:127.4.5.6:1", v4(127, 4, 5, 6, 1)},
                      PeerCase{"Ipv4HighestPort", "ipv4:127.0.0.1:65535", v4(127, 0, 0, 1, 65535)},
                      PeerCase{"Ipv6Loopback", "ipv6:[::1]:53124", loopback6(53124)},
                      PeerCase{"Ipv6Mapped", "ipv6:[::ffff:127.0.0.1]:80", mapped(127, 0, 0, 1, 80)},
                      PeerCase{"Ipv6Full", "ipv6:[0:0:0:0:0:0:0:1]:443", loopback6(443)},
                      PeerCase{"UnixSocket", "unix:/run/eci.sock", std::nullopt},
                      PeerCase{"UnixAbstract", "unix-abstract:eci", std::nullopt},
                      PeerCase{"Empty", "", std::nullopt}, PeerCase{"SchemeOnly", "ipv4:", std::nullopt},
                      PeerCase{"NoPort", "ipv4:127.0.0.1", std::nullopt},
                      PeerCase{"EmptyPort", "ipv4:127.0.0.1:", std::nullopt},
                      PeerCase{"PortZero", "ipv4:127.0.0.1:0", std::nullopt},
                      PeerCase{"PortTooLarge", "ipv4:127.0.0.1:65536", std::nullopt},
                      PeerCase{"PortNegative", "ipv4:127.0.0.1:-1", std::nullopt},
                      PeerCase{"PortWithSign", "ipv4:127.0.0.1:+80", std::nullopt},
                      PeerCase{"PortTrailingText", "ipv4:127.0.0.1:80x", std::nullopt},
                      PeerCase{"PortTrailingNewline", "ipv4:127.0.0.1:80\n", std::nullopt},
                      PeerCase{"HostName", "ipv4:localhost:80", std::nullopt},
                      PeerCase{"FiveParts", "ipv4:1.2.3.4.5:80", std::nullopt},
                      PeerCase{"PartTooLarge", "ipv4:256.0.0.1:80", std::nullopt},
                      PeerCase{"LeadingSpace", "ipv4: 127.0.0.1:80", std::nullopt},
                      PeerCase{"Ipv6InIpv4Scheme", "ipv4:[::1]:80", std::nullopt},
                      PeerCase{"Ipv4InIpv6Scheme", "ipv6:[127.0.0.1]:80", std::nullopt},
                      PeerCase{"Ipv6WithoutBrackets", "ipv6:::1:80", std::nullopt},
                      PeerCase{"Ipv6NoColonBeforePort", "ipv6:[::1]80", std::nullopt},
                      PeerCase{"Ipv6ScopeSuffix", "ipv6:[fe80::1%25eth0]:80", std::nullopt},
                      PeerCase{"Ipv6UnclosedBracket", "ipv6:[::1:80", std::nullopt},
                      PeerCase{"SchemeInCapitals", "IPV4:127.0.0.1:80", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Every prefix of valid peer texts, and each with one byte changed, parses
// without harm, and whatever parses carries a port from 1 to 65535.
TEST(PeerTextMutations, NeverYieldPortZeroAndNeverCrash) {
    const std::string seeds[] = {"ipv4:127.0.0.1:53124", "ipv6:[::1]:53124",
                                 "ipv6:[::ffff:127.0.0.1]:80"};
    // The marks that separate the parts of a peer text, with some digits, a hex letter and a few
    // strays. The NUL is an ordinary byte in a std::string, so a text holding one keeps its full
    // length and the parser has to deal with what follows it.
    const char replacements[] = {'\0', ':', '[', ']', '.', '0', '9', 'f', ' ', '%', '-'};
    int parsed = 0;
    for (const std::string& seed : seeds) {
        for (std::size_t cut = 0; cut <= seed.size(); ++cut) {
            const auto endpoint = parse_peer(seed.substr(0, cut));
            // Only a cut inside the port's digits still leaves a whole peer.
            EXPECT_EQ(endpoint.has_value(), cut > seed.rfind(':') + 1) << seed.substr(0, cut);
        }
        // Each text differs from a fresh copy of the seed in one byte at most. Whether it parses
        // is left open; only the port of those that do is checked.
        for (std::size_t i = 0; i < seed.size(); ++i) {
            for (char c : replacements) {
                std::string text = seed;
                text[i] = c;
                if (const auto endpoint = parse_peer(text)) {
                    // Counts the texts that got as far as the port check, so that the test can't
                    // pass by having all of them refused.
                    ++parsed;
                    // With the 8 of "]:80" replaced by 0 the port reads "00": all digits, yet
                    // still port zero, so it must not get here.
                    EXPECT_NE(endpoint->port, 0) << text;
                }
            }
        }
    }
    EXPECT_GT(parsed, 0);  // digits swapped for digits still parse
}

// ---- The verdicts, with the owner lookup made up by the test -------------------

struct VerdictCase {
    const char* name;
    Owner owner;
    grpc::StatusCode expected;
    const char* message_part;  // in the refusal
};

class CallerVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(CallerVerdict, FollowsTheOwnerOfTheConnection) {
    // The lookup below fills this through a reference, one pair for each time it is asked, so it
    // has to outlive the check.
    std::vector<std::pair<TcpEndpoint, TcpEndpoint>> asked;
    // Takes the place of the system's lookup: it notes both ends and answers with the row's owner
    // whatever they are. The verdict then rests on the owner alone, and the test needs neither a
    // real socket nor a second user.
    const CallerCheck check(18951, [&](const TcpEndpoint& client, const TcpEndpoint& server) {
        asked.emplace_back(client, server);
        return platform::ConnectionOwner{GetParam().owner, "uid 4242"};
    });
    const grpc::Status status = check.admit_peer("ipv4:127.0.0.1:53124");
    EXPECT_EQ(status.error_code(), GetParam().expected) << status.error_message();
    // A refusal has to give its reason and name the peer, and stay on one line.
    if (!status.ok()) {
        EXPECT_THAT(status.error_message(), HasSubstr(GetParam().message_part));
        EXPECT_THAT(status.error_message(), HasSubstr("ipv4:127.0.0.1:53124"));
        EXPECT_EQ(status.error_message().find('\n'), std::string::npos);
    }
    // The lookup gets the client's end and the server's own, never the port alone.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, v4(127, 0, 0, 1, 53124));
    // The check makes up this end itself: the loopback address of the client's family, with the
    // port given to the constructor.
    EXPECT_EQ(asked[0].second, v4(127, 0, 0, 1, 18951));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CallerVerdict,
    ::testing::Values(VerdictCase{"SameUser", Owner::this_user, grpc::StatusCode::OK, ""},
                      VerdictCase{"Administrator", Owner::administrator, grpc::StatusCode::OK, ""},
                      VerdictCase{"OtherUser", Owner::other_user, grpc::StatusCode::PERMISSION_DENIED,
                                  "eci-server: this server belongs to another user"},
                      VerdictCase{"OwnerNotFound", Owner::unknown, grpc::StatusCode::PERMISSION_DENIED,
                                  "eci-server: cannot tell which user owns the connection"}),
    [](const auto& info) { return std::string(info.param.name); });

// An IPv6 peer has to be looked up against the IPv6 loopback, as its socket's other end isn't
// 127.0.0.1. `server` starts out empty, so the comparison also fails if the lookup isn't asked at
// all.
TEST(CallerCheck, AnIpv6CallerIsMatchedAgainstTheIpv6Loopback) {
    std::optional<TcpEndpoint> server;
    const CallerCheck check(18951, [&](const TcpEndpoint&, const TcpEndpoint& s) {
        server = s;
        return platform::ConnectionOwner{Owner::this_user, ""};
    });
    EXPECT_TRUE(check.admit_peer("ipv6:[::1]:40000").ok());
    EXPECT_EQ(server, loopback6(18951));
}

// The lookup here would admit anyone, so a refusal can only come from the peer text itself. The
// three peers are another transport, an address without a port, and a text with no scheme.
TEST(CallerCheck, APeerThatIsNotLoopbackTcpIsRefusedWithoutALookup) {
    bool looked_up = false;
    const CallerCheck check(18951, [&](const TcpEndpoint&, const TcpEndpoint&) {
        looked_up = true;
        return platform::ConnectionOwner{Owner::this_user, ""};
    });
    for (const char* peer : {"unix:/run/eci.sock", "ipv4:127.0.0.1", "garbage"}) {
        const grpc::Status status = check.admit_peer(peer);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << peer;
        EXPECT_THAT(status.error_message(), HasSubstr("only loopback TCP clients are served"));
    }
    EXPECT_FALSE(looked_up);
}

// ---- Through the service --------------------------------------------------------

class CallerServiceTest : public ServiceTest {
protected:
    // A second engine nobody may bring up: Init calls name it.
    TestEngineLibrary& spare_engine() {
        // Made on first use and kept for the rest of the test, so the path handed to a call and
        // the record read afterwards belong to the same library.
        if (!spare_) spare_ = std::make_unique<TestEngineLibrary>(test_engine_source());
        return *spare_;
    }

    // The service speaks one utterance on `call`, to its end: its mark, then
    // the end of the utterance (-1) one more time than before.
    void expect_speech_on(TtsCall& call, int mark) {
        const auto ends = [](const std::vector<eci::TtsEvent>& events) {
            return std::count_if(events.begin(), events.end(),
                                 [](const auto& e) { return e.has_index() && e.index().value() == -1; });
        };
        // The stream may already hold the end of an earlier utterance, so the count before
        // speaking is the base. On a listener that has spoken once it is 1, and the wait below is
        // for 2.
        const auto ends_before = ends(call.events());
        // A failed ASSERT leaves only this helper; the test that called it is marked as failed but
        // runs on.
        ASSERT_TRUE(call.add_text("Still here.") && call.insert_index(mark) && call.speak("Done."));
        EXPECT_TRUE(call.wait_for_index(mark));
        EXPECT_TRUE(call.wait_for([&](const auto& events) { return ends(events) == ends_before + 1; }));
    }

    std::unique_ptr<TestEngineLibrary> spare_;
};

// The parameter is the name of a service method. It comes in through WithParamInterface because
// the fixture already derives from a googletest class.
class LookupFindsNoOwner : public CallerServiceTest,
                           public ::testing::WithParamInterface<std::string> {};

TEST_P(LookupFindsNoOwner, RefusesTheCallAndLeavesTheEngineAlone) {
    init_engine();
    // Taken after the engine is up, so that the calls of the bring-up itself don't count against
    // the refused method.
    const std::size_t calls_before = engine->calls().size();
    // The port is what follows the last colon of the target: one that ends in ":50051" gives
    // 50051.
    const auto port = static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
    service->callers().set(
        std::make_shared<CallerCheck>(port, [](const TcpEndpoint&, const TcpEndpoint&) {
            return platform::ConnectionOwner{Owner::unknown, "made up by the test"};
        }));

    // The path matters to Init: had it been let through, it would have loaded the spare engine and
    // left calls in that engine's record, which is checked below.
    const MethodResult result = call_method(*stub, GetParam(), spare_engine().path_text());
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_THAT(result.status.error_message(), HasSubstr("cannot tell which user owns"));
    EXPECT_THAT(result.status.error_message(), HasSubstr("made up by the test"));
    EXPECT_EQ(result.events, 0);
    EXPECT_EQ(engine->calls().size(), calls_before);
    EXPECT_TRUE(spare_engine().calls().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, LookupFindsNoOwner, ::testing::ValuesIn(all_method_names()),
                         [](const auto& info) { return info.param; });

TEST_F(CallerServiceTest, WithoutACheckEveryCallIsRefused) {
    // Having no check must refuse callers, not admit them. No engine has been brought up either,
    // so PERMISSION_DENIED also shows that the caller is judged before the engine is asked for,
    // which would give FAILED_PRECONDITION.
    service->callers().set(nullptr);
    for (const std::string& method : all_method_names()) {
        const MethodResult result = call_method(*stub, method, spare_engine().path_text());
        EXPECT_EQ(result.status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << method;
        EXPECT_THAT(result.status.error_message(), HasSubstr("not ready to check its callers"));
    }
    EXPECT_TRUE(spare_engine().calls().empty());
}

// The real lookup is asked with the connection the call came on: the
// endpoints the service hands over name a live socket of this process.
TEST_F(CallerServiceTest, TheLookupGetsTheCallsOwnConnection) {
    // The lookup runs on a thread of the server while the test has its own, so both take the lock
    // before they touch the list.
    std::mutex mutex;  // guards seen
    std::vector<std::pair<TcpEndpoint, TcpEndpoint>> seen;
    const auto port = static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
    service->callers().set(
        std::make_shared<CallerCheck>(port, [&](const TcpEndpoint& c, const TcpEndpoint& s) {
            std::lock_guard lock(mutex);
            seen.emplace_back(c, s);
            return platform::connection_owner(c, s);
        }));
    const MethodResult result = call_method(*stub, "Stop", "");
    // The sign that the caller was admitted: the call got past the check and failed only because
    // no Init has been made.
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION)
        << result.status.error_message();

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    const auto& [client, server] = seen[0];
    EXPECT_EQ(server, v4(127, 0, 0, 1, port));
    EXPECT_NE(client.port, port);
    // Asks once more, now that the call is over. This relies on the stub's channel still holding
    // its connection open.
    EXPECT_EQ(platform::connection_owner(client, server).owner, Owner::this_user);
    // One port off on either end names no connection.
    EXPECT_EQ(platform::connection_owner(with_port(client, client.port + 1), server).owner,
              Owner::unknown);
    EXPECT_EQ(platform::connection_owner(client, with_port(server, port + 1)).owner, Owner::unknown);
}

// ---- A client process of another user -------------------------------------------

class OtherUserClient : public CallerServiceTest, public ::testing::WithParamInterface<std::string> {
protected:
    // The skip returns before the base class has set anything up. Googletest then leaves out the
    // test's body but still runs TearDown.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
        CallerServiceTest::SetUp();
    }
    void TearDown() override {
        // `server` is unset after a skip, and the base class would have nothing to take down.
        if (server) CallerServiceTest::TearDown();
    }
};

TEST_P(OtherUserClient, IsRefusedAndTouchesNothing) {
    // A same-user stream that has spoken, so that the engine's sinks are set.
    init_engine();
    TtsCall listener(*stub);
    expect_speech_on(listener, 1);
    // Both counts are taken once the listener's utterance has ended, so nothing of it is still to
    // come and a difference later on is the refused call's doing.
    const std::size_t calls_before = engine->calls().size();
    const std::size_t events_before = listener.event_count();

    const ChildCall call = call_once_as("65534", target, GetParam(), spare_engine().path_text());
    EXPECT_EQ(call.code, static_cast<int>(grpc::StatusCode::PERMISSION_DENIED)) << call.message;
    EXPECT_THAT(call.message, HasSubstr("eci-server: this server belongs to another user"));
    EXPECT_THAT(call.message, HasSubstr("uid 65534"));
    EXPECT_EQ(call.events, 0);

    // No engine call (no Stop, no bring-up of the other engine), nothing on
    // the same-user stream, and that stream still gets its speech.
    EXPECT_EQ(engine->calls().size(), calls_before);
    EXPECT_TRUE(spare_engine().calls().empty());
    EXPECT_EQ(listener.event_count(), events_before);
    // A new mark, since the stream's events already hold mark 1 from the first utterance.
    expect_speech_on(listener, 2);
    EXPECT_TRUE(listener.finish().ok());
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, OtherUserClient, ::testing::ValuesIn(all_method_names()),
                         [](const auto& info) { return info.param; });

// Takes over the root-only set-up, but the parameter means something else here: the user for the
// client process, and no longer the method to call.
class SameUserClient : public OtherUserClient {};

// The server runs as root here, so a root client is both its own user and
// the administrator; tests/server_binary_test.cpp has a root client of a
// server that runs as another user.
TEST_P(SameUserClient, IsServedAsBefore) {
    init_engine();
    const std::size_t calls_before = engine->calls().size();
    const ChildCall call = call_once_as(GetParam(), target, "GetVParam", "");
    EXPECT_EQ(call.code, 0) << call.message;
    EXPECT_THAT(engine->calls_starting("eciGetVoiceParam"), ::testing::SizeIs(1));
    // Together with the line above, this says that reading a voice parameter costs one engine call
    // and nothing beside it.
    EXPECT_EQ(engine->calls().size(), calls_before + 1);

    const ChildCall tts = call_once_as(GetParam(), target, "Tts", "");
    EXPECT_EQ(tts.code, 0) << tts.message;
    EXPECT_GE(tts.events, 3);  // audio, the end mark, stopped
}

// Googletest refuses an empty test name, so the empty user becomes "Unchanged"; "0" becomes
// "Uid0".
INSTANTIATE_TEST_SUITE_P(AsRoot, SameUserClient, ::testing::Values("", "0"), [](const auto& info) {
    return info.param.empty() ? std::string("Unchanged") : "Uid" + info.param;
});

}  // namespace
