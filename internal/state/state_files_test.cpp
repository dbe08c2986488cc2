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

// What Known writes leaves the file holding exactly each value in turn, and
// what it reads back is the file's, whatever it knew of the file before:
// the same value again, a value cut short (the echo of what Set wrote), a
// value that differs after a common start, and changes made by others in
// between (another length, a replacement, a removal).
TEST(StateFilesTest, KnownFilesReadAndWriteWhatTheFileHolds) {
    statetest::TempDir dir;
    const std::string path = dir.Path() + "/aggregator";
    const std::string big(70000, 'x');
    struct Step {
        const char* name;
        std::string value;                 // written through Known
        std::function<void()> outside;     // else a change made by another writer
        std::string want;                  // the file's bytes afterwards
    };
    const Step steps[] = {
        {"a new file", "{\"a\":1}\n", {}, "{\"a\":1}\n"},
        {"its echo without the newline", "{\"a\":1}", {}, "{\"a\":1}"},
        {"the same again", "{\"a\":1}", {}, "{\"a\":1}"},
        {"a change after a common start", "{\"a\":2,\"b\":[1]}", {}, "{\"a\":2,\"b\":[1]}"},
        {"longer with the same start", big + "1", {}, big + "1"},
        {"differing in the last byte", big + "2", {}, big + "2"},
        {"differing in the first byte", "y" + big.substr(1) + "2", {}, "y" + big.substr(1) + "2"},
        {"rewritten longer by another", "",
         [&] { ASSERT_FALSE(Write(path, "{\"other\":\"writer\"}")); }, "{\"other\":\"writer\"}"},
        {"then written with a common start", "{\"other\":1}", {}, "{\"other\":1}"},
        {"replaced by another file", "",
         [&] {
             ASSERT_FALSE(Write(path + ".new", "{\"other\":2}"));
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         },
         "{\"other\":2}"},
        {"then cut", "{\"other\"", {}, "{\"other\""},
        {"removed by another", "", [&] { ASSERT_FALSE(RemoveAll(path)); }, ""},
        {"written anew", "[]", {}, "[]"},
        {"emptied", "", {}, ""},
    };
    Known known(1 << 20);
    bool removed = false;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.outside) {
            s.outside();
        } else {
            ASSERT_FALSE(known.Write(path, s.value));
        }
        removed = s.outside && s.want.empty();
        auto disk = Read(path);
        ASSERT_TRUE(disk.has_value()) << disk.error().Text();
        auto got = known.Read(path);
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        if (removed) {
            EXPECT_FALSE(disk->has_value());
            EXPECT_FALSE(got->has_value());
            continue;
        }
        ASSERT_TRUE(disk->has_value());
        EXPECT_EQ(**disk, s.want);
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, s.want);
        // A second read, now from what is known, is the same.
        EXPECT_EQ(known.Read(path).value().value(), s.want);
        EXPECT_EQ(known.Bytes(), s.want.size());
    }
}

// Forget drops a path and what is below it, not its neighbours; a file
// beyond the bound is written and read all the same, only not kept; a
// failed write forgets the file.
TEST(StateFilesTest, KnownFilesForgetAndBound) {
    statetest::TempDir dir;
    const std::string base = dir.Path() + "/timer";
    ASSERT_FALSE(MkdirAll(base + "/1"));
    ASSERT_FALSE(MkdirAll(base + "/12"));
    Known known(100);
    ASSERT_FALSE(known.Write(base + "/1/events", "[1]"));
    ASSERT_FALSE(known.Write(base + "/1/aggregator", "{}"));
    ASSERT_FALSE(known.Write(base + "/12/events", "[12]"));
    ASSERT_FALSE(known.Write(base + "-x", "null"));
    EXPECT_EQ(known.Bytes(), 3u + 2 + 4 + 4);
    known.Forget(base + "/1");
    EXPECT_EQ(known.Bytes(), 4u + 4);
    EXPECT_EQ(known.Read(base + "/1/events").value().value(), "[1]");  // the file is still there
    EXPECT_EQ(known.Bytes(), 3u + 4 + 4);

    const std::string big(101, 'b');
    ASSERT_FALSE(known.Write(base + "/big", big));
    EXPECT_EQ(known.Bytes(), 3u + 4 + 4);
    EXPECT_EQ(known.Read(base + "/big").value().value(), big);
    ASSERT_FALSE(known.Write(base + "/big", "[]"));
    EXPECT_EQ(Read(base + "/big").value().value(), "[]");
    EXPECT_EQ(known.Bytes(), 3u + 4 + 4 + 2);

    // A directory where the file was: the write fails and nothing is kept.
    ASSERT_FALSE(RemoveAll(base + "/big"));
    ASSERT_FALSE(MkdirAll(base + "/big"));
    EXPECT_TRUE(known.Write(base + "/big", "[1]"));
    EXPECT_EQ(known.Bytes(), 3u + 4 + 4);
}

}  // namespace
}  // namespace tarnvale::state::files
