#include "loader.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace eci_server {

Wide directory_of(const Wide& path) {
    const auto separator = path.find_last_of(u"\\/");
    if (separator == Wide::npos) return u".";
    return path.substr(0, separator);
}

std::string without_line_breaks(std::string text) {
    std::erase(text, '\r');
    std::erase(text, '\n');
    return text;
}

std::string windows_error_text(std::uint32_t code) {
    const Wide message = platform::system_message(code).value_or(u"(unknown)");
    return "WinErr " + std::to_string(code) + ": " + without_line_breaks(wide_to_utf8(message));
}

namespace {

std::string describe(const platform::LoadFailure& failure) {
    if (const auto* code = std::get_if<std::uint32_t>(&failure)) return windows_error_text(*code);
    return without_line_breaks(std::get<std::string>(failure));
}

// True when `path` names something that is there but is not a regular file
// (links followed): a FIFO, a device, a directory. Loading one could wait
// forever for a writer or read without end, so it is refused beforehand.
// What is not there at all is left to the system loader, whose message says so.
bool exists_but_is_not_regular(const Wide& path) {
    std::error_code error;
    const auto status = std::filesystem::status(std::filesystem::path(path), error);
    const auto type = status.type();
    return !error && type != std::filesystem::file_type::regular &&
           type != std::filesystem::file_type::not_found;
}

// Looks up every entry point in binding order; the name of the first one the
// library lacks, or null when all are bound.
const char* bind_entry_points(platform::ModuleHandle module, EntryPoints& table) {
#define ECI_BIND_ENTRY(name, result, params)                                                   \
    table.name = reinterpret_cast<decltype(table.name)>(platform::find_symbol(module, #name)); \
    if (table.name == nullptr) return #name;
    ECI_ENTRY_POINTS(ECI_BIND_ENTRY)
#undef ECI_BIND_ENTRY
    return nullptr;
}

}  // namespace

bool load_engine_library(const Wide& path, platform::ModuleHandle& module, EntryPoints& table,
                         std::string& error) {
    if (exists_but_is_not_regular(path)) {
        error = "LoadLibraryEx failed: not a regular file";
        return false;
    }
    platform::restrict_library_search();
    // The library's own directory is searched for its dependencies during the
    // load only.
    const platform::DirectoryCookie cookie = platform::add_library_directory(directory_of(path));
    const auto finish = [cookie](bool loaded) {
        if (cookie != nullptr) platform::remove_library_directory(cookie);
        return loaded;
    };

    platform::LoadFailure failure;
    module = platform::load_library(path, failure);
    if (module == nullptr) {
        error = "LoadLibraryEx failed: " + describe(failure);
        return finish(false);
    }

    // Bind into a table of our own and take it only when all 17 are there, so
    // that the engine is never called through a partly bound or mixed table.
    // A library that fails here stays loaded, as the system loaded it.
    EntryPoints bound;
    if (const char* missing = bind_entry_points(module, bound)) {
        error = std::string("GetProcAddress failed for ") + missing;
        return finish(false);
    }
    table = bound;
    return finish(true);
}

}  // namespace eci_server
