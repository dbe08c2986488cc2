// A host for the HTTP side's tests: capturing logs, a test telemetry, a real
// HTTP server on a loopback port and the HTTP handlers around them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/httpserver/test_client.h"
#include "internal/request/request.h"
#include "internal/server/http.h"
#include "testing/support/capture_log.h"
#include "testing/support/test_telemetry.h"

namespace tarnvale::server::testing {

// A capturing logger that, like the service's log, adds the context's trace
// identifier to an entry's fields as "trace_id".
class TraceLog final : public logger::Logger {
  public:
    bool Enabled(logger::Level) const override { return true; }
    void Emit(const platform::Context& ctx, logger::Level level, const platform::Err& err,
              logger::Fields fields, std::string msg, bool publish) override {
        if (auto id = request::ContextTraceID(ctx); id && !id->empty()) fields["trace_id"] = *id;
        inner.Emit(ctx, level, err, std::move(fields), std::move(msg), publish);
    }
    std::vector<testsupport::CaptureLog::Entry> Entries() const { return inner.Entries(); }
    std::vector<testsupport::CaptureLog::Entry> WithMsg(std::string_view m) const {
        return inner.WithMsg(m);
    }

  private:
    testsupport::CaptureLog inner;
};

class FakeHost final : public HTTPHost {
  public:
    std::vector<std::string> Addr() const override { return addrs; }
    uint32_t Health() const override {
        std::shared_lock lk(mu_);
        return health_;
    }
    void SetHealth(uint32_t h) override {
        std::unique_lock lk(mu_);
        health_ = h;
    }
    // The handler, counted in and out so that Settle can wait for it.
    void SetHandler(Handler h) override {
        srv.SetHandler([this, h = std::move(h)](ResponseWriter& w, const Request& r) {
            {
                std::lock_guard lk(servedMu_);
                ++started_;
            }
            // Counted out also when the handler throws (the server answers
            // 500 then).
            struct countOut {
                FakeHost& host;
                ~countOut() {
                    std::lock_guard lk(host.servedMu_);
                    ++host.ended_;
                    host.servedCv_.notify_all();
                }
            } out{*this};
            h(w, r);
        });
    }
    // Waits (bounded) until every request taken so far has been served
    // whole: a client has its answer before the request is logged and
    // measured.
    void Settle(std::chrono::seconds bound = std::chrono::seconds(120)) {
        std::unique_lock lk(servedMu_);
        if (!servedCv_.wait_for(lk, bound, [&] { return ended_ == started_; })) {
            ADD_FAILURE() << "requests still in hand";
        }
    }
    httpserver::Server& HTTPServer() override { return srv; }
    const std::shared_ptr<logger::Logger>& Log() const override { return logAsLogger_; }
    const std::shared_ptr<logger::Logger>& ALog() const override { return alogAsLogger_; }
    uint64_t LogBacklog() const override { return 7; }
    uint64_t ALogBacklog() const override { return 9; }
    std::shared_ptr<stats::Telemetry> Tel() const override {
        std::shared_lock lk(mu_);
        return tel_;
    }
    void SetTel(std::shared_ptr<stats::Telemetry> t) {
        std::unique_lock lk(mu_);
        tel_ = std::move(t);
    }
    std::optional<platform::pg::Stats> SQLStats() override {
        ++sqlReads;
        return sql;
    }

    std::vector<std::string> addrs{"127.0.0.1:0"};
    httpserver::Server srv{httpserver::Options{.IdleTimeout = std::chrono::seconds(30),
                                               .ReadHeaderTimeout = std::chrono::seconds(30)}};
    std::shared_ptr<TraceLog> log = std::make_shared<TraceLog>();
    std::shared_ptr<TraceLog> alog = std::make_shared<TraceLog>();
    std::optional<platform::pg::Stats> sql;  // set before the first request
    std::atomic<int> sqlReads{0};

  private:
    const std::shared_ptr<logger::Logger> logAsLogger_{log}, alogAsLogger_{alog};
    mutable std::shared_mutex mu_;
    std::shared_ptr<stats::Telemetry> tel_;
    uint32_t health_ = 200;
    std::mutex servedMu_;
    std::condition_variable servedCv_;
    uint64_t started_ = 0, ended_ = 0;  // requests the handler took and served
};

// Settings of a test: a clean configuration with the stats file in a
// temporary directory.
inline std::string ResetSettings() {
    config::ResetForTest();
    auto dir =
        std::filesystem::temp_directory_path() / ("tarnvale-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string file = (dir / "stats.json").string();
    config::Set("brevanto/service/tarnvale/stats/file", file);
    config::Set("brevanto/service/tarnvale/version", "v0.6.2");
    config::Set("brevanto/service/tarnvale/commit_id", "0123456789abcdef0123456789abcdef01234567");
    config::Set("brevanto/service/tarnvale/build_time", "1700000000");
    return file;
}

// A host serving the HTTP side on one loopback listener.
class ServedIntegration : public ::testing::Test {
  protected:
    void SetUp() override {
        statsFile = ResetSettings();
        host.SetTel(telemetry.Tel);
        http = std::make_unique<HTTP>(host);
        auto l = host.srv.Listen("127.0.0.1:0");
        ASSERT_TRUE(l);
        port = (*l)->Port();
        host.SetHandler([this](ResponseWriter& w, const Request& r) { http->Mux(w, r); });
        host.srv.Start(*l, nullptr);
    }
    void TearDown() override {
        // A request still logged or measured after its answer went is let
        // finish: Close would leave it running after its bound, and the
        // handlers it runs go with the test.
        Settle();
        host.srv.Close();
        config::ResetForTest();
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(statsFile).parent_path(), ec);
    }

    std::optional<testclient::Response> Do(std::string_view method, std::string_view target,
                                           std::string_view body = {},
                                           const std::map<std::string, std::string>& headers = {}) {
        auto a = testclient::Fetch(port, method, target, body, headers);
        Settle();
        return a;
    }

    void Settle() { host.Settle(); }

    // Waits for the access log's "request processed" entry of the n-th
    // request.
    testsupport::CaptureLog::Entry Processed(size_t n = 1) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            auto es = host.alog->WithMsg("request processed");
            if (es.size() >= n) return es[n - 1];
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no access log entry";
        return {};
    }

    testsupport::TestTelemetry telemetry;
    FakeHost host;
    std::unique_ptr<HTTP> http;
    uint16_t port = 0;
    std::string statsFile;
};

}  // namespace tarnvale::server::testing
