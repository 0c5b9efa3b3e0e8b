/*
 * Runs a timed loop on its own thread that compares the call count and the heap figures with what
 * earlier rounds recorded, and invokes the release callback when either comparison calls for it.
 * The constructor takes the baselines before starting the thread; the destructor wakes and joins
 * it. The mutex covers only the bookkeeping, so the callbacks run without it.
 */
#include "server/memory_release.h"

#include <algorithm>

namespace eci_server {

MemoryRelease::MemoryRelease(CallCount calls, MemoryUseQuery memory_use, Release release,
                             std::chrono::milliseconds period, std::uint64_t held_threshold)
    : calls_(std::move(calls)),
      memory_use_(std::move(memory_use)),
      release_(std::move(release)),
      period_(period),
      held_threshold_(held_threshold),
      calls_seen_(calls_()) {
    if (const auto use = memory_use_()) held_floor_ = held_resident(*use);
    thread_ = std::thread([this] { run(); });
}

MemoryRelease::~MemoryRelease() {
    {
        // Setting the flag under the mutex keeps the wakeup from falling between the loop's test
        // of it and its sleep.
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

bool MemoryRelease::check(Clock::time_point now) {
    const std::uint64_t calls = calls_();
    const std::optional<platform::MemoryUse> use = memory_use_();
    {
        std::lock_guard lock(mutex_);
        bool burst_over = false;
        if (calls != calls_seen_) {
            calls_seen_ = calls;
            calls_released_ = false;
        } else {
            burst_over = !calls_released_;
        }
        bool held_grown = false;
        if (use) {
            const std::uint64_t held = held_resident(*use);
            held_floor_ = std::min(held_floor_.value_or(held), held);
            // The line above keeps the floor at or below `held`, so the subtraction cannot wrap.
            // With a floor of 100 MiB and a threshold of 64, 170 held counts as grown if
            // freed_held is also at least 64.
            held_grown = held - *held_floor_ >= held_threshold_ && use->freed_held >= held_threshold_;
        }
        if (!burst_over && !held_grown) return false;
        // Returning here leaves calls_released_ false, so a burst's end stays pending for a later
        // check.
        if (last_release_ &&
            now - *last_release_ < (release_left_growth_ ? retry_periods * period_ : period_))
            return false;
        last_release_ = now;
        calls_released_ = true;
    }
    release_();
    // What the release left lowers the floor; growth it could not give back
    // stays counted, and is tried again later.
    const std::optional<platform::MemoryUse> after = memory_use_();
    std::lock_guard lock(mutex_);
    if (after) {
        const std::uint64_t left = held_resident(*after);
        // Measured against the old floor, before the next line can lower it.
        release_left_growth_ = held_floor_ && left >= *held_floor_ + held_threshold_;
        held_floor_ = std::min(held_floor_.value_or(left), left);
    } else {
        release_left_growth_ = false;
        held_floor_.reset();
    }
    return true;
}

void MemoryRelease::run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period_, [this] { return ending_; })) {
        lock.unlock();
        check(Clock::now());
        lock.lock();
    }
}

}  // namespace eci_server
