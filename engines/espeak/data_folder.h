// The engine's private eSpeak NG data folder in the temporary directory.
//
// eSpeak NG loads voice variants only from the "voices/!v" folder of its data
// directory. So that variants of our own can be written there, the engine
// gives eSpeak NG a folder of its own: links to everything in the installed
// data directory, and a "voices" folder of its own whose "!v" starts empty.
//
// The folder is named "eci-espeak-<pid>-<n>" after the process that made it.
// A process that is killed leaves its folder behind; the next one to make a
// folder removes those whose process no longer exists.
#pragma once

#include <filesystem>
#include <string>

namespace espeak_engine {

// What every data folder's name starts with.
inline constexpr char data_folder_prefix[] = "eci-espeak-";

// Makes a new data folder for this process in `parent`, linked to the
// installed data in `installed`, after removing the stale ones there (see
// remove_stale_data_folders). Empty path on failure, leaving nothing behind.
std::filesystem::path make_data_folder(const std::filesystem::path& parent,
                                       const std::filesystem::path& installed);

// Makes the data folder `folder` again, as make_data_folder made it, after it
// was removed. False, leaving nothing behind, when it cannot be made, or when
// something already is at that path: that is not ours, and is left alone.
bool remake_data_folder(const std::filesystem::path& folder, const std::filesystem::path& installed);

// The process id in a data folder's name; 0 when `name` is not one.
long data_folder_owner_pid(const std::string& name);

// Removes the data folders in `parent` left by processes that have ended.
// One is removed only when it is a directory (not a link), belongs to this
// process's user, and no process with the pid in its name exists. A folder
// whose pid has been taken by a new process is thus left alone, as is any
// folder of another user, or of a live process.
void remove_stale_data_folders(const std::filesystem::path& parent);

}  // namespace espeak_engine
