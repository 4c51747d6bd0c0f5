// The background threads of the process: a pool of worker threads for the commands that run
// as tasks, and a separate pool for blocking work (image rendering) that the workers hand off
// and do not wait on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorin::app {

// A fixed set of threads running posted jobs in order of posting. Stopping the pool lets the
// jobs already posted run and drops (destroys unrun) every job posted afterwards; joining waits
// for the threads. Jobs catch what they throw (an escaping exception ends the process, as
// with any thread).
class TaskPool {
public:
    TaskPool(std::size_t threads, std::string name);
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    ~TaskPool();

    void post(std::function<void()> job);
    void stop();
    void join();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::string name_;
    std::vector<std::thread> threads_;
};

// The two pools the commands use.
struct Runtime {
    TaskPool workers;
    TaskPool blocking;

    // Sizes from the number of hardware threads: at least 2 workers and 4 blocking threads,
    // so that both beam panes' grabs and a remote call can render at once.
    Runtime();
    ~Runtime();
    // Stops both pools before joining either, so that a job of one may still post to the other;
    // returns once every job has ended. Calling it again does nothing.
    void stop_and_join();
};

}  // namespace quorin::app
