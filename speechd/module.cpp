// sd_eci: a speech-dispatcher output module that speaks through eci-server.
//
// speech-dispatcher starts it with the path of its configuration file and
// talks to it over standard input and output, one command per line; replies
// and events go back the same way, the audio included (speech-dispatcher
// plays it). The log goes to standard error.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clients/cpp/eci_client.h"
#include "protocol/eci_protocol.h"
#include "speechd/config.h"
#include "speechd/message.h"
#include "speechd/server_process.h"
#include "speechd/speech.h"

#include <unistd.h>

namespace sd_eci {
namespace {

using eci_client::ErrorKind;

// Every call to the server has a deadline, so that a server that has
// stopped answering costs a message at most that long. STOP waits on Stop.
constexpr auto init_timeout = std::chrono::seconds(5);
constexpr auto call_timeout = std::chrono::seconds(2);
constexpr auto stop_timeout = std::chrono::seconds(1);

std::mutex output_mutex;  // guards standard output: one reply or event at a time

void send(const std::string& text) {
    std::lock_guard lock(output_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int log_level = 3;

void log(const std::string& text) {
    // The speaking thread logs too: localtime_r keeps the time apart.
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%F %T", &local);
    std::fprintf(stderr, "%s sd_eci: %s\n", stamp, text.c_str());
    std::fflush(stderr);
}

void debug(const std::string& text) {
    if (log_level >= 4) log(text);
}

std::string program_directory() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : program.parent_path().string();
}

// speech-dispatcher's settings that scale a voice parameter around the
// voice's own value (see scale_setting); volume has its own scale.
struct ScaledSetting {
    const char* key;  // its name in SET
    eci_protocol::VoiceParam param;
    int maximum;  // the parameter's highest value
};
constexpr ScaledSetting scaled_settings[] = {
    {"pitch", eci_protocol::voice_pitch_baseline, eci_protocol::max_percent},
    {"pitch_range", eci_protocol::voice_pitch_fluctuation, eci_protocol::max_percent},
    {"rate", eci_protocol::voice_speed, eci_protocol::max_speed},
};
constexpr std::size_t scaled_count = std::size(scaled_settings);

// What speech-dispatcher asked for, in its own terms.
struct Settings {
    int language = eci_protocol::default_language;
    std::optional<int> preset;             // preset voice copied onto the voice in use
    int values[scaled_count] = {0, 0, 0};  // -100…100, in scaled_settings' order
    int volume = 0;                        // -100…100
    bool operator==(const Settings&) const = default;
};

class Module {
public:
    explicit Module(std::string config_path) : config_path_(std::move(config_path)) {}

    // Reads commands until QUIT or the end of input.
    void run() {
        std::string line;
        while (std::getline(std::cin, line)) {
            debug("< " + line);
            if (line == "INIT") {
                init();
            } else if (line == "AUDIO") {
                receive_audio_settings();
            } else if (line == "LOGLEVEL") {
                receive_log_level();
            } else if (line == "LIST VOICES") {
                send(voice_list_reply());
            } else if (line == "SET") {
                receive_settings();
            } else if (line == "SPEAK" || line == "CHAR" || line == "KEY" || line == "SOUND_ICON") {
                speak(line);
            } else if (line == "STOP") {
                if (speech_) speech_->stop();
            } else if (line == "PAUSE") {
                if (speech_) speech_->pause();
            } else if (line == "QUIT") {
                end_speech();
                send("210 OK QUIT\n");
                return;
            } else {
                send("300 ERR UNKNOWN COMMAND\n");
            }
        }
        end_speech();
    }

private:
    // The lines up to `.`, with the leading dot of `..` lines taken off.
    static std::vector<std::string> read_block() {
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(std::cin, line) && line != ".") {
            if (line.rfind("..", 0) == 0) line.erase(0, 1);
            lines.push_back(line);
        }
        return lines;
    }

    void init() {
        end_speech();
        ModuleConfig config = default_config(program_directory());
        std::vector<std::string> warnings;
        if (!config_path_.empty()) read_config(config_path_, config, warnings);
        for (const std::string& warning : warnings)
            log(warning);
        log("engine " + config.engine + ", server " + config.server +
            (config.server_binary.empty() ? ""
                                          : ", started from " + config.server_binary + " when needed"));
        if (auto number = language_number(config.default_language)) {
            default_language_ = *number;
            default_language_tag_ = config.default_language;
        } else {
            log("EciDefaultLanguage: the engine has no language " + config.default_language +
                "; using " + default_language_tag_);
        }
        wanted_.language = default_language_;
        applied_.reset();
        speech_.reset();
        engine_ = config.engine;
        server_ = std::make_unique<ServerProcess>(config, log);
        eci_client::Options options;
        options.address = config.server;
        options.init_timeout = init_timeout;
        options.call_timeout = call_timeout;
        options.stop_timeout = stop_timeout;
        speech_ = std::make_unique<Speech>(options, send, log);
        std::string error;
        if (!ready_to_speak(error)) {
            log("cannot initialize: " + error);
            send("399-" + single_line(error) + "\n399 ERR CANT INIT MODULE\n");
            speech_.reset();  // before the server it may have started ends
            server_.reset();
            return;
        }
        send("299-sd_eci: " + single_line(config.engine) + " through eci-server at " +
             single_line(config.server) + "\n299 OK LOADED SUCCESSFULLY\n");
    }

    void receive_audio_settings() {
        send("207 OK RECEIVING AUDIO SETTINGS\n");
        for (const std::string& line : read_block()) {
            if (line.rfind("audio_output_method=", 0) == 0 && line != "audio_output_method=server") {
                log("audio goes to speech-dispatcher whatever the method; asked for " + line);
            }
        }
        send("203 OK AUDIO INITIALIZED\n");
    }

    void receive_log_level() {
        send("207 OK RECEIVING LOGLEVEL\n");
        for (const std::string& line : read_block()) {
            if (line.rfind("log_level=", 0) == 0) log_level = std::atoi(line.c_str() + 10);
        }
        send("203 OK LOGLEVEL SET\n");
    }

    void receive_settings() {
        send("203 OK RECEIVING SETTINGS\n");
        for (const std::string& line : read_block()) {
            const auto equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
            bool known = false;
            for (std::size_t i = 0; i < scaled_count; ++i) {
                if (key == scaled_settings[i].key) {
                    wanted_.values[i] = std::atoi(value.c_str());
                    known = true;
                }
            }
            if (key == "volume") {
                known = true;
                wanted_.volume = std::atoi(value.c_str());
            } else if (key == "language") {
                known = true;
                if (auto number = language_number(value)) {
                    wanted_.language = *number;
                } else {
                    log("the engine has no language " + single_line(value) + "; speaking " +
                        default_language_tag_ + " (EciDefaultLanguage)");
                    wanted_.language = default_language_;
                }
            } else if (key == "synthesis_voice") {
                known = true;
                if (auto number = voice_language_number(value)) wanted_.language = *number;
            } else if (key == "voice") {
                known = true;
                if (auto preset = preset_for_voice_type(value)) wanted_.preset = *preset;
            }
            // punctuation_mode, spelling_mode and cap_let_recogn are left to
            // the engine's own reading of the text.
            if (!known) debug("setting not used: " + line);
        }
        send("203 OK SETTINGS RECEIVED\n");
    }

    void speak(const std::string& command) {
        // A message that comes while one is spoken replaces it; its closing
        // event goes out before this message's replies.
        end_speech();
        send("202 OK RECEIVING MESSAGE\n");
        std::string data;
        for (const std::string& line : read_block())
            data += (data.empty() ? "" : "\n") + line;
        std::vector<Piece> pieces;
        if (command == "SPEAK") {
            pieces = parse_ssml(data);
        } else {
            std::string text = decode_entities(data);
            if (command == "KEY") {
                for (char& c : text) {
                    if (c == '_') c = ' ';
                }
            }
            pieces.push_back({Piece::text, text});
        }
        std::string error;
        bool spoken = false;
        // A server that went away between the check of the engine and the
        // message: once more, brought up anew. A server that does not answer
        // within the deadline is not waited for again.
        for (int attempt = 0; attempt < 2 && speech_ && !spoken; ++attempt) {
            if (!bring_up(error)) break;
            eci_client::Error refused;
            spoken = speech_->speak(pieces, refused);
            if (!spoken) {
                error = "the server did not take the message: " + refused.message;
                applied_.reset();
            }
        }
        if (!spoken) {
            log("cannot speak: " + (speech_ ? error : std::string("the module is not initialized")));
            send("301 ERROR CANT SPEAK\n");
        }
    }

    // Stops what is spoken; its closing event is out when this returns.
    void end_speech() {
        if (speech_) speech_->stop();
    }

    // INIT: with a server answering, brings the engine up there at once, so
    // that a wrong engine shows now. With none, the server is started on the
    // first message, not with speech-dispatcher (which initializes every
    // module it finds, used or not): here only what it needs is checked.
    bool ready_to_speak(std::string& error) {
        if (server_answers()) return bring_up(error);
        if (!server_->can_start(error)) return false;
        if (access(engine_.c_str(), R_OK) != 0) {
            error = "cannot bring up the engine " + engine_ + ": it cannot be read";
            return false;
        }
        log("no eci-server answers yet; one is started for the first message");
        return true;
    }

    bool server_answers() {
        const eci_client::Result<int> volume =
            speech_->client().get_voice_param(eci_protocol::voice_volume);
        return volume.ok() || volume.error().kind != ErrorKind::no_server;
    }

    // Makes sure a server answers (starting one if nothing listens and the
    // configuration names one), that its engine is the one this module
    // brought up, and gives it the settings asked for; only what changed is
    // sent again. Every call has a deadline.
    bool bring_up(std::string& error) {
        ErrorKind failure = ErrorKind::failed;
        if (apply_settings(failure, error)) return true;
        if (failure != ErrorKind::no_server) return false;
        if (!server_->ensure_running([this] { return server_answers(); }, error)) return false;
        return apply_settings(failure, error);
    }

    // bring_up once the server is there; `failure` is the kind of the error
    // that made it fail.
    bool apply_settings(ErrorKind& failure, std::string& error) {
        eci_client::Client& client = speech_->client();
        auto failed = [&](const char* call, const eci_client::Error& refused) {
            error = std::string(call) + " failed: " + refused.message;
            failure = refused.kind;
            applied_.reset();
            return false;
        };
        if (applied_) {
            // The server has one engine for all its clients, and another
            // client's Init replaces it with a fresh one (so does a restart of
            // the server). The module's volume is its mark: set to an odd
            // value no preset has, and read back.
            const eci_client::Result<int> volume = client.get_voice_param(eci_protocol::voice_volume);
            if (!volume.ok()) return failed("GetVParam", volume.error());
            if (*volume != engine_mark_) {
                log("another client brought up the server's engine (volume " + std::to_string(*volume) +
                    ", not " + std::to_string(engine_mark_) + "); bringing this module's up again");
                applied_.reset();
            }
        }
        bool voice_changed = !applied_;
        if (!applied_ || applied_->language != wanted_.language) {
            auto format = client.init(engine_, static_cast<std::uint32_t>(wanted_.language));
            if (!format.ok() && format.error().kind == ErrorKind::init_refused &&
                wanted_.language != default_language_) {
                log("the engine cannot speak language 0x" + hex(wanted_.language) + " (" +
                    single_line(format.error().message) + "); speaking " + default_language_tag_ +
                    " (EciDefaultLanguage)");
                wanted_.language = default_language_;
                format = client.init(engine_, static_cast<std::uint32_t>(wanted_.language));
            }
            if (!format.ok()) {
                failed("Init", format.error());
                if (format.error().kind == ErrorKind::init_refused) {
                    error = "the server cannot bring up the engine " + engine_ + ": " +
                            format.error().message;
                }
                return false;
            }
            log("engine up, language 0x" + hex(wanted_.language));
            voice_changed = true;
        }
        if (voice_changed || applied_->preset != wanted_.preset) {
            if (wanted_.preset) {
                const eci_client::Result<> copied =
                    client.copy_voice(static_cast<std::uint32_t>(*wanted_.preset));
                if (!copied.ok()) return failed("CopyVoice", copied.error());
            }
            // The voice's own values are what speech-dispatcher's 0 means.
            for (std::size_t i = 0; i < scaled_count; ++i) {
                const eci_client::Result<int> normal = client.get_voice_param(scaled_settings[i].param);
                if (!normal.ok()) return failed("GetVParam", normal.error());
                normals_[i] = *normal;
            }
            voice_changed = true;
        }
        for (std::size_t i = 0; i < scaled_count; ++i) {
            if (!voice_changed && applied_->values[i] == wanted_.values[i]) continue;
            const ScaledSetting& setting = scaled_settings[i];
            const eci_client::Result<> set = client.set_voice_param(
                setting.param, scale_setting(wanted_.values[i], normals_[i], setting.maximum));
            if (!set.ok()) return failed("SetVParam", set.error());
        }
        if (voice_changed || applied_->volume != wanted_.volume) {
            const eci_client::Result<> set =
                client.set_voice_param(eci_protocol::voice_volume, volume_setting(wanted_.volume));
            if (!set.ok()) return failed("SetVParam", set.error());
            // What the engine made of it (it may clamp) is the mark.
            const eci_client::Result<int> volume = client.get_voice_param(eci_protocol::voice_volume);
            if (!volume.ok()) return failed("GetVParam", volume.error());
            engine_mark_ = *volume;
        }
        applied_ = wanted_;
        return true;
    }

    static std::string hex(int value) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", value);
        return text;
    }

    std::string config_path_;
    std::string engine_;                     // EciEngine
    std::unique_ptr<ServerProcess> server_;  // declared before speech_: its client goes first
    std::unique_ptr<Speech> speech_;         // the client of the server, from INIT on
    Settings wanted_;
    std::optional<Settings> applied_;           // what the engine has; nothing when unknown
    int normals_[scaled_count] = {50, 50, 50};  // the voice's own values, in scaled_settings' order
    int engine_mark_ = -1;  // the volume the engine reported after this module set it
    int default_language_ = eci_protocol::default_language;  // EciDefaultLanguage
    std::string default_language_tag_ = "en-US";
};

}  // namespace
}  // namespace sd_eci

int main(int argc, char** argv) {
    sd_eci::Module module(argc > 1 ? argv[1] : "");
    module.run();
    return 0;
}
