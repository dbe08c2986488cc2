#include "internal/state/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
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

// The stamp of what Read and Write saw is the file's until it changes; a
// change of length, a replacement or a removal shows.
TEST(StateFilesTest, StampsTellVersionsApart) {
    statetest::TempDir dir;
    const std::string path = dir.Path() + "/lock";
    Stamp none = StampOf(path).value();
    EXPECT_FALSE(none.exists);
    Stamp read;
    ASSERT_FALSE(Read(path, &read).value().has_value());
    EXPECT_EQ(read, none);

    Stamp written;
    ASSERT_FALSE(Write(path, "{\"a\":1}\n", &written));
    EXPECT_TRUE(written.exists);
    EXPECT_EQ(StampOf(path).value(), written);
    ASSERT_EQ(Read(path, &read).value().value(), "{\"a\":1}\n");
    EXPECT_EQ(read, written);

    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"rewritten longer", [&] { ASSERT_FALSE(Write(path, "{\"a\":12}\n")); }},
        {"replaced by another file",
         [&] {
             ASSERT_FALSE(Write(path + ".new", "{\"b\":1}\n"));
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         }},
        {"removed", [&] { ASSERT_FALSE(RemoveAll(path)); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        Stamp before = StampOf(path).value();
        c.apply();
        EXPECT_NE(StampOf(path).value(), before);
    }
}

}  // namespace
}  // namespace tarnvale::state::files
