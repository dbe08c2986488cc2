// Throwaway certificate authorities and certificates for tests, made with the
// openssl tool in a temporary directory that is removed with the set.
//
//   auto certs = httpmock::MakeCerts().value();
//   certs->ServerCert(), certs->ServerKey()  signed by CA(), for 127.0.0.1,
//                                            127.0.0.2, ::1 and "localhost"
//   certs->ClientCert(), certs->ClientKey()  signed by CA()
//   certs->OtherCA(), OtherServerCert/Key    a second, unrelated authority
#pragma once

#include <memory>
#include <string>

#include "internal/platform/error.h"

namespace tarnvale::httpmock {

class TempDir {
  public:
    // A fresh directory below $TMPDIR (or /tmp); empty Path() when it failed.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    // Writes a file below the directory and returns its path.
    std::string Write(const std::string& name, const std::string& content) const;

  private:
    std::string path_;
};

class CertSet {
  public:
    const std::string& Dir() const { return dir_.Path(); }
    std::string CA() const { return Dir() + "/ca.crt"; }
    std::string ServerCert() const { return Dir() + "/server.crt"; }
    std::string ServerKey() const { return Dir() + "/server.key"; }
    std::string ClientCert() const { return Dir() + "/client.crt"; }
    std::string ClientKey() const { return Dir() + "/client.key"; }
    std::string OtherCA() const { return Dir() + "/other-ca.crt"; }
    std::string OtherServerCert() const { return Dir() + "/other-server.crt"; }
    std::string OtherServerKey() const { return Dir() + "/other-server.key"; }
    std::string OtherClientCert() const { return Dir() + "/other-client.crt"; }
    std::string OtherClientKey() const { return Dir() + "/other-client.key"; }

  private:
    TempDir dir_;
};

// Makes the whole set (a few hundred milliseconds of key generation).
platform::Result<std::unique_ptr<CertSet>> MakeCerts();

}  // namespace tarnvale::httpmock
