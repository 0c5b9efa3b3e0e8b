// Loading an engine library and binding its entry points, with the path and
// error-text helpers the loading uses.
#pragma once

#include <cstdint>
#include <string>

#include "eci_api.h"
#include "platform/platform.h"
#include "text_conversion.h"

namespace eci_server {

// The directory part of `path`: everything before its last '\' or '/', or "."
// when it has neither.
Wide directory_of(const Wide& path);

// A Windows error code as one line: "WinErr <code>: <system message>", with
// "(unknown)" when the system has no message and line breaks removed.
std::string windows_error_text(std::uint32_t code);

// A text with every carriage return and line feed removed.
std::string without_line_breaks(std::string text);

// Loads the library at `path` and binds all 17 entry points into `table`.
// On failure `error` holds the reason; `table` is filled only on success. A
// library that loads but lacks an entry point stays loaded, as the system
// loaded it, and `module` names it even then (null when the load failed).
bool load_engine_library(const Wide& path, platform::ModuleHandle& module, EntryPoints& table,
                         std::string& error);

}  // namespace eci_server
