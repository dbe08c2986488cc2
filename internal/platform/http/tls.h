// The OpenSSL objects behind Certificate and CertPool (this package only).
#pragma once

#include <openssl/ssl.h>

#include "internal/platform/http/http.h"

namespace tarnvale::platform::http {

class Certificate {
  public:
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
    // Makes ctx present this certificate, its chain and its key.
    bool Install(SSL_CTX* ctx) const;

  private:
    friend Result<std::shared_ptr<const Certificate>> LoadCertificate(const std::string&,
                                                                      const std::string&);
    Certificate() = default;
    X509* leaf_ = nullptr;
    STACK_OF(X509) * chain_ = nullptr;
    EVP_PKEY* key_ = nullptr;
};

class CertPool {
  public:
    ~CertPool();
    CertPool(const CertPool&) = delete;
    CertPool& operator=(const CertPool&) = delete;
    // Makes ctx verify peers against this pool alone.
    bool Install(SSL_CTX* ctx) const;

  private:
    friend Result<std::shared_ptr<const CertPool>> LoadCertPool(const std::string&);
    friend std::shared_ptr<const CertPool> SystemCertPool();
    CertPool() = default;
    X509_STORE* store_ = nullptr;
};

}  // namespace tarnvale::platform::http
