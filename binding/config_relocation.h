// The engine's configuration file names a data directory "...\sonorital\..."
// by absolute path; relocation points it at the directory the library is in.
#pragma once

#include <optional>
#include <string>

#include "text_conversion.h"

namespace eci_server {

// The configuration content with the first path through "\sonorital\" made
// to start at `replacement` (a directory followed by one backslash), or
// nothing when the content must be left as it is.
std::optional<std::string> relocated_config(const std::string& content, const std::string& replacement);

// Points the engine's configuration file beside `dll_path` (its last three
// characters replaced by "ini") at the library's own directory. Reports
// nothing.
void relocate_engine_config(const Wide& dll_path);

}  // namespace eci_server
