// Command lines with CLI11, the same way in every program: --help prints the
// options and exits 0; a bad option or value prints one line naming it and
// exits 2. Header only; link CLI11::CLI11.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace support {

// Parses the command line; an exit code when the program ends here.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, const char* const* argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    return std::nullopt;
}

// A number above zero (CLI11's own check prints the whole range of a double).
inline const CLI::Validator above_zero(
    [](std::string& text) {
        try {
            std::size_t used = 0;
            if (std::stod(text, &used) > 0 && used == text.size()) return std::string();
        } catch (const std::exception&) {
        }
        return "a number above 0 is needed, not " + text;
    },
    "> 0");

// Zero or more.
inline const CLI::Validator zero_or_more(
    [](std::string& text) {
        try {
            std::size_t used = 0;
            if (std::stod(text, &used) >= 0 && used == text.size()) return std::string();
        } catch (const std::exception&) {
        }
        return "a number of 0 or more is needed, not " + text;
    },
    ">= 0");

}  // namespace support
