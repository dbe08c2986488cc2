/*
 * Drives the tracer through its public interface and checks what the recorder receives. Most tests
 * follow one path: a Fixture supplies a tracer and a recorder, spans are started, changed and
 * finished, and rec->Spans() then lists them in the order they finished. Live spans are inspected
 * through ctxOf, recorded ones through rawOf. The identifier generator is shared by the whole
 * process, so a test that expects exact identifiers has to seed it first and know how many draws
 * each span takes. The closing tests cover the free functions for identifier text and the host
 * address.
 */
#include "internal/stats/tracer/tracer.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <thread>
#include <set>

#include "internal/stats/tracer/test_support.h"
#include "internal/stats/tracer/tracer_impl.h"

namespace tarnvale::stats::tracer {
namespace {

using namespace std::chrono_literals;

using Fixture = testing::TracerFixture;

// Returns a copy because Context() makes a temporary shared object that is gone after this
// statement. The span must come from this tracer, as the cast result is dereferenced directly.
SpanContext ctxOf(const ot::SpanPtr& s) { return *AsSpanContext(s->Context()); }

// The reference points into the span itself, so it is usable only while something still owns that
// span. Call it after the finish, since Raw() takes no lock.
const RawSpan& rawOf(const std::shared_ptr<Span>& s) {
    return dynamic_cast<const spanImpl&>(*s).Raw();
}

// A span context of some other tracer.
struct ForeignContext final : ot::SpanContext {
    // Visits nothing; what matters is the type, for which AsSpanContext yields nullptr, so
    // StartSpan passes over the reference.
    void ForeachBaggageItem(
        const std::function<bool(const std::string&, const std::string&)>&) const override {}
};

TEST(Tracer, RootAndChildIdentifiersFromTheSeededSource) {
    Fixture f;
    // Seeding raises the generation, so identifiers this thread had already drawn into its block
    // are discarded and the next span starts at the first number of the new sequence.
    SeedIDGenerator(42);
    std::mt19937_64 expect(42);
    // The shift mirrors randomID: dropping one bit leaves a 63-bit number that is never negative
    // as int64_t.
    int64_t first = int64_t(expect() >> 1);
    int64_t second = int64_t(expect() >> 1);

    ot::SpanPtr root = f.tracer->StartSpan("root");
    const SpanContext rc = ctxOf(root);
    EXPECT_EQ(rc.TraceID, first);
    EXPECT_EQ(rc.SpanID, first);
    EXPECT_TRUE(rc.Sampled);

    // A root uses one draw for both its identifiers, so this child gets the second draw as its
    // SpanID.
    ot::SpanPtr root2 =
        f.tracer->StartSpan("root2", {.References = {ot::ChildOf(root->Context())}});
    // Baggage is only visible to children started after it was set.
    root->SetBaggageItem("user", "u1");
    // SetBaggageItem put a new map into root's context instead of changing a shared one, so root2
    // keeps the context without baggage and only this child inherits the item.
    ot::SpanPtr child =
        f.tracer->StartSpan("child", {.References = {ot::ChildOf(root->Context())}});
    const SpanContext cc = ctxOf(child);
    EXPECT_EQ(cc.TraceID, first);
    EXPECT_NE(cc.SpanID, first);
    EXPECT_EQ(ctxOf(root2).SpanID, second);
    // StartSpan stores the parent in RawSpan, not in the context, whose own ParentSpanID is left
    // at 0; the recorded parent is checked below.
    EXPECT_EQ(cc.ParentSpanID, 0);
    EXPECT_TRUE(cc.Sampled);
    EXPECT_EQ(child->BaggageItem("user"), "u1");
    EXPECT_EQ(root2->BaggageItem("user"), "");

    // The child finishes first and is therefore spans[0].
    child->Finish();
    root->Finish();
    auto spans = f.rec->Spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(rawOf(spans[0]).ParentSpanID, first);
    EXPECT_EQ(rawOf(spans[1]).ParentSpanID, 0);
}

// Tags come out in key order (the order of the exported annotations); a
// key set again on a span takes the new value, one given twice when a span
// starts keeps its first.
TEST(Tracer, TagsInKeyOrderEachKeyOnce) {
    Fixture f;
    ot::SpanPtr s = f.tracer->StartSpan(
        "op", {.Tags = {{"m", "first"}, {"b", 1}, {"m", "second"}, {"z", true}}});
    s->SetTag("a", "x");
    // The key z exists from the start, so its value is overwritten in place, while a and k are
    // inserted as new entries.
    s->SetTag("z", false);
    s->SetTag("k", "v");
    s->Finish();
    auto spans = f.rec->Spans();
    ASSERT_EQ(spans.size(), 1u);
    const ot::TagMap& tags = rawOf(spans[0]).Tags;
    std::vector<std::string> keys;
    for (const auto& [k, v] : tags) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "k", "m", "z"}));
    EXPECT_EQ(*tags.at("m").As<std::string>(), "first");
    EXPECT_EQ(*tags.at("z").As<bool>(), false);
    EXPECT_FALSE(tags.contains("c"));
    EXPECT_EQ(tags.find("zz"), tags.end());
    EXPECT_THROW((void)tags.at("c"), std::out_of_range);
}

TEST(Tracer, SeededIdentifiersAreNonNegative) {
    // A thousand draws run through more than sixty blocks of 16, so refills are covered as well.
    for (int i = 0; i < 1000; i++) EXPECT_GE(randomID(), 0);
}

TEST(Tracer, ReferenceSelection) {
    Fixture f;
    auto parent = f.tracer->StartSpan("p");
    const SpanContext pc = ctxOf(parent);
    SpanContext noTrace;
    // TraceID stays 0, which means no trace, although the context does carry a span identifier.
    noTrace.SpanID = 77;

    struct Case {
        std::string name;
        std::vector<ot::SpanReference> refs;
        bool continues;
        // The expected parent is listed apart from continues because the two can differ: for the
        // context without a trace, StartSpan copies parent 77, then sees TraceID 0 and draws a new
        // root identity, leaving the 77 in place.
        int64_t rawParent;
    } cases[] = {
        {"none", {}, false, 0},
        {"null context", {ot::ChildOf(nullptr)}, false, 0},
        {"foreign context", {ot::ChildOf(std::make_shared<ForeignContext>())}, false, 0},
        {"foreign then ours",
         {ot::FollowsFrom(std::make_shared<ForeignContext>()), ot::FollowsFrom(parent->Context())},
         true, pc.SpanID},
        {"first usable wins",
         {ot::ChildOf(parent->Context()), ot::ChildOf(std::make_shared<SpanContext>(noTrace))},
         true, pc.SpanID},
        {"parent without trace starts a new one",
         {ot::ChildOf(std::make_shared<SpanContext>(noTrace))}, false, 77},
    };
    for (auto& c : cases) {
        auto s = f.tracer->StartSpan(c.name, {.References = c.refs});
        const SpanContext sc = ctxOf(s);
        if (c.continues) {
            EXPECT_EQ(sc.TraceID, pc.TraceID) << c.name;
            EXPECT_NE(sc.SpanID, sc.TraceID) << c.name;
        } else {
            // Equal identifiers are the mark of a root, which takes both from a single draw.
            EXPECT_EQ(sc.TraceID, sc.SpanID) << c.name;
            EXPECT_NE(sc.TraceID, pc.TraceID) << c.name;
        }
        s->Finish();
        EXPECT_EQ(rawOf(f.rec->Spans().back()).ParentSpanID, c.rawParent) << c.name;
    }
}

TEST(Tracer, SamplingDecisionAndPriority) {
    std::vector<int64_t> asked;
    Options o;
    o.ShouldSample = [&](int64_t id) {
        asked.push_back(id);
        return false;
    };
    Fixture unsampled(o);
    auto root = unsampled.tracer->StartSpan("r");
    EXPECT_FALSE(ctxOf(root).Sampled);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], ctxOf(root).TraceID);
    auto child = unsampled.tracer->StartSpan("c", {.References = {ot::ChildOf(root->Context())}});
    EXPECT_FALSE(ctxOf(child).Sampled);
    // The child copied the parent's sampled flag, so the function was not asked again: the
    // decision is made once per trace.
    EXPECT_EQ(asked.size(), 1u);

    Fixture f;
    auto s = f.tracer->StartSpan("s");
    // The exact type uint16_t is what makes this a sampling switch; the value changes the flag and
    // is not stored as a tag.
    s->SetTag(ot::ext::SamplingPriority, uint16_t(0));
    EXPECT_FALSE(ctxOf(s).Sampled);
    s->SetTag(ot::ext::SamplingPriority, 0);  // a signed value is an ordinary tag
    EXPECT_FALSE(ctxOf(s).Sampled);
    s->SetTag(ot::ext::SamplingPriority, uint16_t(1));
    EXPECT_TRUE(ctxOf(s).Sampled);
    s->SetTag("k", "v1").SetTag("k", "v2");
    s->Finish();
    const RawSpan& raw = rawOf(f.rec->Spans().back());
    // Only the signed priority and k are stored. The signed one was kept on an unsampled span
    // because TrimUnsampledSpans is off here.
    ASSERT_EQ(raw.Tags.size(), 2u);
    EXPECT_EQ(*raw.Tags.at("sampling.priority").As<int32_t>(), 0);
    EXPECT_EQ(*raw.Tags.at("k").As<std::string>(), "v2");

    Options trim;
    trim.TrimUnsampledSpans = true;
    trim.ShouldSample = [](int64_t) { return false; };
    Fixture t(trim);
    // Tags given at the start are moved in without looking at the sampled flag; trimming applies
    // only to SetTag, so start survives and dropped does not.
    auto u = t.tracer->StartSpan("u", {.Tags = {{"start", "kept"}}});
    u->SetTag("dropped", true);
    u->Finish();
    const RawSpan& ur = rawOf(t.rec->Spans().back());
    EXPECT_EQ(ur.Tags.size(), 1u);
    EXPECT_TRUE(ur.Tags.contains("start"));
}

TEST(Tracer, LogRingKeepsOldestAndNewest) {
    Fixture f;
    WallTime t0 = WallTime(1700000000s);
    auto s = f.tracer->StartSpan("logs", {.StartTime = t0});
    ot::FinishOptions fo;
    fo.FinishTime = t0 + 1s;
    // With a limit of 100, the first 49 slots are fixed and the other 51 form a ring. Records 0 to
    // 99 fill the slots, then 100 to 149 overwrite slots 49 to 98, leaving record 99 in the last
    // slot. Finishing rotates the ring by 50, which puts 99 at slot 49 and 100 to 149 after it.
    for (int i = 0; i < 150; i++) {
        fo.LogRecords.push_back({t0 + std::chrono::milliseconds(i), {{"event", i}}});
    }
    s->FinishWithOptions(fo);
    const RawSpan& raw = rawOf(f.rec->Spans().back());
    ASSERT_EQ(raw.Logs.size(), 100u);
    auto eventOf = [&](size_t i) { return *raw.Logs[i].Fields[0].Val.As<int32_t>(); };
    for (size_t i = 0; i < 49; i++) EXPECT_EQ(eventOf(i), int(i));
    for (size_t i = 50; i < 100; i++) EXPECT_EQ(eventOf(i), int(i + 50));
    // The marker replaces record 99 and takes over its time. Its count is the 50 overwritten
    // records plus the one it replaces, hence 51.
    const ot::LogRecord& marker = raw.Logs[49];
    EXPECT_EQ(marker.Timestamp, t0 + 99ms);
    ASSERT_EQ(marker.Fields.size(), 3u);
    EXPECT_EQ(marker.Fields[0].Key, "event");
    EXPECT_EQ(*marker.Fields[0].Val.As<std::string>(), "dropped Span logs");
    EXPECT_EQ(marker.Fields[1].Key, "dropped_log_count");
    EXPECT_EQ(*marker.Fields[1].Val.As<int32_t>(), 51);
    EXPECT_EQ(*marker.Fields[2].Val.As<std::string>(), "basictracer");
    EXPECT_EQ(raw.Duration, 1'000'000'000);
}

TEST(Tracer, FinishTwiceRecordsTwiceAndKeepsTheFirstRecord) {
    Fixture f;
    WallTime t0 = WallTime(1700000000s);
    auto s = f.tracer->StartSpan("twice", {.StartTime = t0});
    s->FinishWithOptions({.FinishTime = t0 + 5us});
    s->SetTag("late", "ignored");
    // The second finish records a separate copy of the span. If both entries were the same object,
    // the first duration below would read 9000 too.
    s->FinishWithOptions({.FinishTime = t0 + 9us});
    auto spans = f.rec->Spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(rawOf(spans[0]).Duration, 5000);
    EXPECT_EQ(rawOf(spans[1]).Duration, 9000);
    EXPECT_TRUE(rawOf(spans[0]).Tags.empty());
    EXPECT_EQ(rawOf(spans[1]).Context.SpanID, rawOf(spans[0]).Context.SpanID);
}

TEST(Tracer, ZeroFinishTimeMeansNow) {
    Fixture f;
    auto before = std::chrono::system_clock::now();
    auto s = f.tracer->StartSpan("now", {.StartTime = before - 1s});
    s->FinishWithOptions({.FinishTime = WallTime{}});
    int64_t d = rawOf(f.rec->Spans().back()).Duration;
    // Taken literally, a zero time would lie long before the start and make the duration negative.
    // The upper bound is loose to allow for a slow machine.
    EXPECT_GE(d, 1'000'000'000);
    EXPECT_LT(d, 60'000'000'000);
}

TEST(Tracer, EventsReachTheListener) {
    std::vector<std::string> seen;
    Options o;
    // The factory runs once for each span started; the listener it returns writes to seen, which
    // must outlive the spans.
    o.NewSpanEventListener = [&] {
        return [&](const SpanEvent& e) {
            if (auto* c = std::get_if<EventCreate>(&e)) seen.push_back("create " + c->OperationName);
            if (auto* t = std::get_if<EventTag>(&e)) seen.push_back("tag " + t->Key + "=" + t->Value.Text());
            // This event arrives while the span's lock is held, so a listener must not tag or
            // finish the same span from here.
            if (auto* fe = std::get_if<EventFinish>(&e)) {
                seen.push_back("finish " + std::to_string(fe->Raw.Duration));
            }
        };
    };
    Fixture f(o);
    WallTime t0 = WallTime(1700000000s);
    auto s = f.tracer->StartSpan("op", {.StartTime = t0});
    // The priority never becomes a stored tag, yet the listener is still told of it.
    s->SetTag(ot::ext::SamplingPriority, uint16_t(1));
    s->SetTag("n", 3);
    s->FinishWithOptions({.FinishTime = t0 + 2ns});
    EXPECT_EQ(seen, (std::vector<std::string>{"create op", "tag sampling.priority=1", "tag n=3",
                                              "finish 2"}));
}

TEST(Tracer, SpansTravelInContexts) {
    Fixture f;
    platform::Context bg;
    EXPECT_EQ(ot::SpanFromContext(bg), nullptr);
    auto [outer, octx] = ot::StartSpanFromContext(bg, *f.tracer, "outer");
    EXPECT_EQ(ot::SpanFromContext(octx), outer);
    auto [inner, ictx] = ot::StartSpanFromContext(octx, *f.tracer, "inner");
    EXPECT_EQ(ot::SpanFromContext(ictx), inner);
    EXPECT_EQ(ctxOf(inner).TraceID, ctxOf(outer).TraceID);
    inner->Finish();
    EXPECT_EQ(rawOf(f.rec->Spans().back()).ParentSpanID, ctxOf(outer).SpanID);
    EXPECT_EQ(&inner->GetTracer(), f.tracer.get());

    // With a value beside it: both read back, the span shadowing the outer
    // one, the value the context's own.
    enum Key { kName };
    platform::Context named = platform::WithValue(octx, kName, std::string("outer"));
    platform::Context both = ot::ContextWithSpanAndValue(named, inner, kName, "inner");
    EXPECT_EQ(ot::SpanFromContext(both), inner);
    EXPECT_EQ(*both.ValueAs<std::string>(kName), "inner");
    EXPECT_EQ(ot::SpanFromContext(named), outer);
}

TEST(Tracer, FormatID) {
    // The smallest value is the tightest case: its magnitude 2^63 does not fit int64_t and is
    // computed unsigned, and the sign with 16 digits fills all 17 characters of IDText.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0"},
        {255, "ff"},
        {-1, "-1"},
        {0x0123456789abcdef, "123456789abcdef"},
        {std::numeric_limits<int64_t>::max(), "7fffffffffffffff"},
        {std::numeric_limits<int64_t>::min(), "-8000000000000000"},
    };
    IDText buf;
    for (auto [id, text] : cases) {
        EXPECT_EQ(FormatID(id), text);
        // The returned view points into buf and has no terminating zero; the next call overwrites
        // it.
        EXPECT_EQ(FormatIDTo(id, buf), text);
    }
}

// A thread's identifiers follow the seeded source even when it drew some
// before the seed; threads drawing at once never get the same one.
TEST(Tracer, IdentifiersAfterASeedAndAcrossThreads) {
    Fixture f;
    (void)f.tracer->StartSpan("before");
    SeedIDGenerator(7);
    std::mt19937_64 expect(7);
    // Forty roots take one draw each and cross two block boundaries, at 16 and 32, so the order
    // must hold over refills.
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(ctxOf(f.tracer->StartSpan("root")).TraceID, int64_t(expect() >> 1)) << i;
    }

    constexpr int kThreads = 8, kSpans = 500;
    std::vector<std::vector<int64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSpans; ++i) {
                // Each thread appends only to its own vector, and the outer one was sized
                // beforehand, so no lock is needed.
                ids[size_t(t)].push_back(ctxOf(f.tracer->StartSpan("x")).SpanID);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<int64_t> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t(kThreads * kSpans));
}

TEST(Tracer, ValueText) {
    // The casts choose the type held. The float row expects 0.1, not the longer digits that
    // widening to double would show.
    const std::pair<ot::Value, const char*> cases[] = {
        {ot::Value("text"), "text"},
        {ot::Value(true), "true"},
        {ot::Value(uint16_t(200)), "200"},
        {ot::Value(int64_t(-5)), "-5"},
        {ot::Value(0.5), "0.5"},
        {ot::Value(1e6), "1e+06"},
        {ot::Value(0.1f), "0.1"},
        {ot::Value(ot::Bytes{1, 2, 255}), "[1 2 255]"},
        {ot::Value(platform::Err::Text("boom")), "boom"},
        {ot::Value(platform::Err()), "<nil>"},
        {ot::Value(std::make_shared<platform::TextFailure>("record")), "record"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(v.Text(), text);
}

TEST(Tracer, HostIPv4IsNotLoopback) {
    int32_t ip = HostIPv4();
    if (ip != 0) {
        EXPECT_NE((uint32_t(ip) >> 24), 127u);
    }
}

// The address as the C library lists the interfaces: the first IPv4
// address with a network mask outside 127.0.0.0/8.
uint32_t firstIPv4OfGetifaddrs() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    uint32_t found = 0;
    for (ifaddrs* a = list; a && found == 0; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_netmask) continue;
        const unsigned char* b = nullptr;
        if (a->ifa_addr->sa_family == AF_INET) {
            b = reinterpret_cast<const unsigned char*>(
                &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
        } else if (a->ifa_addr->sa_family == AF_INET6 &&
                   IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr)) {
            // The last 4 of the 16 bytes hold the IPv4 address, after the ::ffff: prefix.
            b = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr + 12;
        }
        if (b && b[0] != 127) found = uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    }
    freeifaddrs(list);
    return found;
}

TEST(Tracer, HostIPv4AgreesWithTheCLibrary) {
    // Both sides give 0 on a host without a usable address. They read the interfaces one after the
    // other, so an address changing in between can make them differ.
    EXPECT_EQ(uint32_t(HostIPv4()), firstIPv4OfGetifaddrs());
}

}  // namespace
}  // namespace tarnvale::stats::tracer
