/*
 * Starts a program with posix_spawn, writes its whole input in the constructor and then collects
 * both output streams through poll. read_until() and finish() both loop over read_some(), which
 * appends to result_ and closes each stream at its end. finish() also reaps the child and sets
 * pid_ to -1, after which signals and the destructor do nothing.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& input) {
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies on the three standard streams stay open in the new program; the pipe ends
    // themselves were made close-on-exec and vanish there.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The child starts with SIGINT at its default, whatever the test runner set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    // Needed because this constructor makes the test process ignore SIGPIPE, and an ignored signal
    // would stay ignored in the next child.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags posix_spawn disregards the signal set and the mask given above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Takes args[0] as a path, with no search of PATH, and returns the error number instead of
    // setting errno.
    const int failed = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The destructor does not run when a constructor throws, so the parent's ends are closed by
    // hand here.
    if (failed != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // Test inputs are small, far below what a pipe holds. A child that exits
    // without reading them must not end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A child that has closed its input makes the write fail; the rest of the input is dropped
        // and the output can still be read.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

// Kills without a grace period; finish() then reads what is left, which closes the descriptors,
// and reaps the child so that no zombie remains.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        finish();
    }
}

bool ChildProcess::read_some() {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
    if (count == 0) return false;
    if (::poll(fds, count, -1) < 0) return errno == EINTR;
    for (nfds_t i = 0; i < count; ++i) {
        // An entry may be set for a hang-up alone; the read then returns 0 and the stream is
        // closed.
        if (fds[i].revents == 0) continue;
        // The position in `fds` does not tell the stream, as standard error moves to index 0 once
        // standard output is closed.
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

bool ChildProcess::read_until(const std::function<bool(const std::string&)>& until) {
    // The condition sees all output since the start, and is tested before any wait, so text
    // already read can satisfy it.
    while (!until(result_.out)) {
        if (!read_some()) return false;
    }
    return true;
}

void ChildProcess::send_signal(int signal) {
    // Once reaped, pid_ is -1, which kill would take as every process it may signal.
    if (pid_ > 0) ::kill(pid_, signal);
}

ChildResult ChildProcess::finish() {
    // Reading comes first: a child blocked on a full pipe could not exit, and waitpid would never
    // return.
    while (read_some()) {
    }
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
        // A child ended by SIGINT (2) gives 130.
        if (WIFSIGNALED(status)) result_.exit_code = 128 + WTERMSIG(status);
    }
    return result_;
}

ChildResult run_child(const std::vector<std::string>& argv, const std::string& input) {
    ChildProcess child(argv, input);
    return child.finish();
}
