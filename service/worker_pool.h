// WorkerPool: threads for the work of calls that may block for long, kept
// off gRPC's own event threads: bringing an engine up (Init) and handing an
// utterance to an engine that may speak inside eciSynthesize and wait there
// for a slow reader (one known to return at once is handed it on the call's
// own reaction, see TtsReactor::synthesize). A thread is started only when every thread of
// the pool is busy, up to a maximum; started threads stay for the pool's life.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace eci_server {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t max_threads) : max_threads_(max_threads) {}
    // Runs what was posted, then joins every thread.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `task` on a thread of the pool. Tasks are taken in the order
    // posted, but run at once on as many threads as are free, so one may end
    // before an earlier one (a call posts its next task only once its last
    // has run). A task must not throw.
    void post(std::function<void()> task);

    std::size_t thread_count();

private:
    void run();

    const std::size_t max_threads_;
    // Guards everything below.
    std::mutex mutex_;
    std::condition_variable wake_;  // a thread waits here for a task or the end
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;  // threads waiting for a task
    bool ending_ = false;
};

}  // namespace eci_server
