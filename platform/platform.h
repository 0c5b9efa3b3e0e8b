// The operating-system services the server needs, behind one interface.
// platform_posix.cpp implements it with dlopen, stat and iconv;
// platform_windows.cpp with the Win32 calls of the same purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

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

}  // namespace platform
