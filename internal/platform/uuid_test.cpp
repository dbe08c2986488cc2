#include "internal/platform/uuid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace tarnvale::platform {
namespace {

bool v4Form(const std::string& u) {
    if (u.size() != 36) return false;
    for (size_t i = 0; i < u.size(); ++i) {
        char c = u[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return u[14] == '4' && (u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
}

TEST(UUID, VersionFourForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        Result<std::string> u = NewUUID();
        ASSERT_TRUE(u);
        ASSERT_TRUE(v4Form(*u)) << *u;
        seen.insert(*u);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// Each thread draws its own bytes, a small first draw and larger ones
// after: identifiers made across several draws in many threads at once are
// all distinct and well formed.
TEST(UUID, DistinctAcrossThreadsAndDraws) {
    constexpr int kThreads = 8;
    constexpr int kEach = 700;  // past the first draw and two more
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; ++i) {
                auto u = NewUUID();
                made[t].push_back(u ? *u : std::string());
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> seen;
    for (const auto& ids : made) {
        for (const auto& u : ids) {
            ASSERT_TRUE(v4Form(u)) << u;
            seen.insert(u);
        }
    }
    EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
}

// Parent and forked child hold the same buffered bytes at the fork; the
// child must not hand out the parent's next identifiers. Forks after made
// identifiers (first the thread's small draw, then the larger ones).
void forkAfter(int made) {
    for (int i = 0; i < made; ++i) ASSERT_TRUE(NewUUID());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto u = NewUUID();
        std::string s = u ? *u : std::string(36, 'x');
        ssize_t n = ::write(fds[1], s.data(), s.size());
        ::_exit(n == ssize_t(s.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    char child[36];
    size_t got = 0;
    while (got < sizeof child) {
        ssize_t n = ::read(fds[0], child + got, sizeof child - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(got, sizeof child);
    auto parent = NewUUID();
    ASSERT_TRUE(parent);
    EXPECT_NE(*parent, std::string(child, sizeof child));
    EXPECT_TRUE(v4Form(std::string(child, sizeof child)));
}

TEST(UUID, ForkedChildDrawsItsOwn) {
    for (int made : {1, 31, 32, 40, 300}) {
        SCOPED_TRACE(made);
        // A fresh thread starts with nothing drawn.
        std::thread t([made] { forkAfter(made); });
        t.join();
    }
}

}  // namespace
}  // namespace tarnvale::platform
