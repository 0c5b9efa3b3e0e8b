/*
 * Runs the speech module as a child process and exchanges lines with it, so that a test can send
 * commands and compare the answers. Command replies and speech events arrive through the same
 * line() stream, so a caller must read the replies to its commands before calling spoken(), or
 * they show up as events. The server helpers start the server as a second child and probe the port
 * that module_config() names.
 */
#include "module_driver.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The process id separates test processes running side by side, the counter separates calls within
// one.
std::string temp_path(const std::string& stem) {
    static int counter = 0;
    return ::testing::TempDir() + "/" + stem + "-" + std::to_string(getpid()) + "-" +
           std::to_string(++counter);
}

}  // namespace

std::vector<std::string> Spoken::marks() const {
    std::vector<std::string> names;
    for (const std::string& event : events) {
        // spoken() stores a mark as "700 name", so cutting four characters leaves the name.
        if (event.rfind("700 ", 0) == 0) names.push_back(event.substr(4));
    }
    return names;
}

std::string module_config(const std::string& engine, const std::string& server_binary) {
    return "# written by the test\nEciEngine \"" + engine +
           "\"\nEciServer \"127.0.0.1:18951\"\nEciServerBinary \"" + server_binary + "\"\n";
}

ModuleDriver::ModuleDriver(const std::string& config) {
    config_path_ = temp_path("eci.conf");
    log_path_ = temp_path("sd_eci.log");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child starts.
    std::ofstream(config_path_) << config;
    support::ChildOptions options;
    options.keep_input_open = true;
    options.stderr_path = log_path_;
    process_ = std::make_unique<support::ChildProcess>(
        std::vector<std::string>{SD_ECI_PATH, config_path_}, options);
}

ModuleDriver::~ModuleDriver() {
    // End of input lets the module exit by itself; its files go only after the process is gone.
    process_->close_input();
    process_->wait(5s);
    process_.reset();  // killed if it lingers
    unlink(config_path_.c_str());
    unlink(log_path_.c_str());
}

void ModuleDriver::send(const std::string& text) { process_->write_input(text); }

std::optional<std::string> ModuleDriver::line(std::chrono::milliseconds timeout) {
    std::string text;
    if (!process_->read_line(text, timeout)) return std::nullopt;
    return text;
}

// The fourth character decides: "705-bits=16" continues a reply, "705 AUDIO" ends it. The timeout
// applies to each line, and when it expires the lines so far are returned, possibly none.
std::vector<std::string> ModuleDriver::reply(std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    while (auto next = line(timeout)) {
        lines.push_back(*next);
        if (next->size() >= 4 && (*next)[3] == ' ') break;
    }
    return lines;
}

// Reads until END, STOP, PAUSE or the overall deadline, which leaves "(timeout)" as the last
// event. A format error does not stop the reading, and only the first is kept.
Spoken ModuleDriver::spoken(std::chrono::milliseconds timeout) {
    Spoken result;
    const auto deadline = Clock::now() + timeout;
    std::vector<std::string> audio_header;
    auto fail = [&](const std::string& why) {
        if (result.format_error.empty()) result.format_error = why;
    };
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Past the deadline the difference is negative; one millisecond still picks up a line
        // already waiting.
        auto next = line(std::max(left, 1ms));
        if (!next) {
            result.events.push_back("(timeout)");
            return result;
        }
        const std::string& text = *next;
        if (text.rfind("705-AUDIO", 0) == 0) {
            // The header, then a NUL and the escaped samples on this line.
            const std::vector<std::string> expected_header = {"705-bits=16", "705-num_channels=1",
                                                              "705-sample_rate=11025"};
            // The size is tested first because the comparisons below read five elements.
            if (audio_header.size() != 5 ||
                !std::equal(expected_header.begin(), expected_header.end(), audio_header.begin()) ||
                audio_header[4] != "705-big_endian=0" ||
                audio_header[3].rfind("705-num_samples=", 0) != 0) {
                fail("bad audio header before line " + std::to_string(result.events.size()));
            }
            if (text.size() < 10 || text[9] != '\0') fail("no NUL after 705-AUDIO");
            std::string pcm;
            for (std::size_t i = 10; i < text.size(); ++i) {
                // 0x7D marks an escaped byte: 7D 2A gives 0A, so a newline among the samples does
                // not end the line.
                if (text[i] == 0x7D && i + 1 < text.size()) {
                    pcm += static_cast<char>(text[++i] ^ 0x20);
                } else {
                    pcm += text[i];
                }
            }
            // 16 is the length of "705-num_samples="; -1 can never match a byte count.
            const long declared =
                audio_header.size() == 5 ? std::atol(audio_header[3].c_str() + 16) : -1;
            if (static_cast<long>(pcm.size()) != declared * 2) {
                fail("num_samples " + std::to_string(declared) + " but " + std::to_string(pcm.size()) +
                     " bytes");
            }
            for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
                // Low byte first. Without the unsigned casts a low byte of 0x80 would be
                // sign-extended and overwrite the high byte.
                result.samples.push_back(static_cast<short>(
                    static_cast<unsigned char>(pcm[i]) | (static_cast<unsigned char>(pcm[i + 1]) << 8)));
            }
            if (line(5s) != std::optional<std::string>("705 AUDIO"))
                fail("no 705 AUDIO after the samples");
            audio_header.clear();
        } else if (text.rfind("705-", 0) == 0) {
            audio_header.push_back(text);
        } else if (text.rfind("700-", 0) == 0) {
            const std::string name = text.substr(4);
            if (line(5s) != std::optional<std::string>("700 INDEX MARK"))
                fail("no 700 INDEX MARK after " + text);
            result.events.push_back("700 " + name);
            // Records the mark's position: after 700 samples the entry is 700.
            result.samples_before_mark.push_back(result.samples.size());
        } else {
            result.events.push_back(text);
            if (text == "702 END" || text == "703 STOP" || text == "704 PAUSE") return result;
        }
    }
}

std::vector<std::string> ModuleDriver::start_up() {
    send("INIT\n");
    std::vector<std::string> init = reply(20s);
    // Each of these is answered twice: on the command and after the data.
    send("AUDIO\naudio_output_method=server\n.\n");
    // Both answers are read here so that they don't turn up in the next reply.
    line();
    line();
    send("LOGLEVEL\nlog_level=3\n.\n");
    line();
    line();
    return init;
}

std::optional<int> ModuleDriver::wait_exit(std::chrono::milliseconds timeout) {
    return process_->wait(timeout);
}

std::string ModuleDriver::log() const {
    std::ifstream file(log_path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Tests only that a connection is made within the timeout; no call is sent.
bool server_answers(std::chrono::milliseconds timeout) {
    auto channel = grpc::CreateChannel("127.0.0.1:18951", grpc::InsecureChannelCredentials());
    return channel->WaitForConnected(std::chrono::system_clock::now() + timeout);
}

ServerProcess::ServerProcess(const std::string& test_engine_settings) {
    support::ChildOptions options;
    if (!test_engine_settings.empty()) options.environment = {"ECI_TEST_ENGINE=" + test_engine_settings};
    // Its messages go to the test's standard error, never into a pipe nobody reads.
    options.capture_stderr = false;
    process_ =
        std::make_unique<support::ChildProcess>(std::vector<std::string>{ECI_SERVER_PATH}, options);
    // A server that doesn't come up is not an error here; the result is only stored.
    listening_ = server_answers(10s);
}

ServerProcess::~ServerProcess() { kill_now(); }

// May be called repeatedly, as the destructor does after an explicit call; send_signal() needs the
// process still held.
void ServerProcess::kill_now() {
    if (process_) process_->send_signal(SIGCONT);  // a frozen server cannot end
    process_.reset();
}

void ServerProcess::send_signal(int signal) { process_->send_signal(signal); }
