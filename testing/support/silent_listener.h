// A loopback TCP listener that takes every connection and never says a
// word: a broker that hangs in its handshake. It counts the connections it
// took and those their peers have closed since.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tarnvale::testsupport {

class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 64) != 0 || ::pipe(wake_) != 0) {
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SilentListener() {
        if (thread_.joinable()) {
            char one = 1;
            (void)!::write(wake_[1], &one, 1);
            thread_.join();
        }
        for (int fd : {fd_, wake_[0], wake_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    bool Ok() const { return port_ != 0; }
    uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Connections taken so far, and of those the ones their peer closed.
    int Accepted() const { return accepted_.load(); }
    int ClosedByPeer() const { return closed_.load(); }

private:
    void run() {
        std::vector<int> conns;
        for (;;) {
            std::vector<pollfd> p{{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
            for (int c : conns) p.push_back({c, POLLIN, 0});
            if (::poll(p.data(), p.size(), -1) < 0) continue;
            if (p[0].revents) break;
            if (p[1].revents & POLLIN) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    conns.push_back(c);
                    ++accepted_;
                }
            }
            for (size_t i = 2; i < p.size(); ++i) {
                if (!p[i].revents) continue;
                char buf[512];
                if (::recv(p[i].fd, buf, sizeof buf, 0) > 0) continue;  // read and dropped
                ::close(p[i].fd);
                std::erase(conns, p[i].fd);
                ++closed_;
            }
        }
        for (int c : conns) ::close(c);
    }

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

}  // namespace tarnvale::testsupport
