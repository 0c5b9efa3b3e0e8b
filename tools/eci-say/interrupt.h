// Ctrl-C for eci-say: SIGINT (POSIX, interrupt_posix.cpp) or the console's
// Ctrl-C and Ctrl-Break (Windows, interrupt_windows.cpp) is turned into a call
// on a thread of its own, where the handler may make calls to the server,
// which a signal handler may not.
#pragma once

#include <functional>
#include <thread>

namespace client {

class InterruptWatcher {
public:
    // From construction on, every interrupt calls `on_interrupt` with the
    // number of interrupts so far (1 for the first). Only one watcher may exist.
    explicit InterruptWatcher(std::function<void(int count)> on_interrupt);
    // Puts the previous handling of interrupts back; waits for a running handler.
    ~InterruptWatcher();

    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

private:
    void run();

    std::function<void(int)> on_interrupt_;
    std::thread thread_;
};

}  // namespace client
