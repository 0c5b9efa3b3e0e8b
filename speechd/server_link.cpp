/*
 * Keeps one gRPC channel to eci-server, wraps the server's calls on it, and starts a server
 * process when the channel cannot connect. Each wrapper fills a request, blocks until the reply or
 * its deadline, and hands the grpc::Status back for the caller to judge. ensure_connected tries
 * the cheapest way first: the channel's present state, then a short wait, then start_server, which
 * forks the configured binary and polls the same channel. started_ carries the child's pid from
 * there to later calls and to the destructor, and is positive only while that child has not been
 * reaped.
 */
#include "speechd/server_link.h"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sd_eci {
namespace {

using Clock = std::chrono::system_clock;  // gRPC deadlines take system_clock time points

// How long a server we started may take to listen.
constexpr auto server_start_timeout = std::chrono::seconds(10);

std::shared_ptr<grpc::Channel> make_channel(const std::string& address) {
    grpc::ChannelArguments arguments;
    // Retry soon after a failed connection: the server may just be starting.
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
    arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
    // Backoff grows with each failed attempt; this cap keeps a server that comes up late in
    // start_server's wait from being noticed only after a long pause.
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 250);
    return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments);
}

// Turns a waitpid status into words for an error message: a child that calls _exit(127) gives
// "exited with status 127", one ended by SIGTERM "was killed by signal 15".
std::string exit_description(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

}  // namespace

// Members are initialised in the order the class declares them, so config_ must stay ahead of
// channel_, and channel_ ahead of stub_. The channel connects lazily, so no server need be running
// yet.
ServerLink::ServerLink(ModuleConfig config, Log log)
    : config_(std::move(config)),
      log_(std::move(log)),
      channel_(make_channel(config_.server)),
      stub_(eci::ECI::NewStub(channel_)) {}

ServerLink::~ServerLink() {
    // Only a child of this object is ended; a server found already listening is left running. The
    // test also keeps -1 from kill, where it would signal every process we may signal.
    if (started_ > 0) {
        log_("ending the eci-server it started (pid " + std::to_string(started_) + ")");
        kill(started_, SIGTERM);
        waitpid(started_, nullptr, 0);
    }
}

namespace {

// A context for one unary call that ends after `timeout`.
template <typename Duration>
std::unique_ptr<grpc::ClientContext> context_with_deadline(Duration timeout) {
    // On the heap because a ClientContext can be neither copied nor moved. Callers use the
    // temporary inside the call expression, so it lives until the blocking call has returned.
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(Clock::now() + timeout);
    return context;
}

}  // namespace

grpc::Status ServerLink::init(int language, eci::InitReply& reply) {
    eci::InitRequest request;
    request.set_eci_path(config_.engine);
    request.set_voice_lang_id(static_cast<std::uint32_t>(language));
    return stub_->Init(context_with_deadline(init_timeout).get(), request, &reply);
}

grpc::Status ServerLink::get_voice_param(int param, int& value) {
    eci::GetVParamRequest request;
    eci::GetVParamReply reply;
    request.set_param(static_cast<std::uint32_t>(param));
    const grpc::Status status =
        stub_->GetVParam(context_with_deadline(call_timeout).get(), request, &reply);
    // Assigned whatever the status says, so the caller must check the status before using the
    // value.
    value = reply.value();
    return status;
}

grpc::Status ServerLink::set_voice_param(int param, int value) {
    eci::SetVParamRequest request;
    eci::Empty reply;
    request.set_param(static_cast<std::uint32_t>(param));
    request.set_value(value);
    return stub_->SetVParam(context_with_deadline(call_timeout).get(), request, &reply);
}

grpc::Status ServerLink::copy_voice(int preset) {
    eci::CopyVoiceRequest request;
    eci::Empty reply;
    request.set_variant(static_cast<std::uint32_t>(preset));
    return stub_->CopyVoice(context_with_deadline(call_timeout).get(), request, &reply);
}

grpc::Status ServerLink::stop() {
    eci::Empty request, reply;
    return stub_->Stop(context_with_deadline(stop_timeout).get(), request, &reply);
}

// The stream refers to `context`, which must therefore outlive it.
std::unique_ptr<grpc::ClientReaderWriter<eci::TtsRequest, eci::TtsEvent>> ServerLink::open_speech(
    grpc::ClientContext& context) {
    return stub_->Tts(&context);
}

// Also asks an idle channel to connect, then blocks until it is ready or the time is up; a ready
// channel returns at once.
bool ServerLink::reachable(int milliseconds) {
    return channel_->WaitForConnected(Clock::now() + std::chrono::milliseconds(milliseconds));
}

bool ServerLink::ensure_connected(bool& restarted, std::string& error) {
    restarted = false;
    if (channel_->GetState(false) == GRPC_CHANNEL_READY) return true;
    // Set before the outcome is known, so it is true on failure too, and also when the wait below
    // merely reconnects to the same server.
    restarted = true;
    if (reachable(300)) return true;
    if (config_.server_binary.empty()) {
        error = "no eci-server listens at " + config_.server + " and EciServerBinary is empty";
        return false;
    }
    return start_server(error);
}

bool ServerLink::start_server(std::string& error) {
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has exited. That
    // reaps it and clears the way for a new start.
    if (started_ > 0 && waitpid(started_, nullptr, WNOHANG) == started_) started_ = -1;
    // Still running but not answering: a second server would compete for the same address, and
    // started_ can hold only one pid.
    if (started_ > 0) {
        error = "the eci-server it started (pid " + std::to_string(started_) + ") does not answer at " +
                config_.server;
        return false;
    }
    // Checked before the fork, while a clear reason can still be given; a failed exec shows up
    // only as exit status 127.
    if (access(config_.server_binary.c_str(), X_OK) != 0) {
        error = "no eci-server listens at " + config_.server + ", and " + config_.server_binary +
                " cannot be run to start one";
        return false;
    }
    const std::string binary = config_.server_binary;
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
        // If the parent died before prctl took effect, no death signal will come. The child then
        // has another parent, which this comparison detects.
        if (getppid() != parent) _exit(1);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and buffered output copied
        // from the parent.
        _exit(127);
    }
    started_ = pid;
    log_("no eci-server listened at " + config_.server + ": started " + binary + " (pid " +
         std::to_string(pid) + ")");
    const auto deadline = Clock::now() + server_start_timeout;
    while (Clock::now() < deadline) {
        // Waits up to 100 ms itself, which paces the loop without a sleep.
        if (reachable(100)) return true;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The child is reaped and its pid may be reused, so the destructor must not signal it.
            started_ = -1;
            error = "the eci-server it started (" + binary + ") " + exit_description(status) +
                    " before listening at " + config_.server;
            return false;
        }
    }
    // started_ stays set: the child is still running, so a later call can connect if it listens by
    // then, and the destructor ends it.
    error = "the eci-server it started (" + binary + ") did not listen at " + config_.server +
            " within " + std::to_string(server_start_timeout.count()) + " s";
    return false;
}

}  // namespace sd_eci
