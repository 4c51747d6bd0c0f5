/*
 * Exercises the worker pool by holding its workers at known points and checking what runs, waits
 * or is refused meanwhile. Tasks block on a gate or signal through promises, so most orderings are
 * forced rather than timed. Several tests close the pool's scope before reading results, because
 * its destructor runs what is still queued. Objects that tasks capture by reference there are
 * declared outside that scope, so that they outlive late tasks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/pool.hpp"

namespace quorin::server {
namespace {

using Lane = WorkPool::Lane;
using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it.
struct Gate {
    std::promise<void> open_promise;
    // Must stay below open_promise: members initialise in declaration order, and this one takes
    // its future from that promise. Being shared, it lets several tasks wait at once.
    std::shared_future<void> opened = open_promise.get_future().share();
    // Call once per gate; a second set_value throws std::future_error.
    void open() { open_promise.set_value(); }
    void wait() const { opened.wait(); }
};

struct Log {
    // Guards order while workers append. The tests read order without it, after the pool is gone.
    std::mutex m;
    std::vector<std::string> order;
    void add(std::string s) {
        std::lock_guard l(m);
        order.push_back(std::move(s));
    }
};

TEST(WorkPool, RunsTasksFirstInFirstOut) {
    Log log;
    Gate gate;
    {
        WorkPool pool({.workers = 1, .queue = 16, .image_slots = 1});
        // Holds the only worker until all four named tasks are queued, so the log shows queue
        // order and not submission timing.
        ASSERT_TRUE(pool.submit(Lane::General, [&] { gate.wait(); }));
        // Only "b" takes the image lane; its slot is free, so it must keep its place between "a"
        // and "c".
        for (const char* name : {"a", "b", "c", "d"})
            ASSERT_TRUE(pool.submit(name[0] == 'b' ? Lane::Image : Lane::General, [&log, name] { log.add(name); }));
        gate.open();
    }  // the destructor runs what is queued
    EXPECT_EQ(log.order, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(WorkPool, RefusesWorkBeyondItsQueue) {
    Gate gate;
    std::atomic<int> ran{0};
    {
        WorkPool pool({.workers = 1, .queue = 2, .image_slots = 1});
        std::promise<void> started;
        ASSERT_TRUE(pool.submit(Lane::General, [&] {
            started.set_value();
            gate.wait();
            ++ran;
        }));
        // Without this wait the first task might still fill one of the two places, and the second
        // submit below would be refused.
        started.get_future().wait();  // the worker holds it; the queue is empty
        EXPECT_TRUE(pool.submit(Lane::General, [&] { ++ran; }));
        EXPECT_TRUE(pool.submit(Lane::Image, [&] { ++ran; }));
        EXPECT_FALSE(pool.submit(Lane::General, [&] { ++ran; }));
        EXPECT_FALSE(pool.submit(Lane::Image, [&] { ++ran; }));
        gate.open();
    }
    // The held task plus the two accepted ones; the refused two must never run.
    EXPECT_EQ(ran, 3);
}

TEST(WorkPool, ImageTasksWaitForASlotWithoutHoldingWorkers) {
    Gate gate;
    Log log;
    std::promise<void> image_started;
    {
        WorkPool pool({.workers = 3, .queue = 16, .image_slots = 1});
        ASSERT_TRUE(pool.submit(Lane::Image, [&] {
            image_started.set_value();
            gate.wait();
            log.add("image 1");
        }));
        image_started.get_future().wait();
        ASSERT_TRUE(pool.submit(Lane::Image, [&] { log.add("image 2"); }));
        // The second image waits for the slot; a small task behind it runs at once.
        std::promise<void> small_done;
        ASSERT_TRUE(pool.submit(Lane::General, [&] {
            log.add("small");
            small_done.set_value();
        }));
        // Waiting here before the gate opens puts "small" ahead of "image 1"; "image 2" comes last
        // because it needs the slot that "image 1" holds.
        EXPECT_EQ(small_done.get_future().wait_for(5s), std::future_status::ready);
        gate.open();
    }
    EXPECT_EQ(log.order, (std::vector<std::string>{"small", "image 1", "image 2"}));
}

TEST(WorkPool, AKeptImageSlotStaysTakenUntilReleased) {
    WorkPool pool({.workers = 2, .queue = 16, .image_slots = 1});
    ImageSlot kept;
    std::promise<void> first_done;
    ASSERT_TRUE(pool.submit(Lane::Image, [&](ImageSlot slot) {
        EXPECT_TRUE(slot);
        // Moving the slot out of the task is what keeps it taken after the task returns.
        kept = std::move(slot);
        first_done.set_value();
    }));
    first_done.get_future().wait();
    // A general task holds no slot.
    std::promise<bool> general_slot;
    ASSERT_TRUE(pool.submit(Lane::General, [&](ImageSlot slot) { general_slot.set_value(bool(slot)); }));
    auto general = general_slot.get_future();
    ASSERT_EQ(general.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(general.get());

    // The first task has returned, but its slot is still taken: the next image task waits.
    std::promise<void> second_ran;
    ASSERT_TRUE(pool.submit(Lane::Image, [&] { second_ran.set_value(); }));
    auto second = second_ran.get_future();
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    kept.release();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    kept.release();  // a second release frees nothing (a second free would wrap the count and stop the lane)
    std::promise<void> third_ran;
    ASSERT_TRUE(pool.submit(Lane::Image, [&] { third_ran.set_value(); }));
    EXPECT_EQ(third_ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(WorkPool, KeepsWorkingAfterATaskThrows) {
    std::promise<int> after;
    WorkPool pool({.workers = 1, .queue = 4, .image_slots = 1});
    // With one worker, the next task can run only if this exception does not end that worker.
    ASSERT_TRUE(pool.submit(Lane::General, [] { throw std::runtime_error("broken"); }));
    ASSERT_TRUE(pool.submit(Lane::General, [&] { after.set_value(7); }));
    auto f = after.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), 7);
}

}  // namespace
}  // namespace quorin::server
