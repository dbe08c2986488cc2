/*
 * Runs the telemetry bundle through its public interface, from building it to closing it. Tests
 * put settings and a stats file in place first and build the Telemetry afterwards, because
 * start-up is expected to act on what it finds then. The fixture gives each test its own directory
 * and clears the shared configuration around it. Injected clocks and waits stand in for real time,
 * while captured logs and a fake publisher show what the telemetry reports and exports.
 */
#include "internal/stats/telemetry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/request/request.h"
#include "internal/stats/tracer/test_support.h"

namespace tarnvale::stats {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kStatsFile = "brevanto/service/tarnvale/stats/file";
constexpr const char* kClearOld = "brevanto/service/tarnvale/stats/clear_old";
constexpr const char* kServiceName = "brevanto/service/tarnvale/service_name";

class TelemetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::ResetForTest();
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tarnvale-stats-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = (dir_ / "tarnvale_stats.json").string();
        config::Set(kStatsFile, file_);
        // Clean-up is off unless a test turns it on, so restored metrics stay in place while they
        // are being checked.
        config::Set(kClearOld, "0");
    }
    void TearDown() override {
        config::ResetForTest();
        fs::remove_all(dir_);
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a telemetry can read it.
    void writeStats(const std::string& content) { std::ofstream(file_) << content; }

    // Builds a telemetry that is expected to start. A failed start is recorded and gives null, so
    // a test that goes on to use the pointer should assert it first.
    std::shared_ptr<Telemetry> mustNew(std::shared_ptr<logger::Logger> log = nullptr,
                                       TelemetryOptions opts = {}) {
        auto tel = NewTelemetry(std::move(log), nullptr, std::move(opts));
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one
        // to return. The error text is evaluated only when the check fails.
        EXPECT_TRUE(tel.has_value()) << tel.error().Text();
        return tel.has_value() ? *tel : nullptr;
    }

    fs::path dir_;
    std::string file_;
};

// Parsing lets the tests compare entries by value, whatever the order of the keys. Malformed JSON
// throws, which fails the test.
nlohmann::json registry(const Telemetry& tel) {
    return nlohmann::json::parse(*tel.Stats->JSONMetrics());
}

TEST_F(TelemetryTest, MetricNames) {
    auto tel = mustNew();
    const std::string h = tel->Host;
    // This context carries no service value, so names made from it fall back to the service
    // "tarnvale".
    platform::Context bg;
    platform::Context empty = request::WithValue(bg, request::CtxKeyService, "");
    // The value holds the separators of the name format; they are expected to come through
    // unescaped.
    platform::Context svc = request::WithValue(bg, request::CtxKeyService, "a,b:c]");
    EXPECT_EQ(tel->Metric(bg, "mq_pubs", "amqp", "pub", ""),
              "mq_pubs|ST[component:tarnvale,service:tarnvale,host:" + h +
                  ",kind:amqp,operation:pub]");
    EXPECT_EQ(tel->Metric(empty, "m", "k", "o", ""),
              "m|ST[component:tarnvale,service:,host:" + h + ",kind:k,operation:o]");
    EXPECT_EQ(tel->Metric(svc, "m", "k", "o", "ops"),
              "m|ST[component:tarnvale,service:a,b:c],host:" + h + ",kind:k,operation:o,units:ops]");
    EXPECT_EQ(tel->MetricData(bg, "m", "k", "o", "", {}), tel->Metric(bg, "m", "k", "o", ""));
    // The pairs come out of a std::map, so they are ordered by key and not as written here: a:b
    // precedes queue:q1, and both follow the units.
    EXPECT_EQ(tel->MetricData(bg, "m", "k", "o", "u", {{"queue", "q1"}, {"a", "b"}}),
              "m|ST[component:tarnvale,service:tarnvale,host:" + h +
                  ",kind:k,operation:o,units:u,a:b,queue:q1]");
    char buf[256] = {};
    // The last byte is held back and stays zero, so the text is terminated even if gethostname
    // cuts a long name.
    ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
    EXPECT_EQ(h, buf);
}

TEST_F(TelemetryTest, PreCreatedMetricsCarryTheConfiguredServiceName) {
    config::Set(kStatsFile, "");
    config::Set(kServiceName, "svc");
    auto tel = mustNew();
    nlohmann::json j = registry(*tel);
    // The number of metrics that exist without a stats file. Later tests add the restored names to
    // the same 26, so a new built-in metric changes them too.
    EXPECT_EQ(j.size(), 26u);
    const std::string tail = "|ST[component:tarnvale,service:svc,host:" + tel->Host;
    // A sample that covers the three entry types: L for counters, H for histograms and s for
    // texts.
    struct {
        std::string name;
        std::string type;
    } some[] = {
        {"alloc" + tail + ",kind:server,operation:stats]", "L"},
        {"commit_id" + tail + ",kind:server,operation:stats]", "s"},
        {"errors" + tail + ",kind:sql,operation:query_row]", "L"},
        {"wait_duration" + tail + ",kind:sql,operation:stats]", "H"},
        {"mq_dels" + tail + ",kind:amqp,operation:sub]", "L"},
        {"state_received" + tail + ",kind:state,operation:get,units:operations]", "L"},
        {"state_error" + tail + ",kind:state,operation:init,units:operations]", "L"},
    };
    for (const auto& m : some) {
        // Must stop the test on a missing name, because operator[] on a non-const JSON object
        // would insert a null entry for it.
        ASSERT_TRUE(j.contains(m.name)) << m.name;
        EXPECT_EQ(j[m.name]["_type"], m.type) << m.name;
    }
    EXPECT_EQ(j["wait_duration" + tail + ",kind:sql,operation:stats]"]["_value"], "AAA=");
    EXPECT_EQ(j["commit_id" + tail + ",kind:server,operation:stats]"]["_value"], "");
}

// Only names and types come back from the file. The record "c|L" has the value 5 and the time 17
// on disk, yet is expected with the value 0 and the time 1000 of the injected clock.
TEST_F(TelemetryTest, RestoreFromTheStatsFile) {
    // Of these 14 records 8 are restorable: L, l, I, i and n become counters, H and h histograms,
    // s a text. A record that is null, has no type or has an unknown one is skipped without an
    // error.
    const std::string restorable = R"({
        "c|L": {"_type": "L", "_ts": 17, "_value": 5},
        "c|l": {"_type": "l"}, "c|I": {"_type": "I"}, "c|i": {"_type": "i"}, "c|n": {"_type": "n"},
        "h|H": {"_type": "H", "_value": "AAEP/QAB"}, "h|h": {"_type": "h"},
        "t|s": {"_type": "s", "_value": "old"},
        "x|x": {"_type": "x"}, "x|LL": {"_type": "LL"}, "x|empty": {"_type": ""},
        "x|null": null, "x|none": {}, "x|nulltype": {"_type": null}
    } trailing bytes are not read)";
    const std::string readErr = "unable to read metrics stats data file";
    const std::string decodeErr = "unable to decode metrics stats data file";
    // An err that is set is both the text expected in the returned error and the exact message of
    // the log entry; otherwise the start must succeed.
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: no file
        std::string err;
        std::map<std::string, std::string> restored;  // name -> registry JSON of its entry
    } cases[] = {
        {"no file", std::nullopt, "", {}},
        {"empty file", "", "", {}},
        {"null", "null", "", {}},
        {"empty object", "{}", "", {}},
        {"restorable names",
         restorable,
         "",
         {{"c|L", R"({"_type":"L","_ts":1000,"_value":0})"},
          {"c|l", R"({"_type":"L","_ts":1000,"_value":0})"},
          {"c|I", R"({"_type":"L","_ts":1000,"_value":0})"},
          {"c|i", R"({"_type":"L","_ts":1000,"_value":0})"},
          {"c|n", R"({"_type":"L","_ts":1000,"_value":0})"},
          {"h|H", R"({"_type":"H","_ts":1000,"_value":"AAA="})"},
          {"h|h", R"({"_type":"H","_ts":1000,"_value":"AAA="})"},
          {"t|s", R"({"_type":"s","_ts":1000,"_value":""})"}}},
        {"not json", "stats", decodeErr, {}},
        {"a list", "[1, 2]", decodeErr, {}},
        {"a record that is a number", R"({"a": 5})", decodeErr, {}},
        {"a type that is a number", R"({"a": {"_type": 5}})", decodeErr, {}},
    };
    for (const auto& c : cases) {
        // Removes the file of the case before, so that a case without content really runs without
        // a file.
        fs::remove_all(file_);
        if (c.content) writeStats(*c.content);
        auto log = std::make_shared<tracer::testing::CaptureLog>();
        auto tel = NewTelemetry(log, nullptr, {.Now = [] { return uint64_t(1000); }});
        // A failed start is reported twice, to the caller and as a single log entry that names the
        // file.
        if (!c.err.empty()) {
            ASSERT_FALSE(tel.has_value()) << c.name;
            EXPECT_TRUE(errors::ErrorHas(tel.error(), c.err)) << c.name << tel.error().Text();
            EXPECT_TRUE(errors::Has(tel.error(), errors::ErrStats)) << c.name;
            auto entries = log->Entries();
            ASSERT_EQ(entries.size(), 1u) << c.name;
            EXPECT_EQ(entries[0].level, logger::LvlError);
            EXPECT_EQ(entries[0].msg, c.err);
            EXPECT_EQ(entries[0].fields.at("file"), file_);
            continue;
        }
        ASSERT_TRUE(tel.has_value()) << c.name << ": " << tel.error().Text();
        nlohmann::json j = registry(**tel);
        // The loop below looks only at wanted names, so the size is what shows that skipped
        // records added nothing: 26 + 8 = 34 for the restorable names.
        EXPECT_EQ(j.size(), 26 + c.restored.size()) << c.name;
        for (const auto& [name, want] : c.restored) {
            ASSERT_TRUE(j.contains(name)) << c.name << " " << name;
            EXPECT_EQ(j[name], nlohmann::json::parse(want)) << c.name << " " << name;
        }
        EXPECT_TRUE(log->Entries().empty()) << c.name;
    }
}

TEST_F(TelemetryTest, RestoreLeavesPreCreatedNamesAlone) {
    // The name contains the host, so a first telemetry without a stats file is built just to learn
    // it.
    config::Set(kStatsFile, "");
    auto fresh = mustNew();
    const std::string pubs = fresh->Metric({}, "mq_pubs", "amqp", "pub", "");
    config::Set(kStatsFile, file_);
    // The record claims the type s for a name that is already a counter. Had the restore replaced
    // it, std::get<uint64_t> below would throw.
    writeStats(nlohmann::json{{pubs, {{"_type", "s"}}}}.dump());
    auto tel = mustNew();
    EXPECT_EQ(std::get<uint64_t>(*tel->Stats->Get(pubs)), 0u);
    EXPECT_EQ(registry(*tel).size(), 26u);
}

TEST_F(TelemetryTest, TraceWorkersAreBounded) {
    // Linux lists one directory entry for each thread of the process here, so counting entries
    // counts threads.
    auto threads = [] { return std::distance(fs::directory_iterator("/proc/self/task"), {}); };
    // Taken before the telemetry exists, so threads that already run do not count against the
    // limit.
    const auto before = threads();
    config::Set("brevanto/service/tarnvale/trace/workers", "100000");
    auto log = std::make_shared<tracer::testing::CaptureLog>();
    auto tel = mustNew(log);
    ASSERT_TRUE(tel);
    // The recorder's workers, and a few threads of the telemetry itself.
    EXPECT_LE(threads(), before + static_cast<long>(kMaxTraceWorkers) + 8);
    auto warned = log->WithMsg("trace/workers 100000 is more than the limit 64; using 64");
    EXPECT_EQ(warned.size(), 1u) << log->AllText();
    tel->Close();
}

TEST_F(TelemetryTest, UnreadableStatsFileFailsTheStart) {
    // The fixture only chose the path, so a directory can take its place. Unlike a file that is
    // absent, this has to stop the start.
    fs::create_directories(file_);  // a directory cannot be read as a file
    auto log = std::make_shared<tracer::testing::CaptureLog>();
    auto tel = NewTelemetry(log, nullptr);
    ASSERT_FALSE(tel.has_value());
    EXPECT_TRUE(errors::ErrorHas(tel.error(), "unable to read metrics stats data file"));
    ASSERT_EQ(log->Entries().size(), 1u);
    EXPECT_EQ(log->Entries()[0].fields.at("file"), file_);
}

TEST_F(TelemetryTest, CleanUpRemovesRestoredMetricsStillUnused) {
    // For each type the name ending in 0 stays unused and the one ending in 1 is used later;
    // "moved" changes its type.
    writeStats(R"({"c0": {"_type": "L"}, "c1": {"_type": "L"}, "moved": {"_type": "L"},
                   "h0": {"_type": "H"}, "h1": {"_type": "H"},
                   "t0": {"_type": "s"}, "t1": {"_type": "s"}})");
    config::Set(kClearOld, "300s");
    // Two promises order the threads: asked tells the test that the clean-up has begun to wait,
    // and release holds it there until the metrics have been used. They are declared before the
    // telemetry, so they outlive its clean-up thread.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<platform::Duration> asked;
    std::promise<void> done;
    TelemetryOptions opts;
    opts.Sleep = [&](std::stop_token, platform::Duration d) {
        asked.set_value(d);
        released.wait();
        return true;
    };
    auto tel = mustNew(nullptr, opts);
    ASSERT_TRUE(tel);
    // Blocks until the clean-up thread has called Sleep, and checks that "300s" arrived as 300
    // seconds.
    EXPECT_EQ(asked.get_future().get(), platform::Duration(300s));

    tel->Stats->Increment("c1");
    // Restored as a counter and now set as a text, this name must survive the removal of unused
    // counters.
    tel->Stats->SetText("moved", "");
    tel->Stats->RecordValue("h1", 2.5);
    tel->Stats->SetText("t1", "used");
    // Comes after all the uses above, so the clean-up cannot run before them and remove a metric
    // that is about to be used.
    release.set_value();

    auto present = [&] {
        std::set<std::string> s;
        for (auto n : {"c0", "c1", "moved", "h0", "h1", "t0", "t1"}) {
            if (tel->Stats->Get(n)) s.insert(n);
        }
        return s;
    };
    const std::set<std::string> want{"c1", "moved", "h1", "t1"};
    // The removal runs on another thread and gives no signal when done, so the result is polled
    // for up to 1000 times 10 ms, about 10 seconds.
    for (int i = 0; i < 1000 && present() != want; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(present(), want);
    // The four survivors have one entry each, so "moved" is not left under both of its types.
    EXPECT_EQ(registry(*tel).size(), 26u + 4u);
}

TEST_F(TelemetryTest, NoCleanUpWhenClearOldIsZero) {
    writeStats(R"({"c0": {"_type": "L"}})");
    bool slept = false;
    TelemetryOptions opts;
    opts.Sleep = [&](std::stop_token, platform::Duration) { return slept = true; };
    auto tel = mustNew(nullptr, opts);
    ASSERT_TRUE(tel);
    tel.reset();  // joins a clean-up task, were there one
    // Read only after the reset above, so no other thread can be writing the plain bool.
    EXPECT_FALSE(slept);
}

TEST_F(TelemetryTest, CleanUpWaitEndsWithTheTelemetry) {
    writeStats(R"({"c0": {"_type": "L"}})");
    config::Set(kClearOld, "300s");
    auto tel = mustNew();  // the real timed wait
    ASSERT_TRUE(tel);
    auto start = std::chrono::steady_clock::now();
    tel.reset();
    // The configured wait is 300 s, so finishing within 60 s shows that destruction cut it short,
    // with ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(TelemetryTest, JSONMetricsRewritesTheStatsFile) {
    auto tel = mustNew(nullptr, {.Now = [] { return uint64_t(1000); }});
    ASSERT_TRUE(tel);
    // The first round creates the file and the second replaces an existing one; content and mode
    // must be right both times.
    for (int i = 0; i < 2; i++) {
        auto data = tel->JSONMetrics({});
        ASSERT_TRUE(data.has_value());
        std::ifstream in(file_);
        // The extra parentheses keep this from being parsed as a function declaration.
        std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(onDisk, *data);
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) entries++;
        EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
        // The mask can be read only by setting it, so it is set to 0 and put back at once.
        mode_t mask = umask(0);
        umask(mask);
        struct stat st {};
        ASSERT_EQ(stat(file_.c_str(), &st), 0);
        // The file gets the mode of an ordinarily created one: with a mask of 022 that is 0644.
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
    // A restart reads the file it wrote back.
    tel->Stats->Increment("extra");
    ASSERT_TRUE(tel->JSONMetrics({}).has_value());
    auto again = mustNew();
    EXPECT_TRUE(again->Stats->Get("extra").has_value());
}

TEST_F(TelemetryTest, WriteFailureStillReturnsTheJSON) {
    // The parent directory is absent, so the start finds no file and passes quietly, and only the
    // later write fails. That is why a single log entry is expected.
    const std::string missing = (dir_ / "no-such-dir" / "stats.json").string();
    config::Set(kStatsFile, missing);
    auto log = std::make_shared<tracer::testing::CaptureLog>();
    auto tel = mustNew(log);
    ASSERT_TRUE(tel);
    auto data = tel->JSONMetrics({});
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, *tel->Stats->JSONMetrics());
    auto entries = log->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, logger::LvlError);
    EXPECT_EQ(entries[0].msg, "unable to write metrics stats to data file");
    EXPECT_EQ(entries[0].fields.at("file"), missing);
    EXPECT_NE(entries[0].err.Text().find(R"("code":"Stats")"), std::string::npos);
}

TEST_F(TelemetryTest, SpansAreExportedUntilClose) {
    auto pub = std::make_shared<tracer::testing::FakePublisher>();
    auto made = NewTelemetry(nullptr, pub);
    ASSERT_TRUE(made.has_value());
    auto tel = *made;
    // The context returned here carries the span, which makes the next one its child in the same
    // trace.
    auto [span, ctx] =
        tracer::ot::StartSpanFromContext(platform::Context::Background(), *tel->Tracer, "pub");
    auto [child, cctx] = tracer::ot::StartSpanFromContext(ctx, *tel->Tracer, "query");
    child->Finish();
    span->Finish();
    // Spans are published by worker threads, so the test waits for both messages.
    auto msgs = pub->WaitFor(2);
    ASSERT_EQ(msgs.size(), 2u);
    auto sc = span->Context();
    // The route is built from the trace identifier, so parent and child share it.
    const std::string route = "zipkin.thrift." + tracer::FormatID(tracer::AsSpanContext(sc)->TraceID);
    EXPECT_EQ(msgs[0].Route, route);
    EXPECT_EQ(msgs[1].Route, route);
    tel->Close();
    // A span finished after Close must do no harm and publish nothing, which the unchanged count
    // of 2 checks.
    tel->Tracer->StartSpan("late")->Finish();
    EXPECT_EQ(pub->Messages().size(), 2u);
    EXPECT_TRUE(tel->JSONMetrics({}).has_value());
}

}  // namespace
}  // namespace tarnvale::stats
