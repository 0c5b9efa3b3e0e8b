#include "worker_pool.h"

namespace eci_server {

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void WorkerPool::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size() || threads_.size() >= max_threads_) {
        wake_.notify_one();
        return;
    }
    try {
        threads_.emplace_back([this] { run(); });
    } catch (...) {
        // No thread to be had: a busy thread of the pool runs the task later;
        // with none at all, the caller learns it could not be run.
        if (!threads_.empty()) return;
        tasks_.pop_back();
        throw;
    }
}

std::size_t WorkerPool::thread_count() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void WorkerPool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
        --idle_;
        if (tasks_.empty()) return;  // ending, and nothing left to run
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace eci_server
