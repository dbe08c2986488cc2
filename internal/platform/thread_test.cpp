#include "internal/platform/thread.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace tarnvale::platform {
namespace {

uintptr_t pageOf(const void* p) {
    return reinterpret_cast<uintptr_t>(p) & ~(static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1);
}

bool resident(uintptr_t page) {
    unsigned char v = 0;
    if (::mincore(reinterpret_cast<void*>(page), 1, &v) != 0) return false;
    return (v & 1) != 0;
}

// A call that touches 256 kB of stack and returns the address of its deepest byte.
__attribute__((noinline)) uintptr_t deepCall() {
    volatile char buf[256 * 1024];
    for (size_t i = 0; i < sizeof buf; i += 512) buf[i] = static_cast<char>(i);
    return pageOf(const_cast<char*>(&buf[0]));
}

TEST(ReleaseIdleThreadMemoryTest, DropsDeepStackPagesAndKeepsLiveFrames) {
    bool deepWasResident = false, deepResidentAfter = true, liveKept = false, deepAgain = false;
    std::thread t([&] {
        // Live data in this frame and in the frames above it must survive.
        char live[8192];
        for (size_t i = 0; i < sizeof live; ++i) live[i] = static_cast<char>(i * 7);
        uintptr_t deep = deepCall();
        deepWasResident = resident(deep);
        ReleaseIdleThreadMemory();
        deepResidentAfter = resident(deep);
        bool same = true;
        for (size_t i = 0; i < sizeof live; ++i) same = same && live[i] == static_cast<char>(i * 7);
        liveKept = same;
        // The stack works as before once a call reaches the dropped pages.
        deepAgain = deepCall() == deep && resident(deep);
    });
    t.join();
    EXPECT_TRUE(deepWasResident);
    EXPECT_FALSE(deepResidentAfter);
    EXPECT_TRUE(liveKept);
    EXPECT_TRUE(deepAgain);
}

TEST(ReleaseIdleThreadMemoryTest, MainThreadAndRepeatedCallsAreHarmless) {
    char live[64];
    std::memset(live, 'x', sizeof live);
    ReleaseIdleThreadMemory();  // the main thread's stack is left alone
    ReleaseIdleThreadMemory();
    ReleaseFreeMemory();
    for (char c : live) ASSERT_EQ(c, 'x');
}

}  // namespace
}  // namespace tarnvale::platform
