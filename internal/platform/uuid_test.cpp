#include "internal/platform/uuid.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnvale::platform
