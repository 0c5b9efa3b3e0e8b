// Windows only: the rows of the tables GetExtendedTcpTable fills in with
// TCP_TABLE_OWNER_PID_CONNECTIONS, as rows of the shared socket table
// (owner: the process id). Apart so that tests can hand it tables they made.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// In this order: each needs the ones before it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "platform/socket_table.h"

namespace platform {

std::vector<SocketRow> socket_rows(const MIB_TCPTABLE_OWNER_PID& table);
std::vector<SocketRow> socket_rows(const MIB_TCP6TABLE_OWNER_PID& table);

}  // namespace platform
