// The two transports of one e-mail: the mail API's transmissions call and
// the SMTP relay. Each is built afresh for every attempt.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "internal/email/message.h"
#include "internal/platform/context.h"

namespace tarnvale::email {

using platform::Context;

// The provider's answer, or what a failed call reports: "errors" (any JSON
// values, or failures of the call itself) and "results".
struct Response {
    std::vector<std::variant<nlohmann::json, Err>> Errors;
    nlohmann::json Results = nlohmann::json::object();

    // Email "unable to send email" with one sub-error per usable entry of
    // Errors: error records as they are, provider errors with their message,
    // description and code, other failures as "error sending email".
    errors::ErrorPtr AsError() const;
};

struct SparkPost {
    std::string Address;  // the API's base address
    std::string APIKey;
    std::chrono::nanoseconds Timeout{0};  // 0: 30 s

    // Posts the transmission; the error is AsError's on failure.
    std::pair<Response, Err> Send(const Context& ctx, const Message& m) const;
};

struct SMTP {
    std::string Host;
    std::string Port;
    std::string Username;
    std::string Password;

    // Hands the message to the relay. When the context had already ended
    // the error is Context's and there is no Response.
    std::pair<std::optional<Response>, Err> Send(const Context& ctx, const Message& m) const;
};

}  // namespace tarnvale::email
