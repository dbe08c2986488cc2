/*
 * Exercises the profiling routes over HTTP against a server that runs inside the test process,
 * which is why its command line and function addresses can be compared directly with the answers.
 * A spinning function with an unmangled name gives the symbol lookup and the CPU profile something
 * known to find. The heap checks adapt to whether the profiling allocator is present, and the
 * google-pprof check is skipped where the tool is missing. One further test needs no server and
 * checks that the allocation total grows for several ways of allocating.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "internal/server/test_host.h"

// Work for the CPU profile to find, by a name the symbol lookup must give.
extern "C" __attribute__((noinline)) uint64_t tarnvaleProfiledSpin(std::atomic<bool>* stop) {
    uint64_t x = 1;
    // The flag carries no other data between threads, so relaxed order is enough. It is read once
    // per 100000 steps, which leaves the time to the arithmetic; the unsigned product simply
    // wraps.
    while (!stop->load(std::memory_order_relaxed)) {
        for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    return x;
}

namespace tarnvale::server {
namespace {

using testing::ServedIntegration;

// Returns what the command wrote to standard output, and "" if it could not be started. The exit
// status is not reported, so callers judge by the text.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

TEST_F(ServedIntegration, CmdlineIsTheProcessArguments) {
    auto a = Do("GET", "/debug/pprof/cmdline");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string want = s.str();
    // The handler drops the final NUL, so the expected text must lose it too; the NULs between
    // arguments are compared as they are.
    want.pop_back();
    EXPECT_EQ(a->body, want);
    EXPECT_NE(a->body.find("server_pprof_test"), std::string::npos);
}

TEST_F(ServedIntegration, SymbolLookupInProcess) {
    auto count = Do("GET", "/debug/pprof/symbol");
    ASSERT_TRUE(count);
    // With no addresses the count line is the entire answer.
    EXPECT_EQ(count->body, "num_symbols: 1\n");

    char known[32], unknown[32];
    // The format is the one Symbol prints with, so the same string serves as the input and as the
    // start of the expected line.
    snprintf(known, sizeof known, "%#zx", reinterpret_cast<size_t>(&tarnvaleProfiledSpin));
    snprintf(unknown, sizeof unknown, "%#zx", size_t(16));
    // Three words, one answer: the function resolves, 0x10 lies in no loaded object, and "junk" is
    // not hexadecimal. The exact comparison below also shows that the count line is gone.
    auto a = Do("POST", "/debug/pprof/symbol", std::string(known) + "+" + unknown + "+junk");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, std::string(known) + " tarnvaleProfiledSpin\n");

    // Names are demangled; the query form of a GET works as the body does.
    snprintf(known, sizeof known, "%#zx", reinterpret_cast<size_t>(&pprof::Cmdline));
    auto g = Do("GET", "/debug/pprof/symbol?" + std::string(known));
    ASSERT_TRUE(g);
    // Finding the text at position 0 makes this a prefix check. It stops at the opening
    // parenthesis, so the spelling of the parameter types does not matter.
    EXPECT_EQ(g->body.rfind(std::string(known) + " tarnvale::server::pprof::Cmdline(", 0), 0u)
        << g->body;
}

TEST_F(ServedIntegration, TraceIsNotAvailableAndTheIndexListsTheProfiles) {
    auto t = Do("GET", "/debug/pprof/trace?seconds=1");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, 501);
    EXPECT_NE(t->body.find("execution trace not available"), std::string::npos);

    auto idx = Do("GET", "/debug/pprof/");
    ASSERT_TRUE(idx);
    EXPECT_EQ(idx->status, 200);
    EXPECT_NE(idx->body.find("heap"), std::string::npos);
    EXPECT_NE(idx->body.find("profile"), std::string::npos);

    auto heap = Do("GET", "/debug/pprof/heap");
    ASSERT_TRUE(heap);
    // Both builds are valid: one must return a real profile, the other must say why it can't.
    if (ProfilingAllocator()) {
        EXPECT_EQ(heap->status, 200);
        EXPECT_EQ(heap->body.rfind("heap profile:", 0), 0u) << heap->body.substr(0, 80);
    } else {
        EXPECT_EQ(heap->status, 501);
        EXPECT_NE(heap->body.find("without the profiling allocator"), std::string::npos);
    }
    auto none = Do("GET", "/debug/pprof/goroutine");
    ASSERT_TRUE(none);
    // The name is refused before the allocator is looked at, so this holds in both builds.
    EXPECT_EQ(none->status, 404);
}

// With the profiling allocator every way of allocating adds to the total,
// whether or not the memory is still held.
TEST(RuntimeFigures, TotalCountsEveryAllocationWithTheProfilingAllocator) {
    if (!ProfilingAllocator()) GTEST_SKIP() << "built without the profiling allocator";
    constexpr size_t kChunk = 256 << 10;
    // With chunks of 256 KiB, 16 MiB makes 64 rounds for each way. Each chunk is freed at once, so
    // the memory held stays small while the total must grow.
    constexpr size_t kBytes = size_t(16) << 20;  // per way
    using Way = std::pair<void* (*)(size_t), void (*)(void*)>;
    const Way ways[] = {
        {[](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); }},
        {[](size_t n) { return std::calloc(1, n); }, [](void* p) { std::free(p); }},
        {[](size_t n) { return std::realloc(nullptr, n); }, [](void* p) { std::free(p); }},
        {[](size_t n) { return ::operator new(n); }, [](void* p) { ::operator delete(p); }},
        {[](size_t n) { return ::operator new[](n); }, [](void* p) { ::operator delete[](p); }},
        {[](size_t n) { return ::operator new(n, std::align_val_t(64)); },
         [](void* p) { ::operator delete(p, std::align_val_t(64)); }},
    };
    for (size_t i = 0; i < std::size(ways); ++i) {
        uint64_t before = ReadRuntimeFigures().TotalAlloc;
        for (size_t done = 0; done < kBytes; done += kChunk) {
            // The volatile write makes the memory count as used; otherwise the compiler may remove
            // an allocation that is freed straight away.
            auto* p = static_cast<volatile char*>(ways[i].first(kChunk));
            ASSERT_NE(p, nullptr);
            p[0] = 1;
            ways[i].second(const_cast<char*>(p));
        }
        // Up to one mebibyte may still be uncounted, so of the 16 MiB allocated at least 15 MiB
        // must show.
        uint64_t after = ReadRuntimeFigures().TotalAlloc;
        // The thread hands on its count a mebibyte at a time.
        EXPECT_GE(after - before, kBytes - (size_t(1) << 20)) << "way " << i;
        // What is held now can't exceed what was ever allocated.
        EXPECT_GE(after, ReadRuntimeFigures().Alloc);
    }
}

TEST_F(ServedIntegration, CpuProfileOfOneSecond) {
    auto a = Do("GET", "/debug/pprof/profile?seconds=1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->Header("Content-Type"), "application/octet-stream");
    // A gperftools CPU profile begins with its header words: 0, 3, 0.
    ASSERT_GE(a->body.size(), 5 * sizeof(uintptr_t));
    // The size check above keeps these reads inside the body: five words are 40 bytes on a 64-bit
    // machine, and three are read.
    const auto* words = reinterpret_cast<const uintptr_t*>(a->body.data());
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 3u);
    EXPECT_EQ(words[2], 0u);
}

TEST_F(ServedIntegration, OneCpuProfileAtATime) {
    // The request blocks for its two seconds, so it needs a thread of its own. If an assertion
    // below ends the test early, the future's destructor still waits for it, which keeps the
    // captured fixture alive.
    auto first = std::async(std::launch::async,
                            [&] { return Do("GET", "/debug/pprof/profile?seconds=2"); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until the first request really holds the profiler; sending the second sooner could let
    // it win. The deadline turns a hang into a failure.
    while (!pprof::CPUProfiling() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(pprof::CPUProfiling());
    auto second = Do("GET", "/debug/pprof/profile?seconds=1");
    ASSERT_TRUE(second);
    // The first can only have ended after the second was answered if the
    // machine stalled for its whole two seconds; then nothing is shown.
    bool overlapped = pprof::CPUProfiling();
    auto a = first.get();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    if (overlapped) {
        EXPECT_EQ(second->status, 500);
        EXPECT_EQ(second->body, "Could not enable CPU profiling: cpu profiling already in use\n");
    }
    // The flag is cleared before the first answer is sent, so it must be false once that answer
    // has arrived.
    EXPECT_FALSE(pprof::CPUProfiling());
}

// Debian's pprof of google-perftools reads the profile, the command line and
// the symbols from the service itself.
TEST_F(ServedIntegration, PprofToolReadsTheProfile) {
    if (run("command -v google-pprof").empty()) GTEST_SKIP() << "google-pprof is not installed";
    std::atomic<bool> stop{false};
    // The thread must be joined on each way out, as destroying a running std::thread ends the
    // process. No assertion that returns stands between here and the join.
    std::thread spin([&] { (void)tarnvaleProfiledSpin(&stop); });
    auto dir =
        std::filesystem::temp_directory_path() / ("tarnvale-pprof-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The tool's temporary files go to a directory named after this process, which is removed
    // below. Its error output is merged in, so a failed check prints the cause.
    std::string out = run("PPROF_TMPDIR=" + dir.string() +
                          " timeout 120 google-pprof --text --seconds=1 http://127.0.0.1:" +
                          std::to_string(port) + "/debug/pprof/profile 2>&1");
    stop = true;
    spin.join();
    std::filesystem::remove_all(dir);
    EXPECT_NE(out.find("Total:"), std::string::npos) << out;
    EXPECT_NE(out.find("tarnvaleProfiledSpin"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarnvale::server
