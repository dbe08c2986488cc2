// Publishes the lines of a file, one message each, to the service's format queue
// through the service's AMQP protocol client, and records when each was published.
//
//   e2e_publish HOST:PORT INFILE OUTFILE [RATE]
//
// Settings as the service's defaults: exchange "amq.direct", queue
// "brevanto.tovi.format", routing key "tovi.format.send", account tarnvale /
// tarnvale-test (the test broker's), overridable through E2E_AMQP_USER,
// E2E_AMQP_PASSWORD, E2E_FORMAT_QUEUE and E2E_FORMAT_KEY. OUTFILE gets one line per
// message: the Unix time in nanoseconds just before its publish.
// Without RATE the messages go out as fast as the broker takes them; with RATE
// (messages per second, > 0) message i goes out i / RATE seconds after the first,
// an even pace that does not drift when a publish takes longer now and then.
// Before it closes, it waits (up to 5 minutes) for the broker to answer a request sent
// after the last message on the same channel: the broker has taken every message by
// then, however far behind the publishes it reads.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/amqp/amqp.h"
#include "internal/platform/context.h"

namespace {

std::string Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s HOST:PORT INFILE OUTFILE [RATE]\n", argv[0]);
        return 2;
    }
    double rate = 0;
    if (argc == 5) {
        char* end = nullptr;
        rate = std::strtod(argv[4], &end);
        if (end == argv[4] || *end != '\0' || !(rate > 0) || rate > 1e7) {
            std::fprintf(stderr, "e2e_publish: RATE %s: not a number of messages per second\n", argv[4]);
            return 2;
        }
    }
    std::vector<std::string> bodies;
    {
        std::ifstream in(argv[2]);
        if (!in) {
            std::fprintf(stderr, "e2e_publish: cannot read %s\n", argv[2]);
            return 1;
        }
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) bodies.push_back(std::move(line));
        }
    }
    namespace amqp = tarnvale::platform::amqp;
    using tarnvale::platform::Err;
    const std::string queue = Env("E2E_FORMAT_QUEUE", "brevanto.tovi.format");
    const std::string key = Env("E2E_FORMAT_KEY", "tovi.format.send");
    const std::string url = "amqp://" + Env("E2E_AMQP_USER", "tarnvale") + ":" +
                            Env("E2E_AMQP_PASSWORD", "tarnvale-test") + "@" + argv[1] + "/";
    auto [ctx, cancel] =
        tarnvale::platform::WithTimeout(tarnvale::platform::Context::Background(), 300s);
    auto conn = amqp::Dial(ctx, url);
    if (!conn) {
        std::fprintf(stderr, "e2e_publish: %s\n", conn.error().Text().c_str());
        return 1;
    }
    auto ch = (*conn)->OpenChannel(ctx);
    auto declare = [&] { return (*ch)->QueueDeclare(ctx, queue, true, false, false, false); };
    Err setup = !ch ? ch.error() : Err();
    if (!setup) {
        if (auto q = declare(); !q) setup = q.error();
    }
    if (!setup) setup = (*ch)->QueueBind(ctx, queue, key, "amq.direct", false);
    if (setup) {
        std::fprintf(stderr, "e2e_publish: %s\n", setup.Text().c_str());
        (*conn)->Close();
        return 1;
    }
    std::vector<int64_t> at(bodies.size());
    int rc = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < bodies.size(); ++i) {
        if (rate > 0) {
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(i) / rate)));
        }
        at[i] = NowNs();
        if (auto e = (*ch)->Publish(ctx, "amq.direct", key, false, false,
                                    amqp::Publishing{"application/json", bodies[i]})) {
            std::fprintf(stderr, "e2e_publish: message %zu: %s\n", i, e.Text().c_str());
            at.resize(i);
            rc = 1;
            break;
        }
    }
    // The broker answers on a channel in order: once it answers this, it has read every
    // publish before it. Without that answer the last publishes may still have been in
    // the socket, unread: the run must not count them as queued.
    if (auto q = declare(); !q) {
        std::fprintf(stderr, "e2e_publish: waiting for the broker: %s\n", q.error().Text().c_str());
        rc = 1;
    }
    cancel();
    (*ch)->Close();
    if (auto e = (*conn)->Close()) {
        std::fprintf(stderr, "e2e_publish: closing: %s\n", e.Text().c_str());
    }
    FILE* out = std::fopen(argv[3], "w");
    if (out == nullptr) {
        std::fprintf(stderr, "e2e_publish: cannot write %s\n", argv[3]);
        return 1;
    }
    for (int64_t t : at) std::fprintf(out, "%lld\n", static_cast<long long>(t));
    if (std::fclose(out) != 0) rc = 1;
    return rc;
}
