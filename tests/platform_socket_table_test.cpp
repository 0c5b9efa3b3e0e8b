// The socket-table matching behind the caller check, with rows made up here:
// the one socket whose own end is the client's and whose other end is the
// server's, among rows that share ports or addresses with it. Runs on every
// system (under Wine too).
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket_table.h"
#include "support/tcp_endpoints.h"

namespace {

using platform::SocketRow;
using platform::TcpEndpoint;

SocketRow row(TcpEndpoint local, TcpEndpoint remote, std::uint32_t owner, bool owned = true) {
    return SocketRow{local, remote, owned, owner};
}

// Port 18951 is 4A07 in hexadecimal, the form in which it appears in the text parsed further down.
const TcpEndpoint server = v4(127, 0, 0, 1, 18951);

// Rows that resemble the client's socket in all but one part, and the real one.
const std::vector<SocketRow> rows = {
    row(v4(127, 0, 0, 2, 40000), server, 1001),                   // same port, other client address
    row(v4(127, 0, 0, 1, 40000), v4(127, 0, 0, 2, 18951), 1002),  // other server address
    row(v4(127, 0, 0, 1, 40000), v4(127, 0, 0, 1, 18952), 1003),  // other server port
    row(server, v4(127, 0, 0, 1, 40000), 0),                      // the server's own end
    row(v4(127, 0, 0, 1, 40000), server, 0, false),               // an old TIME_WAIT entry
    row(v4(127, 0, 0, 1, 40000), server, 1000),                   // the client's socket
    row(mapped(127, 0, 0, 1, 40001), mapped(127, 0, 0, 1, 18951), 1005),  // a dual-stack client
    row(v4(127, 0, 0, 1, 40002), server, 1006),                           // two owners for one tuple
    row(v4(127, 0, 0, 1, 40002), server, 1007),
    row(v4(127, 0, 0, 1, 40004), server, 1009),  // the same owner twice
    row(v4(127, 0, 0, 1, 40004), server, 1009),
    row(v4(127, 0, 0, 1, 40005), server, 0, false),  // only a TIME_WAIT entry
    row(loopback6(40000), loopback6(18951), 1008),   // IPv6 loopback, same ports
};

// An empty owner means that no single owner was found. It differs from 0, which is a real uid and
// the expected answer for the reversed tuple.
struct MatchCase {
    const char* name;
    TcpEndpoint client;
    TcpEndpoint server;
    std::optional<std::uint32_t> owner;
};

class SocketTableMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SocketTableMatch, FindsTheOwnerOfExactlyTheClientsSocket) {
    EXPECT_EQ(platform::owner_of_connection(rows, GetParam().client, GetParam().server),
              GetParam().owner);
}

// Duplicates are decided by agreement: port 40002 has owners 1006 and 1007 and gives none, while
// port 40004 has 1009 twice and gives 1009. The mapped and mixed queries must reach the same rows
// as plain IPv4, in both directions.
INSTANTIATE_TEST_SUITE_P(
    Table, SocketTableMatch,
    ::testing::Values(
        MatchCase{"ClientSocket", v4(127, 0, 0, 1, 40000), server, 1000},
        MatchCase{"OtherClientAddressSamePort", v4(127, 0, 0, 2, 40000), server, 1001},
        MatchCase{"NoSuchClientAddress", v4(127, 0, 0, 3, 40000), server, std::nullopt},
        MatchCase{"NoSuchClientPort", v4(127, 0, 0, 1, 40003), server, std::nullopt},
        MatchCase{"NoSuchServerPort", v4(127, 0, 0, 1, 40000), v4(127, 0, 0, 1, 18953), std::nullopt},
        MatchCase{"ReversedTupleIsTheServersEnd", server, v4(127, 0, 0, 1, 40000), 0},
        MatchCase{"Ipv4QueryFindsMappedRow", v4(127, 0, 0, 1, 40001), server, 1005},
        MatchCase{"MappedQueryFindsIpv4Row", mapped(127, 0, 0, 1, 40000), mapped(127, 0, 0, 1, 18951),
                  1000},
        MatchCase{"MixedQuery", mapped(127, 0, 0, 1, 40000), server, 1000},
        MatchCase{"Ipv6Loopback", loopback6(40000), loopback6(18951), 1008},
        MatchCase{"Ipv6LoopbackIsNotIpv4", loopback6(40001), loopback6(18951), std::nullopt},
        MatchCase{"OwnersDisagree", v4(127, 0, 0, 1, 40002), server, std::nullopt},
        MatchCase{"SameOwnerTwice", v4(127, 0, 0, 1, 40004), server, 1009},
        MatchCase{"TimeWaitOnly", v4(127, 0, 0, 1, 40005), server, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocketTableMatch, AnEmptyTableHasNoOwner) {
    EXPECT_EQ(platform::owner_of_connection({}, v4(127, 0, 0, 1, 40000), server), std::nullopt);
}

TEST(SameEndpoint, MappedAddressesEqualTheirIpv4FormOnly) {
    EXPECT_TRUE(platform::same_endpoint(v4(127, 0, 0, 1, 1), mapped(127, 0, 0, 1, 1)));
    EXPECT_FALSE(platform::same_endpoint(v4(127, 0, 0, 1, 1), mapped(127, 0, 0, 1, 2)));
    EXPECT_FALSE(platform::same_endpoint(v4(127, 0, 0, 1, 1), mapped(127, 0, 0, 2, 1)));
    // ::7f00:1 (IPv4-compatible, not mapped) is another address.
    TcpEndpoint compatible = mapped(127, 0, 0, 1, 1);
    compatible.address[10] = compatible.address[11] = 0;
    EXPECT_FALSE(platform::same_endpoint(v4(127, 0, 0, 1, 1), compatible));
    EXPECT_FALSE(platform::same_endpoint(v4(0, 0, 0, 1, 1), loopback6(1)));
}

// ---- /proc/net/tcp text ----------------------------------------------------------

TEST(ProcNetTcp, RowsCarryAddressesPortsStateAndUid) {
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "the made-up text is in little-endian word order";
    }
    const std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
        "inode\n"
        "   0: 0100007F:4A07 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 "
        "0 100 0 0 10 0\n"
        "   1: 0100007F:9C40 0100007F:4A07 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 "
        "0 20 4 30 10 -1\n"
        "   2: 0200007F:9C40 0100007F:4A07 01 00000000:00000000 00:00000000 00000000  1001        0 3 1 "
        "0 20 4 30 10 -1\n"
        "   3: 0100007F:9C41 0100007F:4A07 06 00000000:00000000 03:00000F2D 00000000     0        0 0 3 "
        "0\n"
        "   4: 0100007F:ZZZZ 0100007F:4A07 01 00000000:00000000 00:00000000 00000000  1002        0 4\n"
        "   5: 0100007F:9C42 0100007F:4A07 01 00000000:00000000 00:00000000 00000000\n"
        "garbage line\n"
        "  sl  local_address                         remote_address                        st\n"
        "   0: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:4A07 01 "
        "00000000:00000000 00:00000000 00000000 65534 0 5 1\n"
        "   1: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:4A07 01 "
        "00000000:00000000 00:00000000 00000000  1003 0 6 1";  // no newline at the end
    const std::vector<SocketRow> parsed = platform::parse_proc_net_tcp(text);
    // Six rows remain, in the order of the text. The listener (state 0A) and the TIME_WAIT entry
    // (state 06) keep their uid 0 but are not owned, so that 0 cannot be taken for root's socket.
    const std::vector<SocketRow> expected = {
        row(v4(127, 0, 0, 1, 18951), v4(0, 0, 0, 0, 0), 0, false),  // the listener
        row(v4(127, 0, 0, 1, 40000), server, 1000),
        row(v4(127, 0, 0, 2, 40000), server, 1001),
        row(v4(127, 0, 0, 1, 40001), server, 0, false),  // TIME_WAIT
        row(mapped(127, 0, 0, 1, 40003), mapped(127, 0, 0, 1, 18951), 65534),
        row(loopback6(40000), loopback6(18951), 1003),
    };
    // Stops the test on a size mismatch, because the loop indexes both vectors by the length of
    // the parsed one.
    ASSERT_EQ(parsed.size(), expected.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(parsed[i].local, expected[i].local) << "row " << i;
        EXPECT_EQ(parsed[i].remote, expected[i].remote) << "row " << i;
        EXPECT_EQ(parsed[i].owned, expected[i].owned) << "row " << i;
        EXPECT_EQ(parsed[i].owner, expected[i].owner) << "row " << i;
    }
    // Parser and matcher together: the plain IPv4 query finds the mapped row on port 40003, and
    // port 40001, whose sole row is in TIME_WAIT, has no owner.
    EXPECT_EQ(platform::owner_of_connection(parsed, v4(127, 0, 0, 1, 40003), server), 65534u);
    EXPECT_EQ(platform::owner_of_connection(parsed, v4(127, 0, 0, 1, 40001), server), std::nullopt);
}

// The last string is shaped like a row, with a state and a number in the uid's place, but its
// addresses and ports are single digits, so it must not be accepted.
TEST(ProcNetTcp, TextWithoutRowsGivesNone) {
    for (const char* text :
         {"", "\n\n", "  sl  local_address rem_address   st\n", "0: 1:2 3:4 01 x y z 5"}) {
        EXPECT_TRUE(platform::parse_proc_net_tcp(text).empty()) << text;
    }
}

// ---- Numeric addresses, as the system parses them ---------------------------------

TEST(IpAddress, OnlyNumericAddressesOfTheFamilyParse) {
    // The flag selects the family, true for IPv6, and a parsed address comes back with port 0.
    EXPECT_EQ(platform::parse_ip_address("127.0.0.1", false), v4(127, 0, 0, 1, 0));
    EXPECT_EQ(platform::parse_ip_address("::1", true), loopback6(0));
    EXPECT_EQ(platform::parse_ip_address("::ffff:127.0.0.1", true), mapped(127, 0, 0, 1, 0));
    // Host names are not resolved, a trailing space is not trimmed, and ::1, though valid, belongs
    // to the other family.
    for (const char* text : {"", "localhost", "127.0.0.1 ", "127.0.0.256", "::1"}) {
        EXPECT_EQ(platform::parse_ip_address(text, false), std::nullopt) << text;
    }
    // Plain IPv4 text is not converted to its mapped form, and brackets or a zone suffix such as
    // %1 are not stripped.
    for (const char* text : {"", "127.0.0.1", "[::1]", "::1%1", ":::1", "1::2::3"}) {
        EXPECT_EQ(platform::parse_ip_address(text, true), std::nullopt) << text;
    }
}

}  // namespace
