#include "server/memory_release.h"

namespace eci_server {

MemoryRelease::MemoryRelease(CallCount calls, Release release, std::chrono::milliseconds quiet)
    : calls_(std::move(calls)), release_(std::move(release)), quiet_(quiet), calls_seen_(calls_()) {
    thread_ = std::thread([this] { run(); });
}

MemoryRelease::~MemoryRelease() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void MemoryRelease::check() {
    const std::uint64_t now = calls_();
    {
        std::lock_guard lock(mutex_);
        if (now != calls_seen_) {
            calls_seen_ = now;
            released_ = false;
            return;
        }
        if (released_) return;
        released_ = true;
    }
    release_();
}

void MemoryRelease::run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, quiet_, [this] { return ending_; })) {
        lock.unlock();
        check();
        lock.lock();
    }
}

}  // namespace eci_server
