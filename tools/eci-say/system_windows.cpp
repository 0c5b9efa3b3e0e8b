/*
 * Implements the same functions with the Windows C runtime and a few Win32 calls. Output is put in
 * binary mode both for new files and for the standard streams, so bytes are not translated on the
 * way out.
 */
#include "tools/eci-say/system.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace client {

std::filesystem::path running_program_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // On success the length excludes the terminating null and is below the buffer size; a
        // truncated path returns the full size instead. The buffer then grows from 260 to 520
        // characters and so on.
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        path.resize(path.size() * 2);  // cut short: try a longer buffer
    }
}

void write_standard_streams_as_bytes() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

int create_file(const std::string& path) {
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const int written =
            _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
        if (written < 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool close_file(int fd) { return _close(fd) == 0; }

bool is_regular_file(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

// The C library has no pwrite here: seek, write, and seek back.
bool write_at(int fd, std::uint64_t offset, const char* data, std::size_t size) {
    // The position is moved for a while, so nothing else may use the descriptor during the call.
    const __int64 position = _lseeki64(fd, 0, SEEK_CUR);
    if (position < 0 || _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return false;
    const bool written = write_all(fd, data, size);
    // Seeking back can overwrite errno, so the value from a failed write is kept and put back
    // afterwards.
    const int saved_errno = errno;
    const bool restored = _lseeki64(fd, position, SEEK_SET) >= 0;
    if (!written) errno = saved_errno;
    return written && restored;
}

}  // namespace client
