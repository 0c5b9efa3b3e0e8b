// POSIX side of the platform layer: dlopen/dlsym, stat, iconv, and the
// kernel's socket tables (Linux: socket diagnostics over netlink, /proc/net).
#include "platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <locale.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "platform/iconv_handle.h"
#include "platform/socket_table.h"

namespace platform {

const char16_t path_separator = u'/';

namespace {

// File-system paths are handed to the system as UTF-8.
std::string native_path(const Wide& path) { return std::filesystem::path(path).string(); }

// The same, or nothing when the text does not convert (an unpaired surrogate).
std::optional<std::string> convertible_native_path(const Wide& path) {
    try {
        return native_path(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// Reads the whole of a regular file through `fd`: nothing when it is larger
// than `max_size` (also when it grew past that since fstat) or a read fails.
std::optional<std::string> read_at_most(int fd, std::size_t max_size) {
    std::string content;
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return content;
        if (content.size() + static_cast<std::size_t>(got) > max_size) return std::nullopt;
        content.append(chunk, static_cast<std::size_t>(got));
    }
}

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = write(fd, data.data() + done, data.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// The character set of LC_CTYPE as the environment sets it (LC_ALL, LC_CTYPE,
// LANG), read through a locale object of our own so the process's global
// locale is left alone. The plain C/POSIX locale means UTF-8.
std::string locale_charset() {
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr)) return "UTF-8";
    std::string codeset = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    if (codeset.empty() || codeset == "ANSI_X3.4-1968" || codeset == "ASCII") return "UTF-8";
    return codeset;
}

// ---- Socket owners ------------------------------------------------------------

// One netlink socket per thread, kept for the thread's life: making and
// closing one per call costs more than the question itself. Each thread
// asks on its own, so answers never cross between calls; a sequence number
// tells a late answer to an earlier question from the current one.
struct DiagSocket {
    int fd = -1;
    std::uint32_t sequence = 0;
    // Opens the socket if it is not open yet (or could not be opened before).
    bool open() {
        if (fd >= 0) return true;
        fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) return false;
        // The kernel answers while handling the send; the timeout only guards
        // against a kernel that never does.
        const timeval timeout{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return true;
    }
    ~DiagSocket() {
        if (fd >= 0) close(fd);
    }
};

enum class DiagAnswer { found, no_such_socket, unavailable };

// Asks the kernel for the one socket with the four-tuple (local `client`,
// remote `server`): a SOCK_DIAG_BY_FAMILY request without NLM_F_DUMP is an
// exact lookup in the kernel's connection hash, not a walk of every socket.
// An IPv4 lookup also finds IPv6 sockets connected through IPv4-mapped
// addresses, as gRPC's own clients are.
DiagAnswer diag_lookup(const TcpEndpoint& client, const TcpEndpoint& server, SocketRow& row,
                       std::uint64_t& inode) {
    if (client.ipv6 != server.ipv6) return DiagAnswer::no_such_socket;
    thread_local DiagSocket sock;
    if (!sock.open()) return DiagAnswer::unavailable;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = ++sock.sequence;
    request.body.sdiag_family = client.ipv6 ? AF_INET6 : AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    const std::size_t address_size = client.ipv6 ? 16 : 4;
    std::memcpy(request.body.id.idiag_src, client.address.data(), address_size);
    std::memcpy(request.body.id.idiag_dst, server.address.data(), address_size);
    request.body.id.idiag_sport = htons(client.port);
    request.body.id.idiag_dport = htons(server.port);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (send(sock.fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
        return DiagAnswer::unavailable;
    }

    alignas(nlmsghdr) char reply[8192];
    const nlmsghdr* header = nullptr;
    while (header == nullptr) {
        const ssize_t got = recv(sock.fd, reply, sizeof reply, 0);
        if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return DiagAnswer::unavailable;
        const auto* first = reinterpret_cast<const nlmsghdr*>(reply);
        if (!NLMSG_OK(first, static_cast<unsigned>(got))) return DiagAnswer::unavailable;
        if (first->nlmsg_seq == sock.sequence) header = first;  // else an old answer: skip it
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DiagAnswer::unavailable;
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        return error->error == -ENOENT ? DiagAnswer::no_such_socket : DiagAnswer::unavailable;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return DiagAnswer::unavailable;
    }
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The answer is checked like any table row: the kernel's lookup may fall
    // back to a listener, and a TIME_WAIT entry reports uid 0.
    const bool ipv6 = message->idiag_family == AF_INET6;
    const std::size_t size = ipv6 ? 16 : 4;
    row.local.ipv6 = row.remote.ipv6 = ipv6;
    std::memcpy(row.local.address.data(), message->id.idiag_src, size);
    std::memcpy(row.remote.address.data(), message->id.idiag_dst, size);
    row.local.port = ntohs(message->id.idiag_sport);
    row.remote.port = ntohs(message->id.idiag_dport);
    row.owned = linux_state_is_owned(message->idiag_state);
    row.owner = message->idiag_uid;
    inode = message->idiag_inode;
    return DiagAnswer::found;
}

ConnectionOwner owner_of_uid(std::uint32_t uid) {
    const std::string detail = "uid " + std::to_string(uid);
    if (uid == geteuid()) return {Owner::this_user, detail};
    if (uid == 0) return {Owner::administrator, detail};
    return {Owner::other_user, detail};
}

}  // namespace

ConnectionOwner connection_owner(const TcpEndpoint& client, const TcpEndpoint& server) {
    SocketRow row;
    std::uint64_t inode = 0;
    std::optional<std::uint32_t> uid;
    switch (diag_lookup(client, server, row, inode)) {
        case DiagAnswer::found:
            uid = owner_of_connection({row}, client, server);
            break;
        case DiagAnswer::no_such_socket:
            break;
        case DiagAnswer::unavailable:
            // The kernel could not be asked (no netlink, a kernel without
            // socket diagnostics): read the tables it publishes, a walk of
            // every socket of the machine, much slower.
            uid = owner_of_connection(read_proc_net_tcp(), client, server);
            break;
    }
    if (uid) {
        ConnectionOwner owner = owner_of_uid(*uid);
        owner.socket_id = inode;
        return owner;
    }
    return {Owner::unknown, "no live socket in the system's tables has this connection's addresses"};
}

namespace {

// Whether process `pid` has a descriptor open on the socket named `target`
// ("socket:[<inode>]", as /proc/<pid>/fd/<n> links read). False for a
// process that is gone or whose descriptors this one may not see.
bool process_holds(std::uint32_t pid, const std::string& target) {
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* descriptors = opendir(directory.c_str());
    if (descriptors == nullptr) return false;
    bool found = false;
    char link[64];
    while (const dirent* entry = readdir(descriptors)) {
        if (entry->d_name[0] == '.') continue;
        const ssize_t length = readlinkat(dirfd(descriptors), entry->d_name, link, sizeof link);
        if (length == static_cast<ssize_t>(target.size()) &&
            std::memcmp(link, target.data(), target.size()) == 0) {
            found = true;
            break;
        }
    }
    closedir(descriptors);
    return found;
}

}  // namespace

std::optional<std::uint32_t> process_holding_socket(std::uint64_t socket_id,
                                                    const std::vector<std::uint32_t>& likely) {
    if (socket_id == 0) return std::nullopt;
    const std::string target = "socket:[" + std::to_string(socket_id) + "]";
    for (const std::uint32_t pid : likely) {
        if (process_holds(pid, target)) return pid;
    }
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return std::nullopt;
    std::optional<std::uint32_t> holder;
    while (const dirent* entry = readdir(processes)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid == 0 ||
            pid > std::numeric_limits<std::uint32_t>::max())
            continue;
        if (process_holds(static_cast<std::uint32_t>(pid), target)) {
            holder = static_cast<std::uint32_t>(pid);
            break;
        }
    }
    closedir(processes);
    return holder;
}

// The library search restrictions of Windows have no POSIX counterpart:
// dlopen is always given the full path, so these three do nothing here.
void restrict_library_search() {}
DirectoryCookie add_library_directory(const Wide&) { return nullptr; }
void remove_library_directory(DirectoryCookie) {}

ModuleHandle load_library(const Wide& path, LoadFailure& failure) {
    // dlopen("") would hand back the server program itself.
    if (path.empty()) {
        failure = std::string("no library path given");
        return nullptr;
    }
    void* module = dlopen(native_path(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = dlerror();
        failure = std::string(reason != nullptr ? reason : "(unknown)");
    }
    return module;
}

void* find_symbol(ModuleHandle module, const char* name) { return dlsym(module, name); }

void free_library(ModuleHandle module) { dlclose(module); }

std::optional<Wide> system_message(std::uint32_t code) {
    // POSIX has no table of Windows error codes; errno values are the
    // nearest thing, and an unknown one reads as "Unknown error N".
    char buffer[256];
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return std::nullopt;
    return std::filesystem::path(text).u16string();
}

bool path_exists(const Wide& path) {
    struct stat info;
    return stat(native_path(path).c_str(), &info) == 0;
}

bool edit_regular_file(const Wide& path, std::size_t max_size, const FileEdit& edit) {
    const auto native = convertible_native_path(path);
    if (!native) return false;
    // O_NONBLOCK: opening a FIFO or a device must not wait for its other end.
    // On a regular file it changes nothing.
    const Descriptor file{open(native->c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) return false;
    struct stat info;
    if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (static_cast<unsigned long long>(info.st_size) > max_size) return false;
    const auto content = read_at_most(file.fd, max_size);
    if (!content) return false;
    const auto edited = edit(*content);
    if (!edited) return false;
    return lseek(file.fd, 0, SEEK_SET) == 0 && write_all(file.fd, *edited) &&
           ftruncate(file.fd, static_cast<off_t>(edited->size())) == 0;
}

std::string engine_encoding_name() {
    static const std::string name = locale_charset();
    return name;
}

namespace {

// Runs the conversion of `text` through `cd` from its initial state, handing
// each converted piece to `put(data, size)`. The output goes through a small
// buffer of its own, so the caller allocates only what it keeps.
template <class Put>
void convert(iconv_t cd, const Wide& text, Put put) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char buffer[4096];
    char* in_ptr = const_cast<char*>(reinterpret_cast<const char*>(text.data()));
    size_t in_left = text.size() * sizeof(char16_t);
    while (in_left > 0) {
        char* out_ptr = buffer;
        size_t out_left = sizeof buffer;
        const size_t done = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
        const int error = errno;
        put(buffer, static_cast<size_t>(out_ptr - buffer));
        if (done != static_cast<size_t>(-1)) break;
        if (error == E2BIG) continue;  // the buffer is full: go on with an empty one
        if (error != EILSEQ && error != EINVAL) break;
        // A unit that cannot be converted at all (an unpaired surrogate): put
        // a '?' in its place and go on after it.
        put("?", 1);
        in_ptr += sizeof(char16_t);
        in_left -= in_left >= sizeof(char16_t) ? sizeof(char16_t) : in_left;
    }
}

}  // namespace

std::string to_engine_encoding(const Wide& text) {
    if (text.empty()) return {};
    const char* source_set = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
    // //TRANSLIT makes glibc spell out or replace (with '?') what the target lacks.
    const std::string target_set = engine_encoding_name() + "//TRANSLIT";
    IconvHandle converter(target_set.c_str(), source_set);
    if (!converter.valid()) converter = IconvHandle("UTF-8", source_set);
    if (!converter.valid()) return {};

    // Two passes: the first measures the output, the second writes it into a
    // string of that size. Sizing the string from the input instead would
    // take up to four bytes for every UTF-16 unit, four times the text's size.
    std::size_t size = 0;
    convert(converter.get(), text, [&size](const char*, std::size_t n) { size += n; });
    std::string out;
    out.reserve(size);
    convert(converter.get(), text, [&out](const char* data, std::size_t n) { out.append(data, n); });
    return out;
}

// ---- The end of the process ----------------------------------------------------

namespace {

sigset_t end_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void hold_end_requests() {
    const sigset_t set = end_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string wait_for_end_request() {
    const sigset_t set = end_signals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return "SIGHUP";
    }
}

void write_standard_streams_as_bytes() {}

void release_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

std::optional<MemoryUse> memory_use() {
#ifdef __GLIBC__
    // statm: size, then resident, in pages.
    const int statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (statm < 0) return std::nullopt;
    char text[128];
    const ssize_t length = read(statm, text, sizeof text - 1);
    close(statm);
    if (length <= 0) return std::nullopt;
    text[length] = '\0';
    unsigned long long size_pages = 0, resident_pages = 0;
    if (std::sscanf(text, "%llu %llu", &size_pages, &resident_pages) != 2) return std::nullopt;
    const struct mallinfo2 heap = mallinfo2();
    MemoryUse use;
    use.resident = resident_pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    use.allocated = heap.uordblks + heap.hblkhd;
    use.freed_held = heap.fordblks;
    return use;
#else
    return std::nullopt;
#endif
}

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace platform
