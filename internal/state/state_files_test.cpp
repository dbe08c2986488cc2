#include "internal/state/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/state/test_support.h"

namespace tarnvale::state::files {
namespace {

// A file rewritten in place holds exactly the last value, whatever the
// lengths of the values before it.
TEST(StateFilesTest, WriteLeavesExactlyTheLastValue) {
    statetest::TempDir dir;
    const std::string path = dir.Path() + "/key";
    const std::string big(70000, 'x');
    struct Case {
        const char* name;
        std::string value;
    };
    const Case cases[] = {
        {"a new file", R"({"a":1})"},
        {"longer", big},
        {"much shorter", "{}"},
        {"the same length", "[]"},
        {"empty", ""},
        {"after empty", "null\n"},
        {"one byte shorter than a block", std::string(4095, 'y')},
        {"one byte longer than a block", std::string(4097, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(Write(path, c.value));
        auto got = Read(path);
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, c.value);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), c.value.size());
    }
}

TEST(StateFilesTest, WriteRefusesASymbolicLinkAndADirectory) {
    statetest::TempDir dir;
    const std::string target = dir.Path() + "/target";
    ASSERT_FALSE(Write(target, "kept"));
    ASSERT_EQ(symlink(target.c_str(), (dir.Path() + "/link").c_str()), 0);
    Err e = Write(dir.Path() + "/link", "changed");
    EXPECT_TRUE(e);
    EXPECT_EQ(e.Text().rfind("open " + dir.Path() + "/link: ", 0), 0u) << e.Text();
    EXPECT_EQ(Read(target).value().value(), "kept");
    EXPECT_TRUE(Write(dir.Path(), "x"));
}

}  // namespace
}  // namespace tarnvale::state::files
