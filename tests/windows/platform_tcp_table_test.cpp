// The Windows connection tables as GetExtendedTcpTable fills them in, made up
// here row by row: byte orders, the undefined upper half of the port fields,
// rows that share a port with the client's, TIME_WAIT rows of process 0.
// Then the lookup against the system's own tables with a real connection
// (under Wine, which names no owning process, only that the row is found).
#include <gtest/gtest.h>

#include "platform/tcp_table_windows.h"
#include "support/tcp_endpoints.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using platform::Owner;
using platform::TcpEndpoint;

DWORD ipv4(BYTE a, BYTE b, BYTE c, BYTE d) {
    const BYTE bytes[4] = {a, b, c, d};
    DWORD value;
    std::memcpy(&value, bytes, 4);
    return value;
}

// A port field: network byte order in the low 16 bits, junk above.
DWORD port_field(u_short port) { return 0xABCD0000u | htons(port); }

// A table of `n` rows in a buffer of the size the system would give.
template <typename Table, typename Row>
Table* make_table(std::vector<unsigned char>& buffer, DWORD n) {
    buffer.assign(sizeof(Table) + n * sizeof(Row), 0);
    auto* table = reinterpret_cast<Table*>(buffer.data());
    table->dwNumEntries = n;
    return table;
}

TEST(WindowsTcpTable, Ipv4RowsMatchOnTheWholeTuple) {
    std::vector<unsigned char> buffer;
    auto* table = make_table<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(buffer, 5);
    const DWORD loopback = ipv4(127, 0, 0, 1);
    const auto set = [&](int i, DWORD state, DWORD local, u_short lport, DWORD remote, u_short rport,
                         DWORD pid) {
        table->table[i] = {state, local, port_field(lport), remote, port_field(rport), pid};
    };
    set(0, MIB_TCP_STATE_ESTAB, ipv4(127, 0, 0, 2), 40000, loopback, 18951,
        111);                                                              // other client address
    set(1, MIB_TCP_STATE_ESTAB, loopback, 40000, loopback, 18952, 222);    // other server port
    set(2, MIB_TCP_STATE_TIME_WAIT, loopback, 40000, loopback, 18951, 0);  // an old connection
    set(3, MIB_TCP_STATE_ESTAB, loopback, 18951, loopback, 40000, 444);    // the server's end
    set(4, MIB_TCP_STATE_ESTAB, loopback, 40000, loopback, 18951, 555);    // the client's

    const std::vector<platform::SocketRow> rows = platform::socket_rows(*table);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[4].local, v4(127, 0, 0, 1, 40000));
    EXPECT_EQ(rows[4].remote, v4(127, 0, 0, 1, 18951));
    EXPECT_FALSE(rows[2].owned);
    const TcpEndpoint server = v4(127, 0, 0, 1, 18951);
    EXPECT_EQ(platform::owner_of_connection(rows, v4(127, 0, 0, 1, 40000), server), 555u);
    EXPECT_EQ(platform::owner_of_connection(rows, v4(127, 0, 0, 2, 40000), server), 111u);
    EXPECT_EQ(platform::owner_of_connection(rows, server, v4(127, 0, 0, 1, 40000)), 444u);
    EXPECT_EQ(platform::owner_of_connection(rows, v4(127, 0, 0, 1, 40001), server), std::nullopt);

    // Without the client's row only the TIME_WAIT entry has the tuple: no owner.
    table->dwNumEntries = 4;
    EXPECT_EQ(
        platform::owner_of_connection(platform::socket_rows(*table), v4(127, 0, 0, 1, 40000), server),
        std::nullopt);
}

TEST(WindowsTcpTable, Ipv6RowsWithMappedAddressesMatchAnIpv4Caller) {
    std::vector<unsigned char> buffer;
    auto* table = make_table<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(buffer, 2);
    const UCHAR mapped_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    const UCHAR loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const auto set = [&](int i, const UCHAR(&address)[16], DWORD state, DWORD pid) {
        MIB_TCP6ROW_OWNER_PID& r = table->table[i];
        std::memcpy(r.ucLocalAddr, address, 16);
        std::memcpy(r.ucRemoteAddr, address, 16);
        r.dwLocalPort = port_field(40000);
        r.dwRemotePort = port_field(18951);
        r.dwState = state;
        r.dwOwningPid = pid;
    };
    set(0, mapped_loopback, MIB_TCP_STATE_ESTAB, 777);  // a dual-stack client of an IPv4 server
    set(1, loopback, MIB_TCP_STATE_FIN_WAIT2, 888);     // an IPv6 client, closing

    const std::vector<platform::SocketRow> rows = platform::socket_rows(*table);
    EXPECT_EQ(platform::owner_of_connection(rows, v4(127, 0, 0, 1, 40000), v4(127, 0, 0, 1, 18951)),
              777u);
    EXPECT_EQ(platform::owner_of_connection(rows, loopback6(40000), loopback6(18951)), 888u);
}

// A connection made here, looked up in the system's tables: this process's
// own, and nobody's one port off.
TEST(WindowsTcpTable, ARealConnectionBelongsToThisUser) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    int size = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SOCKET accepted = accept(listener, nullptr, nullptr);
    sockaddr_in mine{};
    size = sizeof mine;
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&mine), &size), 0);

    const TcpEndpoint server = v4(127, 0, 0, 1, ntohs(address.sin_port));
    const TcpEndpoint me = v4(127, 0, 0, 1, ntohs(mine.sin_port));
    const platform::ConnectionOwner owner = platform::connection_owner(me, server);
    const platform::ConnectionOwner off =
        platform::connection_owner(v4(127, 0, 0, 1, me.port + 1), server);
    EXPECT_EQ(owner.owner, Owner::this_user) << owner.detail;
    EXPECT_EQ(off.owner, Owner::unknown);
    if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr) {
        // Wine's table has the connection but names process 0 as its owner,
        // even for a program of its own: the host's table gives the owner.
        EXPECT_EQ(owner.detail.rfind("uid ", 0), 0u) << owner.detail;
        EXPECT_NE(owner.detail.find(" of the host system"), std::string::npos) << owner.detail;
        EXPECT_EQ(
            off.detail,
            "neither Wine's nor the host's tables have a live socket with this connection's addresses");
    } else {
        EXPECT_EQ(off.detail, "no live socket in the system's tables has this connection's addresses");
    }

    closesocket(accepted);
    closesocket(client);
    closesocket(listener);
    WSACleanup();
}

}  // namespace
