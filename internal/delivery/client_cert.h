// The client certificate of the delivery packages' HTTP clients (the
// webhook client, the SMS providers' client).
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/platform/http/http.h"

namespace tarnvale::delivery {

// When any of localCert, localKey and caCert is set, loads the certificate
// and the CA roots of the files they name below dir into o. The failures
// carry code and name the client as what ("webhook", "SMS"); the
// procedure is the caller's.
platform::Err LoadClientCertificate(platform::http::ClientOptions& o, std::string_view dir,
                                    const std::string& localCert, const std::string& localKey,
                                    const std::string& caCert, const errors::Code& code,
                                    std::string_view what,
                                    std::source_location loc = std::source_location::current());

}  // namespace tarnvale::delivery
