// The server's own work pool: a fixed set of threads that run calls first in, first out.
//
// The queue is bounded, so a flood of calls is refused instead of piling up, and the image
// lane runs at most a few tasks at a time (a large grab holds tens of MiB, until its reply has
// been sent); an image task that waits for its turn waits in the queue, never on a worker, so
// small calls behind it go on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorin::server {

class WorkPool;

// The image slot a running image task holds (empty for other tasks). Destroying or releasing
// it gives the slot back; a task that moves it elsewhere keeps the slot taken until then, so
// that a call holds its slot until its reply has been sent, and the large replies held at once
// are bounded too, not only the renders.
class ImageSlot {
public:
    ImageSlot() = default;
    ImageSlot(ImageSlot&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    ImageSlot& operator=(ImageSlot&& other) noexcept;
    ImageSlot(const ImageSlot&) = delete;
    ImageSlot& operator=(const ImageSlot&) = delete;
    ~ImageSlot() { release(); }

    // Gives the slot back now; later calls do nothing.
    void release();
    explicit operator bool() const { return pool_ != nullptr; }

private:
    friend class WorkPool;
    explicit ImageSlot(WorkPool* pool) : pool_(pool) {}
    WorkPool* pool_ = nullptr;
};

class WorkPool {
public:
    enum class Lane { General, Image };

    struct Limits {
        unsigned workers = 4;
        std::size_t queue = 1024;  // tasks waiting, both lanes together
        unsigned image_slots = 2;  // image tasks running at once
    };

    explicit WorkPool(Limits limits);
    // Runs every task still queued, then joins the workers. Every slot handed out must have
    // been given back before.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues `task`; false (and `task` dropped unrun) when the queue is full. A task that
    // throws is caught and ignored: tasks report their own failures. An image task is given
    // its slot.
    bool submit(Lane lane, std::function<void(ImageSlot)> task);
    bool submit(Lane lane, std::function<void()> task);

    const Limits& limits() const { return limits_; }

private:
    friend class ImageSlot;
    struct Entry {
        std::uint64_t seq;
        std::function<void(ImageSlot)> task;
    };
    void work();
    void release_image_slot();

    Limits limits_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Entry> general_;
    std::deque<Entry> image_;
    unsigned images_running_ = 0;
    std::uint64_t next_seq_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quorin::server
