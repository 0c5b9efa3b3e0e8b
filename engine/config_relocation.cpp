#include "config_relocation.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "engine_host.h"
#include "text_conversion.h"

namespace {
const std::string pattern = "\\sonorital\\";
}

std::optional<std::string> relocated_config(const std::string& content,
                                            const std::string& replacement) {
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

void relocate_engine_config(const Wide& dll_path) {
    if (dll_path.size() < 3) {
        throw std::out_of_range("engine library path is shorter than three characters");
    }
    Wide config_path = dll_path;
    config_path.replace(config_path.size() - 3, 3, u"ini");
    const std::filesystem::path file(config_path);

    std::string content;
    {
        std::ifstream in(file, std::ios::binary);
        if (!in) return;
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return;
    }
    const auto relocated = relocated_config(content, wide_to_utf8(directory_of(dll_path)) + "\\");
    if (!relocated) return;

    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(relocated->data(), static_cast<std::streamsize>(relocated->size()));
}
