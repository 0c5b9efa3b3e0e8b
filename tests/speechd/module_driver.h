// Drives sd_eci as speech-dispatcher does: commands on its standard input,
// replies and events read from its standard output, every wait bounded.
// Also runs the real eci-server for the module to talk to.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/child_process.h"

using namespace std::chrono_literals;

// What the module said about one message, from `701 BEGIN` to its closing
// event, with the audio decoded.
struct Spoken {
    std::vector<std::string> events;  // "701 BEGIN", "700 <mark>", "702 END", …; audio left out
    std::vector<short> samples;       // all audio, in order
    std::vector<std::size_t> samples_before_mark;  // for each 700 event, how many samples came before it
    std::string format_error;                      // the first malformed audio event, if any
    std::string closing() const { return events.empty() ? "" : events.back(); }
    std::vector<std::string> marks() const;
};

class ModuleDriver {
public:
    // Starts sd_eci with a configuration file holding `config`.
    explicit ModuleDriver(const std::string& config);
    // Closes its input, waits for it a while, and kills it if it lingers.
    ~ModuleDriver();
    ModuleDriver(const ModuleDriver&) = delete;
    ModuleDriver& operator=(const ModuleDriver&) = delete;

    void send(const std::string& text);
    // The next line without its LF; nothing if none comes within `timeout`.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 15s);
    // Every line up to and including the first that starts with "NNN " (a
    // reply's last line); stops early on a timeout.
    std::vector<std::string> reply(std::chrono::milliseconds timeout = 15s);
    // Reads events up to the closing one (702, 703 or 704), decoding audio.
    Spoken spoken(std::chrono::milliseconds timeout = 30s);
    // Sends INIT, AUDIO and LOGLEVEL as speech-dispatcher does at start and
    // returns the INIT reply.
    std::vector<std::string> start_up();
    // Waits for the process to end; its exit status, or nothing on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // What the module wrote to standard error.
    std::string log() const;

private:
    std::unique_ptr<support::ChildProcess> process_;
    std::string config_path_;
    std::string log_path_;
};

// The real eci-server on its fixed port, with the test engine configured by
// `test_engine_settings` (ECI_TEST_ENGINE) when given.
class ServerProcess {
public:
    explicit ServerProcess(const std::string& test_engine_settings = "");
    ~ServerProcess();
    bool listening() const { return listening_; }
    // Ends the server: SIGTERM, then SIGKILL if it has not exited within 2 s.
    void kill_now();
    // SIGSTOP freezes it (it keeps its connections and answers nothing),
    // SIGCONT lets it go on.
    void send_signal(int signal);

private:
    std::unique_ptr<support::ChildProcess> process_;
    bool listening_ = false;
};

// True when something accepts gRPC connections at 127.0.0.1:18951 within `timeout`.
bool server_answers(std::chrono::milliseconds timeout);

// A configuration file's text.
std::string module_config(const std::string& engine, const std::string& server_binary);
