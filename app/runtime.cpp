/*
 * Runs posted jobs on fixed sets of threads. post queues a job under the mutex and wakes one
 * thread, which runs it with the mutex released, so a job may itself post. join needs an earlier
 * stop, because a thread returns only once stopping_ is set and the queue is empty.
 */
#include "app/runtime.hpp"

#include <algorithm>

#include <pthread.h>

namespace quorin::app {

TaskPool::TaskPool(std::size_t threads, std::string name) : name_(std::move(name)) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { run(); });
        // Linux refuses thread names over 15 bytes; "quorin-blocking" just fits.
        pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
    }
}

TaskPool::~TaskPool() {
    stop();
    join();
}

void TaskPool::stop() {
    {
        std::lock_guard g(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
}

void TaskPool::join() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void TaskPool::post(std::function<void()> job) {
    {
        std::lock_guard g(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(job));
            // A moved-from function has an unspecified state; clearing it lets the test below tell
            // queued from dropped.
            job = nullptr;
        }
    }
    if (job) return;  // dropped: destroyed here, outside the lock
    ready_.notify_one();
}

void TaskPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock g(mutex_);
            ready_.wait(g, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

namespace {
// hardware_concurrency may return 0 when the count is unknown.
std::size_t hardware() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

// With 2 hardware threads this gives 2 workers and 4 blocking threads; with 16, 16 of each.
Runtime::Runtime() : workers(std::max<std::size_t>(2, hardware()), "quorin-worker"), blocking(std::max<std::size_t>(4, hardware()), "quorin-blocking") {}

Runtime::~Runtime() { stop_and_join(); }

void Runtime::stop_and_join() {
    workers.stop();
    blocking.stop();
    workers.join();
    blocking.join();
}

}  // namespace quorin::app
