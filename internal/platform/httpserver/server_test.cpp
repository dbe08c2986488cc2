#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/platform/httpserver/httpserver.h"
#include "internal/platform/httpserver/test_client.h"

namespace tarnvale::platform::httpserver {
namespace {

using namespace std::chrono_literals;
using testclient::Conn;

TEST(DecodePath, Table) {
    struct Case {
        std::string in;
        std::string out;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{
             {"/health", "/health", true},
             {"/a%20b", "/a b", true},
             {"/%2Fx%2f", "//x/", true},
             {"/a+b", "/a+b", true},
             {"", "", true},
             {"%41", "A", true},
             {"/x%41%42y%2", "", false},
             {"/%41%42%43", "/ABC", true},
             {"/ends%2f", "/ends/", true},
             {"/%", "", false},
             {"/%4", "", false},
             {"/%zz", "", false},
         }) {
        auto r = DecodePath(c.in);
        EXPECT_EQ(r.has_value(), c.ok) << c.in;
        if (r) {
            EXPECT_EQ(*r, c.out) << c.in;
        }
    }
}

TEST(Header, NamesIgnoreCaseAndSetReplaces) {
    Header h;
    h.Add("X-B3-TraceId", "1");
    h.Add("x-b3-traceid", "2");
    EXPECT_EQ(h.Get("X-B3-TRACEID"), "1");
    EXPECT_EQ(h.Values("x-B3-traceID"), (std::vector<std::string>{"1", "2"}));
    h.Set("X-B3-TRACEID", "3");
    EXPECT_EQ(h.Values("x-b3-traceid"), std::vector<std::string>{"3"});
    h.Del("x-b3-TraceId");
    EXPECT_FALSE(h.Has("X-B3-TraceId"));
    EXPECT_EQ(h.Get("X-B3-TraceId"), "");
}

// Long names that share a prefix, with letter case differing before, at and
// after their eighth byte.
TEST(Header, LongNamesCompareWithoutCaseAtEveryByte) {
    Header h;
    for (std::string_view n : {"X-Brevanto-Version", "X-Brevanto-Tag", "X-Brevanto-Server",
                               "X-Brevanto-Status-Code", "X-Service-Instance", "x-brevanto-s"}) {
        h.Set(n, std::string(n));
    }
    struct Case {
        std::string_view name;
        const char* value;  // null: absent
    };
    for (const auto& c : std::vector<Case>{{"x-brevanto-version", "X-Brevanto-Version"},
                                           {"X-BREVANTO-TAG", "X-Brevanto-Tag"},
                                           {"X-Brevanto-SERVER", "X-Brevanto-Server"},
                                           {"x-Brevanto-Status-CODE", "X-Brevanto-Status-Code"},
                                           {"X-BREVANTO-S", "x-brevanto-s"},
                                           {"X-Brevanto-Serve", nullptr},
                                           {"X-Brevanto-Servers", nullptr},
                                           {"X-Brevanto-Ta", nullptr},
                                           {"X-Brevanto-Version-", nullptr}}) {
        const std::string* v = h.Find(c.name);
        if (c.value == nullptr) {
            EXPECT_EQ(v, nullptr) << c.name;
            EXPECT_EQ(h.Get(c.name), "") << c.name;
        } else {
            ASSERT_NE(v, nullptr) << c.name;
            EXPECT_EQ(*v, c.value) << c.name;
        }
    }
    std::vector<std::string> names;
    for (const auto& f : h.All()) names.push_back(f.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"x-brevanto-s", "X-Brevanto-Server",
                                               "X-Brevanto-Status-Code", "X-Brevanto-Tag",
                                               "X-Brevanto-Version", "X-Service-Instance"}));
    h.Set("X-BREVANTO-SERVER", "again");
    EXPECT_EQ(h.Values("x-brevanto-server"), std::vector<std::string>{"again"});
    EXPECT_EQ(h.All().size(), 6u);
}

// The map's fields as name and value, in its order.
std::vector<std::pair<std::string, std::string>> fieldsOf(const Header& h) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : h.All()) out.emplace_back(f.Name, f.Value);
    return out;
}

// Fields stay in name order whatever order they came in, a name's values
// in their order under the name's first spelling.
TEST(Header, FieldsInNameOrderUnderTheFirstSpelling) {
    Header h;
    h.Add("Vary", "Origin");
    h.Add("accept", "*/*");
    h.Set("X-Two", "a");
    h.Add("ACCEPT", "text/plain");
    h.Set("b-one", "1");
    h.Add("vary", "Accept-Encoding");
    h.Set("x-two", "b");
    EXPECT_EQ(fieldsOf(h),
              (std::vector<std::pair<std::string, std::string>>{{"accept", "*/*"},
                                                                {"accept", "text/plain"},
                                                                {"b-one", "1"},
                                                                {"Vary", "Origin"},
                                                                {"Vary", "Accept-Encoding"},
                                                                {"X-Two", "b"}}));
    h.Del("VARY");
    EXPECT_EQ(h.Values("vary"), std::vector<std::string>{});
    EXPECT_EQ(h.All().size(), 4u);
    // Replace also takes the new spelling; Set keeps the first.
    h.Set("Accept", "a");
    h.Replace("X-TWO", "c");
    EXPECT_EQ(fieldsOf(h), (std::vector<std::pair<std::string, std::string>>{
                               {"accept", "a"}, {"b-one", "1"}, {"X-TWO", "c"}}));
}

// Names that come in the map's order are added after the last field; one
// that only differs from the last in case is the same field.
TEST(Header, FilledInNameOrder) {
    Header h;
    h.Set("Accept", "1");
    h.Set("Content-Type", "2");
    h.Add("content-type", "3");
    h.Set("X-A", "4");
    h.Set("x-a", "5");
    h.Add("X-B", "6");
    EXPECT_EQ(fieldsOf(h), (std::vector<std::pair<std::string, std::string>>{{"Accept", "1"},
                                                                             {"Content-Type", "2"},
                                                                             {"Content-Type", "3"},
                                                                             {"X-A", "5"},
                                                                             {"X-B", "6"}}));
    h.Replace("x-b", "7");
    EXPECT_EQ(h.All().back().Name, "x-b");
    EXPECT_EQ(h.Get("X-B"), "7");
}

// A map cleared and used again holds what a new map would, round after
// round: no field, spelling or longer old value is left over from the round
// before, whichever way the values came (text, literal, moved string).
TEST(Header, ClearedMapIsLikeANewOne) {
    using Op = std::function<void(Header&)>;
    std::string longName = "X-Long-" + std::string(300, 'n');
    std::string longValue(1000, 'v');
    std::vector<std::vector<Op>> rounds = {
        {[](Header& h) { h.Set("X-Brevanto-Server", std::string_view("host-a.example")); },
         [](Header& h) { h.Set("Vary", "Accept-Encoding, Origin"); },
         [&](Header& h) { h.Add(longName, std::string(longValue)); },
         [](Header& h) { h.Add("x-brevanto-server", "second"); },
         [](Header& h) { h.Replace("Content-Type", std::string("application/json; charset=utf-8")); }},
        {[](Header& h) { h.Add("X-BREVANTO-SERVER", "b"); },
         [](Header& h) { h.Set("a", ""); },
         [](Header& h) { h.Replace("vary", std::string_view("x")); }},
        {},
        {[&](Header& h) { h.Set(longName, std::string_view(longValue)); },
         [](Header& h) { h.Add("Accept", "*/*"); },
         [](Header& h) { h.Add("accept", "text/plain"); },
         [](Header& h) { h.Set("X-Service-Instance", "0123456789abcdef0123456789"); },
         [](Header& h) { h.Del("ACCEPT"); },
         [](Header& h) { h.Add("ACCEPT", "again"); }},
    };
    // More fields than the map keeps room for.
    std::vector<Op> many;
    for (int i = 0; i < 40; ++i) {
        many.push_back([i](Header& h) {
            h.Add("X-Field-Number-" + std::to_string(i % 37), "value number " + std::to_string(i));
        });
    }
    rounds.push_back(many);
    rounds.push_back({[](Header& h) { h.Set("X-Field-Number-3", "short"); }});

    auto fields = [](const Header& h) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& f : h.All()) out.emplace_back(f.Name, f.Value);
        return out;
    };
    Header reused;
    for (size_t i = 0; i < rounds.size(); ++i) {
        reused.Clear();
        EXPECT_TRUE(reused.All().empty()) << i;
        Header fresh;
        for (const auto& op : rounds[i]) {
            op(reused);
            op(fresh);
        }
        EXPECT_EQ(fields(reused), fields(fresh)) << "round " << i;
        // A copy has the fields and behaves as a map of its own.
        Header copy = reused;
        EXPECT_EQ(fields(copy), fields(fresh)) << "round " << i;
        copy.Clear();
        copy.Set("Z", "z");
        EXPECT_EQ(fields(reused), fields(fresh)) << "round " << i;
    }
}

// A name or value that is a text of the map's own (a view of a field, a
// part of one, a field's string moved out) gives what a copy of it would,
// though inserting a field moves the others.
TEST(Header, OwnTextsAsNamesAndValues) {
    auto filled = [] {
        Header h;
        h.Set("b", "short");
        h.Set("d", "a value longer than the room of a short text");
        h.Set("f", "tiny");
        h.Set("Z-Last", "zz");
        return h;
    };
    using Op = std::function<void(Header&, bool copy)>;
    auto text = [](std::string_view t, bool copy) -> std::string_view {
        static thread_local std::string kept;
        if (!copy) return t;
        kept = std::string(t);
        return kept;
    };
    std::vector<std::pair<std::string, Op>> ops = {
        {"short value into a field before it",
         [&](Header& h, bool c) { h.Set("a", text(*h.Find("f"), c)); }},
        {"long value into a field before it",
         [&](Header& h, bool c) { h.Set("a", text(*h.Find("d"), c)); }},
        {"a value to itself", [&](Header& h, bool c) { h.Set("b", text(*h.Find("b"), c)); }},
        {"a part of its own value",
         [&](Header& h, bool c) { h.Set("d", text(std::string_view(*h.Find("d")).substr(2, 20), c)); }},
        {"a name from a field's value",
         [&](Header& h, bool c) { h.Add(text(*h.Find("f"), c), "x"); }},
        {"an added value beside its own",
         [&](Header& h, bool c) { h.Add("B", text(*h.Find("b"), c)); }},
        {"a new spelling from a value",
         [&](Header& h, bool c) {
             h.Set("tiny", "1");
             h.Replace(text(*h.Find("f"), c), "2");
         }},
        {"a field's string moved out",
         [&](Header& h, bool c) {
             std::string& v = h.All()[2].Value;  // "f"
             if (c) {
                 std::string copy = std::move(v);
                 h.Set("c", std::move(copy));
             } else {
                 h.Set("c", std::move(v));
             }
         }},
    };
    for (const auto& [what, op] : ops) {
        Header own = filled();
        Header copied = filled();
        op(own, false);
        op(copied, true);
        std::vector<std::pair<std::string, std::string>> a, b;
        for (const auto& f : own.All()) a.emplace_back(f.Name, f.Value);
        for (const auto& f : copied.All()) b.emplace_back(f.Name, f.Value);
        EXPECT_EQ(a, b) << what;
    }
}

TEST(Body, ReadAllOnceThenReplace) {
    Body b("abc");
    EXPECT_EQ(*b.ReadAll(), "abc");
    EXPECT_EQ(*b.ReadAll(), "");
    b.Replace("xyz");
    EXPECT_EQ(*b.ReadAll(), "xyz");
    Body big({}, ErrBodyTooLarge());
    auto r = big.ReadAll();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrBodyTooLarge()));
    ASSERT_FALSE(big.ReadAllShared());
    EXPECT_TRUE(big.ReadAllShared().error().Is(ErrBodyTooLarge()));
}

// Shared bytes are read in place and kept alive by the reader; either way
// of reading takes all that is left, whichever way the bytes came.
TEST(Body, SharedBytesAreReadInPlace) {
    auto text = std::make_shared<const std::string>(std::string(100, 'q'));
    Body b;
    b.Replace(SharedText{text, *text});
    auto shared = b.ReadAllShared();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->Text.data(), text->data());
    EXPECT_EQ(shared->Owner.get(), text.get());
    EXPECT_EQ(*b.ReadAll(), "");
    EXPECT_EQ(b.ReadAllShared()->Text, "");

    b.Replace(SharedText{text, std::string_view(*text).substr(90)});
    EXPECT_EQ(*b.ReadAll(), std::string(10, 'q'));
    EXPECT_EQ(b.ReadAllShared()->Text, "");

    // Bytes of the body's own are handed over, then kept by the reader.
    std::string own(1000, 'o');
    const char* at = own.data();
    Body o(std::move(own));
    auto got = o.ReadAllShared();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Text.data(), at);
    o = Body();
    EXPECT_EQ(got->Text, std::string(1000, 'o'));
    Body m(std::string(1000, 'm'));
    EXPECT_EQ(*m.ReadAll(), std::string(1000, 'm'));
    EXPECT_EQ(*m.ReadAll(), "");
}

bool eventuallyTrue(const std::function<bool()>& cond, std::chrono::seconds bound = 20s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// A server on one loopback listener, served on its own thread.
struct Running {
    explicit Running(Options o = {}, std::string addr = "127.0.0.1:0") : srv(o) {
        auto l = srv.Listen(addr);
        EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
        if (!l) return;
        port = (*l)->Port();
        srv.Start(*l, [this](Err e) {
            std::lock_guard lk(mu);
            served = true;
            result = e;
            cv.notify_all();
        });
    }
    // The result of serving, once it ended.
    std::optional<Err> Result(std::chrono::seconds wait = 20s) {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, wait, [&] { return served; })) return std::nullopt;
        return result;
    }

    Server srv;
    uint16_t port = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool served = false;
    Err result;
};

// Lets a handler block until the test releases it.
struct Gate {
    std::mutex mu;
    std::condition_variable_any cv;
    bool entered = false;
    bool open = false;

    void Enter(const Context& ctx) {
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, ctx.StopToken(), [&] { return open; });
    }
    bool WaitEntered() {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 20s, [&] { return entered; });
    }
    void Open() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
};

TEST(ServerIntegration, RequestPartsKeepAliveAndAnswer) {
    Running r;
    std::mutex mu;
    std::vector<std::string> seen;
    r.srv.SetHandler([&](ResponseWriter& w, const Request& req) {
        auto body = req.RequestBody().ReadAll();
        {
            std::lock_guard lk(mu);
            seen.push_back(req.Method() + "|" + req.Target() + "|" + req.Path() + "|" +
                           req.RawQuery() + "|" + req.Headers().Get("x-test") + "|" +
                           (body ? *body : "ERR") + "|" +
                           req.RemoteAddr().substr(0, req.RemoteAddr().rfind(':')));
        }
        w.Headers().Set("Content-Type", "text/plain");
        w.Headers().Set("X-Answer", "yes");
        w.WriteHeader(201);
        (void)w.Write("got ");
        (void)w.Write(req.Path());
    });
    Conn c(r.port);
    ASSERT_TRUE(c.Ok());
    auto a = c.Do("POST", "/a%20b/c?x=1&y=%20", "hello", {{"X-Test", "t1"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 201);
    EXPECT_EQ(a->body, "got /a b/c");
    EXPECT_EQ(a->Header("x-answer"), "yes");
    EXPECT_EQ(a->Header("content-length"), "10");
    EXPECT_TRUE(a->keepAlive);
    // The same connection serves the next request.
    auto b = c.Do("GET", "/second");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 201);
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "POST|/a%20b/c?x=1&y=%20|/a b/c|x=1&y=%20|t1|hello|127.0.0.1");
    EXPECT_EQ(seen[1], "GET|/second|/second||||127.0.0.1");
}

// Finish sends the answer as it stands while the handler goes on; what the
// handler changes afterwards is not sent, and the connection serves its
// next request once the handler returns.
TEST(ServerIntegration, FinishSendsTheAnswerBeforeTheHandlerReturns) {
    Running r;
    Gate gate;
    std::atomic<int> finishFailures{0};
    r.srv.SetHandler([&](ResponseWriter& w, const Request& req) {
        w.Headers().Set("X-Answer", "early");
        w.WriteHeader(202);
        (void)w.Write("done");
        if (w.Finish()) ++finishFailures;
        w.Headers().Set("X-Late", "1");
        w.WriteHeader(500);
        (void)w.Write(" and more");
        if (w.Finish()) ++finishFailures;  // a second call sends nothing more
        if (req.Path() == "/wait") gate.Enter(req.Ctx());
    });
    Conn c(r.port);
    ASSERT_TRUE(c.Ok());
    auto a = c.Do("GET", "/wait");
    bool waiting = gate.WaitEntered();
    gate.Open();
    ASSERT_TRUE(a) << "no answer while the handler waited";
    EXPECT_TRUE(waiting);
    EXPECT_EQ(a->status, 202);
    EXPECT_EQ(a->body, "done");
    EXPECT_EQ(a->Header("x-answer"), "early");
    EXPECT_FALSE(a->HasHeader("x-late"));
    EXPECT_EQ(a->Header("content-length"), "4");
    EXPECT_TRUE(a->keepAlive);
    auto h = c.Do("HEAD", "/x");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 202);
    EXPECT_EQ(h->Header("content-length"), "4");
    EXPECT_EQ(h->body, "");
    auto g = c.Do("GET", "/y");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->body, "done");
    EXPECT_EQ(finishFailures.load(), 0);
}

TEST(ServerIntegration, LineBreaksInAnswerHeadersAreDropped) {
    Running r;
    r.srv.SetHandler([](ResponseWriter& w, const Request&) {
        w.Headers().Set("X-Echo", "a\r\nSet-Cookie: evil=1");
        w.Headers().Set("X-Edges\n", "\nb\rc\n");
        w.WriteHeader(200);
    });
    auto a = testclient::Fetch(r.port, "GET", "/");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Header("X-Echo"), "aSet-Cookie: evil=1");
    EXPECT_EQ(a->Header("X-Edges"), "bc");
    EXPECT_FALSE(a->HasHeader("Set-Cookie"));
}

// CR and LF are dropped wherever they stand in a name or value, at every
// length around the eight-byte steps of the scan; texts without them are
// sent as they are.
TEST(ServerIntegration, LineBreaksDroppedAtEveryPlace) {
    struct Case {
        std::string name, value, want;
    };
    std::vector<Case> cases;
    auto text = [](size_t n) {
        std::string t;
        for (size_t i = 0; i < n; ++i) t += char('a' + i % 26);
        return t;
    };
    int k = 0;
    for (size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 25, 31, 32, 33, 40, 47, 48, 49, 70}) {
        cases.push_back({"X-Plain-" + std::to_string(k++), text(n), text(n)});
        for (size_t at : {size_t(1), n / 2, n - 1, n - 9, n - 17, n}) {
            if (at == 0 || at >= n) continue;  // a break at either end is trimmed by the reader
            for (char brk : {'\r', '\n'}) {
                std::string v = text(n);
                std::string want = v.substr(0, at) + v.substr(at + 1);
                v[at] = brk;
                cases.push_back({"X-Case-" + std::to_string(k++), v, want});
            }
        }
    }
    // A name with a break in it, short and long.
    cases.push_back({"X-N\name", "1", "1"});
    cases.push_back({"X-Long-Name-With-A-Break\r-Late", "2", "2"});
    Running r;
    r.srv.SetHandler([&](ResponseWriter& w, const Request&) {
        for (const auto& c : cases) w.Headers().Set(c.name, c.value);
        w.WriteHeader(200);
    });
    auto a = testclient::Fetch(r.port, "GET", "/");
    ASSERT_TRUE(a);
    for (const auto& c : cases) {
        std::string name;
        for (char ch : c.name) {
            if (ch != '\r' && ch != '\n') name += ch;
        }
        EXPECT_EQ(a->Header(name), c.want) << name;
    }
}

// Answers on one connection, byte for byte: each has only what its own
// handler set, after answers with and without a body, larger and smaller
// ones, HEAD, and an HTTP/1.0 client keeping the connection.
TEST(ServerIntegration, EachAnswerHasOnlyItsOwnParts) {
    struct Case {
        std::string request;  // path and version
        std::string extra;    // further request fields
        int status;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string body;
        std::string want;  // the answer's head; the body follows unless HEAD
    };
    std::string big(300000, 'x');
    std::vector<Case> cases = {
        {"GET /0 HTTP/1.1", "", 200,
         {{"X-Brevanto-Server", "host"}, {"Content-Type", "application/json; charset=utf-8"}},
         "{\"a\":1}",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
         "X-Brevanto-Server: host\r\nContent-Length: 7\r\n\r\n"},
        {"GET /1 HTTP/1.1", "", 204, {{"X-One", "1"}}, "dropped",
         "HTTP/1.1 204 No Content\r\nX-One: 1\r\n\r\n"},
        {"GET /2 HTTP/1.1", "", 0, {}, "",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"GET /3 HTTP/1.1", "", 299, {{"Vary", "Origin"}}, big,
         "HTTP/1.1 299 status code 299\r\nVary: Origin\r\nContent-Length: 300000\r\n\r\n"},
        {"HEAD /4 HTTP/1.1", "", 404, {}, "not here",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\n\r\n"},
        {"GET /5 HTTP/1.1", "", 304, {}, "",
         "HTTP/1.1 304 Not Modified\r\n\r\n"},
        {"GET /6 HTTP/1.0", "Connection: keep-alive\r\n", 201, {{"a", "b"}}, "ok",
         "HTTP/1.1 201 Created\r\na: b\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n"},
        {"GET /7 HTTP/1.1", "Connection: close\r\n", 200, {}, "end",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
    };
    Running r;
    std::atomic<size_t> at{0};
    r.srv.SetHandler([&](ResponseWriter& w, const Request&) {
        const Case& c = cases[at.load()];
        for (const auto& [k, v] : c.fields) w.Headers().Set(k, v);
        if (c.status != 0) w.WriteHeader(c.status);
        if (!c.body.empty()) (void)w.Write(c.body);
    });
    Conn conn(r.port);
    ASSERT_TRUE(conn.Ok());
    std::string got;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        at = i;
        ASSERT_TRUE(conn.Send(c.request + "\r\nHost: t\r\n" + c.extra + "\r\n"));
        bool head = c.request.starts_with("HEAD");
        bool withBody = !head && c.status != 204 && c.status != 304;
        std::string want = c.want + (withBody ? c.body : "");
        while (conn.Buffered().size() < want.size() + got.size()) {
            ASSERT_TRUE(conn.ReadMore()) << c.request;
        }
        std::string answer = conn.Buffered().substr(got.size());
        EXPECT_EQ(answer.size(), want.size()) << c.request;
        EXPECT_TRUE(answer == want) << c.request << ": " << answer.substr(0, 200);
        got = conn.Buffered();
    }
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_EQ(conn.Buffered(), got);
}

// What a handler sees of each request on one connection, and whether the
// answer keeps the connection: every part is the request's own, after
// requests with more fields, a longer target, a query or a body.
TEST(ServerIntegration, EachRequestHasOnlyItsOwnParts) {
    struct Case {
        std::string request;
        std::string seen;  // method|target|path|query|host|fields|body
        bool keep;
    };
    std::string longPath = "/" + std::string(5000, 'p');
    std::vector<Case> cases = {
        {"POST /a%20b?x=1 HTTP/1.1\r\nHost: h1\r\nX-B: 2\r\nx-a: 1\r\nX-b: 3\r\n"
         "Content-Length: 5\r\n\r\nhello",
         "POST|/a%20b?x=1|/a b|x=1|h1|Content-Length=5,Host=h1,x-a=1,X-B=2,X-B=3|hello", true},
        {"GET /plain HTTP/1.1\r\n\r\n", "GET|/plain|/plain||||", true},
        {"GET " + longPath + "?q HTTP/1.1\r\nHost: h2\r\nHost: h3\r\n\r\n",
         "GET|" + longPath + "?q|" + longPath + "|q|h2|Host=h2,Host=h3|", true},
        {"PUT http://other.example/p%2Fq?z HTTP/1.1\r\nHost: h4\r\n"
         "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "PUT|http://other.example/p%2Fq?z|/p/q|z|h4|Host=h4,Transfer-Encoding=chunked|abcde",
         true},
        {"DELETE /x HTTP/1.1\r\nConnection: Keep-Alive\r\nconnection: close\r\n\r\n",
         "DELETE|/x|/x|||Connection=Keep-Alive,Connection=close|", true},
        {"GET /ten HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         "GET|/ten|/ten|||Connection=Keep-Alive|", true},
        {"OPTIONS * HTTP/1.1\r\nHost: h5\r\nConnection: x, CLOSE\r\n\r\n",
         "OPTIONS|*|*||h5|Connection=x, CLOSE,Host=h5|", false},
    };
    std::mutex mu;
    std::vector<std::string> seen;
    Running r;
    r.srv.SetHandler([&](ResponseWriter& w, const Request& req) {
        std::string fields;
        for (const auto& f : req.Headers().All()) {
            fields += (fields.empty() ? "" : ",") + f.Name + "=" + f.Value;
        }
        auto body = req.RequestBody().ReadAll();
        std::lock_guard lk(mu);
        seen.push_back(req.Method() + "|" + req.Target() + "|" + req.Path() + "|" +
                       req.RawQuery() + "|" + req.Host() + "|" + fields + "|" +
                       (body ? *body : "ERR"));
        w.WriteHeader(200);
    });
    Conn c(r.port);
    ASSERT_TRUE(c.Ok());
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(c.Send(cases[i].request)) << i;
        auto a = c.Read();
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(a->keepAlive, cases[i].keep) << i;
        std::lock_guard lk(mu);
        ASSERT_EQ(seen.size(), i + 1);
        EXPECT_EQ(seen[i], cases[i].seen) << i;
    }
    EXPECT_TRUE(c.WaitClosed());
}

// Requests sent together are answered in turn; a handler that keeps a copy
// of its request keeps its parts, and the next request has parts of its own.
TEST(ServerIntegration, PipelinedRequestsAndAKeptRequest) {
    Running r;
    std::mutex mu;
    std::vector<Request> kept;
    r.srv.SetHandler([&](ResponseWriter& w, const Request& req) {
        std::lock_guard lk(mu);
        if (req.Path() == "/keep") kept.push_back(req);
        w.WriteHeader(200);
        (void)w.Write(req.Path() + "|" + req.Headers().Get("X-N"));
    });
    Conn c(r.port);
    ASSERT_TRUE(c.Send("GET /keep HTTP/1.1\r\nX-N: 1\r\n\r\n"
                       "GET /two HTTP/1.1\r\nX-N: 2\r\n\r\n"
                       "GET /three HTTP/1.1\r\n\r\n"));
    for (std::string want : {"/keep|1", "/two|2", "/three|"}) {
        auto a = c.Read();
        ASSERT_TRUE(a) << want;
        EXPECT_EQ(a->body, want);
    }
    std::lock_guard lk(mu);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].Path(), "/keep");
    EXPECT_EQ(kept[0].Headers().Get("X-N"), "1");
    EXPECT_EQ(kept[0].Headers().All().size(), 1u);
}

// A header above 1 MiB is refused with 431; a malformed request with 400;
// neither reaches the handler.
TEST(ServerIntegration, OversizedAndMalformedHeaders) {
    Running r;
    std::atomic<int> calls{0};
    r.srv.SetHandler([&](ResponseWriter& w, const Request&) {
        ++calls;
        w.WriteHeader(200);
    });
    struct Case {
        std::string request;
        int status;
    };
    for (const auto& c : std::vector<Case>{
             {"GET / HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n", 431},
             {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
             {"GET / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400},
             {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
         }) {
        Conn conn(r.port);
        size_t part = std::min<size_t>(60, c.request.size());
        ASSERT_TRUE(conn.Send(c.request.substr(0, part)));
        // The rest may be refused once the server has answered.
        (void)conn.Send(c.request.substr(part));
        auto a = conn.Read();
        ASSERT_TRUE(a) << c.status;
        EXPECT_EQ(a->status, c.status);
        EXPECT_FALSE(a->keepAlive);
    }
    EXPECT_EQ(calls.load(), 0);
}

// A request of tens of thousands of fields, in whatever order of names and
// however many of one name, is read in time in proportion to its size: it
// is answered well within the limits while another connection is served,
// and the map's rules hold (name order, a name's values in the order they
// came, the first value and the first spelling of a name).
TEST(ServerIntegration, HeaderFloodsOfEveryShapeAreAnsweredPromptly) {
    Running r(Options{.IdleTimeout = 30s, .ReadHeaderTimeout = 30s});
    r.srv.SetHandler([](ResponseWriter& w, const Request& req) {
        const Header& h = req.Headers();
        bool ordered = std::is_sorted(h.All().begin(), h.All().end(),
                                      [](const Header::Field& a, const Header::Field& b) {
                                          return CaseLess{}(a.Name, b.Name);
                                      });
        auto dup = h.Values("X-DUP");
        // The spellings of that name in the map.
        std::set<std::string> spelt;
        for (const auto& f : h.All()) {
            if (!CaseLess{}(f.Name, "x-dup") && !CaseLess{}("x-dup", f.Name)) spelt.insert(f.Name);
        }
        std::string first;
        for (const auto& n : spelt) first += (first.empty() ? "" : "|") + n;
        w.WriteHeader(200);
        (void)w.Write(std::to_string(h.All().size()) + " " + (ordered ? "ordered" : "unordered") +
                      " " + h.Get("x-f000007") + " " + std::to_string(dup.size()) + " " +
                      (dup.empty() ? "-" : dup.front() + "," + dup.back()) + " " +
                      (first.empty() ? "-" : first));
    });
    constexpr int kFields = 50000;
    auto named = [](int i) {
        char name[16];
        snprintf(name, sizeof name, "x-f%06d", i);
        return std::string(name);
    };
    struct Case {
        std::string name;
        std::function<std::string()> fields;
        std::string answer;
    };
    std::vector<Case> cases = {
        {"descending names",
         [&] {
             std::string t;
             for (int i = kFields - 1; i >= 0; --i) t += named(i) + ": v" + std::to_string(i) + "\r\n";
             return t;
         },
         std::to_string(kFields + 1) + " ordered v7 0 - -"},
        {"ascending names",
         [&] {
             std::string t;
             for (int i = 0; i < kFields; ++i) t += named(i) + ": v" + std::to_string(i) + "\r\n";
             return t;
         },
         std::to_string(kFields + 1) + " ordered v7 0 - -"},
        {"one name many times, spelt two ways",
         [&] {
             std::string t;
             for (int i = 0; i < 70000; ++i) t += (i % 2 ? "x-dup: " : "X-Dup: ") + std::to_string(i) + "\r\n";
             return t;
         },
         "70001 ordered  70000 0,69999 X-Dup"},
        {"names in turn, each many times",
         [&] {
             std::string t;
             for (int i = 0; i < kFields; ++i) t += named(kFields - 1 - i % 10) + ": a\r\n";
             for (int i = 0; i < 3; ++i) t += "x-dup: d" + std::to_string(i) + "\r\n";
             return t;
         },
         std::to_string(kFields + 4) + " ordered  3 d0,d2 x-dup"},
    };
    for (const auto& c : cases) {
        std::string req = "GET / HTTP/1.1\r\nHost: t\r\n" + c.fields() + "\r\n";
        ASSERT_LT(req.size(), size_t(1) << 20) << c.name;
        auto start = std::chrono::steady_clock::now();
        auto flood = std::async(std::launch::async, [&] {
            Conn conn(r.port);
            EXPECT_TRUE(conn.Send(req)) << c.name;
            return conn.Read();
        });
        // Another connection is served meanwhile.
        auto other = testclient::Fetch(r.port, "GET", "/other");
        ASSERT_TRUE(other) << c.name;
        auto a = flood.get();
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->status, 200) << c.name;
        EXPECT_EQ(a->body, c.answer) << c.name;
        EXPECT_LT(took, 10s) << c.name;  // generous: the square of the number takes far longer
    }
}

TEST(ServerIntegration, MalformedEscapeIsBadRequest) {
    Running r;
    std::atomic<int> calls{0};
    r.srv.SetHandler([&](ResponseWriter& w, const Request&) {
        ++calls;
        w.WriteHeader(200);
    });
    auto a = testclient::Fetch(r.port, "GET", "/bad%zz");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400);
    EXPECT_EQ(calls.load(), 0);
}

TEST(ServerIntegration, HeadSendsNoBodyAndNoContentStatusesNoBody) {
    Running r;
    r.srv.SetHandler([&](ResponseWriter& w, const Request& req) {
        w.WriteHeader(req.Path() == "/204" ? 204 : 200);
        (void)w.Write("0123456789");
    });
    Conn c(r.port);
    auto h = c.Do("HEAD", "/x");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->Header("content-length"), "10");
    EXPECT_EQ(h->body, "");
    auto n = c.Do("GET", "/204");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->status, 204);
    EXPECT_FALSE(n->HasHeader("content-length"));
    // Nothing of a body was sent, so the connection still parses answers.
    auto g = c.Do("GET", "/x");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->body, "0123456789");
}

TEST(ServerIntegration, ExpectContinueIsAnsweredBeforeTheBody) {
    Running r;
    r.srv.SetHandler([&](ResponseWriter& w, const Request& req) {
        auto b = req.RequestBody().ReadAll();
        w.WriteHeader(200);
        (void)w.Write(b ? *b : "ERR");
    });
    Conn c(r.port);
    ASSERT_TRUE(
        c.Send("PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n"
               "Expect: 100-continue\r\n\r\n"));
    ASSERT_TRUE(c.WaitFor("HTTP/1.1 100 Continue\r\n\r\n"));
    std::string interim = c.Buffered();
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send("body"));
    auto a = c.Read();
    // The parser of the test client takes the interim answer first.
    ASSERT_TRUE(a);
    if (a->status == 100) a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "body");
}

TEST(ServerIntegration, BodyAboveTheLimitIsNotRead) {
    Running r(Options{.MaxBodyBytes = 1000});
    std::mutex mu;
    std::vector<std::string> seen;
    r.srv.SetHandler([&](ResponseWriter& w, const Request& req) {
        auto b = req.RequestBody().ReadAll();
        {
            std::lock_guard lk(mu);
            seen.push_back(b ? "size " + std::to_string(b->size())
                             : std::string(b.error().Is(ErrBodyTooLarge()) ? "too large" : "?"));
        }
        w.WriteHeader(b ? 200 : 413);
    });
    {
        // A declared length above the limit: no 100 Continue, refused at
        // once, and the connection closes after the answer.
        Conn c(r.port);
        ASSERT_TRUE(
            c.Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n"
                   "Expect: 100-continue\r\n\r\n"));
        auto a = c.Read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 413);
        EXPECT_FALSE(a->keepAlive);
        EXPECT_TRUE(c.WaitClosed());
    }
    {
        // A chunked body that grows past the limit.
        Conn c(r.port);
        std::string chunk(600, 'a');
        char size[16];
        snprintf(size, sizeof size, "%zx", chunk.size());
        std::string req = "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (int i = 0; i < 2; ++i) req += std::string(size) + "\r\n" + chunk + "\r\n";
        req += "0\r\n\r\n";
        ASSERT_TRUE(c.Send(req));
        auto a = c.Read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 413);
    }
    {
        // Exactly the limit is read whole.
        auto a = testclient::Fetch(r.port, "POST", "/x", std::string(1000, 'b'));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"too large", "too large", "size 1000"}));
}

// Bodies past a mebibyte, sized or chunked, reach the handler byte for byte
// and its shared answer goes out as it stands.
TEST(ServerIntegration, LargeBodiesAreReadWholeAndSentShared) {
    Running r;
    r.srv.SetHandler([](ResponseWriter& w, const Request& req) {
        auto b = req.RequestBody().ReadAllShared();
        w.WriteHeader(b ? 200 : 500);
        if (b) (void)w.WriteShared(std::move(*b));
        if (req.Path() == "/more") (void)w.Write("+");
    });
    std::string body;
    for (int i = 0; body.size() < (5u << 20) / 2; ++i) body += std::to_string(i) + ",";
    for (std::string path : {"/x", "/more"}) {
        auto a = testclient::Fetch(r.port, "POST", path, body);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, path == "/more" ? body + "+" : body);
    }
    Conn c(r.port);
    std::string req = "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 100000) {
        std::string part = body.substr(at, 100000);
        char size[16];
        snprintf(size, sizeof size, "%zx", part.size());
        req += std::string(size) + "\r\n" + part + "\r\n";
    }
    ASSERT_TRUE(c.Send(req + "0\r\n\r\n"));
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, body);
}

TEST(ServerIntegration, IdleConnectionIsClosedAfterTheIdleLimit) {
    Running r(Options{.IdleTimeout = 200ms, .ReadHeaderTimeout = 60s});
    r.srv.SetHandler([](ResponseWriter& w, const Request&) { w.WriteHeader(200); });
    Conn c(r.port);
    ASSERT_TRUE(c.Do("GET", "/"));
    EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerIntegration, HeaderReadLimitClosesAStalledRequest) {
    Running r(Options{.IdleTimeout = 60s, .ReadHeaderTimeout = 200ms});
    std::atomic<int> calls{0};
    r.srv.SetHandler([&](ResponseWriter& w, const Request&) {
        ++calls;
        w.WriteHeader(200);
    });
    Conn c(r.port);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n"));  // the header never ends
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(c.Buffered(), "");
    EXPECT_EQ(calls.load(), 0);
}

// A body that stops coming is given up within the header-read limit from
// the header's end, however much of it came, and its handler never runs.
TEST(ServerIntegration, StalledBodyIsGivenUpWithinTheLimit) {
    Running r(Options{.IdleTimeout = 60s, .ReadHeaderTimeout = 300ms});
    std::atomic<int> calls{0};
    r.srv.SetHandler([&](ResponseWriter& w, const Request&) {
        ++calls;
        w.WriteHeader(200);
    });
    for (std::string sent : {"", "0123456789"}) {
        Conn c(r.port);
        ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + sent));
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.WaitClosed()) << sent;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(c.Buffered(), "");
    }
    {
        // A chunked body alike.
        Conn c(r.port);
        ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"));
        EXPECT_TRUE(c.WaitClosed());
    }
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(eventuallyTrue([&] { return r.srv.Connections() == 0; }));
}

size_t threadsOfThisProcess() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Hundreds of connections whose bodies stop coming hold their threads only
// within the limit: then every one is closed and the threads are gone.
TEST(ServerIntegration, ManyStalledBodiesGiveBackTheirThreads) {
    Running r(Options{.IdleTimeout = 60s, .ReadHeaderTimeout = 1s});
    std::atomic<int> calls{0};
    r.srv.SetHandler([&](ResponseWriter& w, const Request&) {
        ++calls;
        w.WriteHeader(200);
    });
    const size_t start = threadsOfThisProcess();
    std::vector<std::unique_ptr<Conn>> stalled;
    for (int i = 0; i < 300; ++i) {
        stalled.push_back(std::make_unique<Conn>(r.port));
        ASSERT_TRUE(stalled.back()->Send(
            "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789"));
    }
    for (auto& c : stalled) EXPECT_TRUE(c->WaitClosed(30s));
    EXPECT_TRUE(eventuallyTrue([&] { return r.srv.Connections() == 0; }));
    EXPECT_TRUE(eventuallyTrue([&] { return threadsOfThisProcess() <= start + 2; }))
        << threadsOfThisProcess() << " threads, " << start << " at the start";
    EXPECT_EQ(calls.load(), 0);
}

// No more connections than the bound are served at once: the next waits to
// be accepted, and is served as soon as one of them ends.
TEST(ServerIntegration, ConnectionsBeyondTheBoundWaitToBeAccepted) {
    Running r(Options{.IdleTimeout = 60s, .ReadHeaderTimeout = 60s, .MaxConnections = 2});
    r.srv.SetHandler([](ResponseWriter& w, const Request&) {
        w.WriteHeader(200);
        (void)w.Write("ok");
    });
    auto held1 = std::make_unique<Conn>(r.port);
    Conn held2(r.port);
    ASSERT_TRUE(held1->Send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(held2.Send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(eventuallyTrue([&] { return r.srv.Connections() == 2; }));
    Conn next(r.port);  // the system's queue takes it
    ASSERT_TRUE(next.Ok());
    ASSERT_TRUE(next.Send(Conn::Format("GET", "/next")));
    EXPECT_FALSE(next.ReadMore(500ms));
    EXPECT_EQ(r.srv.Connections(), 2u);
    held1.reset();
    auto a = next.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "ok");
}

// A client that reads nothing of a large answer is given up once the socket
// has taken nothing for the idle limit.
TEST(ServerIntegration, AnswerToAClientThatReadsNothingIsGivenUp) {
    Running r(Options{.IdleTimeout = 300ms, .ReadHeaderTimeout = 60s});
    std::atomic<bool> handled{false};
    r.srv.SetHandler([&](ResponseWriter& w, const Request&) {
        w.WriteHeader(200);
        (void)w.Write(std::string(64 << 20, 'z'));
        handled = true;
    });
    Conn c(r.port);
    int small = 4096;
    ::setsockopt(c.FD(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(c.Send(Conn::Format("GET", "/big")));
    ASSERT_TRUE(eventuallyTrue([&] { return handled.load(); }));
    EXPECT_TRUE(eventuallyTrue([&] { return r.srv.Connections() == 0; }));
}

// Close shuts every connection and waits for the handlers a bounded time:
// one that does not watch its request's context is left running, and
// Close reports it. The handler may end after the server is gone.
TEST(ServerIntegration, CloseLeavesABusyHandlerAfterItsBound) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false, release = false, ended = false;
    };
    auto sh = std::make_shared<Shared>();
    auto srv = std::make_unique<Running>(Options{.AbandonAfter = 300ms});
    srv->srv.SetHandler([sh](ResponseWriter& w, const Request&) {
        std::unique_lock lk(sh->mu);
        sh->entered = true;
        sh->cv.notify_all();
        sh->cv.wait(lk, [&] { return sh->release; });  // the context is not watched
        w.WriteHeader(200);
        sh->ended = true;
        sh->cv.notify_all();
    });
    Conn busy(srv->port);
    ASSERT_TRUE(busy.Send(Conn::Format("GET", "/busy")));
    {
        std::unique_lock lk(sh->mu);
        ASSERT_TRUE(sh->cv.wait_for(lk, 20s, [&] { return sh->entered; }));
    }
    auto start = std::chrono::steady_clock::now();
    Err e = srv->srv.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find("1 handler still running"), std::string::npos) << e.Text();
    EXPECT_TRUE(busy.WaitClosed());
    EXPECT_FALSE(srv->srv.Close());  // nothing more to wait for
    srv.reset();
    {
        std::unique_lock lk(sh->mu);
        sh->release = true;
        sh->cv.notify_all();
        EXPECT_TRUE(sh->cv.wait_for(lk, 20s, [&] { return sh->ended; }));
    }
    // Its thread lets go of the server's shared parts, the handler with them.
    EXPECT_TRUE(eventuallyTrue([&] { return sh.use_count() == 1; }));
}

TEST(ServerIntegration, ListenAddresses) {
    Server srv;
    // The empty address: every interface, a port of the system's choice,
    // reachable over IPv4 and IPv6.
    auto any = srv.Listen("");
    ASSERT_TRUE(any) << any.error().Text();
    EXPECT_NE((*any)->Port(), 0);
    srv.SetHandler([](ResponseWriter& w, const Request&) { w.WriteHeader(200); });
    srv.Start(*any, nullptr);
    auto v4 = testclient::Fetch((*any)->Port(), "GET", "/");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->status, 200);
    Conn c6((*any)->Port(), true);
    if (c6.Ok()) {
        auto v6 = c6.Do("GET", "/");
        ASSERT_TRUE(v6);
        EXPECT_EQ(v6->status, 200);
    }
    // A port in use fails with the system's reason.
    auto first = srv.Listen("127.0.0.1:0");
    ASSERT_TRUE(first);
    std::string taken = "127.0.0.1:" + std::to_string((*first)->Port());
    auto second = srv.Listen(taken);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "listen tcp " + taken + ": Address already in use");
    auto noPort = srv.Listen("127.0.0.1");
    ASSERT_FALSE(noPort);
    EXPECT_NE(noPort.error().Text().find("missing port in address"), std::string::npos);
    EXPECT_FALSE(srv.Listen("no-such-host.invalid:80"));
    EXPECT_FALSE(srv.Close());
}

TEST(ServerIntegration, GracefulStopFinishesTheRequestInFlight) {
    Running r;
    Gate gate;
    r.srv.SetHandler([&](ResponseWriter& w, const Request& req) {
        if (req.Path() == "/slow") gate.Enter(req.Ctx());
        w.WriteHeader(200);
        (void)w.Write(req.Path());
    });
    Conn idle(r.port);
    ASSERT_TRUE(idle.Do("GET", "/first"));
    Conn slow(r.port);
    ASSERT_TRUE(slow.Send(Conn::Format("GET", "/slow")));
    ASSERT_TRUE(gate.WaitEntered());

    auto stopped = std::async(std::launch::async, [&] { return r.srv.Shutdown(Context()); });
    // The idle connection is closed, the listener refuses new connections,
    // and serving ends.
    EXPECT_TRUE(idle.WaitClosed());
    auto served = r.Result();
    ASSERT_TRUE(served);
    EXPECT_TRUE(served->Is(ErrServerClosed()));
    EXPECT_FALSE(testclient::Fetch(r.port, "GET", "/late"));
    // The request in flight is answered, and its connection closes.
    gate.Open();
    auto a = slow.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "/slow");
    EXPECT_FALSE(a->keepAlive);
    EXPECT_TRUE(slow.WaitClosed());
    EXPECT_FALSE(stopped.get());
    EXPECT_EQ(r.srv.Connections(), 0u);
}

TEST(ServerIntegration, GracefulStopWithAZeroLimitReportsTheDeadline) {
    Running r;
    Gate gate;
    std::atomic<bool> ended{false};
    r.srv.SetHandler([&](ResponseWriter& w, const Request& req) {
        gate.Enter(req.Ctx());
        ended = req.Ctx().Done();
        w.WriteHeader(200);
    });
    Conn slow(r.port);
    ASSERT_TRUE(slow.Send(Conn::Format("GET", "/slow")));
    ASSERT_TRUE(gate.WaitEntered());
    auto [ctx, cancel] = WithTimeout(Context(), Duration(0));
    Err e = r.srv.Shutdown(ctx);
    cancel();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "context deadline exceeded");
    EXPECT_EQ(r.srv.Connections(), 1u);
    // The immediate stop then ends the request's context and the connection.
    EXPECT_FALSE(r.srv.Close());
    EXPECT_TRUE(ended.load());
    EXPECT_TRUE(slow.WaitClosed());
    EXPECT_EQ(r.srv.Connections(), 0u);
}

TEST(ServerIntegration, ImmediateStopClosesEverything) {
    Running r;
    Gate gate;
    r.srv.SetHandler([&](ResponseWriter& w, const Request& req) {
        if (req.Path() == "/slow") gate.Enter(req.Ctx());
        w.WriteHeader(200);
        // The connection is gone once the server is closed.
        if (req.Path() == "/slow") {
            EXPECT_TRUE(w.Write("x"));
        }
    });
    Conn idle(r.port);
    ASSERT_TRUE(idle.Do("GET", "/"));
    Conn slow(r.port);
    ASSERT_TRUE(slow.Send(Conn::Format("GET", "/slow")));
    ASSERT_TRUE(gate.WaitEntered());
    EXPECT_FALSE(r.srv.Close());
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_TRUE(slow.WaitClosed());
    auto served = r.Result();
    ASSERT_TRUE(served);
    EXPECT_TRUE(served->Is(ErrServerClosed()));
    // A listener served after the stop ends at once.
    auto l = r.srv.Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    EXPECT_TRUE(r.srv.Serve(*l).Is(ErrServerClosed()));
}

TEST(ServerIntegration, ManyConnectionsSideBySide) {
    Running r;
    r.srv.SetHandler([](ResponseWriter& w, const Request& req) {
        w.WriteHeader(200);
        (void)w.Write(req.Path());
    });
    std::vector<std::thread> ts;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&, i] {
            Conn c(r.port);
            for (int k = 0; k < 20; ++k) {
                std::string p = "/" + std::to_string(i) + "/" + std::to_string(k);
                auto a = c.Do("GET", p);
                if (a && a->body == p) ++good;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(good.load(), 160);
}

}  // namespace
}  // namespace tarnvale::platform::httpserver
