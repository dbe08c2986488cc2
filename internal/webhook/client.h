// What the outbound HTTP clients of the deliveries (the webhook client, the
// SMS providers' client) share.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.h"
#include "internal/platform/http/http.h"

namespace tarnvale::webhook {

// When any of localCert, localKey and caCert is set, loads the certificate
// and the CA roots of the files they name below dir into o. The failures
// carry code and name the client as what ("webhook", "SMS"); the
// procedure is the caller's.
platform::Err LoadClientCertificate(platform::http::ClientOptions& o, std::string_view dir,
                                    const std::string& localCert, const std::string& localKey,
                                    const std::string& caCert, const errors::Code& code,
                                    std::string_view what,
                                    std::source_location loc = std::source_location::current());

// The HTTP layer's client behind a user's interface I with its one
// operation Do.
template <class I>
class ClientOf final : public I {
  public:
    explicit ClientOf(std::shared_ptr<platform::http::Client> c) : c_(std::move(c)) {}
    platform::Result<platform::http::Response> Do(const platform::Context& ctx,
                                                  const platform::http::Request& req) override {
        return c_->Do(ctx, req);
    }

  private:
    std::shared_ptr<platform::http::Client> c_;
};

}  // namespace tarnvale::webhook
