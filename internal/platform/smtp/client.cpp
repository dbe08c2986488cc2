/*
 * Delivers one message to an SMTP relay over a single connection and returns a typed failure when
 * a step goes wrong. SendMail checks the addresses and the context, then a Session connects,
 * greets, switches to TLS if the relay offers it, logs in, and sends envelope and text. Asio's
 * asynchronous operations are run one at a time on the calling thread, so that a deadline or
 * cancellation can interrupt a wait by closing the socket. The steps share the socket, the read
 * buffer and the extensions from the latest greeting, which is why their order matters.
 */
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/platform/smtp/smtp.h"

namespace tarnvale::platform::smtp {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// inner stays attached as the cause, so a caller can still ask the result whether the context was
// cancelled or ran out of time.
Err fail(Kind kind, std::string text, int code = 0, Err inner = {}) {
    return Err(std::make_shared<Failure>(kind, code, std::move(text), std::move(inner)));
}

// Encodes three bytes as four characters and pads the rest with "=". The single byte "M" (77)
// gives the indexes 19 and 16, hence "TQ==".
std::string base64(std::string_view in) {
    static constexpr char tbl[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // char may be signed, and without the casts a byte from 128 up would spread its sign bit
        // over the neighbouring bytes.
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        for (int s : {18, 12, 6, 0}) out += tbl[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        for (int s : {18, 12, 6}) out += tbl[(v >> s) & 63];
        out += '=';
    }
    return out;
}

// The client TLS context: system roots (OpenSSL's default paths, which
// honour SSL_CERT_FILE), peers verified, TLS 1.2 at least.
asio::ssl::context& tlsContext() {
    static std::once_flag once;
    static std::unique_ptr<asio::ssl::context> ctx;
    // The context is built at the first TLS handshake of the process and shared by later sessions,
    // also across threads. SSL_CERT_FILE therefore has to be set before that first use; a later
    // change has no effect.
    std::call_once(once, [] {
        ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        error_code ec;
        ctx->set_default_verify_paths(ec);
        ctx->set_verify_mode(asio::ssl::verify_peer, ec);
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    });
    return *ctx;
}

// host:port, an IPv6 host in brackets.
std::string addressText(const std::string& host, const std::string& port) {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

struct Reply {
    int code = 0;
    std::string msg;  // the texts of its lines, joined by "\n"
    // Gives the reply in the form the relay sent it, such as "550 5.1.1 No such user here", which
    // becomes the text of a failure.
    std::string Text() const {
        char c[8];
        snprintf(c, sizeof c, "%03d", code);
        return std::string(c) + " " + msg;
    }
};

// One conversation with one relay, meant for a single Run: the ended state and the TLS stream are
// never reset. It keeps a reference to the context, which has to outlive it.
class Session {
  public:
    Session(const Context& ctx, std::string host, std::string port)
        : ctx_(ctx), host_(std::move(host)), port_(std::move(port)), deadline_(ctx.Deadline()) {}

    Err Run(const Auth* auth, std::string_view from, const std::vector<std::string>& to,
            std::string_view msg) {
        // The context's end reaches the exchange as a handler run by the
        // thread that waits, which closes the socket.
        std::stop_callback wake(ctx_.StopToken(), [this] { asio::post(io_, [this] { abort(); }); });
        if (Err e = dial()) return e;
        // The relay speaks first, so its greeting is read before anything is sent.
        if (Err e = expect(220, read())) return e;
        if (Err e = hello()) return e;
        // TLS is used whenever it is offered, and a failure there ends the exchange instead of
        // going on in clear text.
        if (ext_.contains("STARTTLS")) {
            if (Err e = cmd(220, "STARTTLS")) return e;
            if (Err e = startTLS()) return e;
            // What the relay announced before TLS no longer counts. It is asked again because it
            // may offer AUTH only on the encrypted connection.
            if (Err e = hello()) return e;
        }
        // A relay that greets with HELO only knows no AUTH to ask for.
        if (auth && extended_) {
            if (Err e = authenticate(*auth)) return e;
        }
        std::string mail = "MAIL FROM:<" + std::string(from) + ">";
        // These parameters may be sent only to a relay that announced the extension; others would
        // refuse the command.
        if (ext_.contains("8BITMIME")) mail += " BODY=8BITMIME";
        if (ext_.contains("SMTPUTF8")) mail += " SMTPUTF8";
        if (Err e = cmd(250, mail)) return e;
        for (auto& r : to) {
            // 25 accepts both 250 and 251, the reply for a recipient that is not local but will be
            // forwarded. One refused recipient ends the exchange before DATA, so nobody gets the
            // message.
            if (Err e = cmd(25, "RCPT TO:<" + r + ">")) return e;
        }
        if (Err e = cmd(354, "DATA")) return e;
        // The text goes out without cmd, since DotStuff has already added the closing dot line and
        // the relay replies only after that.
        if (Err e = write(DotStuff(msg))) return e;
        if (Err e = expect(250, read())) return e;
        // The relay has taken the message: a QUIT that goes wrong now does
        // not make it a failed hand-over (which would be sent again).
        (void)cmd(221, "QUIT");
        return {};
    }

  private:
    // Runs one asynchronous operation to its end, within the context: when
    // the context ends first the socket is closed, which ends the operation.
    template <class Start>
    error_code await(Start start) {
        // Once the context has ended no further operation is started, so the remaining steps fail
        // at once.
        if (ended_) return asio::error::operation_aborted;
        bool done = false;
        error_code result;
        // The extra arguments, such as a byte count or an endpoint, are dropped so that one
        // handler fits all operations. It writes to locals of this call, so the loop must not
        // return before it has run.
        start([&](const error_code& ec, auto&&...) {
            result = ec;
            done = true;
        });
        while (!done) {
            // An io_context that ran out of work stays stopped, and run_one would then return at
            // once without running anything.
            io_.restart();
            if (deadline_ && !ended_) {
                io_.run_one_until(*deadline_);
                // Closing the socket does not finish the operation by itself: its handler still
                // has to run with the error. The loop therefore goes on, now without the deadline
                // because ended_ is set.
                if (!done && Clock::now() >= *deadline_) abort();
            } else {
                io_.run_one();
            }
        }
        return result;
    }

    // Ends the exchange: the pending operation completes as aborted.
    void abort() {
        // ioFailure reads this flag to tell an ended context from a network error, since the error
        // code of a closed socket does not show the reason.
        ended_ = true;
        error_code ig;
        sock_.close(ig);
    }

    // The failure for an operation that ended with ec.
    Err ioFailure(std::string_view what, const error_code& ec) {
        if (ended_) {
            Err c = ctx_.Err();
            bool canceled = c && c.Is(ContextCanceledErr());
            // The loop in await compares the clock itself and may notice the deadline before the
            // context reports an error. The deadline error is then filled in.
            if (!c) c = DeadlineExceededErr();
            return fail(canceled ? Kind::Canceled : Kind::Timeout,
                        "smtp " + std::string(what) + " " + addr() + ": " + c.Text(), 0, c);
        }
        return fail(Kind::Network,
                    "smtp " + std::string(what) + " " + addr() + ": " + ec.message());
    }

    std::string addr() const { return addressText(host_, port_); }

    Err dial() {
        // An address needs no lookup (whose asynchronous form takes a thread).
        error_code bad;
        asio::ip::address ip = asio::ip::make_address(host_, bad);
        uint16_t port = 0;
        auto [p, pe] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
        // The direct way needs both a literal address and a numeric port. A service name as port,
        // like "submission", does not parse and goes to the resolver with the host.
        if (!bad && pe == std::errc() && p == port_.data() + port_.size()) {
            error_code ec = await([&](auto h) { sock_.async_connect(tcp::endpoint(ip, port), h); });
            return ec ? ioFailure("dial", ec) : Err();
        }
        tcp::resolver resolver(io_);
        tcp::resolver::results_type eps;
        error_code ec = await([&](auto h) {
            resolver.async_resolve(host_, port_,
                                   [&eps, h](const error_code& e, tcp::resolver::results_type r) {
                                       // The endpoints have to be stored before h runs, because h
                                       // lets await return and the connect below uses them.
                                       eps = std::move(r);
                                       h(e);
                                   });
        });
        if (ec) return ioFailure("dial", ec);
        // Tries the resolved endpoints in turn until one accepts.
        ec = await([&](auto h) { asio::async_connect(sock_, eps, h); });
        if (ec) return ioFailure("dial", ec);
        return {};
    }

    // data is only referred to by the operation. That works for a temporary too, because await
    // does not return before the write has completed.
    Err write(const std::string& data) {
        error_code ec = await([&](auto h) {
            if (tls_) {
                asio::async_write(*tls_, asio::buffer(data), h);
            } else {
                asio::async_write(sock_, asio::buffer(data), h);
            }
        });
        return ec ? ioFailure("write to", ec) : Err();
    }

    Result<std::string> readLine() {
        error_code ec = await([&](auto h) {
            if (tls_) {
                // May read past the line end. The surplus stays in buf_ for the next call, so the
                // buffer belongs to the session and not to this method.
                asio::async_read_until(*tls_, buf_, "\r\n", h);
            } else {
                asio::async_read_until(sock_, buf_, "\r\n", h);
            }
        });
        if (ec) return Fail(ioFailure("read from", ec));
        std::string line;
        std::istream in(&buf_);
        std::getline(in, line);
        // getline removes only the "\n", so the "\r" before it is taken off here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    // One reply, of one or more lines.
    Result<Reply> read() {
        Reply r;
        for (bool first = true;; first = false) {
            auto line = readLine();
            if (!line) return Fail(line.error());
            // A line is three digits, then a space, a "-" or nothing. The size is tested first, so
            // the indexing and stoi below cannot fail.
            if (line->size() < 3 || !isdigit(uint8_t((*line)[0])) ||
                !isdigit(uint8_t((*line)[1])) || !isdigit(uint8_t((*line)[2])) ||
                (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-'))
                return Fail(fail(Kind::Reply, "smtp: invalid reply: " + *line));
            int code = std::stoi(line->substr(0, 3));
            if (!first && code != r.code)
                return Fail(fail(Kind::Reply, "smtp: invalid multi-line reply: " + *line));
            r.code = code;
            if (!first) r.msg += "\n";
            r.msg += line->size() > 4 ? line->substr(4) : "";
            // A "-" after the code announces another line; a space or a bare code ends the reply.
            // "250-mx" followed by "250 AUTH PLAIN" gives code 250 and the text "mx\nAUTH PLAIN".
            if (line->size() <= 3 || (*line)[3] == ' ') return r;
        }
    }

    // Success when the reply's code begins with the digits of want (2: any
    // 2xx, 25: 25x, 250: exactly).
    Err expect(int want, const Result<Reply>& r) {
        if (!r) return r.error();
        int code = r->code;
        // The size of want says how many digits count. For 25 the code 251 is cut to 25 and
        // matches, while 550 becomes 55 and fails.
        int digits = want >= 100 ? 3 : want >= 10 ? 2 : 1;
        int got = digits == 3 ? code : digits == 2 ? code / 10 : code / 100;
        if (got != want) return fail(Kind::Reply, r->Text(), code);
        // Kept for hello, which reads the extensions from it. A refused reply does not replace it.
        last_ = *r;
        return {};
    }

    Err cmd(int want, const std::string& line) {
        if (Err e = write(line + "\r\n")) return e;
        return expect(want, read());
    }

    // EHLO, or HELO for a relay that refuses it as unknown (a 5xx reply;
    // it then offers no extension: neither STARTTLS nor AUTH).
    Err hello() {
        // Cleared first, so that neither an earlier greeting nor a refused EHLO leaves extensions
        // behind.
        ext_.clear();
        if (Err e = cmd(250, "EHLO localhost")) {
            // Only a 5xx reply leads to HELO. A 421, where the relay is closing, or a network
            // failure is returned as it is.
            const Failure* f = e.Find<Failure>();
            if (!f || f->kind() != Kind::Reply || f->code() / 100 != 5) return e;
            extended_ = false;
            return cmd(250, "HELO localhost");
        }
        extended_ = true;
        // The first line is the relay's greeting and names no extension, so parsing starts after
        // it.
        size_t nl = last_.msg.find('\n');
        std::string_view rest = nl == std::string::npos
                                    ? std::string_view()
                                    : std::string_view(last_.msg).substr(nl + 1);
        while (!rest.empty()) {
            size_t e = rest.find('\n');
            std::string_view line = rest.substr(0, e);
            size_t sp = line.find(' ');
            // "AUTH PLAIN LOGIN" is stored as "AUTH" with "PLAIN LOGIN", and "8BITMIME" with an
            // empty value. Presence is therefore tested with contains, not by the value.
            ext_[std::string(line.substr(0, sp))] =
                sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
            rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
        }
        return {};
    }

    Err startTLS() {
        // Bytes the relay sent after its STARTTLS reply were not protected:
        // they are dropped, never read as part of the encrypted session.
        buf_.consume(buf_.size());
        // The stream works on the same socket. From here on write and readLine go through it,
        // since they choose by whether tls_ is set.
        tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, tlsContext());
        SSL* ssl = tls_->native_handle();
        asio::ip::address ip;
        error_code ipErr;
        ip = asio::ip::make_address(host_, ipErr);
        // A host name is sent to the relay for choosing its certificate and is then checked
        // against it. SNI does not carry addresses, so a literal address is only checked, against
        // the address entries of the certificate.
        if (ipErr) {
            SSL_set_tlsext_host_name(ssl, host_.c_str());
            SSL_set1_host(ssl, host_.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str());
        }
        error_code ec =
            await([&](auto h) { tls_->async_handshake(asio::ssl::stream_base::client, h); });
        if (ec) {
            if (ended_) return ioFailure("TLS handshake with", ec);
            // A failed verification has its own code, whose text says more than the general
            // handshake error.
            long v = SSL_get_verify_result(ssl);
            std::string why = v != X509_V_OK ? X509_verify_cert_error_string(v) : ec.message();
            return fail(Kind::TLS, "smtp TLS handshake with " + addr() + ": " + why);
        }
        return {};
    }

    Err authenticate(const Auth& a) {
        if (!ext_.contains("AUTH")) return fail(Kind::Policy, "smtp: server doesn't support AUTH");
        // PLAIN carries the password merely encoded, so without TLS it is sent only if the host in
        // the Auth is the local one.
        if (!tls_ && !IsLocalhost(a.host)) return fail(Kind::Policy, "unencrypted connection");
        std::string resp = a.identity;
        // Added as a character, because the literal "\0" would append nothing. An empty identity
        // with "u" and "p" gives the bytes NUL u NUL p, encoded as "AHUAcA==".
        resp += '\0';
        resp += a.username;
        resp += '\0';
        resp += a.password;
        if (Err e = write("AUTH PLAIN " + base64(resp) + "\r\n")) return e;
        auto r = read();
        if (!r) return r.error();
        // The credentials went along with the command, so a 334 asking for more cannot be
        // answered.
        if (r->code == 334) return fail(Kind::Reply, "unexpected server challenge", r->code);
        return expect(235, r);
    }

    const Context& ctx_;
    std::string host_, port_;
    std::optional<TimePoint> deadline_;
    // Members are destroyed in reverse order: the TLS stream refers to sock_, and sock_ to io_, so
    // these have to stay declared in this order.
    asio::io_context io_;
    tcp::socket sock_{io_};
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
    asio::streambuf buf_{1 << 20};  // a reply line longer than this fails the read
    std::map<std::string, std::string> ext_;
    bool extended_ = false;  // the relay answered EHLO
    Reply last_;
    bool ended_ = false;  // the context ended and the socket was closed
};

bool validLine(std::string_view s) {
    // The length is given because a view made from the literal alone would end before the NUL.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// True for a cancelled context as well as for a passed deadline; kind() tells the two apart.
bool IsTimeout(const Err& err) {
    const Failure* f = err.Find<Failure>();
    return f && (f->kind() == Kind::Timeout || f->kind() == Kind::Canceled);
}

// Compares the text as it stands, without a lookup or case folding. authenticate relies on this
// for sending a password in clear text, so a wider match would widen that too.
bool IsLocalhost(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// Prepares the text for DATA: lines end in CRLF, a dot at the start of a line is doubled, and a
// line with a single dot closes it. "a\n.b" becomes "a\r\n..b\r\n.\r\n". A "\r" without "\n"
// passes unchanged and does not start a line.
std::string DotStuff(std::string_view msg) {
    std::string out;
    out.reserve(msg.size() + msg.size() / 32 + 8);
    bool lineStart = true;
    for (size_t i = 0; i < msg.size(); i++) {
        char c = msg[i];
        if (lineStart && c == '.') out += '.';
        if (c == '\n') {
            // Adds the "\r" only where it is absent, so that an existing CRLF is not given a
            // second one.
            if (i == 0 || msg[i - 1] != '\r') out += '\r';
            out += '\n';
            lineStart = true;
            continue;
        }
        out += c;
        lineStart = false;
    }
    // The closing dot has to stand on a line of its own, so an unfinished last line is ended
    // first. An empty message needs no such line end.
    if (!lineStart) out += "\r\n";
    out += ".\r\n";
    return out;
}

// Returns an empty Err once the relay has accepted the message. A null auth skips the login.
// Addresses are checked before the context, and both before a connection is made.
Err SendMail(const Context& ctx, const std::string& host, const std::string& port, const Auth* auth,
             std::string_view from, const std::vector<std::string>& to, std::string_view msg) {
    // A line break would end the command early and turn the rest of the address into a command of
    // its own.
    if (!validLine(from)) return fail(Kind::Address, "smtp: A line must not contain CR, LF or NUL");
    for (auto& r : to) {
        if (!validLine(r))
            return fail(Kind::Address, "smtp: A line must not contain CR, LF or NUL");
    }
    if (Err e = ctx.Err()) {
        return fail(e.Is(ContextCanceledErr()) ? Kind::Canceled : Kind::Timeout,
                    "smtp: " + e.Text(), 0, e);
    }
    // Asio can throw while the session is being set up; callers get that as a network failure,
    // like the others.
    try {
        Session s(ctx, host, port);
        return s.Run(auth, from, to, msg);
    } catch (const std::exception& e) {
        // What the network layer could not set up (a thread, memory).
        return fail(Kind::Network, "smtp dial " + addressText(host, port) + ": " + e.what());
    }
}

}  // namespace tarnvale::platform::smtp
