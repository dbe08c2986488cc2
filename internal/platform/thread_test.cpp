#include "internal/platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/json.h"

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

struct StackBounds {
    uintptr_t low = 0;
    size_t size = 0;
};

StackBounds currentStack() {
    StackBounds b;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return b;
    void* addr = nullptr;
    ::pthread_attr_getstack(&attr, &addr, &b.size);
    ::pthread_attr_destroy(&attr);
    b.low = reinterpret_cast<uintptr_t>(addr);
    return b;
}

size_t residentBytes(const StackBounds& b) {
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> v(b.size / page);
    if (::mincore(reinterpret_cast<void*>(b.low), b.size, v.data()) != 0) return b.size;
    size_t n = 0;
    for (unsigned char c : v) n += c & 1;
    return n * page;
}

// The size of the process's futex table as the kernel reports it, in a fresh
// child process (no thread started yet) after SetFutexTableSlots(slots): 0
// for the system's shared table, -1 when the call failed, -2 when the child
// did not report.
int futexTableAfter(size_t slots) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!SetFutexTableSlots(slots)) ::_exit(255);
        int got = ::prctl(78 /* PR_FUTEX_HASH */, 2 /* PR_FUTEX_HASH_GET_SLOTS */);
        ::_exit(got < 0 || got > 254 ? 254 : got);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
    int code = WEXITSTATUS(status);
    return code == 255 ? -1 : code;
}

TEST(FutexTableTest, SetsTheProcessTable) {
    if (::prctl(78, 2) < 0) GTEST_SKIP() << "the kernel has no private futex tables";
    EXPECT_EQ(futexTableAfter(0), 0);  // the system's shared table
    EXPECT_EQ(futexTableAfter(128), 128);
    EXPECT_EQ(futexTableAfter(100), -1);  // not a power of two
}

TEST(ThreadStackTest, SetThreadStackSizeAppliesToLaterThreads) {
    // Not a size that the stacks the system keeps from ended threads (8 MB)
    // would serve: it hands one out for a request down to a quarter of it.
    constexpr size_t kSize = size_t(3) << 19;
    ASSERT_TRUE(SetThreadStackSize(kSize));
    size_t got = 0;
    std::thread([&] { got = currentStack().size; }).join();
    ASSERT_TRUE(SetThreadStackSize(kThreadStackSize));
    size_t back = 0;
    std::thread([&] { back = currentStack().size; }).join();
    EXPECT_GE(got, kSize);
    EXPECT_LT(got, kSize + (size_t(64) << 10));
    EXPECT_GE(back, kThreadStackSize);
}

// The deepest path known: JSON nested to the decoder's depth limit, decoded,
// encoded again, compacted and split. On a thread of the service's stack size
// it must leave a quarter of the stack unused.
TEST(ThreadStackTest, DeepestJSONFitsTheThreadStackSize) {
    ASSERT_TRUE(SetThreadStackSize(kThreadStackSize));
    std::string arrays = std::string(999, '[') + "1" + std::string(999, ']');
    std::string objects;
    for (int i = 0; i < 999; ++i) objects += "{\"a\":";
    objects += "1" + std::string(999, '}');
    size_t used = 0, size = 0;
    bool parsed = true;
    std::thread([&] {
        // A stack the system kept from an ended thread may hold its pages.
        ReleaseIdleThreadMemory();
        StackBounds b = currentStack();
        size = b.size;
        size_t before = residentBytes(b);
        for (const std::string* text : {&arrays, &objects}) {
            auto v = json::Parse(*text);
            parsed = parsed && v.has_value();
            if (v) {
                parsed = parsed && json::Encode(*v).has_value();
                parsed = parsed && !v->dump().empty();
            }
            parsed = parsed && json::Compact(*text).has_value();
        }
        parsed = parsed && json::SplitObject(objects).has_value();
        used = residentBytes(b) - before;
    }).join();
    EXPECT_TRUE(parsed);
    EXPECT_GE(size, kThreadStackSize);
    EXPECT_LT(used, kThreadStackSize / 4 * 3) << used << " bytes of stack used";
}

}  // namespace
}  // namespace tarnvale::platform
