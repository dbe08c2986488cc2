// The HTTP side of the built program under hostile clients: a stop during a
// header flood, and the memory that large bodies take.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/test_binary.h"

namespace tarnvale::server::binarytest {
namespace {

// A figure of /proc/<pid>/status in kB ("VmHWM", "VmRSS", "Threads"); -1
// when it cannot be read.
long procStatus(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return -1;
}

// A header of many fields whose names come in descending order, just under
// the header limit.
std::string descendingFlood() {
    std::string req = "GET /health HTTP/1.1\r\nHost: t\r\n";
    char line[32];
    for (int i = 99999; i >= 0; --i) {
        snprintf(line, sizeof line, "f%05d:v\r\n", i);
        req += line;
    }
    return req + "\r\n";
}

// A stop signal while clients keep sending header floods ends the program
// with status 0 well within the stop's bounds.
TEST_F(BinaryIntegration, StopSignalDuringAHeaderFloodEnds) {
    Service svc(settings, dir.Path());
    ASSERT_TRUE(eventually([&] { return healthy(); })) << svc.Output() << logText();
    const std::string flood = descendingFlood();
    ASSERT_LT(flood.size(), size_t(1) << 20);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            while (!stop) {
                testclient::Conn c(port);
                if (!c.Ok()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                if (c.Send(flood)) ++sent;
                (void)c.Read();
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return sent.load() >= 4; })) << logText();
    auto start = std::chrono::steady_clock::now();
    int status = svc.Stop(SIGTERM);
    auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(status, 0) << svc.Output();
    EXPECT_LT(took, std::chrono::seconds(40));
    std::printf("the stop took %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_NE(logText().find("server shutting down"), std::string::npos);
    // The logs are closed last: the stop's own last entry is there.
    EXPECT_NE(lastLine(logText()).find("server stopped"), std::string::npos) << logText();
    expectClean(svc);
}

// Sixteen bodies of 15 MB echoed at once: the program's peak memory grows
// by about one copy of each (the body is read into memory once, in place,
// and the echo is sent from those bytes), not by one per step.
TEST_F(BinaryIntegration, LargeBodiesAtOnceKeepPeakMemoryBounded) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's shadow memory multiplies the program's";
#endif
    // The access log's entry of each request would carry a text of the body
    // of its own (the log's, not the server's): its level keeps it out.
    settings["brevanto/service/tarnvale/log/level"] = "warn";
    settings["brevanto/service/tarnvale/server/idle_timeout"] = "60s";
    // The address sanitizer keeps freed memory aside for a while; here it
    // must not, or the figure would count it.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (asan + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64").c_str(), 1);
    Service svc(settings, dir.Path());
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    ASSERT_TRUE(eventually([&] { return healthy(); })) << svc.Output() << logText();
    long before = procStatus(svc.Pid(), "VmHWM");
    ASSERT_GT(before, 0);

    const std::string body(15'000'000, 'b');
    const std::string head = "POST /webhook HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    std::vector<std::future<bool>> posts;
    for (int i = 0; i < 16; ++i) {
        posts.push_back(std::async(std::launch::async, [&] {
            testclient::Conn c(port);
            if (!c.Send(head) || !c.Send(body)) return false;
            auto a = c.Read();
            return a && a->status == 200 && a->body.size() == body.size();
        }));
    }
    int echoed = 0;
    for (auto& p : posts) echoed += p.get() ? 1 : 0;
    EXPECT_EQ(echoed, 16);
    long peak = procStatus(svc.Pid(), "VmHWM");
    RecordProperty("vmhwm_before_kb", std::to_string(before));
    RecordProperty("vmhwm_after_kb", std::to_string(peak));
    std::printf("peak memory: %ld kB at start, %ld kB after the bodies\n", before, peak);
    // 240 MB of bodies; a start of about 30 MB and a peak under 400 MB.
    EXPECT_LT(peak - before, 370L * 1024) << "from " << before << " kB to " << peak << " kB";
    EXPECT_EQ(svc.Stop(SIGTERM), 0) << svc.Output();
    expectClean(svc);
}

bool allOf(const std::string& s, std::string_view chars) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
        return chars.find(c) != std::string_view::npos;
    });
}

// The health record, the service headers and the "commit_id" gauge show the
// build values in their forms: the version "v0.6.2", the commit as 40
// lower-case hexadecimal digits, the build time in Unix seconds.
TEST_F(BinaryIntegration, HealthShowsTheBuildValuesInTheirForms) {
    Service svc(settings, dir.Path());
    ASSERT_TRUE(eventually([&] { return healthy(); })) << svc.Output() << logText();
    auto h = testclient::Fetch(port, "GET", "/health");
    ASSERT_TRUE(h);
    auto rec = nlohmann::json::parse(h->body, nullptr, false);
    ASSERT_TRUE(rec.is_object()) << h->body;
    std::string commit = rec.value("commit_id", "");
    std::string built = rec.value("build_time", "");
    EXPECT_EQ(commit.size(), 40u) << commit;
    EXPECT_TRUE(allOf(commit, "0123456789abcdef")) << commit;
    ASSERT_TRUE(allOf(built, "0123456789")) << built;
    // Built before it ran, and not before this code was written.
    EXPECT_LE(std::stoll(built), static_cast<long long>(std::time(nullptr)));
    EXPECT_GT(std::stoll(built), 1'700'000'000LL);
    EXPECT_EQ(h->Header("X-Brevanto-Version"), "v0.6.2");
    EXPECT_EQ(h->Header("X-Brevanto-Tag"), commit);

    auto st = testclient::Fetch(port, "GET", "/stats");
    ASSERT_TRUE(st);
    auto doc = nlohmann::json::parse(st->body, nullptr, false);
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> gauges;
    for (auto& [name, v] : doc.items()) {
        if (name.find("commit_id") != std::string::npos && v.is_object() && v["_value"].is_string()) {
            gauges.push_back(v["_value"]);
        }
    }
    EXPECT_EQ(gauges, std::vector<std::string>{commit}) << st->body;
    EXPECT_EQ(svc.Stop(SIGTERM), 0) << svc.Output();
    expectClean(svc);
}

}  // namespace
}  // namespace tarnvale::server::binarytest
