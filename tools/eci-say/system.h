// What eci-say needs of the operating system besides interrupts
// (interrupt.h): system_posix.cpp and system_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace client {

// The path of the running program's own file, for finding the bundled
// engine beside it; empty when the system does not say.
std::filesystem::path running_program_path();

// Makes standard output and standard error pass bytes through as they are:
// on Windows a "\n" in the audio would otherwise go out as "\r\n", and the
// messages and marks are then the same bytes on every system. Nothing to do
// on POSIX.
void write_standard_streams_as_bytes();

// Opens `path` for writing bytes, created or emptied; a descriptor, or -1
// with errno set.
int create_file(const std::string& path);

// Writes all `size` bytes to descriptor `fd` at its position. False on
// failure, with errno set.
bool write_all(int fd, const char* data, std::size_t size);

// Closes descriptor `fd`. False on failure, with errno set.
bool close_file(int fd);

// True when descriptor `fd` is a regular file, which write_at can rewrite; a
// pipe, a terminal or a device is not.
bool is_regular_file(int fd);

// Writes `size` bytes at byte `offset` of the regular file open as `fd`,
// leaving its position where it was. False on failure, with errno set.
bool write_at(int fd, std::uint64_t offset, const char* data, std::size_t size);

}  // namespace client
