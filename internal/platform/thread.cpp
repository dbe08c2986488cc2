#include "internal/platform/thread.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>

namespace tarnvale::platform {

namespace {

using VoidFn = void (*)();

// The profiling allocator's entry points where the program is linked with it
// (tcmalloc); absent under the sanitizers' allocators and glibc's, whose
// per-thread caches are a few kilobytes at most.
VoidFn allocatorEntry(const char* name) {
    return reinterpret_cast<VoidFn>(::dlsym(RTLD_DEFAULT, name));
}

uintptr_t pageSize() {
    static const uintptr_t size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// The calling thread's stack, [low, high); low 0 when unknown. Asked once per
// thread; never for the main thread, whose stack the system grows on demand
// (and whose bounds cost a read of the process's memory map).
struct StackRange {
    uintptr_t low = 0, high = 0;
};

const StackRange& threadStack() {
    thread_local StackRange range;
    thread_local bool asked = false;
    if (asked) return range;
    asked = true;
    if (::gettid() == ::getpid()) return range;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return range;
    void* addr = nullptr;
    size_t size = 0;
    if (::pthread_attr_getstack(&attr, &addr, &size) == 0) {
        range.low = reinterpret_cast<uintptr_t>(addr);
        range.high = range.low + size;
    }
    ::pthread_attr_destroy(&attr);
    return range;
}

// Drops the pages of the stack from its lowest address up to a page below
// the caller's frame: what lies there belongs to calls that have returned.
// The pages read as zeros again when a later call reaches them. Nothing is
// dropped when the frame is not on the thread's own stack (a coroutine's).
__attribute__((noinline)) void trimStack() {
    const StackRange& stack = threadStack();
    uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (stack.low == 0 || sp <= stack.low || sp >= stack.high) return;
    uintptr_t page = pageSize();
    // One page of margin under this frame, for the system call's own frames.
    uintptr_t top = (sp & ~(page - 1)) - page;
    if (top <= stack.low) return;
    ::madvise(reinterpret_cast<void*>(stack.low), top - stack.low, MADV_DONTNEED);
}

}  // namespace

bool SetThreadStackSize(size_t size) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    bool ok =
        ::pthread_attr_setstacksize(&attr, size) == 0 && ::pthread_setattr_default_np(&attr) == 0;
    ::pthread_attr_destroy(&attr);
    return ok;
}

bool SetFutexTableSlots(size_t slots) {
    // From <linux/prctl.h> of Linux 6.17, which the build system may predate.
    constexpr int kPrFutexHash = 78;
    constexpr unsigned long kPrFutexHashSetSlots = 1;
    return ::prctl(kPrFutexHash, kPrFutexHashSetSlots, static_cast<unsigned long>(slots), 0UL) ==
           0;
}

void ReleaseIdleThreadMemory() {
    static const VoidFn idle = allocatorEntry("MallocExtension_MarkThreadTemporarilyIdle");
    if (idle) idle();
    trimStack();
}

void ReleaseFreeMemory() {
    static const VoidFn release = allocatorEntry("MallocExtension_ReleaseFreeMemory");
    if (release) {
        release();
    } else {
        ::malloc_trim(0);
    }
}

}  // namespace tarnvale::platform
