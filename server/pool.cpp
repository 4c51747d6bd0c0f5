#include "server/pool.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

namespace quorin::server {
namespace {

// The task a worker thread is running, for keep_image_slot.
struct Running {
    const WorkPool* pool;
    bool image;
    bool kept = false;
};
thread_local Running* t_running = nullptr;

}  // namespace

WorkPool::WorkPool(Limits limits) : limits_(limits) {
    limits_.workers = std::max(1u, limits_.workers);
    limits_.image_slots = std::max(1u, limits_.image_slots);
    threads_.reserve(limits_.workers);
    for (unsigned i = 0; i < limits_.workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
}

bool WorkPool::submit(Lane lane, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (general_.size() + image_.size() >= limits_.queue) return false;
        auto& queue = lane == Lane::Image ? image_ : general_;
        queue.push_back({next_seq_++, std::move(task)});
    }
    ready_.notify_one();
    return true;
}

void WorkPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The oldest task that may run now: an image task only while a slot is free.
        const bool image_ok = !image_.empty() && images_running_ < limits_.image_slots;
        const bool take_image = image_ok && (general_.empty() || image_.front().seq < general_.front().seq);
        if (!take_image && general_.empty()) {
            if (stopping_ && image_.empty()) return;
            ready_.wait(lock);
            continue;
        }
        auto& queue = take_image ? image_ : general_;
        std::function<void()> task = std::move(queue.front().task);
        queue.pop_front();
        if (take_image) ++images_running_;
        lock.unlock();
        Running running{this, take_image};
        t_running = &running;
        try {
            task();
        } catch (...) {
            // A task reports its own failure; nothing escapes into the worker.
        }
        t_running = nullptr;
        task = nullptr;
        lock.lock();
        if (take_image && !running.kept) {
            --images_running_;
            ready_.notify_all();  // an image task may have waited for this slot
        }
    }
}

std::function<void()> WorkPool::keep_image_slot() {
    Running* r = t_running;
    if (!r || r->pool != this || !r->image || r->kept) return [] {};
    r->kept = true;
    auto once = std::make_shared<std::once_flag>();
    return [this, once] { std::call_once(*once, [this] { release_image_slot(); }); };
}

void WorkPool::release_image_slot() {
    {
        std::lock_guard lock(mutex_);
        --images_running_;
    }
    ready_.notify_all();
}

}  // namespace quorin::server
