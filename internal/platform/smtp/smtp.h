// Our SMTP client on Asio and OpenSSL: one hand-over of one message.
//
//   smtp::Auth auth{.username = u, .password = p, .host = relayHost};
//   Err e = smtp::SendMail(ctx, relayHost, "2525", &auth, from, {to1, to2}, text);
//
// The exchange: EHLO, STARTTLS when the relay offers it (the relay's
// certificate verified against the system roots and the relay's name), AUTH
// PLAIN when authentication is asked for (refused when the relay offers no
// AUTH, and over a clear connection unless the relay is the local host);
// HELO instead for a relay that refuses EHLO, then neither STARTTLS nor AUTH;
// MAIL FROM, one RCPT TO per recipient, DATA (lines ending in CR LF, leading
// dots doubled) and QUIT (whose answer no longer matters once the relay has
// taken the message). Every wait, the connection included, ends with the
// context. A failure keeps the relay's whole reply ("454 4.7.0 Temporary
// authentication failure").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace tarnvale::platform::smtp {

enum class Kind {
    Address,   // an envelope address that cannot be sent (CR, LF or NUL in it)
    Network,   // name lookup, connection, reading or writing
    TLS,       // the TLS handshake or the relay's certificate
    Policy,    // no AUTH offered, or PLAIN over a clear connection to another host
    Reply,     // the relay refused a command; code() is its reply code
    Timeout,   // the context's deadline passed
    Canceled,  // the context was cancelled
};

class Failure : public platform::Failure {
  public:
    Failure(Kind kind, int code, std::string text, Err inner = {})
        : kind_(kind), code_(code), text_(std::move(text)), inner_(std::move(inner)) {}
    Kind kind() const { return kind_; }
    int code() const { return code_; }
    std::string Text() const override { return text_; }
    Err Unwrap() const override { return inner_; }

  private:
    Kind kind_;
    int code_;
    std::string text_;
    Err inner_;
};

// Whether err is an SMTP failure of a time-out or a cancelled context.
bool IsTimeout(const Err& err);

struct Auth {
    std::string identity;  // the authorisation identity, usually empty
    std::string username;
    std::string password;
    std::string host;  // the relay's name the credentials are meant for
};

// Whether host is the local host: "localhost", "127.0.0.1" or "::1".
bool IsLocalhost(std::string_view host);

// Hands msg to the relay at host:port (host without brackets) for the
// recipients; auth may be null (no authentication).
Err SendMail(const Context& ctx, const std::string& host, const std::string& port, const Auth* auth,
             std::string_view from, const std::vector<std::string>& to, std::string_view msg);

// The DATA form of msg: lone LF as CR LF, leading dots doubled, a final
// line end added when missing, and the closing ".\r\n".
std::string DotStuff(std::string_view msg);

}  // namespace tarnvale::platform::smtp
