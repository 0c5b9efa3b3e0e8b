/*
 * Builds a folder of symbolic links to an installed data directory, with a real "voices" folder
 * whose "!v" starts empty. Making or remaking one first clears stale folders from the parent, then
 * creates the folder and fills it; a failed fill removes it again. The pid written into the name
 * is later parsed back by the cleanup, which asks the system whether that process still exists.
 */
#include "data_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>

namespace espeak_engine {

namespace fs = std::filesystem;

namespace {

// Links every entry of `from` but `except` into `to`.
bool link_entries(const fs::path& from, const fs::path& to, const std::string& except) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(from, error)) {
        const fs::path name = entry.path().filename();
        if (name == except) continue;
        fs::create_symlink(entry.path(), to / name, error);
        if (error) return false;
    }
    // If `from` cannot be opened, the loop runs zero times and the error is still held here.
    return !error;
}

// Fills the new, empty `folder`; removes it when that fails.
bool fill_data_folder(const fs::path& folder, const fs::path& installed) {
    std::error_code error;
    // "voices" is left out of the first pass so that a real directory can be made there; through a
    // link, "!v" would land in the installed data.
    const bool filled = link_entries(installed, folder, "voices") &&
                        fs::create_directories(folder / "voices" / "!v", error) &&
                        (!fs::is_directory(installed / "voices") ||
                         link_entries(installed / "voices", folder / "voices", "!v"));
    if (!filled) fs::remove_all(folder, error);
    return filled;
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// True unless the system says that no process `pid` exists. A process of
// another user answers EPERM: it exists.
bool process_exists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

}  // namespace

fs::path make_data_folder(const fs::path& parent, const fs::path& installed) {
    if (parent.empty() || installed.empty()) return {};
    remove_stale_data_folders(parent);
    std::random_device random;
    const std::string own_prefix = data_folder_prefix + std::to_string(::getpid()) + "-";
    std::error_code error;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const fs::path candidate = parent / (own_prefix + std::to_string(random()));
        // A name already taken gives false, and the next attempt draws another number; a failed
        // fill is not retried.
        if (fs::create_directory(candidate, error)) {
            return fill_data_folder(candidate, installed) ? candidate : fs::path();
        }
    }
    return {};
}

bool remake_data_folder(const fs::path& folder, const fs::path& installed) {
    remove_stale_data_folders(folder.parent_path());
    std::error_code error;
    // An existing path makes create_directory return false, so the fill, which removes the folder
    // on failure, never runs on it.
    return fs::create_directory(folder, error) && fill_data_folder(folder, installed);
}

long data_folder_owner_pid(const std::string& name) {
    const std::size_t prefix_length = std::strlen(data_folder_prefix);
    if (name.compare(0, prefix_length, data_folder_prefix) != 0) return 0;
    const std::size_t dash = name.find('-', prefix_length);
    if (dash == std::string::npos) return 0;
    const std::string pid = name.substr(prefix_length, dash - prefix_length);
    // "eci-espeak-412-7" gives 412, "eci-espeak-412-7x" gives 0. Nine digits fit even a 32-bit
    // long, so stol cannot overflow.
    if (!all_digits(pid) || pid.size() > 9 || !all_digits(name.substr(dash + 1))) return 0;
    return std::stol(pid);
}

void remove_stale_data_folders(const fs::path& parent) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(parent, error)) {
        const long pid = data_folder_owner_pid(entry.path().filename().string());
        // Zero must not reach kill, where it means the caller's whole process group.
        if (pid <= 0) continue;
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0) continue;
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) continue;
        if (process_exists(pid)) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);  // links inside are removed, never followed
    }
}

}  // namespace espeak_engine
