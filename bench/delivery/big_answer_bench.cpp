// One 200 MB answer to each outbound HTTP user of the service: the webhook
// dispatcher, an SMS provider and the mail API, each sending once to an
// endpoint (a process of its own, which writes the answer as it is read)
// that answers 500 with a body of 200 MB. Counter: the growth of the
// process's peak resident memory over the call, in MB, and its ratio to the
// answer's size; the reference is plain libcurl reading the whole answer
// into memory, as the service's HTTP client did before it read at most
// 64 KiB of an answer.
//
//   build/<dir>/bench/delivery/delivery_big_answer_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "bench/support/delivery_bench.h"
#include "internal/config/config.h"
#include "internal/email/transport.h"
#include "internal/errors/errors.h"
#include "internal/sms/provider.h"
#include "internal/state/test_accessor.h"
#include "internal/webhook/dispatcher.h"

namespace tarnvale {
namespace {

constexpr size_t kAnswer = size_t(200) << 20;

// Serves every connection with the status line, the headers and kAnswer
// bytes, until the reader goes away; it never holds the answer.
[[noreturn]] void serve(int listenFd) {
    ::signal(SIGPIPE, SIG_IGN);
    static char chunk[1 << 20];
    std::memset(chunk, 'x', sizeof chunk);
    const std::string head =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(kAnswer) +
        "\r\nConnection: close\r\n\r\n";
    for (;;) {
        int c = ::accept(listenFd, nullptr, nullptr);
        if (c < 0) continue;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        bool ok = ::write(c, head.data(), head.size()) == static_cast<ssize_t>(head.size());
        for (size_t sent = 0; ok && sent < kAnswer; sent += sizeof chunk) {
            ok = ::write(c, chunk, sizeof chunk) == static_cast<ssize_t>(sizeof chunk);
        }
        ::close(c);
    }
}

struct Endpoint {
    pid_t pid = -1;
    std::string url;
    Endpoint() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::perror("endpoint");
            std::abort();
        }
        url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/big";
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            serve(fd);
        }
        ::close(fd);
    }
    ~Endpoint() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

Endpoint& endpoint() {
    static Endpoint e;
    return e;
}

// A line of /proc/self/status in kB.
size_t statusKB(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key + ":")) return std::stoul(line.substr(key.size() + 1));
    }
    return 0;
}

// The growth of the peak resident memory while f runs, in MB.
template <class F>
double peakGrowthMB(F&& f) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    size_t before = statusKB("VmRSS");
    f();
    size_t peak = statusKB("VmHWM");
    return peak > before ? double(peak - before) / 1024 : 0;
}

void report(benchmark::State& state, double growth) {
    state.counters["peak_growth_MB"] = growth;
    state.counters["growth_over_answer"] = growth / double(kAnswer >> 20);
}

size_t keep(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

void BM_ReferencePlainCurlReadsTheWholeAnswer(benchmark::State& state) {
    const std::string& url = endpoint().url;
    double growth = 0;
    for (auto _ : state) {
        growth = peakGrowthMB([&] {
            std::string body;
            CURL* h = curl_easy_init();
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "x");
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
            curl_easy_perform(h);
            curl_easy_cleanup(h);
            if (body.size() != kAnswer) state.SkipWithError("the answer did not come whole");
        });
    }
    report(state, growth);
}
BENCHMARK(BM_ReferencePlainCurlReadsTheWholeAnswer)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WebhookSend(benchmark::State& state) {
    config::Set("brevanto/service/tarnvale/webhook/client/retries", "0");
    auto d = benchsupport::OrAbort(
        webhook::NewDispatcher(
            std::make_shared<state::statetest::NullAccessor<webhook::StateAccessor>>(), nullptr),
        "dispatcher");
    double growth = 0;
    for (auto _ : state) {
        growth = peakGrowthMB([&] {
            webhook::Message m =
                webhook::Message::UnmarshalJSON(R"({"account_id":3,"notification_attempt_id":5})")
                    .value();
            m.URL = endpoint().url;
            auto e = errors::AsRecord(d->Send(platform::Context::Background(), &m));
            if (!e || e->Status != 500 || e->Msg.size() > platform::http::kMaxBodySize) {
                state.SkipWithError("not the answer's failure");
            }
            d->Close();
        });
    }
    report(state, growth);
}
BENCHMARK(BM_WebhookSend)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SMSProviderSend(benchmark::State& state) {
    config::Set("brevanto/service/tarnvale/sms/client/retries", "0");
    config::Set("brevanto/service/tarnvale/sms/bulksms/url", endpoint().url);
    auto p = benchsupport::OrAbort(sms::NewBulkSMSProvider(nullptr), "provider");
    double growth = 0;
    for (auto _ : state) {
        growth = peakGrowthMB([&] {
            sms::Message m;
            m.Number = "5551234567";
            m.Text = "disk full";
            if (!errors::Has(p->Send(platform::Context::Background(), &m), errors::ErrSMS)) {
                state.SkipWithError("not the answer's failure");
            }
        });
    }
    report(state, growth);
}
BENCHMARK(BM_SMSProviderSend)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MailAPISend(benchmark::State& state) {
    const std::string base = endpoint().url.substr(0, endpoint().url.size() - 4);
    double growth = 0;
    for (auto _ : state) {
        growth = peakGrowthMB([&] {
            email::Message m;
            m.To = {"ops@example.com"};
            m.From = "noreply@example.com";
            m.Subject = "disk full";
            m.Body = "web-1";
            auto [resp, err] = email::SparkPost{base, "key", std::chrono::seconds(30)}.Send(
                platform::Context::Background(), m);
            if (!err) state.SkipWithError("the answer was taken for a success");
        });
    }
    report(state, growth);
}
BENCHMARK(BM_MailAPISend)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnvale

int main(int argc, char** argv) {
    tarnvale::endpoint();  // forked before any thread starts
    curl_global_init(CURL_GLOBAL_ALL);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
