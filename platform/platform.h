// The operating-system services the server needs, behind one interface.
// platform_posix.cpp implements it with dlopen, stat and iconv;
// platform_windows.cpp with the Win32 calls of the same purpose.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// Text in UTF-16 code units, whatever the width of the platform's wchar_t.
using Wide = std::u16string;

using ModuleHandle = void*;
using DirectoryCookie = void*;

// Separator placed between a directory and a file name the server builds.
extern const char16_t path_separator;

// Limits the process's library search to the default directories and to those
// added with add_library_directory. Process-wide, never undone.
void restrict_library_search();

// Adds a directory to the library search; null when nothing was added.
DirectoryCookie add_library_directory(const Wide& directory);
void remove_library_directory(DirectoryCookie cookie);

// Why a library did not load: a system error code where the system gives one
// (Windows), or the system's own text (POSIX).
using LoadFailure = std::variant<std::uint32_t, std::string>;

// Loads the library at `path` exactly as given; null on failure, with
// `failure` filled in at once, before any other system call.
ModuleHandle load_library(const Wide& path, LoadFailure& failure);
void* find_symbol(ModuleHandle module, const char* name);
void free_library(ModuleHandle module);

// The system's message for an error code, or nothing when it has none.
std::optional<Wide> system_message(std::uint32_t code);

// True when any file-system object (a directory too) exists at `path`.
bool path_exists(const Wide& path);

// The new content for a file's content, or nothing to leave the file as it is.
using FileEdit = std::function<std::optional<std::string>(const std::string& content)>;

// Rewrites the regular file at `path` (links followed) with what `edit` makes
// of its content, through one handle opened for reading and writing without
// waiting: a FIFO or a device is never waited on, read or written. A file
// larger than `max_size` bytes, or one that cannot be opened, read, or named
// on this system, is left alone. True when the file was rewritten. Throws
// only what `edit` throws.
bool edit_regular_file(const Wide& path, std::size_t max_size, const FileEdit& edit);

// Converts text to the character set the engine expects for its text: the
// system's ANSI code page on Windows, the locale's character set on POSIX.
// Characters the set lacks are replaced, never dropped, never an error.
std::string to_engine_encoding(const Wide& text);

// The name of that character set, as iconv and the bundled engine know it.
std::string engine_encoding_name();

// ---- The end of the process ----------------------------------------------------

// Holds back the requests to end the process (SIGTERM, SIGINT, SIGHUP on
// POSIX; Ctrl-C, Ctrl-Break, closing the console, logoff and shutdown on
// Windows) so that wait_for_end_request can take them. Call it first in
// main, before any thread starts: every thread inherits it.
void hold_end_requests();
// Waits until the process is asked to end; returns the request's name
// ("SIGTERM", "console close", ...).
std::string wait_for_end_request();

// ---- Standard output --------------------------------------------------------

// Makes standard output and standard error pass bytes through as they are, so
// that the start line and the log are the same bytes on every system: on
// Windows a "\n" would otherwise go out as "\r\n". Nothing to do on POSIX.
void write_standard_streams_as_bytes();

// ---- Memory ------------------------------------------------------------------

// Gives the memory the program has freed back to the system. The C library
// keeps freed memory for reuse, so after a burst (thousands of calls opened
// and reset at once) the process would stay at its peak size.
void release_free_memory();

// What the process's memory is made of, as far as the C library's heap goes.
struct MemoryUse {
    std::uint64_t resident = 0;    // bytes of the process in memory
    std::uint64_t allocated = 0;   // bytes of the heap's blocks in use
    std::uint64_t freed_held = 0;  // bytes freed that the heap keeps for reuse,
                                   // resident or already given back
};

// The figures above (Linux with glibc: /proc/self/statm and mallinfo2, which
// walks the free lists under each arena's lock, a millisecond or so after a
// burst). Empty where they cannot be had cheaply (other C libraries,
// Windows).
std::optional<MemoryUse> memory_use();

// ---- Descriptors -------------------------------------------------------------

// Raises the number of files and connections the process may hold open to
// the most the system lets it (POSIX: the soft RLIMIT_NOFILE to the hard
// one), so that a client holding many connections does not starve the
// engine's own files; returns the limit now in force (0 where there is none
// to raise).
std::uint64_t raise_open_file_limit();

// ---- Who owns the client's end of a loopback TCP connection ----------------

// One end of a TCP connection: an IPv4 address (in the first 4 bytes) or an
// IPv6 address, in network byte order, and a port.
struct TcpEndpoint {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    bool operator==(const TcpEndpoint&) const = default;
};

// A numeric IPv4 ("127.0.0.1") or IPv6 ("::1") address, with port 0; nothing
// for anything else (names, scope suffixes, surrounding text).
std::optional<TcpEndpoint> parse_ip_address(std::string_view text, bool ipv6);

// Whose a connection is, measured against the account this process runs as.
enum class Owner {
    this_user,      // the process's own account (POSIX: effective uid; Windows: user SID)
    administrator,  // POSIX: uid 0; Windows: LocalSystem
    other_user,
    unknown,  // the system's tables do not say (or not unambiguously)
};

struct ConnectionOwner {
    Owner owner = Owner::unknown;
    // For a person reading a refusal: "uid 65534", or why the owner is unknown.
    std::string detail;
    // The client's socket as the system numbers it (Linux: its inode), for
    // process_holding_socket; 0 when the lookup did not give it.
    std::uint64_t socket_id = 0;
};

// The owner of the socket whose local end is `client` and whose remote end is
// `server`: the client's own socket of a connection to this process. Both
// ends must match exactly; an IPv4 address also matches its IPv4-mapped IPv6
// form. Linux asks the kernel's socket diagnostics (NETLINK_SOCK_DIAG), and
// reads /proc/net/tcp and tcp6 when they cannot be asked; Windows reads
// GetExtendedTcpTable and the owning process's token (Wine names no process
// for a socket: under Wine the host's table gives its uid).
ConnectionOwner connection_owner(const TcpEndpoint& client, const TcpEndpoint& server);

// The process that holds the socket `socket_id` (ConnectionOwner::socket_id),
// trying the processes in `likely` first: Linux reads the descriptors of
// each process in /proc, so a client already known is found after a look at
// its own descriptors alone. Nothing when no process the server may look
// into holds it, and always nothing on Windows (where the server does not
// accept its connections itself).
std::optional<std::uint32_t> process_holding_socket(std::uint64_t socket_id,
                                                    const std::vector<std::uint32_t>& likely);

}  // namespace platform
