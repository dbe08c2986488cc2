/*
 * Exercises the shared state store end to end against a temporary directory, checking what is
 * published, what lands on disk, what is logged and which errors come back. Set publishes a
 * message and then applies it locally; the in-memory queue or bus brings the same message back as
 * an echo, and Write applies a message without publishing it. Each key is a file path below the
 * state directory, so many tests compare file contents or whole directory snapshots. An Err is
 * true when something failed, so ASSERT_FALSE around a call means that it succeeded.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/request/request.h"
#include "internal/state/redact.h"
#include "internal/state/test_support.h"
#include "testing/support/capture_log.h"

namespace tarnvale::state {

// Lets the tests run the initLock step of initialisation by itself. It stands outside the unnamed
// namespace because a class declared in there would be a different type, which no other file could
// name.
class StatePeer {
public:
    static Err InitLock(State& s, const Context& ctx) { return s.initLock(ctx); }
};

namespace {

namespace fs = std::filesystem;
using statetest::TempDir;
using testsupport::CaptureLog;

// A file that cannot be opened reads as an empty string, the same as an empty file. Where the
// difference matters, a test also asks fs::exists or compares snapshots.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the missing parent directories and replaces the content of an existing file. The stream
// is a temporary, so it is flushed and closed when the statement ends, and the text can be read
// back as soon as the call returns.
void writeFile(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every path below root, relative, with file contents ("dir/" for directories).
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The directory iterator throws on a missing root, so this returns early. A missing root and
    // an empty one therefore give the same empty snapshot.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        auto rel = fs::relative(e.path(), root).string();
        out[rel] = e.is_directory() ? std::string("dir/") : readFile(e.path());
    }
    return out;
}

// Builds a message from raw JSON texts. Nothing is encoded and no newline is added, so a test can
// also put in malformed values or keys that point outside the directory.
StateData data(std::initializer_list<std::pair<const std::string, std::string>> kv) {
    return StateData(kv);
}

// The result can be null, which subMessages allows for. Tests that dereference it directly depend
// on the error being a full Error record.
const errors::Error* record(const Err& e) { return errors::AsRecord(e); }

// Collects the messages of the direct sub-errors in their order, without going deeper. An error
// without a record gives an empty list.
std::vector<std::string> subMessages(const Err& e) {
    std::vector<std::string> out;
    if (auto r = record(e)) {
        for (const auto& s : r->Errors) out.push_back(s->Msg);
    }
    return out;
}

// A context that carries a lock token without any Lock call. Get and Set accept it although no
// lock file names "tok"; unlike a context from State::Lock, it opens no lease, so a Set under it
// is published at once.
Context locked() { return request::WithValue(Context::Background(), request::CtxKeyLock, "tok"); }

class StateTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(tmp_.Path());
        // The state directory is one level below the temporary root, so a test can put files
        // beside it and see whether anything outside was touched. It is not created here.
        dir_ = root_ / "state";
        log_ = std::make_shared<CaptureLog>();
        lb_ = statetest::NewLoopbackState(dir_.string(), log_);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so s() can dereference the
        // pointer without a check.
        ASSERT_TRUE(lb_.state);
    }
    // DebugEntryOfWrites changes a configuration value; the reset keeps it from carrying over into
    // later tests of the same process.
    void TearDown() override { config::ResetForTest(); }

    State& s() { return *lb_.state; }

    // Members are destroyed in reverse order, so the temporary directory goes last, after the
    // fixture has let go of the state that works in it.
    TempDir tmp_;
    fs::path root_, dir_;
    std::shared_ptr<CaptureLog> log_;
    statetest::Loopback lb_;
};

// ---- Construction and registry ----

TEST(NewStateTest, NeedsADatabaseAndNoDirectory) {
    TempDir tmp;
    // A null database is refused with an error in place of a state.
    auto none = NewState(tmp.Path() + "/x", nullptr, nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(record(none.error())->Msg, "no database connection");
    EXPECT_EQ(record(none.error())->Name, "State");

    Options opts;
    opts.FlushWorker = false;
    auto s = NewState(tmp.Path() + "/x", std::make_shared<statetest::NoDB>(), nullptr, opts);
    ASSERT_TRUE(s);
    // Construction leaves the disk alone. The two Close calls that follow check that closing a
    // second time does no harm.
    EXPECT_FALSE(fs::exists(tmp.Path() + "/x"));
    (*s)->Close();
    (*s)->Close();
}

TEST_F(StateTest, QueueRegistry) {
    auto other = std::make_shared<statetest::LoopbackMQ>();
    // An empty name is ignored, so the lookup still gives null. Further down, adding a null queue
    // under an existing name removes that entry, and "all" stays the one the fixture registered.
    s().AddQueue("", other);
    EXPECT_EQ(s().Queue(""), nullptr);
    s().AddQueue("first", other);
    EXPECT_EQ(s().Queue("first"), other);
    s().AddQueue("first", nullptr);
    EXPECT_EQ(s().Queue("first"), nullptr);
    EXPECT_EQ(s().Queue("all"), lb_.all);
}

// ---- Wire form ----

TEST(MessageTest, EncodesSortedCompactUnescapedWithNewline) {
    StateData d;
    d["zeta"] = "{ \"b\" : [ 1, 2 ],\n \"a\": \"<&>\" }\n";
    d["alpha"] = " true ";
    d["mid"] = "\"x y\"";
    auto m = NewStateMessage(d);
    ASSERT_TRUE(m) << m.error().Text();
    // Only the top-level keys are sorted. Inside "zeta" the key "b" stays before "a", because a
    // value is compacted as text and not rebuilt; the blank within the string "x y" stays, and <,
    // & and > are not escaped.
    EXPECT_EQ(m->Body, "{\"alpha\":true,\"mid\":\"x y\",\"zeta\":{\"b\":[1,2],\"a\":\"<&>\"}}\n");
    EXPECT_TRUE(m->Mandatory);
    EXPECT_FALSE(m->Immediate);
    EXPECT_EQ(m->ContentType, "application/json");

    // One malformed value fails the whole encoding, even though the other three are good.
    d["bad"] = "{";
    EXPECT_FALSE(EncodeMessage(d));
}

// Values known to be compact JSON go in as they stand, their newline left
// out; the others are compacted as ever.
TEST(MessageTest, CompactValuesGoInAsTheyStand) {
    StateData d;
    d["w"] = "{\"1\":{\"a\":\"x y\"}}\n";
    d["z"] = "[ 1 ]\n";
    const KeySet compact{"w"};
    auto fast = EncodeMessage(d, &compact);
    ASSERT_TRUE(fast) << fast.error().Text();
    EXPECT_EQ(*fast, "{\"w\":{\"1\":{\"a\":\"x y\"}},\"z\":[1]}\n");
    // Naming a key as compact only saves work: for a value that really is compact, both ways have
    // to give the same bytes.
    EXPECT_EQ(*fast, EncodeMessage(d).value());
}

TEST(MessageTest, DecodeKeepsRawValues) {
    auto d = DecodeMessage("{\"b\": {\"y\" : 1.50, \"x\":\"\\u003c\"}, \"a\":null}");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->at("b"), "{\"y\":1.50,\"x\":\"\\u003c\"}");
    EXPECT_EQ(d->at("a"), "null");
    // A JSON null counts as a message without keys, while an array is an error.
    auto none = DecodeMessage("null");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(DecodeMessage("[1]"));
}

// ---- StateData ----

TEST(StateDataTest, SetAndDelete) {
    StateData d;
    ASSERT_FALSE(d.Set("x", nlohmann::json{{"h", "<b>&"}, {"a", 1}}));
    // nlohmann::json sorts object keys, so "a" comes out first although "h" was given first. Set
    // ends the value with a newline, and this is the form its local apply writes to the file.
    EXPECT_EQ(d.at("x"), "{\"a\":1,\"h\":\"<b>&\"}\n");
    ASSERT_FALSE(d.Set("x", nlohmann::json(2)));
    EXPECT_EQ(d.at("x"), "2\n");
    // JSON has no NaN, and nlohmann's dump would quietly write null for it. Set has to report an
    // error and must not leave the key behind.
    EXPECT_TRUE(d.Set("nan", nlohmann::json(std::nan(""))));
    EXPECT_FALSE(d.contains("nan"));

    // Delete adds the key to the JSON list under "delete" whether or not the key is present, and
    // drops any value held for it. The list keeps the call order and its duplicates, so "ack/3"
    // ends up in it twice.
    ASSERT_FALSE(d.Delete("ack/3"));
    ASSERT_FALSE(d.Delete("timer/5"));
    ASSERT_FALSE(d.Delete("x"));
    EXPECT_EQ(d.at("delete"), "[\"ack/3\",\"timer/5\",\"x\"]\n");
    EXPECT_FALSE(d.contains("x"));
    ASSERT_FALSE(d.Delete("ack/3"));
    EXPECT_EQ(d.at("delete"), "[\"ack/3\",\"timer/5\",\"x\",\"ack/3\"]\n");

    // An existing "delete" value that is not a list makes Delete fail before it changes anything,
    // so "k" keeps its value.
    StateData bad{{"delete", "{\"a\":1}"}, {"k", "1"}};
    Err e = bad.Delete("k");
    ASSERT_TRUE(e);
    EXPECT_EQ(record(e)->Msg, "unable to decode shared state delete data");
    EXPECT_EQ(bad.at("k"), "1");
}

TEST(StateDataTest, LockGetter) {
    StateData d;
    auto none = d.GetLock();
    ASSERT_FALSE(none);
    EXPECT_EQ(record(none.error())->Name, "NotFound");
    EXPECT_EQ(record(none.error())->Msg, "shared state lock data not found");
    // The time is a string here and not a number, which fails the decoding of the lock data as a
    // whole.
    d["lock"] = "{\"k\":{\"lock_key\":\"k\",\"lock_time\":\"5\"}}";
    auto bad = d.GetLock();
    ASSERT_FALSE(bad);
    EXPECT_EQ(record(bad.error())->Msg, "unable to decode shared state lock");
    // A null entry is accepted and still counts, hence the size of two.
    d["lock"] = "{\"k\":{\"lock_key\":\"k\",\"lock_time\":5},\"j\":null}";
    auto ok = d.GetLock();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 2u);
    EXPECT_EQ(ok->at("k").Time, 5);
}

// ---- Get ----

TEST_F(StateTest, GetNeedsTheLockAndReadsFiles) {
    auto unlocked = s().Get(Context::Background(), "accounts");
    ASSERT_FALSE(unlocked);
    EXPECT_EQ(record(unlocked.error())->Msg, "shared state is unlocked");
    EXPECT_EQ(log_->WithMsg("unable to get shared state without lock").size(), 1u);

    // A file that does not exist is no error: the result is simply without keys. An empty file,
    // tried next, gives the same.
    auto missing = s().Get(locked(), "accounts");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());

    writeFile(dir_ / "accounts", "");
    auto empty = s().Get(locked(), "accounts");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    writeFile(dir_ / "ack" / "3", "{\"a\":1}\n");
    auto got = s().Get(locked(), "ack/3");
    ASSERT_TRUE(got);
    // The slash in the key maps to a subdirectory, and the text comes back byte for byte, newline
    // included.
    EXPECT_EQ(got->at("ack/3"), "{\"a\":1}\n");

    // A directory where the file should be exists but cannot be read as one. That must be reported
    // and not be taken for a missing file.
    fs::create_directories(dir_ / "contacts");
    auto unreadable = s().Get(locked(), "contacts");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(record(unreadable.error())->Msg, "unable to read shared state");
}

TEST_F(StateTest, SymlinkAtTheLastComponentIsNeverFollowed) {
    writeFile(root_ / "outside", "secret");
    fs::create_directories(dir_);
    fs::create_symlink(root_ / "outside", dir_ / "accounts");
    Err e = s().Write(Context::Background(), data({{"accounts", "{}"}}));
    ASSERT_TRUE(e);
    EXPECT_EQ(readFile(root_ / "outside"), "secret");
    // Get has to fail as well. An empty result would pass the link off as a missing file, and
    // following it would hand out the text from outside the directory.
    EXPECT_FALSE(s().Get(locked(), "accounts"));
}

// ---- Set ----

TEST_F(StateTest, SetPublishesThenApplies) {
    // An empty message succeeds even without the lock, and nothing is sent for it.
    EXPECT_FALSE(s().Set(Context::Background(), StateData{}));
    EXPECT_TRUE(lb_.all->Bodies().empty());

    StateData d;
    ASSERT_FALSE(d.Set("accounts", nlohmann::json{{"1", {{"account_name", "a<b"}}}}));
    Err e = s().Set(Context::Background(), d);
    ASSERT_TRUE(e);
    EXPECT_EQ(record(e)->Msg, "shared state is unlocked");
    EXPECT_EQ(log_->WithMsg("unable to set shared state without lock").size(), 1u);
    // The lock is checked before publishing, so a refused Set sends nothing to other instances.
    EXPECT_TRUE(lb_.all->Bodies().empty());

    ASSERT_FALSE(s().Set(locked(), d));
    ASSERT_EQ(lb_.all->Bodies().size(), 1u);
    EXPECT_EQ(lb_.all->Bodies()[0], "{\"accounts\":{\"1\":{\"account_name\":\"a<b\"}}}\n");
    // The loop-back brings the message back inside Pub, where it changes
    // nothing: Set's own local apply writes the value, with its newline.
    EXPECT_EQ(readFile(dir_ / "accounts"), "{\"1\":{\"account_name\":\"a<b\"}}\n");

    // Adding null removes the queue. Without one, Set fails with Unimplemented even though the
    // lock is held.
    s().AddQueue("all", nullptr);
    Err none = s().Set(locked(), d);
    ASSERT_TRUE(none);
    EXPECT_EQ(record(none)->Name, "Unimplemented");
    EXPECT_EQ(record(none)->Msg, "unable to set shared state");
}

TEST_F(StateTest, SetFailureLogsDataWithoutContactAddresses) {
    lb_.all->FailWith(Err::Text("broker gone"));
    StateData d;
    d["contact_group/4"] =
        "{\"contacts\":[{\"contact_id\":1,\"contact_info\":\"ann@example.org\"}]}";
    d["notification_errors"] = "{\"-2\":[{\"error\":\"x\",\"contact_info\":\"+15550100\"}]}";
    Err e = s().Set(locked(), d);
    ASSERT_TRUE(e);
    EXPECT_EQ(record(e)->Msg, "unable to publish shared state");
    auto entries = log_->WithMsg("unable to publish shared state");
    ASSERT_EQ(entries.size(), 1u);
    const auto& logged = entries[0].fields.at("data");
    // Only the contact_info values are replaced in the logged data. Ids and structure stay, so the
    // entry can still be used to trace the failure.
    EXPECT_EQ(logged["contact_group/4"]["contacts"][0]["contact_info"], "[redacted]");
    EXPECT_EQ(logged["contact_group/4"]["contacts"][0]["contact_id"], 1);
    EXPECT_EQ(logged["notification_errors"]["-2"][0]["contact_info"], "[redacted]");
    // Searches the text of the whole log, not just the "data" field, since the error or another
    // entry could carry the address too.
    EXPECT_EQ(log_->AllText().find("ann@example.org"), std::string::npos);
    EXPECT_EQ(log_->AllText().find("+15550100"), std::string::npos);
    // Publishing comes before the local apply, so a failed publish leaves no file behind here that
    // the others were never told of.
    EXPECT_FALSE(fs::exists(dir_ / "contact_group" / "4"));
}

TEST(RedactTest, EveryDepthAndUnparsableText) {
    // The whole value of a contact_info key is replaced whatever its type: the nested object and
    // the null both become the marker.
    auto v = RedactedJSON("[{\"a\":{\"contact_info\":{\"deep\":1}}},{\"contact_info\":null}]");
    EXPECT_EQ(v.dump(), "[{\"a\":{\"contact_info\":\"[redacted]\"}},{\"contact_info\":\"[redacted]\"}]");
    // The closing brace is missing, so the keys cannot be told apart. The entire text is replaced,
    // as any part of it might be an address.
    EXPECT_EQ(RedactedJSON("{\"contact_info\":\"x\"").dump(), "\"[redacted]\"");
    // The key order of the input is kept; a json type that sorts its keys would put "a" first.
    EXPECT_EQ(RedactedJSON("{\"z\":1,\"a\":2}").dump(), "{\"z\":1,\"a\":2}");
}

// ---- Write: keys, paths, commands ----

TEST_F(StateTest, InitializeOnlyWritesNothing) {
    EXPECT_FALSE(s().Write(Context::Background(), data({{"initialize", "true"}})));
    EXPECT_TRUE(snapshot(dir_).empty());
}

TEST_F(StateTest, RefusesPathsOutsideTheDirectory) {
    using namespace std::string_literals;
    struct Case {
        std::string name;
        StateData msg;
        std::string wantSub;
    };
    // The NUL key needs the s suffix: as a plain literal it would end at the NUL and become just
    // "ack". In the delete case the NUL is written as a JSON escape and appears only once the list
    // is decoded.
    const std::vector<Case> cases = {
        {"key up and out", data({{"../escaped", "1"}}), "unable to write shared state"},
        {"key through a subdirectory", data({{"ack/../../escaped", "1"}}),
         "unable to write shared state"},
        {"key is the directory", data({{".", "1"}}), "unable to write shared state"},
        {"key is empty", data({{"", "1"}}), "unable to write shared state"},
        {"key with NUL", data({{"ack\0/../../escaped"s, "1"}}), "unable to write shared state"},
        {"delete empty", data({{"delete", "[\"\"]"}}), "unable to delete shared state"},
        {"delete dot", data({{"delete", "[\".\"]"}}), "unable to delete shared state"},
        {"delete dotdot", data({{"delete", "[\"..\"]"}}), "unable to delete shared state"},
        {"delete outside", data({{"delete", "[\"../outside\"]"}}), "unable to delete shared state"},
        {"delete NUL", data({{"delete", "[\"ack\\u0000/../..\"]"}}),
         "unable to delete shared state"},
    };
    // Gives the bad paths something real to hit: "../outside" names this file, and "." would take
    // ack/1 with it.
    writeFile(root_ / "outside", "keep");
    writeFile(dir_ / "ack" / "1", "{}");
    // Taken of the root and not of the state directory, so a file created or removed beside that
    // directory shows up too.
    const auto before = snapshot(root_);
    for (const auto& c : cases) {
        Err e = s().Write(Context::Background(), c.msg);
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(record(e)->Msg, "unable to write shared state") << c.name;
        // The outer message is the same for writes and deletes; only the sub-error tells which
        // step refused the path.
        EXPECT_EQ(subMessages(e), std::vector<std::string>{c.wantSub}) << c.name;
        EXPECT_EQ(snapshot(root_), before) << c.name;
    }
}

TEST_F(StateTest, DeleteRemovesFilesAndDirectories) {
    writeFile(dir_ / "timer" / "60" / "events", "[]");
    writeFile(dir_ / "timer" / "60" / "aggregator", "{}");
    writeFile(dir_ / "ack" / "3", "{}");
    // timer/60 is removed with both files in it, and ack/404, which does not exist, is not an
    // error. The parent directory stays even when nothing is left in it.
    ASSERT_FALSE(s().Write(Context::Background(),
                           data({{"delete", "[\"timer/60\",\"ack/3\",\"ack/404\"]"}})));
    EXPECT_FALSE(fs::exists(dir_ / "timer" / "60"));
    EXPECT_FALSE(fs::exists(dir_ / "ack" / "3"));
    EXPECT_TRUE(fs::exists(dir_ / "timer"));

    Err e = s().Write(Context::Background(), data({{"delete", "{\"a\":1}"}}));
    ASSERT_TRUE(e);
    EXPECT_EQ(subMessages(e), std::vector<std::string>{"unable to decode shared state delete"});
}

// Writing an index key removes the items it does not list. An entry whose name is no number of the
// index's width is removed too, but with a warning.
TEST_F(StateTest, IndexKeysPruneByWidth) {
    struct Case {
        std::string key, value;
        std::vector<std::string> entries;  // below the item directory; "n/" a directory
        std::set<std::string> kept;
        std::set<std::string> warned;
    };
    // In the first case 7 is listed and stays, 8 goes silently, and "abc" and 99999999999 go with
    // a warning, the latter being above the 32-bit maximum 2147483647. Timers take 64-bit numbers,
    // so there the same 99999999999 is kept. Names are compared by value: "007" and "+7" both
    // count as 7. An index of null or of no text lists nothing, so all items go.
    const std::vector<Case> cases = {
        {"acks", "{\"7\":{}}", {"7", "8", "abc", "99999999999"}, {"7"}, {"abc", "99999999999"}},
        {"acks", "{}", {"7", "8"}, {}, {}},
        {"acks", "null", {"7"}, {}, {}},
        {"acks", "", {"7"}, {}, {}},
        {"contact_groups", "{\"-3\":{},\"7\":{}}", {"007", "+7", "-3", "4"}, {"007", "+7", "-3"},
         {}},
        {"rulesets", "{\"2147483647\":{}}", {"2147483647", "2147483648"}, {"2147483647"},
         {"2147483648"}},
        {"maintenances", "{\"1\":{}}", {"1", "2/"}, {"1"}, {}},
        {"timers", "{\"99999999999\":{}}", {"99999999999/", "5/", "x/"}, {"99999999999"}, {"x"}},
    };
    const std::map<std::string, std::string> dirs = {{"acks", "ack"},
                                                     {"contact_groups", "contact_group"},
                                                     {"rulesets", "rule_set"},
                                                     {"maintenances", "maintenance"},
                                                     {"timers", "timer"}};
    // Spelled out because the texts do not follow from the directory names: the warning says
    // "ruleset" while the directory is rule_set.
    const std::map<std::string, std::string> warnings = {
        {"acks", "invalid state ack directory removed"},
        {"contact_groups", "invalid state contact_group directory removed"},
        {"rulesets", "invalid state ruleset directory removed"},
        {"maintenances", "invalid state maintenance directory removed"},
        {"timers", "invalid state timer directory removed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.value);
        // Each case gets an empty directory, its own log and its own state, so neither files nor
        // anything the state remembers passes from one case to the next.
        fs::remove_all(dir_);
        auto log = std::make_shared<CaptureLog>();
        auto st = statetest::NewLoopbackState(dir_.string(), log);
        fs::path items = dir_ / dirs.at(c.key);
        for (const auto& e : c.entries) {
            if (e.ends_with('/')) {
                // A trailing slash asks for a directory. It gets a file inside, so pruning it has
                // to be recursive.
                writeFile(items / e.substr(0, e.size() - 1) / "events", "[]");
            } else {
                writeFile(items / e, "{}");
            }
        }
        ASSERT_FALSE(st.state->Write(Context::Background(), data({{c.key, c.value}})));
        // The index text is stored exactly as it came, including null.
        EXPECT_EQ(readFile(dir_ / c.key), c.value);
        std::set<std::string> left;
        // Iterating also needs the item directory itself to have survived, as the iterator throws
        // if it is missing.
        for (const auto& e : fs::directory_iterator(items)) left.insert(e.path().filename());
        EXPECT_EQ(left, c.kept);
        std::set<std::string> warned;
        for (const auto& w : log->WithMsg(warnings.at(c.key))) {
            EXPECT_EQ(w.level, logger::LvlWarn);
            warned.insert(w.fields.at("dir_entry").get<std::string>());
        }
        EXPECT_EQ(warned, c.warned);
    }
}

TEST_F(StateTest, IndexThatDoesNotDecodeLeavesItems) {
    writeFile(dir_ / "ack" / "1", "{}");
    // In turn: not an object, a key that is no number, an entry of the wrong type, and a key of 2
    // to the power 32, which does not fit 32 bits. An index that cannot be read must not be taken
    // for an empty one, or every item would be pruned.
    for (const std::string v : {"[1]", "{\"x\":{}}", "{\"1\":5}", "{\"4294967296\":{}}"}) {
        Err e = s().Write(Context::Background(), data({{"acks", v}}));
        ASSERT_TRUE(e) << v;
        EXPECT_EQ(subMessages(e), std::vector<std::string>{"unable to decode shared state acks"});
        EXPECT_TRUE(fs::exists(dir_ / "ack" / "1")) << v;
    }
}

TEST_F(StateTest, FailuresAreGatheredAndTheRestApplied) {
    fs::create_directories(dir_ / "contacts");  // a directory where the file would go
    // A plain file named "timer" keeps the directory for timer/5/events from being created.
    writeFile(dir_ / "timer", "not a directory");
    Err e = s().Write(Context::Background(), data({{"accounts", "{\"1\":{}}"},
                                                   {"contacts", "{}"},
                                                   {"clears", "{}"},
                                                   {"timer/5/events", "[]"},
                                                   {"../x", "1"}}));
    ASSERT_TRUE(e);
    EXPECT_EQ(record(e)->Msg, "unable to write shared state");
    EXPECT_EQ(record(e)->Name, "State");
    auto subs = subMessages(e);
    // A multiset compares the messages with their repeats but without their order, so the test
    // does not depend on the order in which keys are applied.
    std::multiset<std::string> got(subs.begin(), subs.end());
    EXPECT_EQ(got, (std::multiset<std::string>{"unable to write shared state",
                                                "unable to create shared state directory",
                                                "unable to write shared state"}));
    EXPECT_EQ(readFile(dir_ / "accounts"), "{\"1\":{}}");
    EXPECT_EQ(readFile(dir_ / "clears"), "{}");
    size_t logged = 0;
    for (const auto& en : log_->Entries()) logged += en.level == logger::LvlError;
    // Each of the three failures is logged once, and the combined error returned to the caller
    // adds no entry of its own.
    EXPECT_EQ(logged, 3u);
}

TEST_F(StateTest, ApplyingTwiceEqualsApplyingOnce) {
    writeFile(dir_ / "ack" / "9", "{}");
    // Mixes an index with its items, a key below a directory that the same message deletes, a
    // delete of a missing file and a lock command. The first apply starts with only ack/9 and the
    // second from the first one's result, so a step that depends on what it finds would show up as
    // a difference.
    const StateData msg = data({{"acks", "{\"1\":{},\"2\":{}}"},
                                {"ack/1", "{\"ack_id\":1}"},
                                {"ack/2", "{\"ack_id\":2}"},
                                {"timer/60/events", "[]"},
                                {"delete", "[\"timer/60\",\"clears\"]"},
                                {"lock", "{\"k\":{\"lock_key\":\"k\",\"lock_time\":1}}"},
                                {"accounts", "{}"}});
    s().Write(Context::Background(), msg);
    auto once = snapshot(dir_);
    s().Write(Context::Background(), msg);
    EXPECT_EQ(snapshot(dir_), once);
    EXPECT_FALSE(once.contains("ack/9"));
}

// Set writes each value with its newline, its echo from the broker leaves it
// without; a Get between them and after reads what the file holds then,
// also after another writer changed it, a delete removed it or an index
// pruned it (the state keeps what it last read or wrote of each file).
TEST_F(StateTest, GetReadsWhatTheFileHoldsAfterSetEchoAndOtherChanges) {
    auto held = std::make_shared<statetest::LoopbackMQ>();  // not attached: no echo
    s().AddQueue("all", held);
    const std::string agg = "timer/60/aggregator";
    auto get = [&](const std::string& key) -> std::string {
        auto d = s().Get(locked(), key);
        EXPECT_TRUE(d) << d.error().Text();
        return d && d->contains(key) ? d->at(key) : std::string("<none>");
    };
    StateData d;
    ASSERT_FALSE(d.SetEncoded(agg, std::string("{\"7\":{\"ts\":60,\"alerts\":[\"a\"]}}")));
    ASSERT_FALSE(d.SetEncoded("timers", std::string("{\"60\":{}}")));
    ASSERT_FALSE(d.SetEncoded("clears", std::string("{}")));
    ASSERT_FALSE(s().Set(locked(), d));
    EXPECT_EQ(readFile(dir_ / agg), "{\"7\":{\"ts\":60,\"alerts\":[\"a\"]}}\n");
    EXPECT_EQ(get(agg), "{\"7\":{\"ts\":60,\"alerts\":[\"a\"]}}\n");

    ASSERT_EQ(held->Bodies().size(), 1u);
    auto echo = DecodeMessage(held->Bodies()[0]);
    ASSERT_TRUE(echo);
    // The context carries no origin, so the message is applied as it comes. Decoding has dropped
    // the newline, which is why the file now differs from what Set wrote by exactly that byte.
    ASSERT_FALSE(s().Write(Context::Background(), *echo));
    const auto applied = snapshot(dir_);
    EXPECT_EQ(applied.at(agg), "{\"7\":{\"ts\":60,\"alerts\":[\"a\"]}}");
    EXPECT_EQ(applied.at("timers"), "{\"60\":{}}");
    EXPECT_EQ(applied.at("clears"), "{}");
    EXPECT_EQ(get(agg), "{\"7\":{\"ts\":60,\"alerts\":[\"a\"]}}");
    // The echo again changes nothing.
    ASSERT_FALSE(s().Write(Context::Background(), *echo));
    EXPECT_EQ(snapshot(dir_), applied);

    // Another writer: a longer text, then one of the same length.
    writeFile(dir_ / agg, "{\"8\":{\"ts\":60,\"alerts\":[\"bb\"]}}");
    EXPECT_EQ(get(agg), "{\"8\":{\"ts\":60,\"alerts\":[\"bb\"]}}");
    // The size stays the same as before, so a check of the file's length alone would miss this
    // change and give back the old text.
    writeFile(dir_ / agg, "{\"9\":{\"ts\":60,\"alerts\":[\"cc\"]}}");
    EXPECT_EQ(get(agg), "{\"9\":{\"ts\":60,\"alerts\":[\"cc\"]}}");
    // Written after another's change: exactly the new value.
    ASSERT_FALSE(s().Write(Context::Background(), data({{agg, "{\"9\":{\"ts\":60}}"}})));
    // The new text is shorter than the old one, so a leftover tail would show here.
    EXPECT_EQ(readFile(dir_ / agg), "{\"9\":{\"ts\":60}}");

    // Removing the directory must also drop what the state remembers of the files in it, or the
    // next Get would return a value that is gone. Writing the key again then has to create the
    // directory anew.
    ASSERT_FALSE(s().Write(Context::Background(), data({{"delete", "[\"timer/60\"]"}})));
    EXPECT_EQ(get(agg), "<none>");
    ASSERT_FALSE(s().Write(Context::Background(), data({{agg, "{}"}})));
    EXPECT_EQ(get(agg), "{}");
    // The same through an index: an empty "timers" prunes timer/60, and the remembered aggregator
    // has to go with it.
    ASSERT_FALSE(s().Write(Context::Background(), data({{"timers", "{}"}})));
    EXPECT_FALSE(fs::exists(dir_ / "timer" / "60"));
    EXPECT_EQ(get(agg), "<none>");
    EXPECT_EQ(get("timers"), "{}");
}

TEST_F(StateTest, DebugEntryOfWrites) {
    config::Set("brevanto/service/tarnvale/state/log_writes", "true");
    ASSERT_FALSE(s().Write(Context::Background(),
                           data({{"lock", "{\"k\":{\"lock_key\":\"k\",\"lock_time\":1}}"}})));
    ASSERT_FALSE(s().Write(Context::Background(), data({{"unlock", "{\"k\":{}}"}})));
    // Messages that consist only of lock commands are left out of this log, even when it is
    // switched on. The next Write has a lock and another key, and so is logged.
    EXPECT_TRUE(log_->WithMsg("state write").empty());

    ASSERT_FALSE(s().Write(Context::Background(),
                           data({{"lock", "{}"}, {"contacts", "{\"contact_info\":\"x@y\"}"}})));
    auto entries = log_->WithMsg("state write");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, logger::LvlDebug);
    EXPECT_FALSE(entries[0].err);
    EXPECT_EQ(entries[0].fields.at("data")["contacts"]["contact_info"], "[redacted]");
    ASSERT_FALSE(entries[0].fields.at("callers").empty());

    StateData d;
    ASSERT_FALSE(d.Set("clears", nlohmann::json::object()));
    ASSERT_FALSE(s().Set(locked(), d));
    entries = log_->WithMsg("state write");
    // The loop-back echo (a Write) and the local apply of Set.
    ASSERT_EQ(entries.size(), 3u);
    const auto& callers = entries[2].fields.at("callers");
    ASSERT_GE(callers.size(), 2u);
    // The echo arrives while Set is still publishing, so its entry is at index 1 and the local
    // apply, called from Set, is at index 2.
    EXPECT_EQ(callers[0], "state.State.Set");

    Err failed = s().Write(Context::Background(), data({{"../x", "1"}}));
    entries = log_->WithMsg("state write");
    ASSERT_EQ(entries.size(), 4u);
    // A failed write is logged as well, with the same error that the caller gets.
    EXPECT_EQ(entries[3].err.Text(), failed.Text());
}

// One instance on a bus whose echoes a test holds and passes.
class StateEchoTest : public ::testing::Test {
protected:
    void SetUp() override {
        Options o;
        o.FlushWorker = false;
        o.KeepAlive = Duration(0);
        auto made = NewState(tmp.Path() + "/s", std::make_shared<statetest::NoDB>(), nullptr, o);
        ASSERT_TRUE(made);
        state = *made;
        // Attach also hands the state its publisher, so the tests can call Set without adding a
        // queue first.
        all = bus.Attach(state);
    }
    TempDir tmp;
    statetest::Bus bus;
    std::shared_ptr<State> state;
    std::shared_ptr<statetest::Bus::Publisher> all;
};

// A Set's own message comes back after the Set applied it here, perhaps
// after a later Set of the same key: it never takes the key back to the
// older value. Another instance's message is applied as it comes.
TEST_F(StateEchoTest, ALateEchoOfAnOlderSetNeverRevertsTheKey) {
    State& s = *state;
    const fs::path file = fs::path(tmp.Path()) / "s" / "counter";
    auto get = [&] {
        auto d = s.Get(locked(), "counter");
        // The file may hold the value with or without a newline, depending on who wrote it, so the
        // text is trimmed before it is compared.
        return d && d->Raw("counter") ? platform::TrimSpace(*d->Raw("counter")) : std::string("?");
    };
    // With the echoes held back, all three Sets are applied here before the first message returns.
    bus.Hold(0, 0);
    for (int v = 1; v <= 3; ++v) {
        ASSERT_FALSE(s.Set(locked(), data({{"counter", std::to_string(v)}})));
    }
    EXPECT_EQ(readFile(file), "3");
    // The echoes come one by one, the oldest first.
    for (size_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        bus.Pass(0, 0, 1);
        // Waits until the echo has been dealt with; otherwise the checks below could pass just
        // because it had not arrived yet.
        ASSERT_TRUE(bus.Settle());
        EXPECT_EQ(get(), "3");
        EXPECT_EQ(readFile(file), "3");
    }
    ASSERT_EQ(all->Bodies().size(), 3u);
    // The message comes from another instance, so it is not measured against this one's own Sets,
    // and 4 replaces 3 despite the low stamp.
    ASSERT_FALSE(
        s.Write(WithOrigin(Context::Background(), Origin{"another", 1}), data({{"counter", "4"}})));
    EXPECT_EQ(get(), "4");
    bus.Release(0, 0);
}

// The echo of an instance's own message of keys alone is known by its
// origin alone, once: it applies nothing here, and is not decoded. Lock
// commands, other instances' messages and messages already come back are
// decoded and applied as before.
TEST_F(StateEchoTest, OwnMessagesOfKeysAloneAreKnownByTheirOrigin) {
    State& s = *state;
    auto [lctx, lerr] = s.Lock(Context::Background());
    ASSERT_FALSE(lerr);
    // Lets the messages of Lock come back before the count and the hold, so sent[0] below is one
    // that has already returned.
    ASSERT_TRUE(bus.Settle());
    const size_t before = all->Sent().size();
    bus.Hold(0, 0);
    // Under a real lease this is not sent yet; Unlock sends it. Together with the release and the
    // Set after it, that makes the three messages expected below.
    ASSERT_FALSE(s.Set(lctx, data({{"counter", "1"}})));
    // The lease's changes go out in one message, then its release.
    ASSERT_FALSE(s.Unlock(lctx).second);
    ASSERT_FALSE(s.Set(locked(), data({{"counter", "2"}})));
    const auto sent = all->Sent();
    ASSERT_EQ(sent.size(), before + 3);
    std::vector<Origin> held;
    for (size_t i = before; i < sent.size(); ++i) {
        // The origin travels in the message's AppId and MessageId properties, so it can be
        // compared without decoding the body.
        held.push_back(OriginFrom(sent[i].AppId, sent[i].MessageId));
    }
    auto release = DecodeMessage(sent[before + 1].Body);
    ASSERT_TRUE(release && release->Raw("unlock"));
    EXPECT_TRUE(s.OwnDataMessage(held[0]));
    EXPECT_FALSE(s.OwnDataMessage(held[1]));  // a lock command is applied from its echo
    EXPECT_TRUE(s.OwnDataMessage(held[2]));
    EXPECT_FALSE(s.OwnDataMessage(OriginFrom(sent[0].AppId, sent[0].MessageId)));  // came back
    // A stamp alone proves nothing: the instance name has to match as well.
    EXPECT_FALSE(s.OwnDataMessage(Origin{"another", held[2].Stamp}));
    EXPECT_FALSE(s.OwnDataMessage(Origin{}));
    bus.Release(0, 0);
    ASSERT_TRUE(bus.Settle());
    // Once its echo has come back, an origin no longer counts as an own message, so a second
    // delivery would take the normal path.
    for (const auto& from : held) EXPECT_FALSE(s.OwnDataMessage(from));
    auto d = s.Get(locked(), "counter");
    ASSERT_TRUE(d && d->Raw("counter"));
    // The echo of the older Set carried 1 and came in after 2 had been written, yet 2 stands.
    EXPECT_EQ(platform::TrimSpace(*d->Raw("counter")), "2");
}

// ---- The lock-file step of initialisation ----

TEST_F(StateTest, InitLockRepublishesTheLockFile) {
    const std::string t = std::to_string(s().Now());
    writeFile(dir_ / "lock", "{\"b\":{\"lock_key\":\"b\",\"lock_time\":" + t + "}}\n");
    auto holder = request::WithValue(Context::Background(), request::CtxKeyLock, "b");
    ASSERT_FALSE(StatePeer::InitLock(s(), holder));
    ASSERT_EQ(lb_.all->Bodies().size(), 1u);
    // The locks read from the file go out under "lock_init", next to an empty "lock". The
    // loop-back applies the message at once, and the file has to end up with the same content as
    // before.
    EXPECT_EQ(lb_.all->Bodies()[0], "{\"lock\":{},\"lock_init\":{\"b\":{\"lock_key\":\"b\",\"lock_time\":" +
                                         t + "}}}\n");
    EXPECT_EQ(readFile(dir_ / "lock"), "{\"b\":{\"lock_key\":\"b\",\"lock_time\":" + t + "}}\n");

    // Released since: the lock file holds none.
    ASSERT_FALSE(s().Write(Context::Background(),
                           data({{"unlock", "{\"b\":{\"lock_key\":\"b\",\"lock_time\":0}}"}})));
    // The release named "b" with a time of 0, not the stored one, and still removed it, so there
    // is nothing left to republish.
    ASSERT_FALSE(StatePeer::InitLock(s(), locked()));
    EXPECT_EQ(lb_.all->Bodies().back(), "{\"lock\":{},\"lock_init\":{}}\n");

    // Without a lock token in the context the step fails and logs the failure once.
    Err e = StatePeer::InitLock(s(), Context::Background());
    ASSERT_TRUE(e);
    EXPECT_EQ(log_->WithMsg("unable to initialize lock shared state").size(), 1u);
}

}  // namespace
}  // namespace tarnvale::state
