// A TCP connection to the broker over POSIX sockets. Every blocking call
// waits in short slices and ends as soon as the connection is closed from
// another thread, so a stop never waits on the network.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "govq/codec.h"
#include "internal/platform/error.h"

namespace tarnvale::govq {

class Conn final : public Writer, public Reader {
public:
    using Duration = std::chrono::nanoseconds;

    // Dials host:port within timeout; gives up early once *stop is set. The
    // no-delay option sends small writes at once.
    static platform::Result<std::shared_ptr<Conn>> Dial(const std::string& host, uint16_t port,
                                                        Duration timeout, bool noDelay,
                                                        const std::atomic<bool>& stop);
    ~Conn() override;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Transfers all n bytes or fails. With a stall limit set, a write that
    // makes no progress for that long fails with "i/o timeout".
    Err Write(const void* p, size_t n, size_t& written) override;
    // Transfers every buffer of iov (which it may change) or fails.
    Err WriteV(iovec* iov, int count);
    // At least one byte, or "EOF" when the peer has closed.
    Err Read(void* p, size_t n, size_t& got) override;

    void SetWriteStall(Duration d) { stall_ = d; }
    // With a limit set, a read that gets no byte for that long fails with
    // "i/o timeout". Set it before other threads use the connection.
    void SetReadStall(Duration d) { read_stall_ = d; }
    // Ends the connection; blocked and later calls fail at once. Safe from
    // any thread and more than once.
    void Close();
    bool Closed() const { return closed_.load(); }

private:
    explicit Conn(int fd) : fd_(fd) {}
    Err waitFor(short events, std::chrono::steady_clock::time_point deadline, bool limited);

    const int fd_;
    std::atomic<bool> closed_{false};
    Duration stall_{0};
    Duration read_stall_{0};
};

// Reads through a buffer, so that the many small fields of a message cost
// few system calls.
class BufReader final : public Reader {
public:
    explicit BufReader(Reader& r, size_t size = 64 * 1024) : r_(r), buf_(size) {}
    Err Read(void* p, size_t n, size_t& got) override;

private:
    Reader& r_;
    std::vector<char> buf_;
    size_t off_ = 0;
    size_t end_ = 0;
};

}  // namespace tarnvale::govq
