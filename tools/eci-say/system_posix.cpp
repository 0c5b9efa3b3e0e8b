/*
 * Implements the system calls of eci-say on POSIX descriptors, with failures left in errno for the
 * caller. Both write functions loop until the whole buffer is out, since one call may take only
 * part of it.
 */
#include "tools/eci-say/system.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace client {

// Relies on the /proc link that Linux provides; where it cannot be read, the error becomes an
// empty path.
std::filesystem::path running_program_path() {
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : program;
}

void write_standard_streams_as_bytes() {}

int create_file(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            // A signal arrived before any byte was written, so the same piece is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool close_file(int fd) { return ::close(fd) == 0; }

bool is_regular_file(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

bool write_at(int fd, std::uint64_t offset, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // If 4 of 10 bytes went out, the next pwrite sends the remaining 6 at offset + 4; the
        // descriptor's own position does not move.
        data += written;
        offset += static_cast<std::uint64_t>(written);
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace client
