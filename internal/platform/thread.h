// What a thread holds for itself and can give back between tasks.
#pragma once

#include <cstddef>

namespace tarnvale::platform {

// The stack size of the service's threads. A burst runs thousands of them:
// at the system's usual 8 MB each they reserve tens of gigabytes of address
// space, which a system that does not overcommit memory refuses, and where
// transparent huge pages are always on, a 2 MB stretch of a stack can be
// backed by a huge page for the few pages a thread touches. The deepest path
// measured, a JSON text nested to the decoder's depth limit, takes 164 kB;
// under the sanitizers, whose frames are many times larger, about 4 MB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kThreadStackSize = size_t(8) << 20;
#else
inline constexpr size_t kThreadStackSize = size_t(1) << 20;
#endif

// Makes size the stack size of every thread the process starts from now on,
// std::thread's included; false when the system refuses it. Called before
// the first thread starts.
bool SetThreadStackSize(size_t size);

// Gives the process a table of futex waiters (the kernel's record of every
// thread waiting in a mutex or condition variable) of slots buckets; 0 puts
// it back on the system's shared table. Since Linux 6.17 a process gets a
// private table of at most four buckets per CPU: with thousands of parked
// delivery threads each bucket holds hundreds of them, and every wake-up,
// even of one thread, walks its bucket's list. False where the kernel has no
// private tables or refuses; called before the first thread starts.
bool SetFutexTableSlots(size_t slots);

// Gives back what the calling thread holds only for work it has finished:
// the allocator's cache of the blocks this thread freed (tcmalloc keeps one
// per thread, so each of thousands of threads that wait would keep the
// buffers of its last task), and the pages of its stack below the caller's
// frame, which deeper calls that have returned touched and the thread would
// otherwise keep for the rest of its life. For a thread about to wait long
// (a worker between tasks, a caller waiting its turn); the thread stays
// fully usable.
void ReleaseIdleThreadMemory();

// Hands the memory that the allocator keeps free back to the system, as
// after a burst of work has ended.
void ReleaseFreeMemory();

}  // namespace tarnvale::platform
