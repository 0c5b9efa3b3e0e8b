/*
 * Carries SIGINT as bytes through a pipe to a thread that runs the callback with a running count.
 * The pipe and the saved action are globals, so a second watcher would overwrite the first one's.
 */
#include "tools/eci-say/interrupt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace client {

namespace {

// The pipe from the signal handler to the watcher thread; the handler only
// writes one byte, which is safe in a signal handler.
int pipe_fds[2] = {-1, -1};
struct sigaction previous_action;

constexpr char interrupt_byte = 'i';
constexpr char quit_byte = 'q';

void on_sigint(int) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved_errno = errno;
    const char byte = interrupt_byte;
    [[maybe_unused]] const ssize_t ignored = ::write(pipe_fds[1], &byte, 1);
    errno = saved_errno;
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void(int)> on_interrupt)
    : on_interrupt_(std::move(on_interrupt)) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::perror("eci-say: pipe");
        std::exit(1);
    }
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // The pipe must be open by now; bytes written before the thread starts wait in it.
    sigaction(SIGINT, &action, &previous_action);
    thread_ = std::thread([this] { run(); });
}

InterruptWatcher::~InterruptWatcher() {
    sigaction(SIGINT, &previous_action, nullptr);
    // Queues behind earlier interrupt bytes, so run() still hands those to the callback before it
    // returns.
    const char byte = quit_byte;
    while (::write(pipe_fds[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    pipe_fds[0] = pipe_fds[1] = -1;
}

void InterruptWatcher::run() {
    int count = 0;
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(pipe_fds[0], &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || byte == quit_byte) return;
        on_interrupt_(++count);
    }
}

}  // namespace client
