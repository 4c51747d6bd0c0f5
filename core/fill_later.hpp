// Vectors whose new elements are left as they come (default-initialized) instead of zeroed.
//
// For large per-frame buffers that a parallel loop fills element by element: a std::vector
// clears its new memory on the calling thread before any worker runs, and for a buffer of
// megabytes that is the first touch of every page, one thread doing what the workers could
// share. With `FillLater` the pages are first touched by the threads that write them. Every
// element must be written before it is read.
//
// Buffers of megabytes are mapped on their own in huge pages where the system offers them
// (2 MB each): a frame's fresh buffers would otherwise take thousands of page faults, each of
// which costs several microseconds in a virtual machine.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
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

    // Buffers from this size on are mapped on their own, rounded up to whole huge pages.
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
    static constexpr std::size_t kMapped = 2 * kHugePage;

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (n > std::size_t(-1) / sizeof(T) || bytes < kMapped) return std::allocator<T>::allocate(n);
        const std::size_t size = rounded(bytes);
        // One huge page more than needed, to start on a huge-page boundary; the rest goes back.
        void* m = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        const auto base = reinterpret_cast<std::uintptr_t>(m);
        const std::uintptr_t start = (base + kHugePage - 1) & ~(kHugePage - 1);
        if (start > base) ::munmap(m, start - base);
        if (const std::size_t after = base + kHugePage - start; after > 0)
            ::munmap(reinterpret_cast<void*>(start + size), after);
        ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);  // a hint; fine if refused
        return reinterpret_cast<T*>(start);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMapped) return std::allocator<T>::deallocate(p, n);
        ::munmap(static_cast<void*>(p), rounded(bytes));
    }
    static std::size_t rounded(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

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
