/*
 * Checks routing, the webhook echo, maintenance mode and the life of listeners over real
 * connections. A table of method and path pairs is matched with the handler that should answer,
 * recognised by traces such as a header, a span or a log entry. The Serve tests use their own
 * fixture, because they choose the addresses and observe how the call returns. The last part
 * drives the server with curl and tests the upload limit from both sides.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include "internal/server/test_host.h"

namespace tarnvale::server {
namespace {

using testing::FakeHost;
using testing::ServedIntegration;

// Who answered a request, told apart by what only that answer carries.
enum class By { Options, Profiling, Health, Stats, Echo, NotFound };

struct Route {
    std::string method;
    std::string path;
    By by;
};

// Lets the test framework name a failing case by its method and path.
std::ostream& operator<<(std::ostream& os, const Route& r) {
    return os << r.method << " " << r.path;
}

class RoutingIntegration : public ServedIntegration, public ::testing::WithParamInterface<Route> {};

TEST_P(RoutingIntegration, AnswersFromItsRoute) {
    const Route& rt = GetParam();
    // The health value sent is 200, so a PUT or POST to the health route leaves the service
    // healthy and the same status check fits all health cases.
    std::string body = rt.method == "PUT" || rt.method == "POST" ? "{\"health\":200}" : "";
    auto a = Do(rt.method, rt.path, body);
    ASSERT_TRUE(a);
    // This header shows whether the request went through the wrapped handlers or was answered
    // directly.
    bool middleware = a->HasHeader("X-Brevanto-Server");
    switch (rt.by) {
        case By::Options:
            EXPECT_EQ(a->status, 204);
            EXPECT_FALSE(a->HasHeader("Content-Type"));
            EXPECT_TRUE(middleware);
            EXPECT_EQ(telemetry.Count("requests", "options", "tarnvale"), 1u);
            break;
        // The status is not checked, as these cases include a 501 and a 404. What they share is
        // the absence of the header and of an access-log entry.
        case By::Profiling:
            EXPECT_FALSE(middleware);
            EXPECT_EQ(a->Header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_TRUE(host.alog->Entries().empty());
            break;
        case By::Health:
            EXPECT_EQ(a->status, 200);
            EXPECT_NE(a->body.find("\"health\":200"), std::string::npos) << a->body;
            EXPECT_EQ(telemetry.Spans("health").size(), 1u);
            break;
        case By::Stats:
            EXPECT_EQ(a->status, 200);
            EXPECT_NE(a->body.find("goroutines|ST["), std::string::npos);
            EXPECT_EQ(telemetry.Spans("stats").size(), 1u);
            break;
        case By::Echo:
            EXPECT_EQ(a->status, 200);
            EXPECT_EQ(a->body, body);
            EXPECT_EQ(telemetry.Spans("webhook").size(), 1u);
            break;
        case By::NotFound:
            EXPECT_EQ(a->status, 404);
            EXPECT_TRUE(middleware);
            // An answer to HEAD carries no body, so only its status and header can be checked.
            if (rt.method != "HEAD") {
                EXPECT_NE(a->body.find("\"code\":\"NotFound\""), std::string::npos) << a->body;
            }
            // The not-found handler is wrapped for logging and headers only, so no span may
            // appear.
            EXPECT_TRUE(telemetry.Spans().empty());
            break;
    }
}

// Neighbouring rows probe the edges of the matching. "/healthz" and "/stats/x" pass the prefix
// test but fail the exact one, while "/webhooks/abc" is echoed because a prefix is enough there.
// Paths and methods are case-sensitive, so "/Health" and "get" find nothing. "/%68ealth" reaches
// the health route because %68 is the letter h and the path is decoded before routing.
INSTANTIATE_TEST_SUITE_P(
    Table, RoutingIntegration,
    ::testing::Values(
        Route{"OPTIONS", "/debug/pprof/", By::Options}, Route{"OPTIONS", "/nowhere", By::Options},
        Route{"OPTIONS", "/health", By::Options},
        Route{"GET", "/debug/pprof/cmdline", By::Profiling},
        Route{"GET", "/debug/pprof/symbol", By::Profiling},
        Route{"POST", "/debug/pprof/symbol", By::Profiling},
        Route{"GET", "/debug/pprof/trace", By::Profiling},
        Route{"GET", "/debug/pprof/", By::Profiling},
        Route{"GET", "/debug/pprof/heap", By::Profiling},
        Route{"GET", "/debug/pprof/nosuch", By::Profiling},
        Route{"GET", "/debug/pprof", By::NotFound}, Route{"GET", "/health", By::Health},
        Route{"GET", "/health/", By::Health}, Route{"PUT", "/health", By::Health},
        Route{"POST", "/health/", By::Health}, Route{"GET", "/stats", By::Stats},
        Route{"GET", "/stats/", By::Stats}, Route{"GET", "/healthz", By::NotFound},
        Route{"GET", "/stats/x", By::NotFound}, Route{"GET", "/Health", By::NotFound},
        Route{"HEAD", "/health", By::NotFound}, Route{"DELETE", "/health", By::NotFound},
        Route{"POST", "/stats", By::NotFound}, Route{"GET", "/webhook", By::Echo},
        Route{"GET", "/webhooks/abc", By::Echo}, Route{"PUT", "/webhook/x", By::Echo},
        Route{"POST", "/webhook", By::Echo}, Route{"DELETE", "/webhook", By::NotFound},
        Route{"get", "/health", By::NotFound}, Route{"GET", "/", By::NotFound},
        Route{"GET", "/%68ealth", By::Health}));

TEST_F(ServedIntegration, WebhookEchoReturnsTheExactBytesAndLogsThem) {
    // The characters <, & and > are ones that some JSON writers escape, so an echo that re-encoded
    // the body would show up here.
    std::string body = "{\"a\":[1,2,{\"b\":\"<&>\"}]}";
    auto a = Do("POST", "/webhook/test?x=1", body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, body);
    EXPECT_EQ(a->Header("Content-Type"), "application/json; charset=utf-8");
    auto logged = host.log->WithMsg("test webhook received");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, logger::LvlDebug);
    // The logged address keeps the query string, although routing looks at the path alone.
    EXPECT_EQ(logged[0].fields["url"], "/webhook/test?x=1");
    EXPECT_EQ(logged[0].fields["body"], body);

    // An empty body is a valid echo: 200 with nothing in it.
    auto empty = Do("POST", "/webhook", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->body, "");
}

TEST_F(ServedIntegration, MaintenanceAnswersEverythingButProfilingWithoutLogging) {
    config::Set("brevanto/maintenance", "true");
    const std::string body = "{\"status\":\"The service is currently undergoing maintenance\"}\n";
    // One path for each kind of wrapped route; "/x" shows that OPTIONS is refused on any path too.
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/health"}, {"GET", "/stats"}, {"POST", "/webhook"}, {"OPTIONS", "/x"}}) {
        auto a = Do(method, path);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 503) << path;
        EXPECT_EQ(a->body, body) << path;
        EXPECT_EQ(a->Header("X-Brevanto-Version"), "v0.6.2");
    }
    // Maintenance errors return before the logging and telemetry of RespondError, and the checks
    // below confirm that no span or request count appears either.
    EXPECT_TRUE(host.alog->Entries().empty());
    EXPECT_TRUE(host.log->Entries().empty());
    EXPECT_TRUE(telemetry.Spans().empty());
    EXPECT_EQ(telemetry.Count("requests", "get", "health"), 0u);

    // Profiling does not pass the wrapped handlers, so it keeps working during maintenance.
    auto pprof = Do("GET", "/debug/pprof/cmdline");
    ASSERT_TRUE(pprof);
    EXPECT_EQ(pprof->status, 200);

    // A path no route takes passes the access-log layer first, which records
    // the 503.
    auto nf = Do("GET", "/nowhere");
    ASSERT_TRUE(nf);
    EXPECT_EQ(nf->status, 503);
    EXPECT_EQ(nf->body, body);
    auto processed = Processed();
    // The access log sees the status that was really sent, not the 404 that the route would have
    // given.
    EXPECT_EQ(processed.fields["status"], 503);
    EXPECT_EQ(processed.level, logger::LvlError);
}

// Serving with addresses of a test's choice.
class ServeIntegration : public ::testing::Test {
  protected:
    void SetUp() override {
        // The path returned lies in a directory made for this test; TearDown removes that whole
        // directory.
        statsFile = testing::ResetSettings();
        host.SetTel(telemetry.Tel);
    }
    void TearDown() override {
        // The server is closed before the settings are reset and the files removed, so no request
        // runs while they disappear.
        host.srv.Close();
        config::ResetForTest();
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(statsFile).parent_path(), ec);
    }
    std::string statsFile;
    testsupport::TestTelemetry telemetry;
    // Declared before the HTTP object, which keeps a reference to it: members are destroyed in
    // reverse order, so the host outlives its user.
    FakeHost host;
    HTTP http{host};
};

TEST_F(ServeIntegration, NoAddressStartsNothing) {
    host.addrs.clear();
    // Can be called on the test's own thread, because without addresses Serve returns at once.
    Err e = http.Serve();
    ASSERT_TRUE(e);
    EXPECT_TRUE(errors::Has(e, errors::ErrConfiguration));
    EXPECT_EQ(errors::AsRecord(e)->Msg, "no servers configured");
}

TEST_F(ServeIntegration, SecondAddressInUseFailsWhileTheFirstServesOn) {
    // A port taken by another listener of this process.
    httpserver::Server other;
    // Port 0 lets the system choose a free port. The listener lives until the end of the test, so
    // the port stays taken while Serve tries it.
    auto taken = other.Listen("127.0.0.1:0");
    ASSERT_TRUE(taken);
    // The first address: a free port found the same way, then released.
    uint16_t free;
    {
        // The inner scope ends the probe and gives its port back, so that Serve can listen on it.
        httpserver::Server probe;
        auto l = probe.Listen("127.0.0.1:0");
        ASSERT_TRUE(l);
        free = (*l)->Port();
    }
    std::string first = "127.0.0.1:" + std::to_string(free);
    std::string second = "127.0.0.1:" + std::to_string((*taken)->Port());
    host.addrs = {first, second};
    // Returns although the first listener is running, because the failed second address puts an
    // error in the result queue.
    Err e = http.Serve();
    ASSERT_TRUE(e);
    const errors::Error* rec = errors::AsRecord(e);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Name, "Server");
    EXPECT_EQ(rec->Msg, "server unable to start listening on " + second);
    // Wrapping keeps the cause: the system's own message is still found beneath the one that names
    // the address.
    EXPECT_TRUE(errors::ErrorHas(e, "Address already in use"));
    auto logged = host.log->WithMsg("server error");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, logger::LvlError);
    EXPECT_EQ(host.log->WithMsg("HTTP server listening on " + first).size(), 1u);

    // Serve has returned by now, yet the first listener goes on answering until the server is
    // closed.
    auto a = testclient::Fetch(free, "GET", "/health");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    host.srv.Close();
    EXPECT_FALSE(testclient::Fetch(free, "GET", "/health"));
}

TEST_F(ServeIntegration, EmptyAddressServesEveryInterfaceAndEndsOnStop) {
    host.addrs = {""};
    // Serve blocks while its listener runs, so it gets its own thread and the test watches the log
    // for the start.
    auto served = std::async(std::launch::async, [&] { return http.Serve(); });
    // The platform tests reach such a listener; here it starts and ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (host.log->WithMsg("HTTP server listening on ").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The address is empty, so the message ends right after "on ".
    ASSERT_EQ(host.log->WithMsg("HTTP server listening on ").size(), 1u);
    // An empty error converts to false, so these two lines expect a clean shutdown and then a
    // Serve that returns without an error.
    EXPECT_FALSE(host.srv.Shutdown(platform::Context()));
    EXPECT_FALSE(served.get());
}

}  // namespace
}  // namespace tarnvale::server

namespace tarnvale::server {
namespace {

// Returns curl's output, or "" if it could not be started. The time limit keeps a stuck transfer
// from hanging the test.
std::string curl(const std::string& args) {
    std::string out;
    std::string cmd = "curl -s --max-time 60 " + args + " 2>&1";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// curl as operators use it: health, a PUT, and large uploads, which curl
// sends with "Expect: 100-continue".
TEST_F(ServedIntegration, CurlDrivesTheServer) {
    if (curl("--version").find("curl") == std::string::npos) GTEST_SKIP() << "no curl";
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The body is discarded and only the status code printed, so the output can be compared as a
    // whole.
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + base + "/health"), "200");
    // The health route answers with the status it was just given, so 503 is the success case here;
    // the next check confirms that the host took the value.
    EXPECT_EQ(
        curl("-o /dev/null -w '%{http_code}' -X PUT -d '{\"health\":503}' " + base + "/health"),
        "503");
    EXPECT_EQ(host.Health(), 503u);

    auto dir =
        std::filesystem::temp_directory_path() / ("tarnvale-curl-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, size_t size) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before curl reads it.
        std::ofstream(dir / name, std::ios::binary) << std::string(size, 'a');
        return (dir / name).string();
    };
    std::string fits = write("fits", size_t(16) << 20);
    // One byte beyond 16 MiB, that is 16777217, which must be refused; the other file has exactly
    // 16777216 and must pass.
    std::string over = write("over", (size_t(16) << 20) + 1);
    EXPECT_EQ(
        curl("-o /dev/null -w '%{http_code}' --data-binary @" + over + " " + base + "/webhook"),
        "413");
    // The downloaded size shows that the largest permitted body comes back in full, and that the
    // refused upload before it did no lasting harm.
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %{size_download}' --data-binary @" + fits + " " +
                   base + "/webhook"),
              "200 16777216");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnvale::server
