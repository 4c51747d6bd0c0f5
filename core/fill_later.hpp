// Vectors whose new elements are left as they come (default-initialized) instead of zeroed.
//
// For large per-frame buffers that a parallel loop fills element by element: a std::vector
// clears its new memory on the calling thread before any worker runs, and for a buffer of
// megabytes that is the first touch of every page, one thread doing what the workers could
// share. With `FillLater` the pages are first touched by the threads that write them. Every
// element must be written before it is read.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace quorin {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    // A new element without arguments is default-initialized (left as it is for scalars).
    template <class U>
    void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using FillLater = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace quorin
