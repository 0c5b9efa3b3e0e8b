/*
 * Starts the configured eci-server as a child process and waits for it, leaving the question of
 * whether a server answers to a callback. ensure_running asks that callback first, then deals with
 * a child from an earlier call, checks can_start, forks, and asks again until success, the child's
 * exit or the time limit. started_ holds the child's pid between calls and for the destructor, and
 * goes back to -1 when ensure_running reaps the child.
 */
#include "speechd/server_process.h"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sd_eci {
namespace {

using Clock = std::chrono::steady_clock;

// How long a server we started may take to listen, and how often it is
// asked meanwhile.
constexpr auto server_start_timeout = std::chrono::seconds(10);
// Slept between rounds, since `answers` may return at once and the loop would otherwise spin.
constexpr auto answer_poll_interval = std::chrono::milliseconds(100);

std::string exit_description(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

}  // namespace

ServerProcess::ServerProcess(ModuleConfig config, Log log)
    : config_(std::move(config)), log_(std::move(log)) {}

// Sends SIGTERM and blocks until the child has exited, which also reaps it. A server that was
// already answering was never recorded in started_ and is left alone.
ServerProcess::~ServerProcess() {
    if (started_ > 0) {
        log_("ending the eci-server it started (pid " + std::to_string(started_) + ")");
        kill(started_, SIGTERM);
        waitpid(started_, nullptr, 0);
    }
}

// Starts nothing and does not ask whether a server answers, yet both messages say none listens, so
// they fit only a caller that has found this out.
bool ServerProcess::can_start(std::string& error) const {
    if (config_.server_binary.empty()) {
        error = "no eci-server listens at " + config_.server + " and EciServerBinary is empty";
        return false;
    }
    if (access(config_.server_binary.c_str(), X_OK) != 0) {
        error = "no eci-server listens at " + config_.server + ", and " + config_.server_binary +
                " cannot be run to start one";
        return false;
    }
    return true;
}

bool ServerProcess::ensure_running(const std::function<bool()>& answers, std::string& error) {
    if (answers()) return true;
    // Reaps a child that has exited since the last call, so that a new one may be started; a
    // running child makes waitpid return 0 and keeps its pid.
    if (started_ > 0 && waitpid(started_, nullptr, WNOHANG) == started_) started_ = -1;
    if (started_ > 0) {
        error = "the eci-server it started (pid " + std::to_string(started_) + ") does not answer at " +
                config_.server;
        return false;
    }
    if (!can_start(error)) return false;
    const std::string binary = config_.server_binary;
    // Taken before the fork so that the child can tell whether its parent has already gone.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        error = "cannot start " + binary + ": fork failed";
        return false;
    }
    if (pid == 0) {
        // The server ends with the module. Its standard output would mix with
        // the protocol on ours: it goes to standard error, the module's log.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        // Returns only on failure; the 127 below then reaches the parent's loop as "exited with
        // status 127".
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    started_ = pid;
    log_("no eci-server listened at " + config_.server + ": started " + binary + " (pid " +
         std::to_string(pid) + ")");
    // On the steady clock, so setting the system time neither shortens nor stretches the wait.
    const auto deadline = Clock::now() + server_start_timeout;
    while (Clock::now() < deadline) {
        if (answers()) return true;
        int status = 0;
        // Noticing an early exit here reports the cause at once instead of after the full ten
        // seconds.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            started_ = -1;
            error = "the eci-server it started (" + binary + ") " + exit_description(status) +
                    " before listening at " + config_.server;
            return false;
        }
        std::this_thread::sleep_for(answer_poll_interval);
    }
    // The child is left running with its pid kept, so the next call either finds it answering or
    // reports that it does not.
    error = "the eci-server it started (" + binary + ") did not listen at " + config_.server +
            " within " + std::to_string(server_start_timeout.count()) + " s";
    return false;
}

}  // namespace sd_eci
