// MemoryRelease: gives memory the server has freed back to the system. A
// burst of calls (a client opening and resetting thousands of streams at
// once) makes gRPC allocate hundreds of MiB that are freed as the calls end;
// the C library would keep them, and the server would stay at its peak size.
//
// A thread of its own checks once a `period` (a second in the server) and
// releases, at most once a period, when either
//   - calls were made in the period before but none in the last (a burst has
//     ended), or
//   - the memory the heap holds freed and still resident has grown by
//     `held_threshold` over the least seen, so that a client that keeps
//     calling (a screen reader's every keystroke) does not keep the server at
//     a burst's size. Resident minus allocated is what grows when freed pages
//     stay in memory; the heap's own count of freed bytes cannot tell,
//     since it also counts pages already given back.
// A release that left `held_threshold` or more of that growth in memory (the
// heap could not give it back yet, for instance while a burst's last calls
// still held pages) is tried again after `retry_periods` periods, not every
// period: it keeps its growth until it goes back.
// The second rule needs the heap's figures (platform::memory_use); where
// there are none (Windows), only the first applies.
//
// Releasing walks the heap under its locks, on this thread: milliseconds,
// up to some tenths of a second when hundreds of MiB go back. It can run
// while a stream speaks, since a stream's own call counts when it opens (the
// first rule may then fire a period or two into the first utterance of a
// new stream) and steady use meets the second; it holds no lock of the
// server's, and a call waits at most for the heap's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/platform.h"

namespace eci_server {

class MemoryRelease {
public:
    using Clock = std::chrono::steady_clock;
    // A count that grows with every call the server takes.
    using CallCount = std::function<std::uint64_t()>;
    // The heap's figures now, or none where they are unknown.
    using MemoryUseQuery = std::function<std::optional<platform::MemoryUse>()>;
    using Release = std::function<void()>;

    MemoryRelease(CallCount calls, MemoryUseQuery memory_use, Release release,
                  std::chrono::milliseconds period, std::uint64_t held_threshold);
    ~MemoryRelease();
    MemoryRelease(const MemoryRelease&) = delete;
    MemoryRelease& operator=(const MemoryRelease&) = delete;

    // One check at `now`, as the thread makes every period: releases when a
    // rule above says so and no release was made less than a period before.
    // True when it released.
    bool check(Clock::time_point now);

    // Periods between tries when a release could not give the growth back.
    static constexpr int retry_periods = 5;

private:
    void run();
    // Freed memory still resident, as far as the figures tell: what is in
    // memory and not allocated (it also holds the program's code and stacks,
    // which the growth compared against leaves out).
    static std::uint64_t held_resident(const platform::MemoryUse& use) {
        return use.resident > use.allocated ? use.resident - use.allocated : 0;
    }

    CallCount calls_;
    MemoryUseQuery memory_use_;
    Release release_;
    const std::chrono::milliseconds period_;
    const std::uint64_t held_threshold_;
    // Guards the fields below.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    std::uint64_t calls_seen_ = 0;
    bool calls_released_ = true;  // nothing to give back before the first call
    std::optional<Clock::time_point> last_release_;
    // The least freed-and-resident memory seen: what the second rule
    // measures growth from.
    std::optional<std::uint64_t> held_floor_;
    // The last release left its growth in memory: the next waits longer.
    bool release_left_growth_ = false;
    std::thread thread_;
};

}  // namespace eci_server
