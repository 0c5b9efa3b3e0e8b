// The module's connection to eci-server, and the server process it starts
// when nothing listens at the configured address.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include "eci.grpc.pb.h"
#include "speechd/config.h"

namespace sd_eci {

using Log = std::function<void(const std::string&)>;

class ServerLink {
public:
    ServerLink(ModuleConfig config, Log log);
    // Ends the server this module started, if any.
    ~ServerLink();
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    // True when the server answers now. When it does not, starts the
    // configured eci-server (if any) and waits for it; `error` says why
    // neither worked. `restarted` is set when a new connection was made, so
    // the engine has to be brought up again.
    bool ensure_connected(bool& restarted, std::string& error);

    const ModuleConfig& config() const { return config_; }

    // The server's calls, each with a deadline (init_timeout for Init,
    // call_timeout for the others), so that a server that has stopped
    // answering costs a message at most that long. Init's own failure
    // (the engine cannot be brought up) is in `reply`. Stop has the
    // shorter stop_timeout.
    grpc::Status init(int language, eci::InitReply& reply);
    grpc::Status get_voice_param(int param, int& value);
    grpc::Status set_voice_param(int param, int value);
    grpc::Status copy_voice(int preset);
    grpc::Status stop();
    // Opens a Tts call; it has no deadline (speech takes as long as it
    // takes): `context` cancels it.
    std::unique_ptr<grpc::ClientReaderWriter<eci::TtsRequest, eci::TtsEvent>> open_speech(
        grpc::ClientContext& context);

    static constexpr auto init_timeout = std::chrono::seconds(5);
    static constexpr auto call_timeout = std::chrono::seconds(2);
    static constexpr auto stop_timeout = std::chrono::seconds(1);  // STOP waits on it

private:
    bool reachable(int milliseconds);
    bool start_server(std::string& error);

    ModuleConfig config_;
    Log log_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<eci::ECI::Stub> stub_;
    pid_t started_ = -1;  // the eci-server this module started, or -1
};

}  // namespace sd_eci
