// Does a thread keep its own identity across a signal handler? Two threads;
// the second sends SIGINT to the whole process a hundred times while the
// first spins, comparing pthread_self() (read through the thread pointer)
// with its value from before. Exits 0 when it never changed and the second
// thread joins, 1 otherwise. Every correct kernel passes; scripts/check-i386
// runs it under the emulator to learn whether signal tests can run there.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

namespace {

std::atomic<int> handled{0};

void on_signal(int) { handled.fetch_add(1); }

// Called through a volatile pointer, so that each call reads the thread
// pointer again (pthread_self is declared const and would be hoisted).
pthread_t (*volatile read_self)() = pthread_self;

}  // namespace

int main() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    constexpr int signals = 100;
    const pthread_t self = read_self();
    std::thread sender([] {
        for (int i = 0; i < signals; ++i) {
            const int before = handled.load();
            kill(getpid(), SIGINT);
            while (handled.load() == before)
                usleep(100);
        }
    });
    long changed = 0;
    while (handled.load() < signals) {
        if (!pthread_equal(read_self(), self)) ++changed;
    }
    bool joined = true;
    try {
        sender.join();
    } catch (const std::system_error& error) {
        std::printf("joining the other thread failed: %s\n", error.what());
        joined = false;
        sender.detach();
    }
    std::printf("%d signals; the main thread saw another identity %ld times\n", handled.load(), changed);
    return changed == 0 && joined ? 0 : 1;
}
