// GET /health over keep-alive connections from 8 client threads: the
// service's server with its whole middleware chain (real error and access
// logs writing to a file, the metric registry and the tracer) beside a
// minimal Beast server that answers the same bytes, measured in the same run.
// The last line gives the ratio of the two request rates. To see where the
// chain's cost lies: BENCH_LOG_LEVEL=error keeps the access log quiet, and
// BENCH_NO_TELEMETRY=1 leaves out the trace and stats layers;
// BM_ChainInProcess calls the chain without a socket, from one thread and
// from eight. Instructions per request of the chain alone: run
// BM_ChainInProcess/.*threads:1 under valgrind --tool=callgrind
// --toggle-collect='*chainRequest*' with BENCH_PRINT_CALLS=1 and divide the
// total by the calls printed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/logger/log.h"
#include "internal/platform/httpserver/test_client.h"
#include "internal/server/http.h"
#include "internal/stats/telemetry.h"

namespace {

using namespace tarnvale;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr int kClients = 8;

std::filesystem::path benchDir() {
    auto d = std::filesystem::temp_directory_path() /
             ("tarnvale-http-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
}

class BenchHost final : public server::HTTPHost {
  public:
    BenchHost() {
        logger::Settings s;
        s.File = (benchDir() / "tarnvale.log").string();
        if (const char* lvl = std::getenv("BENCH_LOG_LEVEL")) s.Level = lvl;
        log_ = logger::NewFromSettings(s);
        alog_ = logger::NewFromSettings(s);
        alog_->SetType(1);
        logAsLogger_ = log_;
        alogAsLogger_ = alog_;
        auto tel = stats::NewTelemetry(log_, nullptr);
        if (tel && !std::getenv("BENCH_NO_TELEMETRY")) tel_ = *tel;
    }
    ~BenchHost() override {
        srv.Close();
        if (tel_) tel_->Close();
        (void)alog_->Close();
        (void)log_->Close();
    }
    std::vector<std::string> Addr() const override { return {"127.0.0.1:0"}; }
    uint32_t Health() const override { return health_.load(std::memory_order_relaxed); }
    void SetHealth(uint32_t) override {}
    void SetHandler(server::Handler h) override {
        std::unique_lock lk(mu_);
        srv.SetHandler(std::move(h));
    }
    server::httpserver::Server& HTTPServer() override { return srv; }
    const std::shared_ptr<logger::Logger>& Log() const override { return logAsLogger_; }
    const std::shared_ptr<logger::Logger>& ALog() const override { return alogAsLogger_; }
    uint64_t LogBacklog() const override { return log_->Backlog(); }
    uint64_t ALogBacklog() const override { return alog_->Backlog(); }
    std::shared_ptr<stats::Telemetry> Tel() const override { return tel_; }
    std::optional<platform::pg::Stats> SQLStats() override { return std::nullopt; }

    server::httpserver::Server srv{
        {.IdleTimeout = std::chrono::seconds(30), .ReadHeaderTimeout = std::chrono::seconds(30)}};

  private:
    mutable std::shared_mutex mu_;
    std::shared_ptr<logger::Log> log_, alog_;
    std::shared_ptr<logger::Logger> logAsLogger_, alogAsLogger_;
    std::shared_ptr<stats::Telemetry> tel_;
    std::atomic<uint32_t> health_{200};
};

// The service's server on a loopback port.
struct Service {
    Service() {
        config::Set("brevanto/service/tarnvale/stats/file", (benchDir() / "stats.json").string());
        config::Set("brevanto/service/tarnvale/version", "v0.6.2");
        config::Set("brevanto/service/tarnvale/commit_id",
                    "0123456789abcdef0123456789abcdef01234567");
        config::Set("brevanto/service/tarnvale/build_time", "1700000000");
        auto l = host.srv.Listen("127.0.0.1:0");
        port = (*l)->Port();
        host.SetHandler(
            [this](server::ResponseWriter& w, const server::Request& r) { h.Mux(w, r); });
        host.srv.Start(*l, nullptr);
    }
    BenchHost host;
    server::HTTP h{host};
    uint16_t port = 0;
};

// A minimal Beast server: one thread per connection, synchronous reads and
// writes, the same answer every time.
struct Reference {
    explicit Reference(std::string answerBody) : body(std::move(answerBody)) {
        acceptor.open(asio::ip::tcp::v4());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        accepting = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                asio::ip::tcp::socket s(ioc);
                acceptor.accept(s, ec);
                if (ec) return;
                std::lock_guard lk(mu);
                conns.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
            }
        });
    }
    ~Reference() {
        boost::system::error_code ec;
        acceptor.close(ec);
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        accepting.join();
        for (auto& t : conns) t.join();
    }
    void serve(asio::ip::tcp::socket s) {
        s.set_option(asio::ip::tcp::no_delay(true));
        beast::flat_buffer buf;
        for (;;) {
            http::request<http::string_body> req;
            boost::system::error_code ec;
            http::read(s, buf, req, ec);
            if (ec) return;
            http::response<http::string_body> res{http::status::ok, req.version()};
            for (auto& [k, v] : fields) res.set(k, v);
            res.body() = body;
            res.prepare_payload();
            http::write(s, res, ec);
            if (ec) return;
        }
    }

    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor{ioc};
    uint16_t port = 0;
    std::thread accepting;
    std::mutex mu;
    std::vector<std::thread> conns;
};

// The platform server alone, answering the same bytes without the chain.
struct Bare {
    Bare() {
        auto l = srv.Listen("127.0.0.1:0");
        port = (*l)->Port();
        srv.Start(*l, nullptr);
    }
    server::httpserver::Server srv{
        {.IdleTimeout = std::chrono::seconds(30), .ReadHeaderTimeout = std::chrono::seconds(30)}};
    uint16_t port = 0;
};

Service& service() {
    static Service s;
    return s;
}

Reference& reference() {
    // The same header fields and body as the service's answer.
    static Reference* r = [] {
        auto a = testclient::Fetch(service().port, "GET", "/health");
        auto* ref = new Reference(a ? a->body : "");
        if (a) {
            for (const auto& [k, v] : a->headers) {
                if (k != "content-length") ref->fields.emplace_back(k, v);
            }
        }
        return ref;
    }();
    return *r;
}

double processCPUSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

void run(benchmark::State& state, uint16_t port) {
    testclient::Conn c(port);
    if (!c.Ok()) {
        state.SkipWithError("no connection");
        return;
    }
    double cpuStart = 0;
    bool first = true;
    for (auto _ : state) {
        // Past the start barrier every client thread is running.
        if (first && state.thread_index() == 0) cpuStart = processCPUSeconds();
        first = false;
        auto a = c.Do("GET", "/health");
        if (!a || a->status != 200) {
            state.SkipWithError("bad answer");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // The process's CPU time (servers and clients) per request, in µs; the
    // other threads' counters are summed in as zero.
    if (state.thread_index() == 0) {
        state.counters["cpu_us_per_req"] = benchmark::Counter(
            (processCPUSeconds() - cpuStart) * 1e6, benchmark::Counter::kAvgIterations);
    }
}

std::atomic<int64_t> bareRequests{0};  // for BENCH_PRINT_CALLS

Bare& bare() {
    static Bare* b = [] {
        auto a = testclient::Fetch(service().port, "GET", "/health");
        auto* out = new Bare();
        std::vector<std::pair<std::string, std::string>> fields;
        if (a) {
            for (const auto& [k, v] : a->headers) {
                if (k != "content-length") fields.emplace_back(k, v);
            }
        }
        std::string body = a ? a->body : "";
        out->srv.SetHandler([fields, body](server::ResponseWriter& w, const server::Request&) {
            bareRequests.fetch_add(1, std::memory_order_relaxed);
            for (const auto& [k, v] : fields) w.Headers().Set(k, v);
            w.WriteHeader(200);
            (void)w.Write(body);
        });
        return out;
    }();
    return *b;
}

void BM_ServiceHealth(benchmark::State& state) {
    run(state, service().port);
}
void BM_PlatformServer(benchmark::State& state) {
    run(state, bare().port);
}
void BM_ReferenceBeast(benchmark::State& state) {
    run(state, reference().port);
}

// The chain alone, called in this process without a socket: its CPU time
// per request, free of the kernel's part and of the clients.
class NullWriter final : public server::ResponseWriter {
  public:
    server::httpserver::Header& Headers() override { return headers; }
    void WriteHeader(int s) override {
        if (status == 0) status = s;
    }
    platform::Err Write(std::string_view) override {
        if (status == 0) status = 200;
        return {};
    }
    server::httpserver::Header headers;
    int status = 0;
};

// One request through the chain, below a context of the thread's own under
// one shared by all, as the server's sessions do; kept out of line so that
// an instruction count can be taken of it alone.
[[gnu::noinline]] int chainRequest(Service& s) {
    static const platform::Context server = platform::WithCancel({}).first;
    thread_local const platform::Context session = platform::WithCancel(server).first;
    server::httpserver::Header hd;
    hd.Set("Host", "127.0.0.1");
    hd.Set("User-Agent", "bench");
    server::Request r({.Method = "GET",
                       .Target = "/health",
                       .Path = "/health",
                       .RawQuery = "",
                       .Host = "127.0.0.1",
                       .RemoteAddr = "127.0.0.1:40000"},
                      std::move(hd), server::httpserver::Body(), session);
    NullWriter w;
    s.h.Mux(w, r);
    return w.status;
}

std::atomic<int64_t> chainRequests{0};  // for BENCH_PRINT_CALLS

void BM_ChainInProcess(benchmark::State& state) {
    Service& s = service();
    for (auto _ : state) {
        if (chainRequest(s) != 200) {
            state.SkipWithError("bad answer");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    chainRequests += int64_t(state.iterations());
}

BENCHMARK(BM_PlatformServer)->Threads(kClients)->UseRealTime()->MinTime(2.0);

// The chain and the minimal server take turns, so that a change of the
// machine's load in the run falls on both alike; the ratio is taken turn by
// turn. Each turn opens new connections, whose threads the system places
// anew beside their clients' (same core or not), so a single turn's ratio
// ranges widely: the median of nine is steadier than that of five.
constexpr int kTurns = 9;

void registerTurns() {
    for (int i = 0; i < kTurns; ++i) {
        std::string turn = "/turn:" + std::to_string(i);
        benchmark::RegisterBenchmark(("BM_ReferenceBeast" + turn).c_str(), BM_ReferenceBeast)
            ->Threads(kClients)
            ->UseRealTime()
            ->MinTime(1.0);
        benchmark::RegisterBenchmark(("BM_ServiceHealth" + turn).c_str(), BM_ServiceHealth)
            ->Threads(kClients)
            ->UseRealTime()
            ->MinTime(1.0);
    }
}

BENCHMARK(BM_ChainInProcess)->Threads(1)->Threads(kClients)->UseRealTime()->MinTime(1.0);

// Prints the results and, at the end, the median over the turns of the
// ratio of the two rates.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            auto rate = r.counters.find("items_per_second");
            auto cpu = r.counters.find("cpu_us_per_req");
            if (rate == r.counters.end() || cpu == r.counters.end()) continue;
            std::string name = r.benchmark_name();
            if (name.find("BM_ServiceHealth") != std::string::npos) {
                chain_.push_back({rate->second.value, cpu->second.value});
            } else if (name.find("BM_ReferenceBeast") != std::string::npos) {
                ref_.push_back({rate->second.value, cpu->second.value});
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        size_t n = std::min(chain_.size(), ref_.size());
        if (n == 0) return;
        std::vector<double> ratios, chainRate, refRate, chainCPU, refCPU;
        for (size_t i = 0; i < n; ++i) {
            if (ref_[i].rate > 0) ratios.push_back(chain_[i].rate / ref_[i].rate);
            chainRate.push_back(chain_[i].rate);
            refRate.push_back(ref_[i].rate);
            chainCPU.push_back(chain_[i].cpu);
            refCPU.push_back(ref_[i].cpu);
        }
        if (ratios.empty()) return;
        std::vector<double> sorted = ratios;
        std::sort(sorted.begin(), sorted.end());
        std::printf(
            "GET /health, median of %zu turns: %.0f requests/s with the middleware chain, %.0f "
            "requests/s from the minimal Beast server: ratio %.2f (turns %.2f-%.2f); %.1f us of "
            "CPU per request of the chain, %.1f us of the minimal server (clients included)\n",
            n, median(chainRate), median(refRate), median(ratios), sorted.front(), sorted.back(),
            median(chainCPU), median(refCPU));
    }

  private:
    struct Figures {
        double rate;  // requests per second
        double cpu;   // CPU µs per request
    };
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        size_t m = v.size() / 2;
        return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    }
    std::vector<Figures> chain_, ref_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    registerTurns();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (std::getenv("BENCH_PRINT_CALLS")) {
        std::fprintf(stderr, "calls=%lld\n", static_cast<long long>(chainRequests.load()));
        std::fprintf(stderr, "bare server requests: %lld\n",
                     static_cast<long long>(bareRequests.load()));
    }
    std::error_code ec;
    std::filesystem::remove_all(benchDir(), ec);
    std::_Exit(0);  // the servers are left to the end of the process
}
