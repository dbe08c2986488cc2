// Queue client throughput beside plain rabbitmq-c on the same broker in the
// same run: messages of 100 bytes published through Client.Pub from 1 and 8
// threads against one rabbitmq-c publisher, and consumed end to end (a
// publisher running meanwhile, every delivery acknowledged) through Sub with
// a handler that does nothing against one rabbitmq-c consumer. Consumption
// while publishing: one client consumes its own queue while one thread
// publishes through it, against one rabbitmq-c connection doing both in one
// loop; the rates each way are the counters pub/s and sub/s. The idle cost:
// the processor time of the whole process over 10 s without traffic, after a
// burst through eight consuming clients with telemetry. The round trip: one
// message at a time, published and waited for until the same connection's
// consumer hands it back, through rabbitmq-c alone and through the client.
//
// The program starts a private RabbitMQ node (127.0.0.1:5682) from
// testing/rabbitmq/rabbitmq.sh and stops it at the end; TARNVALE_BENCH_AMQP_URL
// and TARNVALE_BENCH_AMQP_HOST name a running broker instead. Run it from the
// build directory, or set TARNVALE_SOURCE_DIR to the source tree.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/mq/mq.h"
#include "internal/stats/telemetry.h"
#include "testing/rabbitmq/broker.h"

namespace {

using namespace std::chrono_literals;
using tarnvale::mq::Client;
using tarnvale::platform::Context;

constexpr int kEndToEnd = 50000;  // messages per end-to-end run

std::string gURL = "amqp://tarnvale:tarnvale-test@127.0.0.1:5682/";
std::string gHost = "127.0.0.1:5682";
const std::string kBody(100, 'x');
const std::string kExchange = "bench";
const std::string kQueue = "bench-pub";

amqp_bytes_t bytes(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }

void check(const amqp_rpc_reply_t& r, const char* what) {
    if (r.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error(what);
}

// One plain rabbitmq-c connection with channel 1 open.
class Plain {
public:
    Plain() {
        std::string url = gURL;
        amqp_connection_info ci;
        if (amqp_parse_url(url.data(), &ci) != AMQP_STATUS_OK) throw std::runtime_error("url");
        conn_ = amqp_new_connection();
        amqp_socket_t* s = amqp_tcp_socket_new(conn_);
        if (amqp_socket_open(s, ci.host, ci.port) != AMQP_STATUS_OK) throw std::runtime_error("open");
        check(amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, ci.user,
                         ci.password),
              "login");
        amqp_channel_open(conn_, 1);
        check(amqp_get_rpc_reply(conn_), "channel");
    }
    ~Plain() {
        amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
        amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(conn_);
    }
    void Declare(const std::string& queue) {
        amqp_exchange_declare(conn_, 1, bytes(kExchange), amqp_cstring_bytes("direct"), 0, 0, 0, 0,
                              amqp_empty_table);
        check(amqp_get_rpc_reply(conn_), "exchange");
        amqp_queue_declare(conn_, 1, bytes(queue), 0, 0, 0, 0, amqp_empty_table);
        check(amqp_get_rpc_reply(conn_), "queue");
        amqp_queue_bind(conn_, 1, bytes(queue), bytes(kExchange), bytes(queue + ".key"),
                        amqp_empty_table);
        check(amqp_get_rpc_reply(conn_), "bind");
    }
    void Purge(const std::string& queue) {
        amqp_queue_purge(conn_, 1, bytes(queue));
        check(amqp_get_rpc_reply(conn_), "purge");
    }
    void Publish(const std::string& key) { PublishBody(key, kBody, true); }
    void PublishBody(const std::string& key, const std::string& body, bool mandatory) {
        amqp_basic_properties_t p{};
        p._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
        p.content_type = amqp_cstring_bytes("application/json");
        if (amqp_basic_publish(conn_, 1, bytes(kExchange), bytes(key), mandatory, 0, &p, bytes(body)) !=
            AMQP_STATUS_OK) {
            throw std::runtime_error("publish");
        }
    }
    // Consumes and acknowledges n deliveries one by one; start: the
    // consumer is started first.
    void Consume(const std::string& queue, int n, bool start = true) {
        if (start) {
            amqp_basic_consume(conn_, 1, bytes(queue), amqp_empty_bytes, 0, 0, 0,
                               amqp_empty_table);
            check(amqp_get_rpc_reply(conn_), "consume");
        }
        for (int i = 0; i < n; ++i) {
            amqp_envelope_t env;
            amqp_maybe_release_buffers(conn_);
            check(amqp_consume_message(conn_, &env, nullptr, 0), "consume_message");
            amqp_basic_ack(conn_, 1, env.delivery_tag, 0);
            amqp_destroy_envelope(&env);
        }
    }

    // Publishes n messages to the queue's key while it consumes that queue,
    // taking and acknowledging whatever has arrived after each publish;
    // returns the deliveries taken meanwhile.
    int PublishWhileConsuming(const std::string& queue, int n) {
        amqp_basic_consume(conn_, 1, bytes(queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
        check(amqp_get_rpc_reply(conn_), "consume");
        int got = 0;
        timeval zero{0, 0};
        for (int i = 0; i < n; ++i) {
            Publish(queue + ".key");
            for (;;) {
                amqp_envelope_t env;
                amqp_maybe_release_buffers(conn_);
                amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &zero, 0);
                if (r.reply_type != AMQP_RESPONSE_NORMAL) break;
                amqp_basic_ack(conn_, 1, env.delivery_tag, 0);
                amqp_destroy_envelope(&env);
                ++got;
            }
        }
        return got;
    }

private:
    amqp_connection_state_t conn_;
};

// The service's telemetry (spans go to a recorder without a publisher).
std::shared_ptr<tarnvale::stats::Telemetry> telemetry() {
    static auto tel = tarnvale::stats::NewTelemetry(nullptr, nullptr);
    if (!tel) throw std::runtime_error(tel.error().Text());
    return *tel;
}

std::shared_ptr<Client> newClient(const std::string& queue, uint64_t workers, bool withTelemetry) {
    auto cfg = std::make_shared<tarnvale::mq::Config>();
    cfg->Host = gHost;
    cfg->User = "tarnvale";
    cfg->Password = "tarnvale-test";
    cfg->MaxWorkers = workers;
    cfg->Timeout = 30s;
    cfg->ReconnectDelay = 1s;
    cfg->Exchange = kExchange;
    cfg->ExchangeType = "direct";
    cfg->Queue = queue;
    cfg->NoWait = true;
    cfg->BindingKey = queue + ".key";
    auto c = tarnvale::mq::NewClient(cfg, nullptr, withTelemetry ? telemetry() : nullptr);
    if (!c) throw std::runtime_error(c.error().Text());
    return *c;
}

// Options whose handler only counts the deliveries.
tarnvale::mq::SubOptions counting(std::atomic<int>& handled) {
    tarnvale::mq::SubOptions o;
    o.ConsumerTag = "bench";
    o.Handler = [&handled](const Context&, const tarnvale::mq::Delivery&) {
        ++handled;
        return tarnvale::platform::Err();
    };
    return o;
}

// Declares the queue, bound to its key, and empties it.
void freshQueue(const std::string& queue) {
    Plain p;
    p.Declare(queue);
    p.Purge(queue);
}

// ---- publishing ----

void BM_PlainPublish(benchmark::State& state) {
    Plain p;
    p.Declare(kQueue);
    for (auto _ : state) p.Publish(kQueue + ".key");
    state.SetItemsProcessed(state.iterations());
    p.Purge(kQueue);
}
BENCHMARK(BM_PlainPublish)->UseRealTime()->MinTime(3);

std::shared_ptr<Client> gPub;

void BM_ClientPub(benchmark::State& state) {
    if (state.thread_index() == 0) gPub = newClient(kQueue, 1, state.range(0) != 0);
    tarnvale::mq::Message msg{true, false, "application/json", kBody};
    Context ctx;
    for (auto _ : state) {
        if (auto e = gPub->Pub(ctx, msg)) state.SkipWithError(e.Text().c_str());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        gPub->Close();
        gPub.reset();
        Plain().Purge(kQueue);
    }
}
// Argument: 1 with the service's telemetry (a span and metrics per publish).
BENCHMARK(BM_ClientPub)->UseRealTime()->MinTime(3)->Arg(0)->Arg(1)->Threads(1)->Threads(8);

// ---- end to end ----

// Publishes n messages on a connection of its own, beside the consumer.
std::thread publisher(const std::string& key, int n) {
    return std::thread([key, n] {
        Plain p;
        for (int i = 0; i < n; ++i) p.Publish(key);
    });
}

void BM_PlainEndToEnd(benchmark::State& state) {
    const std::string queue = "bench-e2e-plain";
    for (auto _ : state) {
        Plain c;
        c.Declare(queue);
        auto start = std::chrono::steady_clock::now();
        std::thread pub = publisher(queue + ".key", kEndToEnd);
        c.Consume(queue, kEndToEnd);
        auto took = std::chrono::steady_clock::now() - start;
        pub.join();
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    state.SetItemsProcessed(state.iterations() * kEndToEnd);
}
BENCHMARK(BM_PlainEndToEnd)->UseManualTime()->Iterations(3);

void BM_ClientSubEndToEnd(benchmark::State& state) {
    const std::string queue = "bench-e2e-client";
    for (auto _ : state) {
        auto c = newClient(queue, 4096, state.range(0) != 0);
        std::atomic<int> handled{0};
        tarnvale::mq::SubOptions o = counting(handled);
        if (auto e = c->Sub(Context(), &o)) state.SkipWithError(e.Text().c_str());
        auto start = std::chrono::steady_clock::now();
        std::thread pub = publisher(queue + ".key", kEndToEnd);
        // Every delivery handled and acknowledged.
        while (handled < kEndToEnd || c->Workers() > 0) std::this_thread::sleep_for(200us);
        auto took = std::chrono::steady_clock::now() - start;
        pub.join();
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        c->Close();
    }
    state.SetItemsProcessed(state.iterations() * kEndToEnd);
}
// Argument: 1 with the service's telemetry (a span and metrics per delivery).
BENCHMARK(BM_ClientSubEndToEnd)->UseManualTime()->Iterations(3)->Arg(0)->Arg(1);

// The AMQP layer alone: one reader acknowledging each delivery in turn.
void BM_LayerEndToEnd(benchmark::State& state) {
    const std::string queue = "bench-e2e-layer";
    for (auto _ : state) {
        { Plain c; c.Declare(queue); }
        auto conn = tarnvale::platform::amqp::Dial(Context(), gURL).value();
        auto ch = conn->OpenChannel(Context()).value();
        auto cons = ch->Consume(Context(), queue, "", false, false, false, false).value();
        auto start = std::chrono::steady_clock::now();
        std::thread pub = publisher(queue + ".key", kEndToEnd);
        for (int i = 0; i < kEndToEnd; ++i) {
            tarnvale::platform::amqp::Delivery d;
            cons.Deliveries->Next(Context(), d);
            d.Ack(false);
        }
        auto took = std::chrono::steady_clock::now() - start;
        pub.join();
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        conn->Close();
    }
    state.SetItemsProcessed(state.iterations() * kEndToEnd);
}
BENCHMARK(BM_LayerEndToEnd)->UseManualTime()->Iterations(3);

// ---- consumption while publishing ----

constexpr int kPubSub = 50000;  // messages published per run

void pubSubCounters(benchmark::State& state, double published, double consumed, double secs) {
    state.counters["pub/s"] = benchmark::Counter(published / secs);
    state.counters["sub/s"] = benchmark::Counter(consumed / secs);
}

void BM_PlainPubWhileSub(benchmark::State& state) {
    const std::string queue = "bench-pubsub-plain";
    double published = 0, consumed = 0, secs = 0;
    for (auto _ : state) {
        freshQueue(queue);
        Plain c;
        auto start = std::chrono::steady_clock::now();
        int got = c.PublishWhileConsuming(queue, kPubSub);
        auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        published += kPubSub;
        consumed += got;
        secs += took;
    }
    pubSubCounters(state, published, consumed, secs);
    Plain().Purge(queue);
}
BENCHMARK(BM_PlainPubWhileSub)->UseManualTime()->Iterations(3);

void BM_ClientPubWhileSub(benchmark::State& state) {
    const std::string queue = "bench-pubsub-client";
    double published = 0, consumed = 0, secs = 0;
    for (auto _ : state) {
        freshQueue(queue);
        auto c = newClient(queue, 4096, false);
        std::atomic<int> handled{0};
        tarnvale::mq::SubOptions o = counting(handled);
        if (auto e = c->Sub(Context(), &o)) state.SkipWithError(e.Text().c_str());
        tarnvale::mq::Message msg{true, false, "application/json", kBody};
        Context ctx;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPubSub; ++i) {
            if (auto e = c->Pub(ctx, msg)) state.SkipWithError(e.Text().c_str());
        }
        int got = handled;
        auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        published += kPubSub;
        consumed += got;
        secs += took;
        c->Close();
    }
    pubSubCounters(state, published, consumed, secs);
    Plain().Purge(queue);
}
BENCHMARK(BM_ClientPubWhileSub)->UseManualTime()->Iterations(3);

// ---- one message at a time: the round trip ----
// A message published and then waited for until the same connection's
// consumer hands it back, one at a time: the least time any exchange over
// the broker takes, such as a lock handover. The client's form runs as the
// shared state's "all" queue does: an in-order subscription whose handler
// wakes the waiting publisher. The time per iteration is the round trip.

void BM_PlainRoundTrip(benchmark::State& state) {
    const std::string queue = "bench-rtt-plain";
    freshQueue(queue);
    Plain p;
    p.Consume(queue, 0);
    for (auto _ : state) {
        p.Publish(queue + ".key");
        p.Consume(queue, 1, false);
    }
}
BENCHMARK(BM_PlainRoundTrip)->UseRealTime()->MinTime(3);

// The AMQP layer alone: the caller publishes and takes the delivery from
// the consumer's queue itself, so only the connection's I/O thread stands
// between it and the socket.
void BM_LayerRoundTrip(benchmark::State& state) {
    const std::string queue = "bench-rtt-layer";
    freshQueue(queue);
    auto conn = tarnvale::platform::amqp::Dial(Context(), gURL).value();
    auto ch = conn->OpenChannel(Context()).value();
    auto cons = ch->Consume(Context(), queue, "", false, false, false, false).value();
    for (auto _ : state) {
        if (auto e = ch->Publish(Context(), kExchange, queue + ".key", true, false,
                                 {"application/json", kBody})) {
            state.SkipWithError(e.Text().c_str());
            break;
        }
        tarnvale::platform::amqp::Delivery d;
        if (cons.Deliveries->Next(Context(), d) != tarnvale::platform::amqp::Recv::Item) {
            state.SkipWithError("the consumer ended");
            break;
        }
        d.Ack(false);
    }
    conn->Close();
}
BENCHMARK(BM_LayerRoundTrip)->UseRealTime()->MinTime(3);

void BM_ClientRoundTrip(benchmark::State& state) {
    const std::string queue = "bench-rtt-client";
    freshQueue(queue);
    auto c = newClient(queue, 64, state.range(0) != 0);
    std::mutex mu;
    std::condition_variable cv;
    uint64_t handled = 0;
    tarnvale::mq::SubOptions o;
    o.ConsumerTag = "bench-rtt";
    o.InOrder = true;
    o.Handler = [&](const Context&, const tarnvale::mq::Delivery&) {
        {
            std::lock_guard lk(mu);
            ++handled;
        }
        cv.notify_one();
        return tarnvale::platform::Err();
    };
    if (auto e = c->Sub(Context(), &o)) state.SkipWithError(e.Text().c_str());
    tarnvale::mq::Message msg{true, false, "application/json", kBody};
    Context ctx;
    uint64_t sent = 0;
    for (auto _ : state) {
        if (auto e = c->Pub(ctx, msg)) {
            state.SkipWithError(e.Text().c_str());
            break;
        }
        ++sent;
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, 30s, [&] { return handled >= sent; })) {
            state.SkipWithError("no delivery within 30 s");
            break;
        }
    }
    c->Close();
}
// Argument: 1 with the service's telemetry (a span and metrics each way).
BENCHMARK(BM_ClientRoundTrip)->UseRealTime()->MinTime(3)->Arg(0)->Arg(1);

// ---- one publish of a given body size ----
// A message of range(0) bytes published to a key that no queue is bound to
// (the broker drops it), one publish at a time until it is written: through
// rabbitmq-c alone and through the AMQP layer. The time per iteration is a
// publish's cost to its caller, which for a large body includes how the
// frames of the body reach the socket.

void BM_PlainPublishSize(benchmark::State& state) {
    const std::string body(static_cast<size_t>(state.range(0)), 'x');
    Plain p;
    p.Declare(kQueue);
    for (auto _ : state) p.PublishBody("nowhere", body, false);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainPublishSize)->UseRealTime()->MinTime(2)->Arg(100)->Arg(46 << 10)->Arg(1 << 20);

void BM_LayerPublishSize(benchmark::State& state) {
    const std::string body(static_cast<size_t>(state.range(0)), 'x');
    { Plain().Declare(kQueue); }
    auto conn = tarnvale::platform::amqp::Dial(Context(), gURL).value();
    auto ch = conn->OpenChannel(Context()).value();
    for (auto _ : state) {
        if (auto e = ch->Publish(Context(), kExchange, "nowhere", false, false,
                                 {"application/json", body})) {
            state.SkipWithError(e.Text().c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    conn->Close();
}
BENCHMARK(BM_LayerPublishSize)->UseRealTime()->MinTime(2)->Arg(100)->Arg(46 << 10)->Arg(1 << 20);

// ---- ratios, the reference and the client taking turns ----
// On a loaded machine the broker's pace swings from second to second; runs
// that alternate in short turns see the same broker, so their ratio holds.

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Client.Pub from range(0) threads against one rabbitmq-c publisher: the
// counter ratio is the client's rate over the plain one.
void BM_PubRatio(benchmark::State& state) {
    constexpr int kTurn = 5000;
    const int threads = static_cast<int>(state.range(0));
    const std::string queue = "bench-pub-ratio";
    freshQueue(queue);
    Plain plain;
    auto c = newClient(queue, 1, false);
    tarnvale::mq::Message msg{true, false, "application/json", kBody};
    double plainSecs = 0, clientSecs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kTurn; ++i) plain.Publish(queue + ".key");
        plainSecs += seconds(start);
        plain.Purge(queue);
        start = std::chrono::steady_clock::now();
        std::vector<std::thread> pubs;
        for (int t = 0; t < threads; ++t) {
            pubs.emplace_back([&] {
                for (int i = 0; i < kTurn / threads; ++i) c->Pub(Context(), msg);
            });
        }
        for (auto& t : pubs) t.join();
        clientSecs += seconds(start);
        plain.Purge(queue);
    }
    state.counters["ratio"] = plainSecs / clientSecs;
    c->Close();
}
BENCHMARK(BM_PubRatio)->Arg(1)->Arg(8)->Iterations(40)->Unit(benchmark::kMillisecond);

// Sub end to end (a rabbitmq-c publisher beside, every delivery acknowledged)
// against one rabbitmq-c consumer, in turns.
void BM_SubRatio(benchmark::State& state) {
    constexpr int kTurn = 10000;
    const std::string plainQueue = "bench-sub-ratio-plain", clientQueue = "bench-sub-ratio-client";
    freshQueue(plainQueue);
    freshQueue(clientQueue);
    auto c = newClient(clientQueue, 4096, false);
    std::atomic<int> handled{0};
    tarnvale::mq::SubOptions o = counting(handled);
    if (auto e = c->Sub(Context(), &o)) state.SkipWithError(e.Text().c_str());
    Plain consumer;
    double plainSecs = 0, clientSecs = 0;
    int plainTaken = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::thread pub = publisher(plainQueue + ".key", kTurn);
        consumer.Consume(plainQueue, kTurn, plainTaken == 0);
        plainTaken += kTurn;
        plainSecs += seconds(start);
        pub.join();
        int want = handled + kTurn;
        start = std::chrono::steady_clock::now();
        pub = publisher(clientQueue + ".key", kTurn);
        while (handled < want || c->Workers() > 0) std::this_thread::sleep_for(100us);
        clientSecs += seconds(start);
        pub.join();
    }
    state.counters["ratio"] = plainSecs / clientSecs;
    c->Close();
}
BENCHMARK(BM_SubRatio)->Iterations(6)->Unit(benchmark::kMillisecond);

// ---- idle cost ----

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

void BM_IdleCPU(benchmark::State& state) {
    constexpr int kClients = 8, kBurst = 2000;
    for (auto _ : state) {
        std::vector<std::shared_ptr<Client>> clients;
        std::atomic<int> handled{0};
        tarnvale::mq::SubOptions o = counting(handled);
        for (int i = 0; i < kClients; ++i) {
            std::string queue = "bench-idle-" + std::to_string(i);
            freshQueue(queue);
            clients.push_back(newClient(queue, 4096, true));
            if (auto e = clients.back()->Sub(Context(), &o)) state.SkipWithError(e.Text().c_str());
        }
        tarnvale::mq::Message msg{true, false, "application/json", kBody};
        for (auto& c : clients) {
            for (int i = 0; i < kBurst; ++i) c->Pub(Context(), msg);
        }
        while (handled < kClients * kBurst) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);  // the burst's tail: settlements, spans
        double before = cpuSeconds();
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(10s);
        double used = cpuSeconds() - before;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["cpu_ms"] = benchmark::Counter(used * 1000);
        for (auto& c : clients) c->Close();
    }
}
BENCHMARK(BM_IdleCPU)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<tarnvale::rabbitmq::Node> node;
    if (const char* url = std::getenv("TARNVALE_BENCH_AMQP_URL")) {
        gURL = url;
        const char* host = std::getenv("TARNVALE_BENCH_AMQP_HOST");
        gHost = host ? host : gHost;
    } else {
        if (!std::getenv("TARNVALE_SOURCE_DIR")) setenv("TARNVALE_SOURCE_DIR", TARNVALE_SOURCE, 0);
        if (!std::getenv("TARNVALE_TEST_SERVICES_DIR")) {
            setenv("TARNVALE_TEST_SERVICES_DIR", TARNVALE_SERVICES, 0);
        }
        node = std::make_unique<tarnvale::rabbitmq::Node>("bench", 5682, 25682, 4382);
        if (auto e = node->Start()) {
            std::fprintf(stderr, "%s\n", e.Text().c_str());
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
