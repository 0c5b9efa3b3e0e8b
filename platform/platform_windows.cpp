// Windows side of the platform layer: the Win32 loader, FormatMessageW,
// GetFileAttributesW, CreateFileW and WideCharToMultiByte. Wide strings are UTF-16 here as
// everywhere, and wchar_t is 16 bits wide on Windows, so they are handed to
// the system as they are.
#include "platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

namespace platform {

const char16_t path_separator = u'\\';

namespace {

// The wide text as the system's NUL-terminated wchar_t string.
const wchar_t* native(const Wide& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// Closes a handle when it goes out of scope.
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

}  // namespace

void restrict_library_search() {
    // 0x1400: the system's default directories and those added explicitly.
    // The result is not looked at: a failure leaves the system's default
    // search in place and the load is attempted all the same.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_USER_DIRS);
}

DirectoryCookie add_library_directory(const Wide& directory) {
    return AddDllDirectory(native(directory));
}

void remove_library_directory(DirectoryCookie cookie) {
    RemoveDllDirectory(cookie);
}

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
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                       FORMAT_MESSAGE_FROM_SYSTEM,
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
    if (!GetFileSizeEx(file.handle, &size) || static_cast<unsigned long long>(size.QuadPart) > max_size) {
        return false;
    }
    // One byte more than the size allows tells a file that grew since.
    std::string content(static_cast<std::size_t>(size.QuadPart) + 1, '\0');
    std::size_t length = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.handle, content.data() + length, static_cast<DWORD>(content.size() - length), &got,
                      nullptr)) {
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
        if (!WriteFile(file.handle, edited->data() + done, static_cast<DWORD>(edited->size() - done), &put,
                       nullptr) ||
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

}  // namespace platform
