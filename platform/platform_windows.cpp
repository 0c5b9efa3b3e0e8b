// Windows side of the platform layer: the Win32 loader, FormatMessageW,
// GetFileAttributesW, CreateFileW, WideCharToMultiByte, and the owner of a
// TCP connection from GetExtendedTcpTable and process tokens (under Wine,
// which names no process for a connection, the host's table). Wide strings are
// UTF-16 here as everywhere, and wchar_t is 16 bits wide on Windows, so they
// are handed to the system as they are.
#include "platform.h"

// Before <windows.h>, which would otherwise bring the old winsock.h.
#include "platform/tcp_table_windows.h"

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <cstdio>
#include <cstring>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

namespace platform {

const char16_t path_separator = u'\\';

namespace {

// The wide text as the system's NUL-terminated wchar_t string.
const wchar_t* native(const Wide& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// ---- Socket owners ------------------------------------------------------------

TcpEndpoint ipv4_endpoint(DWORD address, DWORD port) {
    TcpEndpoint endpoint;
    std::memcpy(endpoint.address.data(), &address, 4);  // network byte order already
    // The port is in network byte order in the low 16 bits; the rest is undefined.
    endpoint.port = ntohs(static_cast<u_short>(port & 0xFFFF));
    return endpoint;
}

TcpEndpoint ipv6_endpoint(const UCHAR (&address)[16], DWORD port) {
    TcpEndpoint endpoint;
    endpoint.ipv6 = true;
    std::memcpy(endpoint.address.data(), address, 16);
    endpoint.port = ntohs(static_cast<u_short>(port & 0xFFFF));
    return endpoint;
}

TcpEndpoint local_end(const MIB_TCPROW_OWNER_PID& r) {
    return ipv4_endpoint(r.dwLocalAddr, r.dwLocalPort);
}
TcpEndpoint remote_end(const MIB_TCPROW_OWNER_PID& r) {
    return ipv4_endpoint(r.dwRemoteAddr, r.dwRemotePort);
}
TcpEndpoint local_end(const MIB_TCP6ROW_OWNER_PID& r) {
    return ipv6_endpoint(r.ucLocalAddr, r.dwLocalPort);
}
TcpEndpoint remote_end(const MIB_TCP6ROW_OWNER_PID& r) {
    return ipv6_endpoint(r.ucRemoteAddr, r.dwRemotePort);
}

// States a process's own socket of a connection can be in; TIME_WAIT rows
// and the like belong to no process (their process id reads 0).
bool state_is_owned(DWORD state) {
    switch (state) {
        case MIB_TCP_STATE_SYN_SENT:
        case MIB_TCP_STATE_ESTAB:
        case MIB_TCP_STATE_FIN_WAIT1:
        case MIB_TCP_STATE_FIN_WAIT2:
        case MIB_TCP_STATE_CLOSE_WAIT:
        case MIB_TCP_STATE_CLOSING:
        case MIB_TCP_STATE_LAST_ACK:
            return true;
        default:
            return false;
    }
}

// The rows of an IPv4 or IPv6 table.
template <typename Table>
std::vector<SocketRow> rows_of(const Table& table) {
    std::vector<SocketRow> rows;
    rows.reserve(table.dwNumEntries);
    for (DWORD i = 0; i < table.dwNumEntries; ++i) {
        const auto& r = table.table[i];
        rows.push_back({local_end(r), remote_end(r), state_is_owned(r.dwState), r.dwOwningPid});
    }
    return rows;
}

// One of the system's connection tables (IPv4 or IPv6) as rows; empty when
// the system does not give it.
template <typename Table>
std::vector<SocketRow> read_tcp_table(ULONG family) {
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The table can grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 5 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID));
        size = static_cast<DWORD>(buffer.size());
        result =
            GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (result != NO_ERROR) return {};
    return socket_rows(*reinterpret_cast<const Table*>(buffer.data()));
}

std::optional<std::uint32_t> owning_process(const TcpEndpoint& client, const TcpEndpoint& server) {
    std::vector<SocketRow> rows = read_tcp_table<MIB_TCPTABLE_OWNER_PID>(AF_INET);
    const std::vector<SocketRow> rows6 = read_tcp_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
    rows.insert(rows.end(), rows6.begin(), rows6.end());
    return owner_of_connection(rows, client, server);
}

// The TOKEN_USER of a process's token; empty when it cannot be read.
std::vector<unsigned char> token_user(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    const bool read = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    if (!read) return {};
    return buffer;
}

PSID user_sid(std::vector<unsigned char>& token_user_buffer) {
    return reinterpret_cast<TOKEN_USER*>(token_user_buffer.data())->User.Sid;
}
// Closes a handle when it goes out of scope.
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

// ---- Under Wine: the connections of the host's own programs ------------------

// Wine (8.0) lists every connection in its table with no process (id 0),
// whether a program of Wine or of the host system (Linux) owns it, so no
// Windows token says whose it is. The host's own table does, by user id, as
// on POSIX; that is asked then, and only under Wine, which is known by the
// functions it adds to ntdll and kernel32.

// Wine's name for a host file (LPWSTR CDECL wine_get_dos_file_name(LPCSTR)),
// allocated on the process heap.
using DosFileName = WCHAR*(CDECL*)(const char*);

DosFileName wine_dos_file_name() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (ntdll == nullptr || kernel32 == nullptr ||
        GetProcAddress(ntdll, "wine_get_version") == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<DosFileName>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "wine_get_dos_file_name")));
}

// A host file read whole; nothing when it cannot be. (The /proc files give no
// size, so it is read to its end.)
std::optional<std::string> read_host_file(DosFileName dos_file_name, const char* unix_path) {
    WCHAR* name = dos_file_name(unix_path);
    if (name == nullptr) return std::nullopt;
    const HandleCloser file{CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    HeapFree(GetProcessHeap(), 0, name);
    if (file.handle == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string text;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file.handle, chunk, sizeof chunk, &got, nullptr) && got > 0)
        text.append(chunk, got);
    return text;
}

// This process's effective user id on the host: the second number of the
// "Uid:" line of /proc/self/status (real, effective, saved, file system).
std::optional<std::uint32_t> host_effective_uid(DosFileName dos_file_name) {
    const std::optional<std::string> status = read_host_file(dos_file_name, "/proc/self/status");
    if (!status) return std::nullopt;
    const std::size_t line = status->find("\nUid:");
    if (line == std::string::npos) return std::nullopt;
    unsigned long real = 0, effective = 0;
    if (std::sscanf(status->c_str() + line + 5, "%lu %lu", &real, &effective) != 2) return std::nullopt;
    return static_cast<std::uint32_t>(effective);
}

ConnectionOwner host_connection_owner(DosFileName dos_file_name, const TcpEndpoint& client,
                                      const TcpEndpoint& server) {
    std::vector<SocketRow> rows;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const std::vector<SocketRow> more =
            parse_proc_net_tcp(read_host_file(dos_file_name, path).value_or(""));
        rows.insert(rows.end(), more.begin(), more.end());
    }
    const std::optional<std::uint32_t> uid = owner_of_connection(rows, client, server);
    const std::optional<std::uint32_t> own_uid = host_effective_uid(dos_file_name);
    if (!uid)
        return {
            Owner::unknown,
            "neither Wine's nor the host's tables have a live socket with this connection's addresses"};
    const std::string detail = "uid " + std::to_string(*uid) + " of the host system";
    if (!own_uid) return {Owner::unknown, detail + ", and this server's own uid there cannot be read"};
    if (*uid == *own_uid) return {Owner::this_user, detail};
    if (*uid == 0) return {Owner::administrator, detail};
    return {Owner::other_user, detail};
}

}  // namespace

std::vector<SocketRow> socket_rows(const MIB_TCPTABLE_OWNER_PID& table) { return rows_of(table); }
std::vector<SocketRow> socket_rows(const MIB_TCP6TABLE_OWNER_PID& table) { return rows_of(table); }

ConnectionOwner connection_owner(const TcpEndpoint& client, const TcpEndpoint& server) {
    const std::optional<std::uint32_t> pid = owning_process(client, server);
    if (!pid || *pid == 0) {
        if (const DosFileName dos_file_name = wine_dos_file_name()) {
            return host_connection_owner(dos_file_name, client, server);
        }
    }
    if (!pid) {
        return {Owner::unknown, "no live socket in the system's tables has this connection's addresses"};
    }
    // 0 is the idle process, never a client: Wine gives it when it does not
    // know the owner.
    if (*pid == 0) return {Owner::unknown, "the system names no process for the connection"};
    const std::string process_text = "process " + std::to_string(*pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
    if (process == nullptr) return {Owner::unknown, process_text + " cannot be opened"};
    // With the process held open its id cannot pass to a new process; if the
    // connection still belongs to that id, it belongs to the process held.
    if (owning_process(client, server) != pid) {
        CloseHandle(process);
        return {Owner::unknown, "the connection changed hands while it was looked up"};
    }
    std::vector<unsigned char> caller = token_user(process);
    CloseHandle(process);
    std::vector<unsigned char> self = token_user(GetCurrentProcess());
    if (caller.empty() || self.empty()) {
        return {Owner::unknown, "the account of " + process_text + " cannot be read"};
    }
    if (EqualSid(user_sid(caller), user_sid(self))) return {Owner::this_user, process_text};
    if (IsWellKnownSid(user_sid(caller), WinLocalSystemSid)) {
        return {Owner::administrator, process_text + " (LocalSystem)"};
    }
    return {Owner::other_user, process_text + " of another account"};
}

void restrict_library_search() {
    // 0x1400: the system's default directories and those added explicitly.
    // The result is not looked at: a failure leaves the system's default
    // search in place and the load is attempted all the same.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_USER_DIRS);
}

DirectoryCookie add_library_directory(const Wide& directory) {
    return AddDllDirectory(native(directory));
}

void remove_library_directory(DirectoryCookie cookie) { RemoveDllDirectory(cookie); }

ModuleHandle load_library(const Wide& path, LoadFailure& failure) {
    // 0x1500: the library's own directory for its dependencies, then the
    // added directories and the default ones.
    constexpr DWORD flags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                            LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    HMODULE module = LoadLibraryExW(native(path), nullptr, flags);
    if (module == nullptr) {
        // Taken before anything else can overwrite the thread's last error.
        failure = static_cast<std::uint32_t>(GetLastError());
    }
    return module;
}

void* find_symbol(ModuleHandle module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void free_library(ModuleHandle module) { FreeLibrary(static_cast<HMODULE>(module)); }

std::optional<Wide> system_message(std::uint32_t code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and
    // stores its address through the buffer argument. Its result is not read:
    // a buffer that came back is what counts.
    wchar_t* buffer = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (buffer == nullptr) return std::nullopt;
    Wide message(reinterpret_cast<const char16_t*>(buffer));
    LocalFree(buffer);
    return message;
}

bool path_exists(const Wide& path) {
    return GetFileAttributesW(native(path)) != INVALID_FILE_ATTRIBUTES;
}

bool edit_regular_file(const Wide& path, std::size_t max_size, const FileEdit& edit) {
    // Opening a pipe or a device does not wait; only a disk file is read.
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
    const HandleCloser file{CreateFileW(native(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE || GetFileType(file.handle) != FILE_TYPE_DISK) return false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.handle, &size) ||
        static_cast<unsigned long long>(size.QuadPart) > max_size) {
        return false;
    }
    // One byte more than the size allows tells a file that grew since.
    std::string content(static_cast<std::size_t>(size.QuadPart) + 1, '\0');
    std::size_t length = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.handle, content.data() + length, static_cast<DWORD>(content.size() - length),
                      &got, nullptr)) {
            return false;
        }
        if (got == 0) break;
        length += got;
        if (length == content.size()) return false;
    }
    content.resize(length);
    const auto edited = edit(content);
    if (!edited) return false;
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file.handle, start, nullptr, FILE_BEGIN)) return false;
    std::size_t done = 0;
    while (done < edited->size()) {
        DWORD put = 0;
        if (!WriteFile(file.handle, edited->data() + done, static_cast<DWORD>(edited->size() - done),
                       &put, nullptr) ||
            put == 0) {
            return false;
        }
        done += put;
    }
    return SetEndOfFile(file.handle) != 0;
}

std::string to_engine_encoding(const Wide& text) {
    // The length is passed, so embedded NULs are converted too and no
    // terminator is counted. With flags 0 and no default character, what the
    // code page lacks becomes its best-fit or default character.
    const wchar_t* source = reinterpret_cast<const wchar_t*>(text.data());
    const int length = static_cast<int>(text.size());
    const int needed = WideCharToMultiByte(CP_ACP, 0, source, length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string result(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_ACP, 0, source, length, result.data(), needed, nullptr, nullptr);
    return result;
}

std::string engine_encoding_name() { return "CP" + std::to_string(GetACP()); }

// ---- The end of the process ----------------------------------------------------

namespace {

// Set by the console's handler thread, waited on by wait_for_end_request.
HANDLE end_requested = nullptr;
DWORD end_request = 0;

BOOL WINAPI on_console_event(DWORD event) {
    end_request = event;
    SetEvent(end_requested);
    // The system ends the process when the handler returns for a close,
    // logoff or shutdown; waiting here gives main its time to end cleanly.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void hold_end_requests() {
    end_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::string wait_for_end_request() {
    WaitForSingleObject(end_requested, INFINITE);
    switch (end_request) {
        case CTRL_C_EVENT:
            return "Ctrl-C";
        case CTRL_BREAK_EVENT:
            return "Ctrl-Break";
        case CTRL_CLOSE_EVENT:
            return "console close";
        case CTRL_LOGOFF_EVENT:
            return "logoff";
        default:
            return "shutdown";
    }
}

void write_standard_streams_as_bytes() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void release_free_memory() { _heapmin(); }

// The CRT heap tells what it holds only block by block (_heapwalk), far too
// slow to ask every second.
std::optional<MemoryUse> memory_use() { return std::nullopt; }

// Sockets on Windows have no per-process count to raise.
std::uint64_t raise_open_file_limit() { return 0; }

// The server accepts no connection itself on Windows: gRPC does.
std::optional<std::uint32_t> process_holding_socket(std::uint64_t, const std::vector<std::uint32_t>&) {
    return std::nullopt;
}

}  // namespace platform
