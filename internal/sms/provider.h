// The three SMS providers: each posts one URL-encoded form to its service's
// URL with the configured credentials and turns the answer into success or
// an error record whose status tells what went wrong (1: not sent, 2: not
// built, 28: time-out or ended context, else the service's status).
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/logger/logger.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http/http.h"
#include "internal/sms/message.h"
#include "internal/state/control_message.h"

namespace tarnvale::sms {

using platform::Context;

// One provider as the dispatcher uses it.
class SMSProvider {
public:
    virtual ~SMSProvider() = default;
    // A value of the info map the provider was built with.
    virtual std::optional<nlohmann::json> Info(std::string_view key) const = 0;
    // Delivers the message (nullptr: none); no error means it was accepted.
    virtual Err Send(const Context& ctx, const Message* msg) = 0;
};

// Sends one request under its context.
class HTTPClient {
public:
    virtual ~HTTPClient() = default;
    virtual Result<platform::http::Response> Do(const Context& ctx,
                                                const platform::http::Request& req) = 0;
};

// The HTTP client of the providers, from the sms/client settings: every
// limit sms/client/timeout, and a client certificate when any of
// sms/client/ca_cert, local_key and local_cert is set (the server then
// verified against the CA file alone).
Result<std::shared_ptr<HTTPClient>> NewHTTPClient();

// What sets one provider apart from the others.
struct ProviderKind;

// The behaviour the three share; construct them with their New... functions.
class FormProvider : public SMSProvider {
public:
    FormProvider(const ProviderKind& kind, std::shared_ptr<logger::Logger> log,
                 std::shared_ptr<HTTPClient> cli, state::ControlMessage info);

    std::optional<nlohmann::json> Info(std::string_view key) const override;
    Err Send(const Context& ctx, const Message* msg) override;
    // The number as this provider sends it, or the refusal (Twilio only).
    Result<std::string> validateNumber(std::string_view number) const;

    std::shared_ptr<logger::Logger> Log() const;
    std::shared_ptr<HTTPClient> Client() const;

private:
    const ProviderKind& kind_;
    mutable std::shared_mutex mu_;
    std::shared_ptr<logger::Logger> log_;
    std::shared_ptr<HTTPClient> cli_;
    state::ControlMessage info_;
};

class TwilioProvider final : public FormProvider {
public:
    TwilioProvider(std::shared_ptr<logger::Logger> log, std::shared_ptr<HTTPClient> cli,
                   state::ControlMessage info);
};
class BulkSMSProvider final : public FormProvider {
public:
    BulkSMSProvider(std::shared_ptr<logger::Logger> log, std::shared_ptr<HTTPClient> cli,
                    state::ControlMessage info);
};
class SMSMatrixProvider final : public FormProvider {
public:
    SMSMatrixProvider(std::shared_ptr<logger::Logger> log, std::shared_ptr<HTTPClient> cli,
                      state::ControlMessage info);
};

// Each builds its own HTTP client (NewHTTPClient) and fails only when the
// client certificate or the CA file cannot be loaded.
Result<std::shared_ptr<TwilioProvider>> NewTwilioProvider(std::shared_ptr<logger::Logger> log,
                                                          state::ControlMessage info = {});
Result<std::shared_ptr<BulkSMSProvider>> NewBulkSMSProvider(std::shared_ptr<logger::Logger> log,
                                                            state::ControlMessage info = {});
Result<std::shared_ptr<SMSMatrixProvider>> NewSMSMatrixProvider(
    std::shared_ptr<logger::Logger> log, state::ControlMessage info = {});

}  // namespace tarnvale::sms
