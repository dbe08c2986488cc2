#include "testing/proxy/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tarnvale::proxy {
namespace {

// A server on an ephemeral loopback port that echoes every byte it reads.
class EchoServer {
public:
    EchoServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            std::vector<std::thread> conns;
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) break;
                conns.emplace_back([c] {
                    char buf[4096];
                    for (;;) {
                        ssize_t n = read(c, buf, sizeof buf);
                        if (n <= 0 || write(c, buf, static_cast<size_t>(n)) != n) break;
                    }
                    close(c);
                });
            }
            for (auto& t : conns) t.join();
        });
    }
    ~EchoServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    uint16_t Port() const { return port_; }

private:
    int fd_;
    uint16_t port_;
    std::thread thread_;
};

int dial(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// What one read within the time limit gives: the bytes, "<eof>", "<error>"
// or "<timeout>".
std::string readWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) == 0) return "<timeout>";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return "<eof>";
    if (n < 0) return "<error>";
    return std::string(buf, static_cast<size_t>(n));
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto p = New("127.0.0.1", echo_.Port());
        ASSERT_TRUE(p.has_value()) << p.error().Text();
        proxy_ = std::move(*p);
    }
    EchoServer echo_;
    std::unique_ptr<Proxy> proxy_;
};

TEST_F(ProxyTest, ForwardsBothWays) {
    int fd = dial(proxy_->Port());
    ASSERT_EQ(write(fd, "ping", 4), 4);
    EXPECT_EQ(readWithin(fd, 5000), "ping");
    EXPECT_EQ(proxy_->Accepted(), 1u);
    EXPECT_EQ(proxy_->Address(), "127.0.0.1:" + std::to_string(proxy_->Port()));
    close(fd);
}

TEST_F(ProxyTest, StallHoldsBytesUntilReleased) {
    int fd = dial(proxy_->Port());
    ASSERT_EQ(write(fd, "a", 1), 1);
    ASSERT_EQ(readWithin(fd, 5000), "a");
    proxy_->Stall(true);
    ASSERT_EQ(write(fd, "b", 1), 1);
    EXPECT_EQ(readWithin(fd, 300), "<timeout>");
    proxy_->Stall(false);
    EXPECT_EQ(readWithin(fd, 5000), "b");
    close(fd);
}

TEST_F(ProxyTest, CutResetsOpenConnections) {
    int fd = dial(proxy_->Port());
    ASSERT_EQ(write(fd, "a", 1), 1);
    ASSERT_EQ(readWithin(fd, 5000), "a");
    ASSERT_EQ(proxy_->Open(), 1u);
    proxy_->Cut();
    EXPECT_EQ(proxy_->Open(), 0u);
    std::string got = readWithin(fd, 5000);
    EXPECT_TRUE(got == "<error>" || got == "<eof>") << got;
    close(fd);
    // New connections are forwarded again.
    fd = dial(proxy_->Port());
    ASSERT_EQ(write(fd, "c", 1), 1);
    EXPECT_EQ(readWithin(fd, 5000), "c");
    close(fd);
}

TEST_F(ProxyTest, RefuseResetsNewConnections) {
    proxy_->Refuse(true);
    int fd = dial(proxy_->Port());
    std::string got = readWithin(fd, 5000);
    EXPECT_TRUE(got == "<error>" || got == "<eof>") << got;
    close(fd);
    proxy_->Refuse(false);
    fd = dial(proxy_->Port());
    ASSERT_EQ(write(fd, "d", 1), 1);
    EXPECT_EQ(readWithin(fd, 5000), "d");
    close(fd);
}

TEST_F(ProxyTest, DelayHoldsEveryChunkAndKeepsEachDirectionInOrder) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    proxy_->Delay(20ms, 120ms);
    int fd = dial(proxy_->Port());
    // Each round trip passes the proxy twice.
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        ASSERT_EQ(write(fd, "p", 1), 1);
        ASSERT_EQ(readWithin(fd, 10000), "p");
        EXPECT_GE(Clock::now() - start, 40ms) << "round trip " << i;
    }
    // Chunks written a little apart each draw a delay of their own, many
    // longer than the gap between them: they still come back in order, and
    // they wait side by side, not one after another (in a row they would
    // take about 200 * 140 ms).
    std::string sent;
    auto start = Clock::now();
    for (int i = 0; i < 200; ++i) {
        std::string chunk = std::to_string(i) + ",";
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        sent += chunk;
        std::this_thread::sleep_for(2ms);
    }
    std::string got;
    while (got.size() < sent.size()) {
        std::string part = readWithin(fd, 10000);
        ASSERT_FALSE(part.starts_with("<")) << part << " after " << got.size() << " bytes";
        got += part;
    }
    EXPECT_EQ(got, sent);
    EXPECT_LT(Clock::now() - start, 10s);
    // Without the delay the bytes pass as before.
    proxy_->Delay(0ms, 0ms);
    ASSERT_EQ(write(fd, "q", 1), 1);
    EXPECT_EQ(readWithin(fd, 5000), "q");
    close(fd);
}

TEST(ProxyNew, UnknownHostFails) {
    auto p = New("no-such-host.invalid", 1);
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().Text().find("no-such-host.invalid"), std::string::npos);
}

}  // namespace
}  // namespace tarnvale::proxy
