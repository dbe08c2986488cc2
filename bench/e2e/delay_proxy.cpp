// Forwards TCP connections to HOST:PORT through the fault proxy of testing/proxy,
// each chunk in either direction held for a random time between MIN_MS and MAX_MS:
// the benchmark's slow network between one service instance and the broker.
//
//   e2e_delay_proxy HOST:PORT MIN_MS MAX_MS
//
// The proxy listens on an ephemeral port of 127.0.0.1 and, once it does, writes
// "127.0.0.1:<port>" and a newline to standard output. It runs until SIGTERM or
// SIGINT, or until standard input ends (the driver's pipe closing with it), and
// then resets the connections it forwards.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/proxy/proxy.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

bool parseInt(const char* s, long min, long max, long& out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOST:PORT MIN_MS MAX_MS\n", argv[0]);
        return 2;
    }
    std::string target = argv[1];
    auto colon = target.rfind(':');
    long port = 0, minMs = 0, maxMs = 0;
    if (colon == std::string::npos || !parseInt(target.c_str() + colon + 1, 1, 65535, port) ||
        !parseInt(argv[2], 0, 600000, minMs) || !parseInt(argv[3], 0, 600000, maxMs) || maxMs < minMs) {
        std::fprintf(stderr, "usage: %s HOST:PORT MIN_MS MAX_MS (0 <= MIN_MS <= MAX_MS)\n", argv[0]);
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto p = tarnvale::proxy::New(target.substr(0, colon), static_cast<uint16_t>(port));
    if (!p) {
        std::fprintf(stderr, "e2e_delay_proxy: %s\n", p.error().Text().c_str());
        return 1;
    }
    (*p)->Delay(std::chrono::milliseconds(minMs), std::chrono::milliseconds(maxMs));
    std::printf("%s\n", (*p)->Address().c_str());
    std::fflush(stdout);

    // Standard input is watched for its end; a signal ends the poll early, and the
    // flag is checked at least once a second in case it came between two checks.
    while (!stopRequested) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        int n = poll(&in, 1, 1000);
        if (n > 0 && (in.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
            char buf[256];
            ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
            if (r <= 0) break;
        }
    }
    (*p)->Close();
    std::fprintf(stderr, "e2e_delay_proxy: %llu connections forwarded\n",
                 static_cast<unsigned long long>((*p)->Accepted()));
    return 0;
}
