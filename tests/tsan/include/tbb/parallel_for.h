// The thread-sanitizer build's tbb::parallel_for: it runs the body on the calling thread, and
// this folder comes first on that build's include path only. The system's TBB library is not
// built with the thread sanitizer, so handing ranges to its worker threads, joining them, and
// re-using its task memory (also between the threads that call parallel_for, which may run
// each other's tasks) all happen out of the sanitizer's sight and show as races that are not
// there. Without TBB threads every report is about the threads the code starts itself.
//
// Only the forms the core calls: a blocked_range with a body, and optionally a partitioner.
// With the simple partitioner the body gets pieces of at most the range's grain size, as the
// real one gives it; otherwise it gets the whole range at once, which any body must accept.
#pragma once

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/partitioner.h>

namespace tbb {

template <typename Value, typename Body>
void parallel_for(const blocked_range<Value>& range, const Body& body) {
    if (!range.empty()) body(range);
}

template <typename Value, typename Body, typename Partitioner>
void parallel_for(const blocked_range<Value>& range, const Body& body, const Partitioner&) {
    parallel_for(range, body);
}

template <typename Value, typename Body>
void parallel_for(const blocked_range<Value>& range, const Body& body, const simple_partitioner&) {
    const auto grain = range.grainsize();
    for (Value begin = range.begin(); begin != range.end();) {
        const Value end = static_cast<Value>(begin + std::min<decltype(range.end() - begin)>(grain, range.end() - begin));
        body(blocked_range<Value>(begin, end, grain));
        begin = end;
    }
}

}  // namespace tbb
