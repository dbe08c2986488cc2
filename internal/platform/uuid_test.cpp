// The failing source below is a RAND_METHOD, which OpenSSL 3 keeps for
// compatibility only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "internal/platform/uuid.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

// Identifiers made across several draws of the source in many threads at
// once are all distinct and well formed.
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

// An identifier made in a forked child, as the child wrote it to the parent
// ("" when it wrote none), and the child's exit status. The child gives up
// after a few seconds, so that a child stuck in NewUUID fails the test
// instead of hanging it.
struct ChildUUID {
    std::string id;
    int status = -1;
};

ChildUUID uuidInChild() {
    ChildUUID out;
    int fds[2];
    if (::pipe(fds) != 0) return out;
    pid_t pid = ::fork();
    if (pid < 0) return out;
    if (pid == 0) {
        ::alarm(10);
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
    if (::waitpid(pid, &out.status, 0) != pid) out.status = -1;
    if (got == sizeof child) out.id.assign(child, sizeof child);
    return out;
}

// Parent and forked child hold the same buffered bytes at the fork; the
// child must not hand out the parent's next identifiers. Forks after made
// identifiers, at several points of the buffered draws.
void forkAfter(int made) {
    for (int i = 0; i < made; ++i) ASSERT_TRUE(NewUUID());
    ChildUUID child = uuidInChild();
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    auto parent = NewUUID();
    ASSERT_TRUE(parent);
    EXPECT_NE(*parent, child.id);
    EXPECT_TRUE(v4Form(child.id)) << child.id;
}

TEST(UUID, ForkedChildDrawsItsOwn) {
    for (int made : {1, 31, 32, 40, 300}) {
        SCOPED_TRACE(made);
        // A fresh thread starts with nothing drawn.
        std::thread t([made] { forkAfter(made); });
        t.join();
    }
}

// A fork while other threads draw: the child still makes identifiers (no
// lock of the source is left held in it), each time.
TEST(UUID, ForkWhileOtherThreadsDraw) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> drawers;
    for (int t = 0; t < 4; ++t) {
        drawers.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) (void)NewUUID();
        });
    }
    for (int i = 0; i < 50; ++i) {
        ChildUUID child = uuidInChild();
        ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
            << "fork " << i << ": status " << child.status;
        EXPECT_TRUE(v4Form(child.id)) << child.id;
    }
    stop = true;
    for (auto& t : drawers) t.join();
}

int failingBytes(unsigned char*, int) {
    return 0;
}
int failingStatus() {
    return 0;
}

// While the source fails, NewUUID fails once the bytes drawn before are used
// up, and goes on failing (nothing stale or zeroed is handed out); it makes
// identifiers again once the source works.
TEST(UUID, FailsWhileTheSourceFails) {
    static const RAND_METHOD failing = {nullptr, failingBytes, nullptr,
                                        nullptr, failingBytes, failingStatus};
    ASSERT_TRUE(NewUUID());
    ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    struct Restore {
        ~Restore() { RAND_set_rand_method(nullptr); }
    } restore;
    std::set<std::string> seen;
    Result<std::string> u;
    while ((u = NewUUID())) {
        ASSERT_TRUE(v4Form(*u)) << *u;
        ASSERT_TRUE(seen.insert(*u).second) << *u;
        ASSERT_LT(seen.size(), 1u << 16) << "the failing source is never asked";
    }
    EXPECT_TRUE(u.error().Text().starts_with("unable to read random bytes: ")) << u.error().Text();
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(NewUUID()) << i;
    ASSERT_EQ(RAND_set_rand_method(nullptr), 1);
    for (int i = 0; i < 1000; ++i) {
        u = NewUUID();
        ASSERT_TRUE(u) << i;
        ASSERT_TRUE(v4Form(*u)) << *u;
        ASSERT_TRUE(seen.insert(*u).second) << *u;
    }
}

}  // namespace
}  // namespace tarnvale::platform
