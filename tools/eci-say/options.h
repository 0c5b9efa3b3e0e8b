// The command line of eci-say, parsed into Options without touching the
// terminal, the network or any file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/eci_protocol.h"

namespace client {

struct Options {
    std::string server = eci_protocol::server_address;
    std::string engine;  // empty: the bundled engine installed beside eci-say
    // American English; the server would pick it for 0 too, but saying it
    // keeps the request readable in the engine's logs.
    std::uint32_t language = eci_protocol::default_language;
    std::optional<int> rate;
    std::optional<int> pitch;
    std::optional<int> volume;
    std::optional<std::uint32_t> voice;
    std::string wav_path;  // empty: no WAV file; "-": the WAV to standard output
    bool raw = false;      // raw PCM to standard output
    bool marks = false;
    bool help = false;
    bool version = false;
    std::string text_file;          // --file: the text is in this file ("-": standard input)
    std::vector<std::string> text;  // the TEXT arguments; none and no file: read standard input
    // True when the audio goes to standard output.
    bool audio_to_stdout() const { return raw || wav_path == "-"; }
};

struct ParseResult {
    Options options;
    std::string error;  // empty when the command line is good
    bool ok() const { return error.empty(); }
};

// Parses the arguments that follow the program name. Options take their value
// as the next argument, after '=' (--rate=80) or, short ones, joined (-r80);
// "--" ends the options. With --help or --version nothing else is checked.
ParseResult parse_options(const std::vector<std::string>& args);

// A whole number in decimal or, with a 0x prefix, in hexadecimal, at most
// `max`; nothing when the text is anything else (sign, blank, overflow).
std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t max);

// True for "host:port" with a port of 1 to 65535 ("[::1]:port" for IPv6) and
// for "unix:PATH".
bool valid_server_address(std::string_view address);

// The text of --help.
std::string usage_text();
// The text of --version.
std::string version_text();

}  // namespace client
