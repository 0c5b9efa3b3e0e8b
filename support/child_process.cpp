/*
 * Starts a program with fork and execve, feeds its standard input through a pipe and gathers its
 * output until it is reaped. The constructor prepares every string and pointer before the fork,
 * because the child may not allocate. Afterwards read_some() is the one place that reads the
 * pipes, and read_until(), read_line() and finish() are loops or lookups on top of it. Each way of
 * ending the child goes through reaped(), which sets pid_ to -1, so a positive pid_ means a child
 * still to be waited for. A separate table of atomic pids lets kill_all_children() work without
 * any ChildProcess object.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace support {
namespace {

using Clock = ChildProcess::Clock;

// Pids of the children started with die_with_parent that are alive, for
// kill_all_children. Slots are claimed and released with atomics so that a
// signal handler can walk them.
constexpr int max_children = 16;
// Zero marks a free slot; fork never gives the parent 0 as a child's pid.
std::atomic<pid_t> live_children[max_children];

void remember(pid_t pid) {
    for (auto& slot : live_children) {
        // Set anew for each slot, since a failed exchange overwrites it with the pid found there.
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

void forget(pid_t pid) {
    for (auto& slot : live_children) {
        pid_t expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// The file to run: `program` itself when it has a slash, else the first
// executable of that name on PATH. Found before fork, since the child may
// only make async-signal-safe calls.
std::string resolve(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The bound is <= so that a trailing colon still yields its empty last entry: with "/bin:" the
    // second round starts at 5, the size, and tries the current directory.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        // Built piece by piece: GCC 12 warns (-Wrestrict) wrongly on string
        // assignments and sums of literals here.
        std::string candidate(dirs, start, end - start);
        if (candidate.empty()) candidate.push_back('.');
        candidate.push_back('/');
        candidate += program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    // Nothing was found: execve then fails in the child, which reports it.
    return program;
}

std::vector<std::string> environment_with(const std::vector<std::string>& additions) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e)
        entries.emplace_back(*e);
    for (const auto& entry : additions) {
        // The name keeps its '=', so that adding "PATH=/x" replaces "PATH=..." but leaves
        // "PATHEXT=..." alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(entries, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
        entries.push_back(entry);
    }
    return entries;
}

// Follows the shell's convention: a child ended by SIGKILL (9) gives 137.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Turns a deadline into poll's argument, where -1 means no limit. A deadline already past must
// give 0, since a negative number would make poll wait forever. Part milliseconds are cut off, so
// 0.4 ms left also gives 0.
int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) throw std::invalid_argument("ChildProcess needs a program");
    // The -1 entries stand for a pipe that was not made; the later closes and dup2 test for them.
    int in[2], out[2], err[2] = {-1, -1};
    make_pipe(in);
    make_pipe(out);
    if (options.capture_stderr && options.stderr_path.empty()) make_pipe(err);

    // Everything the child needs is made here, before fork.
    const std::string file = resolve(argv[0]);
    // These pointers borrow the strings of `argv`, and those in `env` borrow from env_text, so
    // neither vector of strings may change before execve.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text = environment_with(options.environment);
    std::vector<char*> env;
    for (auto& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    const std::string failure = "cannot run " + argv[0] + "\n";
    const bool die_with_parent = options.die_with_parent;
    const char* stderr_path = options.stderr_path.empty() ? nullptr : options.stderr_path.c_str();
    // Taken before the fork for the child to compare with.
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) ::close(fd);
        }
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on.
        if (die_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal covers only a parent that dies after prctl. If it died between fork
            // and prctl, the child already has another parent and must leave by itself.
            if (::getppid() != parent) ::_exit(127);
        }
        // Ignored signals stay ignored across execve, and this constructor makes the parent ignore
        // SIGPIPE, so a later child would inherit that without the reset.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &defaults, nullptr);
        ::sigaction(SIGPIPE, &defaults, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        // The copies dup2 makes lack close-on-exec, so they survive execve while the original pipe
        // ends close. The child thus keeps no write end of its own input, which would hide the end
        // of that input from it.
        if (err[1] >= 0) ::dup2(err[1], STDERR_FILENO);
        if (stderr_path != nullptr) {
            const int log = ::open(stderr_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // If the file cannot be opened, standard error stays the one inherited from this
            // process.
            if (log >= 0) ::dup2(log, STDERR_FILENO);
        }
        ::execve(file.c_str(), args.data(), env.data());
        // Reached only when execve failed. The constructor does not throw for this: the parent
        // sees exit code 127, and the message in err() if standard error is captured.
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, failure.data(), failure.size());
        ::_exit(127);
    }
    if (die_with_parent) remember(pid_);
    ::close(in[0]);
    ::close(out[1]);
    // The parent must drop its copies of the write ends, or its reads would never see the end of
    // the streams.
    if (err[1] >= 0) ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];

    // Inputs are small, far below what a pipe holds. A child that exits
    // without reading them must not end this process with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    in_fd_ = in[1];
    write_input(options.input);
    if (!options.keep_input_open) close_input();
}

// Continues after short writes: if 6 of 10 bytes are taken, the next write starts at offset 6 with
// 4 left. With the input closed, only an empty text succeeds.
bool ChildProcess::write_input(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size() && in_fd_ >= 0) {
        const ssize_t n = ::write(in_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done == text.size();
}

void ChildProcess::close_input() {
    if (in_fd_ >= 0) ::close(in_fd_);
    // Makes a second call harmless; the number could by then belong to another open file.
    in_fd_ = -1;
}

ChildProcess::~ChildProcess() {
    close_input();
    stop();
    for (int fd : {out_fd_, err_fd_}) {
        if (fd >= 0) ::close(fd);
    }
}

// Does one poll and at most one read per stream. True means only that reading may go on: it is
// also returned on timeout and when a signal interrupts the poll.
bool ChildProcess::read_some(std::optional<std::chrono::milliseconds> timeout) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
    if (count == 0) return false;
    const int ready = ::poll(fds, count, timeout ? static_cast<int>(timeout->count()) : -1);
    if (ready < 0) return errno == EINTR;
    for (nfds_t i = 0; i < count; ++i) {
        // A hang-up without data also sets revents, and the read below then returns 0 and closes
        // the stream.
        if (fds[i].revents == 0) continue;
        // Chosen by descriptor, not by index: once standard output has ended, standard error is at
        // index 0.
        int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
        std::string& sink = fds[i].fd == out_fd_ ? result_.out : result_.err;
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            sink.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
    }
    return true;
}

bool ChildProcess::read_until(const std::function<bool(const std::string&)>& until,
                              std::optional<std::chrono::milliseconds> timeout) {
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    // The condition is tested before the deadline, so output already read satisfies it even with a
    // zero timeout.
    while (!until(result_.out)) {
        if (deadline && Clock::now() >= *deadline) return false;
        std::optional<std::chrono::milliseconds> left;
        if (deadline) left = std::chrono::milliseconds(poll_timeout_ms(deadline));
        if (!read_some(left)) return until(result_.out);
    }
    return true;
}

// Taken lines stay in result_.out and only the offset moves. With "ab\ncd\n" the first call finds
// the feed at 2, returns "ab" and sets the offset to 3; the second returns "cd" and sets it to 6.
// A last piece without a line feed is never returned.
bool ChildProcess::read_line(std::string& line, std::chrono::milliseconds timeout) {
    const auto has_line = [this](const std::string& out) {
        return out.find('\n', lines_taken_) != std::string::npos;
    };
    if (!read_until(has_line, timeout)) return false;
    const std::size_t newline = result_.out.find('\n', lines_taken_);
    line = result_.out.substr(lines_taken_, newline - lines_taken_);
    lines_taken_ = newline + 1;
    return true;
}

void ChildProcess::send_signal(int signal) {
    // The guard matters: kill with pid -1 would signal every process this one may signal.
    if (pid_ > 0) ::kill(pid_, signal);
}

void ChildProcess::reaped(int status) {
    // Must come before pid_ is cleared. The kernel may give a reaped pid to a new process, which
    // kill_all_children() must not hit.
    forget(pid_);
    pid_ = -1;
    result_.exit_code = exit_code_of(status);
}

bool ChildProcess::exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped(status);
    return pid_ <= 0;
}

// Checks at least once, even with a zero timeout, then every 5 ms. It reads no output, so a child
// blocked on a full pipe does not exit while this waits.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!exited()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return result_.exit_code;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Until it is reaped the child keeps its pid, so the second kill cannot reach another
        // process. SIGKILL cannot be caught, which is why the wait after it has no limit.
        if (!wait(grace)) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped(status);
        }
    }
    return result_.exit_code;
}

ChildResult ChildProcess::finish() {
    close_input();
    // The streams are drained before waitpid, because a child stuck writing to a full pipe would
    // never exit.
    while (read_some()) {
    }
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped(status);
    }
    return result_;
}

ChildResult run_child(const std::vector<std::string>& argv, const std::string& input) {
    ChildOptions options;
    options.input = input;
    ChildProcess child(argv, options);
    return child.finish();
}

void kill_all_children() {
    for (auto& slot : live_children) {
        // The exchange empties the slot as it reads it, so of two overlapping calls only one gets
        // each pid.
        const pid_t pid = slot.exchange(0);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

}  // namespace support
