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
#include <vector>

namespace quorin::server {

class WorkPool {
public:
    enum class Lane { General, Image };

    struct Limits {
        unsigned workers = 4;
        std::size_t queue = 1024;  // tasks waiting, both lanes together
        unsigned image_slots = 2;  // image tasks running at once
    };

    explicit WorkPool(Limits limits);
    // Runs every task still queued, then joins the workers.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues `task`; false (and `task` dropped unrun) when the queue is full. A task that
    // throws is caught and ignored: tasks report their own failures.
    bool submit(Lane lane, std::function<void()> task);

    // Called from inside a running image task: its slot stays taken after the task returns,
    // until the returned function is called (from any thread; calls after the first do
    // nothing). A call keeps its slot this way until its reply has been sent, so the large
    // replies held at once are bounded too, not only the renders. Anywhere else it keeps
    // nothing and returns a function that does nothing.
    std::function<void()> keep_image_slot();

    const Limits& limits() const { return limits_; }

private:
    struct Entry {
        std::uint64_t seq;
        std::function<void()> task;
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
