// What a thread holds for itself and can give back between tasks.
#pragma once

namespace tarnvale::platform {

// Gives back what the calling thread holds only for work it has finished:
// the allocator's cache of the blocks this thread freed (tcmalloc keeps one
// per thread, so each of thousands of threads that wait would keep the
// buffers of its last task), and the pages of its stack below the caller's
// frame, which one deep call touched and the thread would otherwise keep for
// the rest of its life. For a worker between tasks, called from a shallow
// frame; the thread stays fully usable.
void ReleaseIdleThreadMemory();

// Gives back the allocator's cache of the blocks the calling thread freed,
// for a thread about to wait long: thousands of waiting threads would each
// keep theirs.
void ReleaseThreadCache();

// Hands the memory that the allocator keeps free back to the system, as
// after a burst of work has ended.
void ReleaseFreeMemory();

}  // namespace tarnvale::platform
