#include "internal/state/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "internal/errors/errors.h"
#include "internal/request/request.h"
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
            ASSERT_FALSE(known.Write(dir.Path(), path, s.value));
        }
        removed = s.outside && s.want.empty();
        auto disk = Read(path);
        ASSERT_TRUE(disk.has_value()) << disk.error().Text();
        auto got = known.Read(dir.Path(), path);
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
        EXPECT_EQ(known.Read(dir.Path(), path).value().value(), s.want);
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
    ASSERT_FALSE(known.Write(dir.Path(), base + "/1/events", "[1]"));
    ASSERT_FALSE(known.Write(dir.Path(), base + "/1/aggregator", "{}"));
    ASSERT_FALSE(known.Write(dir.Path(), base + "/12/events", "[12]"));
    ASSERT_FALSE(known.Write(dir.Path(), base + "-x", "null"));
    EXPECT_EQ(known.Bytes(), 3u + 2 + 4 + 4);
    known.Forget(base + "/1");
    EXPECT_EQ(known.Bytes(), 4u + 4);
    EXPECT_EQ(known.Read(dir.Path(), base + "/1/events").value().value(),
              "[1]");  // the file is still there
    EXPECT_EQ(known.Bytes(), 3u + 4 + 4);

    const std::string big(101, 'b');
    ASSERT_FALSE(known.Write(dir.Path(), base + "/big", big));
    EXPECT_EQ(known.Bytes(), 3u + 4 + 4);
    EXPECT_EQ(known.Read(dir.Path(), base + "/big").value().value(), big);
    ASSERT_FALSE(known.Write(dir.Path(), base + "/big", "[]"));
    EXPECT_EQ(Read(base + "/big").value().value(), "[]");
    EXPECT_EQ(known.Bytes(), 3u + 4 + 4 + 2);

    // A directory where the file was: the write fails and nothing is kept.
    ASSERT_FALSE(RemoveAll(base + "/big"));
    ASSERT_FALSE(MkdirAll(base + "/big"));
    EXPECT_TRUE(known.Write(dir.Path(), base + "/big", "[1]"));
    EXPECT_EQ(known.Bytes(), 3u + 4 + 4);
}

// ---- Nothing below the state directory is followed through a link ----

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every path below root with its content ("dir/" for a directory, "-> t"
// for a link to t).
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            out[rel] = "dir/";
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

std::string msgOf(const Err& e) {
    const errors::Error* r = errors::AsRecord(e);
    return r ? r->Msg : e.Text();
}

std::vector<std::string> subsOf(const Err& e) {
    std::vector<std::string> out;
    if (const errors::Error* r = errors::AsRecord(e)) {
        for (const auto& sub : r->Errors) out.push_back(sub->Msg);
    }
    return out;
}

// Each placement of a link below the state directory (itself a link, as an
// operator may set it up) against each operation on the key or index that
// goes through it: the operation fails as one on a key outside the
// directory would, or, where the link is what the key names, acts on the
// link itself; nothing outside the directory changes.
TEST(StateFilesTest, NothingBelowTheStateDirectoryIsFollowedThroughALink) {
    struct Placement {
        const char* name;
        // Makes the link; state is the state directory, outside a directory
        // beside it.
        std::function<void(State&, const fs::path& state, const fs::path& outside)> make;
        std::string key;    // the item key read, written and deleted
        std::string index;  // its index key
        std::string id;     // its id in the index
        // The failure of get, set, delete, prune (the index without the id)
        // and list (the index with it); "" for success.
        std::string get, set, del, prune, list;
    };
    const std::string read = "unable to read shared state";
    const std::string write = "unable to write shared state";
    const std::string del = "unable to delete shared state";
    const std::string listAcks = "unable to list shared state ack directories";
    const std::string listTimers = "unable to list shared state timer directories";
    auto linkTo = [](const fs::path& target, const fs::path& link) {
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(target, link);
    };
    const Placement placements[] = {
        {"a linked item directory",
         [&](State&, const fs::path& state, const fs::path& outside) {
             put(outside / "items" / "1", "outside");
             linkTo(outside / "items", state / "ack");
         },
         "ack/1", "acks", "1", read, write, del, listAcks, listAcks},
        {"a linked timer second",
         [&](State&, const fs::path& state, const fs::path& outside) {
             put(outside / "second" / "events", "[\"outside\"]");
             put(state / "timer" / "61" / "events", "[]");
             linkTo(outside / "second", state / "timer" / "60");
         },
         "timer/60/events", "timers", "60", read, write, del, "", ""},
        {"a linked timer directory",
         [&](State&, const fs::path& state, const fs::path& outside) {
             put(outside / "timer" / "60" / "events", "[\"outside\"]");
             linkTo(outside / "timer", state / "timer");
         },
         "timer/60/events", "timers", "60", read, write, del, listTimers, listTimers},
        {"a linked file",
         [&](State&, const fs::path& state, const fs::path& outside) {
             put(outside / "file", "outside");
             fs::create_directories(state / "ack");
             fs::create_symlink(outside / "file", state / "ack" / "1");
         },
         "ack/1", "acks", "1", read, write, "", "", ""},
        {"a known item directory moved out and linked back",
         [&](State& s, const fs::path& state, const fs::path& outside) {
             ASSERT_FALSE(s.Write(Context::Background(), StateData{{"ack/1", "{\"a\":1}"}}));
             fs::rename(state / "ack", outside / "moved");
             linkTo(outside / "moved", state / "ack");
         },
         "ack/1", "acks", "1", read, write, del, listAcks, listAcks},
    };
    struct Op {
        const char* name;
        std::function<StateData(const Placement&)> message;  // applied; none: a get
        std::string Placement::*want;
    };
    const Op ops[] = {
        {"get", {}, &Placement::get},
        {"set",
         [](const Placement& p) {
             return StateData{{p.key, "[\"set\"]"}};
         },
         &Placement::set},
        {"delete",
         [](const Placement& p) {
             return StateData{{"delete", "[\"" + p.key + "\"]"}};
         },
         &Placement::del},
        {"prune",
         [](const Placement& p) {
             return StateData{{p.index, "{}"}};
         },
         &Placement::prune},
        {"list",
         [](const Placement& p) {
             return StateData{{p.index, "{\"" + p.id + "\":{}}"}};
         },
         &Placement::list},
    };
    const Context locked = request::WithValue(Context::Background(), request::CtxKeyLock, "tok");
    // The state directory as it is and as a link.
    for (bool linkedDir : {false, true}) {
        for (const Placement& p : placements) {
            for (const Op& op : ops) {
                SCOPED_TRACE(std::string(p.name) + ", " + op.name +
                             (linkedDir ? ", linked state directory" : ""));
                statetest::TempDir tmp;
                const fs::path root(tmp.Path());
                const fs::path state = root / "state", outside = root / "outside";
                if (linkedDir) {
                    fs::create_directories(root / "real");
                    fs::create_directory_symlink(root / "real", state);
                }
                fs::create_directories(state);
                fs::create_directories(outside);
                auto lb = statetest::NewLoopbackState(state.string());
                ASSERT_TRUE(lb.state);
                p.make(*lb.state, state, outside);
                const auto before = tree(outside);

                const std::string& want = p.*op.want;
                if (!op.message) {
                    auto got = lb.state->Get(locked, p.key);
                    if (want.empty()) {
                        EXPECT_TRUE(got) << got.error().Text();
                    } else {
                        ASSERT_FALSE(got);
                        EXPECT_EQ(msgOf(got.error()), want);
                        EXPECT_TRUE(errors::Has(got.error(), errors::ErrState));
                    }
                } else {
                    Err e = lb.state->Write(Context::Background(), op.message(p));
                    if (want.empty()) {
                        EXPECT_FALSE(e) << e.Text();
                    } else {
                        EXPECT_EQ(msgOf(e), write);
                        EXPECT_EQ(subsOf(e), std::vector<std::string>{want});
                    }
                }
                EXPECT_EQ(tree(outside), before);
            }
        }
    }
    // Where no link is, the same directory works throughout.
    statetest::TempDir tmp;
    const fs::path root(tmp.Path());
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "state");
    auto lb = statetest::NewLoopbackState((root / "state").string());
    ASSERT_FALSE(lb.state->Write(Context::Background(),
                                 StateData{{"timer/60/events", "[1]"}, {"ack/1", "{}"}}));
    EXPECT_EQ(lb.state->Get(locked, "timer/60/events").value().at("timer/60/events"), "[1]");
    ASSERT_FALSE(lb.state->Write(Context::Background(),
                                 StateData{{"acks", "{}"}, {"delete", "[\"timer/60\"]"}}));
    EXPECT_EQ(tree(root / "real"), (std::map<std::string, std::string>{
                                       {"ack", "dir/"}, {"acks", "{}"}, {"timer", "dir/"}}));
}

// The operations with a directory, directly: a link on the way is told
// apart by ThroughLink; a missing directory on the way is no file; a path
// not strictly below the directory is refused.
TEST(StateFilesTest, PathsBelowADirectory) {
    statetest::TempDir tmp;
    const fs::path root(tmp.Path());
    const std::string dir = (root / "state").string();
    put(root / "outside" / "1", "outside");
    fs::create_directories(dir);
    fs::create_directory_symlink(root / "outside", root / "state" / "ack");
    const std::string linked = dir + "/ack/1";

    EXPECT_TRUE(ThroughLink(Read(dir, linked).error()));
    EXPECT_TRUE(ThroughLink(StampOf(dir, linked).error()));
    EXPECT_TRUE(ThroughLink(Write(dir, linked, "x")));
    EXPECT_TRUE(ThroughLink(MkdirAll(dir, dir + "/ack/1/2")));
    EXPECT_TRUE(ThroughLink(MkdirAll(dir, dir + "/ack")));
    EXPECT_TRUE(ThroughLink(RemoveAll(dir, linked)));
    EXPECT_TRUE(ThroughLink(List(dir, dir + "/ack").error()));
    Known known(1 << 10);
    EXPECT_TRUE(ThroughLink(known.Read(dir, linked).error()));
    EXPECT_TRUE(ThroughLink(known.Write(dir, linked, "x")));
    Err e = Write(dir, linked, "x");
    EXPECT_EQ(e.Text(), "open " + linked + ": symbolic link below the state directory");
    EXPECT_EQ(tree(root / "outside"), (std::map<std::string, std::string>{{"1", "outside"}}));

    // Missing directories on the way, and made.
    const std::string deep = dir + "/timer/60/events";
    EXPECT_FALSE(Read(dir, deep).value().has_value());
    EXPECT_FALSE(StampOf(dir, deep).value().exists);
    EXPECT_FALSE(List(dir, dir + "/timer/60").value().has_value());
    EXPECT_FALSE(RemoveAll(dir, deep));
    EXPECT_TRUE(Write(dir, deep, "[]"));
    ASSERT_FALSE(MkdirAll(dir, files::Dir(deep)));
    ASSERT_FALSE(MkdirAll(dir, files::Dir(deep)));
    ASSERT_FALSE(Write(dir, deep, "[1]"));
    EXPECT_EQ(Read(dir, deep).value().value(), "[1]");
    EXPECT_EQ(List(dir, dir + "/timer").value().value(), std::vector<std::string>{"60"});
    // A file where a directory would be is no link.
    Err notDir = MkdirAll(dir, deep + "/x");
    EXPECT_TRUE(notDir);
    EXPECT_FALSE(ThroughLink(notDir));

    for (const std::string& outside : {root.string() + "/outside/1", dir, dir + "/ack/../ack/1",
                                       dir + "/./ack", root.string() + "/statex/1"}) {
        SCOPED_TRACE(outside);
        auto r = Read(dir, outside);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), "open " + outside + ": not below " + dir);
        EXPECT_TRUE(Write(dir, outside, "x"));
        EXPECT_TRUE(RemoveAll(dir, outside));
    }
    EXPECT_EQ(tree(root / "outside"), (std::map<std::string, std::string>{{"1", "outside"}}));
}

}  // namespace
}  // namespace tarnvale::state::files
