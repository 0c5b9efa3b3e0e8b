#include "config_relocation.h"

#include <cstddef>
#include <stdexcept>

#include "loader.h"
#include "text_conversion.h"

namespace eci_server {

namespace {
const std::string pattern = "\\sonorital\\";
}

std::optional<std::string> relocated_config(const std::string& content, const std::string& replacement) {
    if (content.size() < pattern.size()) return std::nullopt;
    const auto pos = content.find(pattern);
    if (pos == std::string::npos) return std::nullopt;
    // The drive's colon: the last one at or before the pattern, not in the
    // first two bytes.
    const auto colon = content.rfind(':', pos);
    if (colon == std::string::npos || colon < 2) return std::nullopt;
    // The backslash that opens the drive part, e.g. the last one of "\\?\".
    const auto start = content.rfind('\\', colon);
    if (start == std::string::npos) return std::nullopt;
    // Replacing across a line break would join two lines and drop what lies
    // between them; such a file is left alone.
    if (content.find_first_of("\r\n", start + 1) < pos) return std::nullopt;

    std::string result = content;
    result.replace(start + 1, pos - (start + 1), replacement);
    return result;
}

namespace {

// The configuration file is small; anything larger is not one.
constexpr std::size_t max_config_size = 1 << 20;

bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

void relocate_engine_config(const Wide& dll_path) {
    // The configuration file's name is the library's with its last three
    // UTF-16 units replaced by "ini". No such name: nothing to relocate. Nor
    // when the three units begin with the second half of a character outside
    // the Basic Multilingual Plane: its first half would be left unpaired.
    if (dll_path.size() < 3 || is_low_surrogate(dll_path[dll_path.size() - 3])) return;
    Wide config_path = dll_path;
    config_path.replace(config_path.size() - 3, 3, u"ini");

    std::string replacement;
    try {
        replacement = wide_to_utf8(directory_of(dll_path)) + "\\";
    } catch (const std::range_error&) {
        return;  // a directory name that is not valid UTF-16
    }
    // Only a regular file, opened without waiting and of at most 1 MiB, is
    // read and rewritten; a FIFO, a device or a larger file is left alone.
    platform::edit_regular_file(config_path, max_config_size, [&](const std::string& content) {
        return relocated_config(content, replacement);
    });
}

}  // namespace eci_server
