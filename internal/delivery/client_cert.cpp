/*
 * Turns three configured file names into the certificate and CA roots of an HTTP client's options,
 * wrapping a failed load in the caller's error code and source location.
 */
#include "internal/delivery/client_cert.h"

#include <utility>

namespace tarnvale::delivery {

namespace http = platform::http;

platform::Err LoadClientCertificate(http::ClientOptions& o, std::string_view dir,
                                    const std::string& localCert, const std::string& localKey,
                                    const std::string& caCert, const errors::Code& code,
                                    std::string_view what, std::source_location loc) {
    // A client without any of the three names is valid and keeps its options untouched; a single
    // name is enough to make both loads below mandatory.
    if (localCert.empty() && localKey.empty() && caCert.empty()) return {};
    auto files = http::ClientCertFilesFor(dir, localCert, localKey, caCert);
    auto cert = http::LoadCertificate(files.cert, files.key);
    if (!cert) {
        return errors::Wrap(cert.error(), code,
                            "unable to load " + std::string(what) +
                                " client certificate files: " + files.cert + " " + files.key,
                            loc);
    }
    auto pool = http::LoadCertPool(files.ca);
    if (!pool) {
        return errors::Wrap(pool.error(), code,
                            "unable to load " + std::string(what) + " client CA file: " + caCert,
                            loc);
    }
    // Assigned only after both loads succeeded, so a failure never leaves o with a new certificate
    // but old roots.
    o.certificate = std::move(*cert);
    o.roots = std::move(*pool);
    return {};
}

}  // namespace tarnvale::delivery
