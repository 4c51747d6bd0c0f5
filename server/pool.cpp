/*
 * Workers share two queues, one per lane, and the sequence number given on submit merges them back
 * into arrival order. An image task leaves its queue only when a slot is free, and the ImageSlot
 * passed to it returns that slot when released or destroyed, possibly long after the task ended.
 * One mutex guards the queues, the slot count and the stop flag.
 */
#include "server/pool.hpp"

#include <algorithm>
#include <mutex>

namespace quorin::server {

ImageSlot& ImageSlot::operator=(ImageSlot&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::exchange(other.pool_, nullptr);
    }
    return *this;
}

void ImageSlot::release() {
    if (WorkPool* pool = std::exchange(pool_, nullptr)) pool->release_image_slot();
}

WorkPool::WorkPool(Limits limits) : limits_(limits) {
    // With zero slots a queued image task could never run, and the destructor would wait for it
    // forever.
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
    return submit(lane, [task = std::move(task)](ImageSlot) { task(); });
}

bool WorkPool::submit(Lane lane, std::function<void(ImageSlot)> task) {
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
        // With image 5 and general 7 in front, 5 goes first; if no slot is free, 7 overtakes it.
        const bool take_image = image_ok && (general_.empty() || image_.front().seq < general_.front().seq);
        if (!take_image && general_.empty()) {
            if (stopping_ && image_.empty()) return;
            ready_.wait(lock);
            continue;
        }
        auto& queue = take_image ? image_ : general_;
        std::function<void(ImageSlot)> task = std::move(queue.front().task);
        queue.pop_front();
        if (take_image) ++images_running_;
        lock.unlock();
        try {
            task(take_image ? ImageSlot(this) : ImageSlot());
        } catch (...) {
            // A task reports its own failure; nothing escapes into the worker.
        }
        // Destroys the task's captures while unlocked: an ImageSlot among them locks the mutex in
        // its release and would deadlock.
        task = nullptr;
        lock.lock();
    }
}

void WorkPool::release_image_slot() {
    {
        std::lock_guard lock(mutex_);
        --images_running_;
    }
    // One waiter may take the next image task; during shutdown the others must wake too, to see
    // the queue empty and return.
    ready_.notify_all();
}

}  // namespace quorin::server
