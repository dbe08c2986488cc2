#include "internal/platform/uuid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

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

// Parent and forked child hold the same buffered bytes at the fork; the
// child must not hand out the parent's next identifiers.
TEST(UUID, ForkedChildDrawsItsOwn) {
    ASSERT_TRUE(NewUUID());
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

}  // namespace
}  // namespace tarnvale::platform
