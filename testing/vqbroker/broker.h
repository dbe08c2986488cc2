// A fake vq broker on loopback for tests. It speaks the broker's side of
// the protocol with its own small encoder and decoder: it answers (or
// refuses, or withholds) authentication, sends or withholds heartbeats,
// answers or withholds bind and unbind requests, decodes the messages it
// receives, can push messages and raw bytes to the client and can drop
// either connection.
//
//   auto b = vqbroker::Broker::Start().value();
//   client connects to 127.0.0.1:b->Port() ...
//   b->Wait([](const vqbroker::State& s) { return s.messages.size() == 3; }, 10s);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace tarnvale::vqbroker {

using Duration = std::chrono::nanoseconds;

enum class AuthMode {
    Accept,    // reply AA00 with a fresh key
    Refuse,    // reply EEEE
    Withhold,  // send nothing
    Raw,       // send the bytes given by SetAuthReply, then close
};

struct AuthRequest {
    uint16_t command = 0;
    uint16_t method = 0;
    std::string user;
    std::string queue;  // the whole field: queue name, a zero byte, queue type
    std::string pass;
};

struct BindRequest {
    uint16_t flags = 0;
    std::string exchange;
    std::string program;
};

struct UnbindRequest {
    uint32_t routeId = 0;
    std::string exchange;
};

// A message in either direction.
struct Msg {
    std::string exchange;
    std::string route;
    std::array<uint8_t, 16> msgid{};
    std::string sender;
    std::vector<uint32_t> hops;
    std::string payload;
    bool peer = false;  // read from a peer-mode data connection
};

// What the broker has seen so far.
struct State {
    uint64_t commandConns = 0;  // command connections accepted
    uint64_t dataConns = 0;     // data connections that presented a valid key
    uint64_t dataRejected = 0;  // data connections with an unknown key, or refused
    std::vector<AuthRequest> auths;
    // Every command read, in order: "hbreq <ms>", "hb", "bind <exchange>",
    // "unbind <route>", "status", "unknown <code>".
    std::vector<std::string> commands;
    std::vector<BindRequest> binds;
    std::vector<UnbindRequest> unbinds;
    std::vector<Msg> messages;  // kept unless SetKeepMessages(false)
    uint64_t messageCount = 0;
    uint64_t payloadBytes = 0;

    size_t Count(std::string_view commandPrefix) const;
};

class Broker {
public:
    // Listens on an ephemeral port of 127.0.0.1.
    static platform::Result<std::unique_ptr<Broker>> Start();
    virtual ~Broker() = default;

    virtual uint16_t Port() const = 0;

    virtual void SetAuth(AuthMode mode) = 0;
    virtual void SetAuthReply(std::string bytes) = 0;
    // Heartbeats to every command connection at this interval; 0 stops them.
    virtual void SetHeartbeats(Duration interval) = 0;
    virtual void SetAnswerBinds(bool on) = 0;
    virtual void SetAnswerUnbinds(bool on) = 0;
    // The route identifier of the next bind reply; later ones count up.
    virtual void SetNextRoute(uint32_t id) = 0;
    // Entries of the status reply.
    virtual void SetStatus(std::map<std::string, uint32_t> entries) = 0;
    virtual void SetKeepMessages(bool on) = 0;
    // When off, a data connection is closed as soon as it has presented its
    // key, valid or not (counted as rejected).
    virtual void SetAcceptData(bool on) = 0;

    // Close the latest command or data connection.
    virtual void DropCommand() = 0;
    virtual void DropData() = 0;
    // Raw bytes, or one encoded message, on the latest connection of a kind.
    virtual platform::Err SendCommandBytes(const std::string& bytes) = 0;
    virtual platform::Err SendDataBytes(const std::string& bytes) = 0;
    virtual platform::Err SendMessage(const Msg& m) = 0;

    virtual State Snapshot() const = 0;
    // Waits until pred holds for the state (checked at every change) or the
    // timeout passes; whether it holds.
    virtual bool Wait(const std::function<bool(const State&)>& pred, Duration timeout) = 0;

    // Drops every connection, stops listening and joins every thread.
    virtual void Close() = 0;
};

// The bytes of an incoming message, as the broker sends it.
std::string EncodeMsg(const Msg& m);

}  // namespace tarnvale::vqbroker
