// Counts the bytes a program allocates, for the "total_alloc" figure, in a
// program linked with the profiling allocator: its allocation functions are
// replaced by ones that add the size to a per-thread count and go on to the
// allocator's own entry points. The allocator's allocation hook would give
// the same count but turns off its fast allocation path for every call.
//
// Linked only into programs that tarnvale_profiling_allocator names; the
// server's statistics find the count through a weak reference.
#include <gperftools/tcmalloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace {

std::atomic<uint64_t> allocatedTotal{0};

// Each thread hands its count on once it passes a mebibyte, so counting
// costs no shared write per allocation; the total lags by less than that per
// thread. Plain data without a constructor: usable from the first
// allocation of a thread on.
thread_local uint64_t pending = 0;

inline void count(size_t n) {
    pending += n;
    if (pending >= (uint64_t(1) << 20)) {
        allocatedTotal.fetch_add(pending, std::memory_order_relaxed);
        pending = 0;
    }
}

}  // namespace

extern "C" uint64_t tarnvale_allocated_bytes_total() {
    return allocatedTotal.load(std::memory_order_relaxed);
}

extern "C" void* malloc(size_t n) noexcept {
    count(n);
    return tc_malloc(n);
}

extern "C" void* calloc(size_t n, size_t size) noexcept {
    count(n * size);
    return tc_calloc(n, size);
}

extern "C" void* realloc(void* p, size_t n) noexcept {
    count(n);
    return tc_realloc(p, n);
}

void* operator new(size_t n) {
    count(n);
    return tc_new(n);
}

void* operator new[](size_t n) {
    count(n);
    return tc_newarray(n);
}

void* operator new(size_t n, const std::nothrow_t& t) noexcept {
    count(n);
    return tc_new_nothrow(n, t);
}

void* operator new[](size_t n, const std::nothrow_t& t) noexcept {
    count(n);
    return tc_newarray_nothrow(n, t);
}

void* operator new(size_t n, std::align_val_t al) {
    count(n);
    return tc_new_aligned(n, al);
}

void* operator new[](size_t n, std::align_val_t al) {
    count(n);
    return tc_newarray_aligned(n, al);
}

void* operator new(size_t n, std::align_val_t al, const std::nothrow_t& t) noexcept {
    count(n);
    return tc_new_aligned_nothrow(n, al, t);
}

void* operator new[](size_t n, std::align_val_t al, const std::nothrow_t& t) noexcept {
    count(n);
    return tc_newarray_aligned_nothrow(n, al, t);
}
