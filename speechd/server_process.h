// The eci-server the module starts when nothing listens at its configured
// address; it ends with the module.
#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

#include "speechd/config.h"

namespace sd_eci {

class ServerProcess {
public:
    using Log = std::function<void(const std::string&)>;

    ServerProcess(ModuleConfig config, Log log);
    // Ends the server this module started, if any.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // True when `answers` says a server answers at the configured address.
    // When none does, starts the configured eci-server and waits until it
    // answers; false, with the reason in `error`, when there is none to
    // start, it cannot be started, or it does not answer in time.
    bool ensure_running(const std::function<bool()>& answers, std::string& error);
    // Whether ensure_running could start a server when none answers: a
    // server binary is configured and can be run. False, with the reason in
    // `error`, when not.
    bool can_start(std::string& error) const;

private:
    ModuleConfig config_;
    Log log_;
    pid_t started_ = -1;  // the eci-server this module started, or -1
};

}  // namespace sd_eci
