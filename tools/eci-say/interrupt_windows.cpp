#include "tools/eci-say/interrupt.h"

#include <condition_variable>
#include <mutex>

#include <windows.h>

namespace client {

namespace {

// The system runs console handlers on a thread of its own, which hands each
// Ctrl-C or Ctrl-Break to the watcher thread through these.
std::mutex interrupts_mutex;  // guards pending_interrupts and quitting
std::condition_variable interrupts_changed;
int pending_interrupts = 0;
bool quitting = false;

BOOL WINAPI on_console_event(DWORD event) {
    // Closing the console, logoff and shutdown end the process as before.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    {
        std::lock_guard lock(interrupts_mutex);
        ++pending_interrupts;
    }
    interrupts_changed.notify_all();
    return TRUE;
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void(int)> on_interrupt)
    : on_interrupt_(std::move(on_interrupt)) {
    {
        std::lock_guard lock(interrupts_mutex);
        pending_interrupts = 0;
        quitting = false;
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    thread_ = std::thread([this] { run(); });
}

InterruptWatcher::~InterruptWatcher() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    {
        std::lock_guard lock(interrupts_mutex);
        quitting = true;
    }
    interrupts_changed.notify_all();
    thread_.join();
}

void InterruptWatcher::run() {
    int count = 0;
    std::unique_lock lock(interrupts_mutex);
    for (;;) {
        interrupts_changed.wait(lock, [] { return quitting || pending_interrupts > 0; });
        if (quitting) return;
        --pending_interrupts;
        lock.unlock();
        on_interrupt_(++count);
        lock.lock();
    }
}

}  // namespace client
