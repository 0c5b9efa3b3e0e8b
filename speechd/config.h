// sd_eci's own configuration file, in speech-dispatcher's style: one
// `Key "value"` per line, `#` comments, keys in any case.
//
//   EciEngine        "/usr/lib/x86_64-linux-gnu/eci-server/libeci-espeak.so"
//   EciServer        "127.0.0.1:18951"
//   EciServerBinary  "/usr/bin/eci-server"
//   EciDefaultLanguage "en-US"
#pragma once

#include <string>
#include <vector>

namespace sd_eci {

struct ModuleConfig {
    std::string engine;                      // engine library the server loads
    std::string server;                      // host:port of eci-server
    std::string server_binary;               // started when nothing listens at `server`; empty: never
    std::string default_language = "en-US";  // spoken when asked for a language the engine lacks
};

// The defaults: the bundled engine and eci-server beside this program when it
// runs from a build tree, else where `cmake --install` put them.
ModuleConfig default_config(const std::string& program_directory);

// Reads `path` over `config`. A missing file leaves the defaults; lines that
// cannot be understood are reported in `warnings` and skipped.
void read_config(const std::string& path, ModuleConfig& config, std::vector<std::string>& warnings);

}  // namespace sd_eci
