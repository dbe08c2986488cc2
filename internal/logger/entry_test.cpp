/*
 * Checks the text line, the JSON form, the level rule for error records and the time format of log
 * entries. The line and JSON tests take entries from the entry helper, which fills the members
 * directly and so bypasses NewEntry. The level and construction tests go through NewEntry with
 * fixed moments from FakeClock. Most checks are tables of cases whose expected text is compared
 * exactly, so a change in spacing, key order or escaping shows up as a failure.
 */
#include "internal/logger/entry.h"

#include <cmath>

#include <gtest/gtest.h>

#include "internal/errors/errors.h"
#include "internal/logger/test_support.h"

namespace tarnvale::logger {
namespace {

using nlohmann::ordered_json;
using platform::Err;
using testing::FakeClock;

// The text of second 1699999200 plus 6 microseconds, the moment the NewEntry test passes in; the
// two must change together.
constexpr const char* kTime = "2023-11-14T22:00:00.000006";

// A record with fixed fields (no procedure, server or time).
Err record(int64_t status, std::string msg) {
    // The name comes out as "code" in the record's JSON, so the expected strings below depend on
    // this choice.
    auto rec = std::make_shared<errors::Error>();
    rec->Name = status >= 500 ? "Log" : "NotFound";
    rec->Status = status;
    rec->Msg = std::move(msg);
    return Err(rec);
}

// The level is stored as given: an error record passed here does not change it, unlike in
// NewEntry.
Entry entry(Level level, Err err = {}, Fields data = {}) {
    Entry e;
    e.Level = level;
    e.Time = kTime;
    e.Service = "tarnvale";
    e.Message = "msg";
    e.Error = std::move(err);
    e.Data = std::move(data);
    return e;
}

// Covers each named level, one beyond the name table, and the optional error and field parts. In
// the NaN case the line survives with a failure note in place of the fields.
TEST(EntryTest, Lines) {
    const std::string head = std::string(kTime) + " [";
    struct Case {
        const char* name;
        Entry e;
        std::string want;
    } cases[] = {
        {"none", entry(LvlNone), head + "NONE ] tarnvale: msg"},
        {"fatal", entry(LvlFatal), head + "FATAL] tarnvale: msg"},
        {"error", entry(LvlError), head + "ERROR] tarnvale: msg"},
        {"warn", entry(LvlWarn), head + "WARN ] tarnvale: msg"},
        {"info", entry(LvlInfo), head + "INFO ] tarnvale: msg"},
        {"debug", entry(LvlDebug), head + "DEBUG] tarnvale: msg"},
        {"unknown level", entry(9), head + "     ] tarnvale: msg"},
        {"platform error", entry(LvlError, Err::Text("open x: <denied> & gone")),
         head + "ERROR] tarnvale: msg open x: <denied> & gone"},
        // A record's text is its JSON with HTML escaping.
        {"error record", entry(LvlError, record(500, "a<b>&c")),
         head +
             R"(ERROR] tarnvale: msg {"code":"Log","status":500,"message":"a\u003cb\u003e\u0026c"})"},
        // Fields: sorted keys, no HTML escaping, nested members in their order.
        {"fields",
         entry(LvlInfo, {},
               {{"url", "http://x/?a=1&b=<2>"},
                {"body", ordered_json::parse(R"({"z":1,"a":[true,null,0.5]})")},
                {"count", 3}}),
         head +
             R"(INFO ] tarnvale: msg {"body":{"z":1,"a":[true,null,0.5]},"count":3,"url":"http://x/?a=1&b=<2>"})"},
        {"error and trace identifier",
         entry(LvlWarn, Err::Text("boom"), {{"trace_id", "4bf92f35-77b3-4da6-a3ce-929d0e0e4736"}}),
         head + R"(WARN ] tarnvale: msg boom {"trace_id":"4bf92f35-77b3-4da6-a3ce-929d0e0e4736"})"},
        {"fields that cannot be encoded", entry(LvlInfo, {}, {{"x", std::nan("")}}),
         head + "INFO ] tarnvale: msg LOG ERROR json: unsupported value: NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.String(), c.want) << c.name;
    }
}

// Unlike the text line, the JSON form leaves "<" in a record's message unescaped. Top-level fields
// come out sorted, "a" before "b", while the nested "y" stays ahead of "x". A default entry gives
// "{}", because level 0 and empty members are left out.
TEST(EntryTest, JSONForm) {
    struct Case {
        const char* name;
        Entry e;
        std::string want;
    } cases[] = {
        {"everything",
         entry(LvlError, record(500, "a<b"),
               {{"b", "<&>"}, {"a", ordered_json::parse(R"({"y":1,"x":2})")}}),
         std::string(R"({"level":2,"time":")") + kTime +
             R"(","service":"tarnvale","message":"msg","error":{"code":"Log","status":500,"message":"a<b"},"data":{"a":{"y":1,"x":2},"b":"<&>"}})"},
        {"platform error", entry(LvlWarn, Err::Text("boom")),
         std::string(R"({"level":3,"time":")") + kTime +
             R"(","service":"tarnvale","message":"msg","error":{}})"},
        {"empty", Entry{}, "{}"},
    };
    for (const auto& c : cases) {
        auto js = c.e.JSON();
        // Stops the test on a failure, since the next line dereferences the result.
        ASSERT_TRUE(js) << c.name << ": " << js.error().Text();
        EXPECT_EQ(*js, c.want) << c.name;
    }
    // A value JSON cannot carry fails the whole call here, where the text line would only replace
    // its fields.
    auto bad = entry(LvlInfo, {}, {{"x", INFINITY}}).JSON();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "json: unsupported value: +Inf");
}

// Statuses 499 and 500 sit on either side of the boundary. Only error and warn entries move;
// fatal, info and debug keep their level whatever the status, as do entries with a plain error or
// none.
TEST(EntryTest, ErrorRecordsAreRelevelledByStatus) {
    struct Case {
        Level in;
        Err err;
        Level want;
    } cases[] = {
        {LvlError, record(404, "x"), LvlWarn},
        {LvlWarn, record(500, "x"), LvlError},
        {LvlError, record(503, "x"), LvlError},
        {LvlWarn, record(499, "x"), LvlWarn},
        {LvlInfo, record(404, "x"), LvlInfo},
        {LvlFatal, record(404, "x"), LvlFatal},
        {LvlDebug, record(500, "x"), LvlDebug},
        {LvlWarn, Err::Text("plain"), LvlWarn},
        {LvlError, {}, LvlError},
    };
    for (const auto& c : cases) {
        // The rows have no name, so the level and the error's text identify a failing one.
        SCOPED_TRACE(::testing::Message() << c.in << " " << c.err.Text());
        // Both paths are checked because Log::Emit filters by EntryLevel while the stored level is
        // set during construction.
        EXPECT_EQ(EntryLevel(c.in, c.err), c.want);
        Entry e = NewEntry(c.in, LogError, "svc", "m", c.err, {}, true, FakeClock::At(0));
        EXPECT_EQ(e.Level, c.want);
    }
}

TEST(EntryTest, NewEntry) {
    Err err = record(500, "first");
    Entry e = NewEntry(LvlInfo, LogAccess, "svc", "m", err, {{"k", 1}}, false,
                       FakeClock::At(1699999200, 6));
    EXPECT_EQ(e.Time, kTime);
    EXPECT_EQ(e.Type, LogAccess);
    EXPECT_FALSE(e.Publish);
    EXPECT_EQ(e.Data.size(), 1u);
    // The record is copied: sub-errors the caller appends later stay out.
    auto* orig = const_cast<errors::Error*>(errors::AsRecord(err));
    // Changes the caller's record after the entry was made; a shared record would show "later" in
    // the entry's text.
    orig->Errors.push_back(errors::New(errors::ErrLog, "later"));
    EXPECT_EQ(e.Error.Text().find("later"), std::string::npos);

    // The cases cover the leap day of 2000, the missing one in 2100, where 1 March directly
    // follows 28 February, and a moment half a second before 1970 that must round down to the
    // previous day.
    struct Case {
        WallTime t;
        const char* want;
    } times[] = {
        {FakeClock::At(0), "1970-01-01T00:00:00.000000"},
        {FakeClock::At(951782400, 999999), "2000-02-29T00:00:00.999999"},
        {FakeClock::At(951868799), "2000-02-29T23:59:59.000000"},
        {FakeClock::At(4107542400), "2100-03-01T00:00:00.000000"},
        {FakeClock::At(-1, 500000), "1969-12-31T23:59:59.500000"},
        {FakeClock::At(7258118399), "2199-12-31T23:59:59.000000"},
    };
    for (const auto& c : times) EXPECT_EQ(FormatTime(c.t), c.want);
}

}  // namespace
}  // namespace tarnvale::logger
