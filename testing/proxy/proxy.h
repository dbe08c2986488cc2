// A small TCP proxy for tests that puts faults between a client and a server:
// it cuts open connections, stalls or delays them, and refuses new ones.
//
//   auto p = proxy::New("127.0.0.1", 5673).value();
//   connect the client to p->Address() ...
//   p->Cut();          // every open connection is reset at once
//   p->Stall(true);    // no byte passes in either direction until Stall(false)
//   p->Refuse(true);   // new connections are reset as soon as they arrive
//   p->Delay(20ms, 120ms);  // every chunk waits a random time before it passes
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/error.h"

namespace tarnvale::proxy {

class Proxy {
public:
    virtual ~Proxy() = default;

    // The port on 127.0.0.1 that clients connect to, and "127.0.0.1:<port>".
    virtual uint16_t Port() const = 0;
    virtual std::string Address() const = 0;

    // Resets every open connection on both sides.
    virtual void Cut() = 0;
    // While on, bytes are held in both directions; connections stay open.
    virtual void Stall(bool on) = 0;
    // While on, the proxy reads nothing from its clients, as a server that
    // blocks a publisher; bytes from the server still pass.
    virtual void StallUpstream(bool on) = 0;
    // While on, a new connection is reset at once instead of being forwarded.
    virtual void Refuse(bool on) = 0;
    // Holds every chunk read from either side for a random time between min
    // and max (uniform, chosen per chunk) before it is forwarded, as a far
    // or busy network does; the chunks of one direction still leave in the
    // order they came, so a later chunk may wait longer behind an earlier
    // one. Delay(0ms, 0ms) forwards at once again.
    virtual void Delay(std::chrono::milliseconds min, std::chrono::milliseconds max) = 0;

    // Connections accepted so far, and those forwarded right now.
    virtual uint64_t Accepted() const = 0;
    virtual uint64_t Open() const = 0;

    // Resets every connection, stops listening and ends the proxy's thread.
    virtual void Close() = 0;
};

// A proxy listening on an ephemeral port of 127.0.0.1 that forwards each
// connection to host:port.
platform::Result<std::unique_ptr<Proxy>> New(const std::string& host, uint16_t port);

}  // namespace tarnvale::proxy
