// An SMTP relay for tests: Debian's aiosmtpd (python3-aiosmtpd) run by
// /usr/bin/python3 on a loopback address with a port of its own.
//
//   smtpd::Options o;
//   o.certFile = certs->ServerCert(); o.keyFile = certs->ServerKey();  // STARTTLS
//   o.user = "u"; o.password = "p";        // the one login accepted (none: any)
//   o.replies["AUTH"] = "454 4.7.0 Temporary authentication failure";
//   auto relay = smtpd::Server::Start(o).value();
//   ... send to relay->Host(), relay->Port() ...
//   auto msgs = relay->WaitMessages(1);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "testing/httpmock/certs.h"

namespace tarnvale::smtpd {

struct Options {
    std::string host = "127.0.0.1";
    // STARTTLS is offered when set.
    std::string certFile;
    std::string keyFile;
    // The login accepted; with no user any login is.
    std::optional<std::string> user;
    std::string password;
    // AUTH is offered only after STARTTLS (so never without a certificate).
    bool authRequireTLS = false;
    // A whole reply line for a command: "EHLO", "AUTH", "MAIL", "RCPT" or
    // "DATA".
    std::map<std::string, std::string> replies;
};

struct Message {
    std::string mailFrom;
    std::vector<std::string> mailOptions;
    std::vector<std::string> rcptTos;
    std::string data;      // the message bytes as the relay took them (dots unstuffed)
    std::string authUser;  // empty when the session did not authenticate
    bool tls = false;
    std::string helo;
};

class Server {
  public:
    static platform::Result<std::unique_ptr<Server>> Start(Options opts);
    ~Server();
    const std::string& Host() const { return host_; }
    uint16_t Port() const { return port_; }
    std::vector<Message> Messages() const;
    std::vector<Message> WaitMessages(
        size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(20)) const;
    void Close();

  private:
    Server() = default;
    std::string host_;
    uint16_t port_ = 0;
    int pid_ = -1;
    httpmock::TempDir out_;
};

}  // namespace tarnvale::smtpd
