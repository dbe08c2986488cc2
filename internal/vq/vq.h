// The service's publisher to the vq broker: error-log entries and trace
// spans go out through Pub, which never waits. It keeps one govq client that
// dials the broker in its own threads, binds to the configured exchange after
// every authentication and logs its own failures without publishing them.
//
//   auto vq = vq::NewClient(std::nullopt, errorLog);  // nullptr: no vq host
//   if (vq) { errorLog->SetVQ(vq); ... NewVQRecorder(log, vq) ... }
//   ...
//   vq->Close();  // withdraws the binding
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "govq/client.h"
#include "internal/logger/log.h"
#include "internal/logger/logger.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/stats/tracer/tracer.h"

namespace tarnvale::vq {

// The vq settings.
struct Config {
    std::string Host;
    std::string Sender;
    std::string Password;
    std::string Exchange;
    std::string Program;
    uint16_t Port = 0;
};

// The configuration read from the vq/... settings.
Config ConfigFromSettings();

// An inbound message; the same fields as the wire client's.
using Message = govq::Message;
// Receives inbound messages; the service gives none.
using Handler = std::function<void(const platform::Context&, const Message&)>;

// How long destruction waits for queued messages and requests to be written
// before it ends the connections.
inline constexpr std::chrono::seconds kDestroyDrain{1};

class Client final : public logger::VQPublisher,
                     public stats::tracer::VQPublisher,
                     private govq::Hooks {
    struct Key {};

public:
    Client(Key, Config cfg, std::shared_ptr<logger::Logger> log, Handler handler);
    // Stop with a drain of at most kDestroyDrain.
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Queues the payload for the exchange and route (each cut to 127
    // bytes); never waits. Fails with code VQ "unable to publish messages to
    // vq" when 10000 messages already wait. The context is not used.
    platform::Err Pub(const platform::Context& ctx, std::string_view exchange,
                      std::string_view route, std::string payload) override;
    // Queues the withdrawal of the current binding, if any. Pub keeps
    // working afterwards.
    void Close();
    // While the broker connection is up, waits until what is queued has been
    // written or drain ends; then stops the wire client and joins its
    // threads. Pub fails afterwards once the queue is full.
    void Stop(const platform::Context& drain);

    // The route identifier of the current binding; 0 when none.
    uint32_t Route() const;

private:
    friend std::shared_ptr<Client> NewClient(std::optional<Config>, std::shared_ptr<logger::Logger>,
                                             Handler, govq::Options);

    void AuthHook(govq::Client& c, const platform::Err& err) override;
    void BindHook(govq::Client& c, const govq::BindReq& req) override;
    void DisconnectHook(govq::Client& c) override;
    void ErrorLogHook(govq::Client& c, const std::string& text) override;
    bool MessageHook(govq::Client& c, govq::Message& m) override;
    void StatusHook(govq::Client& c, const std::map<std::string, uint32_t>& status) override;
    void UnbindHook(govq::Client& c, const govq::UnbindReq& req) override;

    // The client's own error entries: never published to the vq broker.
    void LogErrorf(std::string_view operation, platform::Err err, std::string_view msg);
    logger::Fields fields(std::string_view operation) const;

    mutable std::shared_mutex mu_;  // guards handler_ and route_
    Handler handler_;
    std::unique_ptr<govq::Client> cli_;
    const std::shared_ptr<logger::Logger> log_;
    const Config cfg_;
    uint32_t route_ = 0;
};

// A started client: from the settings when cfg is none. None when the host
// is empty (nothing logged) or when the wire client refuses the credentials
// or the start (logged). The broker is dialled in the background; an
// unreachable broker neither delays nor fails this. opts are for tests.
std::shared_ptr<Client> NewClient(std::optional<Config> cfg, std::shared_ptr<logger::Logger> log,
                                  Handler handler = nullptr, govq::Options opts = {});

}  // namespace tarnvale::vq
