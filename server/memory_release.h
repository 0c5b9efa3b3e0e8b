// MemoryRelease: gives freed memory back to the system once the server's calls
// have gone quiet. A burst of calls (a client opening and resetting thousands
// of streams at once) makes gRPC allocate hundreds of MiB that are freed as
// the calls end; the C library would keep them, and the server would stay at
// its peak size for good. Checked once a `quiet` period: when calls were made
// in the period before but none in the last, the memory is released once.
// A stream's own call counts when it opens, so the release may run a period
// or two into the first utterance on a new stream; it takes milliseconds and
// holds no lock that speech needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace eci_server {

class MemoryRelease {
public:
    // A count that grows with every call the server takes.
    using CallCount = std::function<std::uint64_t()>;
    using Release = std::function<void()>;

    MemoryRelease(CallCount calls, Release release, std::chrono::milliseconds quiet);
    ~MemoryRelease();
    MemoryRelease(const MemoryRelease&) = delete;
    MemoryRelease& operator=(const MemoryRelease&) = delete;

    // One check, as the thread makes every `quiet` period: releases when
    // calls were made before the last check but none since.
    void check();

private:
    void run();

    CallCount calls_;
    Release release_;
    const std::chrono::milliseconds quiet_;
    // Guards the fields below.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    std::uint64_t calls_seen_ = 0;
    bool released_ = true;  // nothing to give back before the first call
    std::thread thread_;
};

}  // namespace eci_server
