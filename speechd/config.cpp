/*
 * Builds a ModuleConfig in two layers: default_config works out the paths and address, then
 * read_config overwrites single fields from a file. They have to run in that order, since
 * read_config changes only the fields its lines name. Lines it cannot use go into the caller's
 * warnings and do not stop the reading.
 */
#include "speechd/config.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "protocol/eci_protocol.h"

namespace sd_eci {
namespace {

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string& text) {
    // The carriage return counts as blank because getline leaves it on lines that end in CR LF.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The first of `candidates` that exists, else the last one.
std::string first_existing(const std::vector<std::string>& candidates) {
    // With an error_code, exists() does not throw; a path that cannot be examined counts as
    // absent.
    std::error_code ignored;
    for (const std::string& path : candidates) {
        if (std::filesystem::exists(path, ignored)) return path;
    }
    return candidates.back();
}

}  // namespace

ModuleConfig default_config(const std::string& program_directory) {
    const std::filesystem::path dir(program_directory);
    ModuleConfig config;
    // The installed paths are relative to the installed module (or absolute).
    config.engine = first_existing({(dir / "engines" / "libeci-espeak.so").string(),
                                    (dir / ECI_INSTALLED_ENGINE).lexically_normal().string()});
    config.server = eci_protocol::server_address;
    config.server_binary = first_existing(
        {(dir / "eci-server").string(), (dir / ECI_INSTALLED_SERVER).lexically_normal().string()});
    return config;
}

void read_config(const std::string& path, ModuleConfig& config, std::vector<std::string>& warnings) {
    std::ifstream file(path);
    if (!file) return;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.find_first_of(" \t");
        const std::string key = lower(line.substr(0, space));
        std::string value = space == std::string::npos ? "" : trim(line.substr(space));
        // The size test keeps a lone quote from passing as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (key == "eciengine" && !value.empty()) {
            config.engine = value;
        } else if (key == "eciserver" && !value.empty()) {
            config.server = value;
        } else if (key == "ecidefaultlanguage" && !value.empty()) {
            // Unlike the other keys, this one accepts an empty value: `EciServerBinary ""` clears
            // the default path.
            config.default_language = value;
        } else if (key == "eciserverbinary") {
            config.server_binary = value;
        } else {
            warnings.push_back(where + "ignored: " + line);
        }
    }
}

}  // namespace sd_eci
