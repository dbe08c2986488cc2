/*
 * Turns a configuration into a connected client and publishes messages through it. The host is
 * checked and joined with the escaped credentials into one URL, which is dialed; exchange, queue
 * and binding are then declared in that order, and a failure at any step tears down what was
 * opened. A listener thread, started before the declarations, logs messages the broker returns.
 * Publishing holds a read lock, while closing and redialing take the write lock, so the channel
 * cannot be swapped during a publish.
 */
#include <cctype>
#include <cstdio>

#include "internal/mq/mq.h"
#include "internal/mq/telemetry.h"
#include "internal/platform/text.h"

namespace tarnvale::mq {

namespace {

using errors::ErrMQ;
using platform::amqp::Recv;

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Percent-encodes every byte but the unreserved ones, so that any user name
// or password reaches the broker as it was configured.
std::string escapeUserinfo(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the terminating zero.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Accepts nothing at all or a colon followed by digits. A bare ":" passes too, and connectionURL
// later fills in the default port.
bool validOptionalPort(std::string_view p) {
    if (p.empty()) return true;
    if (p[0] != ':') return false;
    for (char c : p.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Characters that may stand unescaped in a host: the unreserved ones, the
// sub-delimiters, ":", "[" and "]" (and bytes beyond ASCII).
bool hostChar(unsigned char c) {
    if (c >= 0x80 || unreserved(c)) return true;
    return std::string_view("!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

// The fault of a host part of a URL, or empty.
std::string hostFault(std::string_view host) {
    // A bracketed address contains colons of its own, so the port is looked for only behind the
    // closing bracket.
    if (!host.empty() && host[0] == '[') {
        size_t end = host.find(']');
        if (end == std::string_view::npos) return "missing ']' in host";
        std::string_view port = host.substr(end + 1);
        if (!validOptionalPort(port)) return "invalid port " + platform::QuoteText(port) + " after host";
    } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
        // An unbracketed "::1" passes here, since its last colon yields ":1"; splitHostPort then
        // refuses it for its other colon.
        std::string_view port = host.substr(i);
        if (!validOptionalPort(port)) return "invalid port " + platform::QuoteText(port) + " after host";
    }
    for (size_t i = 0; i < host.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(host[i]);
        // Even a well-formed escape such as "%41" is refused in the host; escapes are accepted
        // only in the part behind it.
        if (c == '%') return "invalid URL escape " + platform::QuoteText(host.substr(i, 3));
        if (!hostChar(c)) {
            return "invalid character " + platform::QuoteText(host.substr(i, 1)) + " in host name";
        }
    }
    return {};
}

// The fault of a path, query or fragment, or empty.
std::string restFault(std::string_view rest) {
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') continue;
        // The length test comes first and keeps both index reads in range: for "%4", i is 0 and 2
        // >= 2 reports the fault.
        if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            return "invalid URL escape " + platform::QuoteText(rest.substr(i, 3));
        }
    }
    return {};
}

// Splits "host:port" or "[v6]:port"; a missing port is no fault (empty).
struct hostPort {
    std::string host, port;
    std::string fault;
};

hostPort splitHostPort(const std::string& hp) {
    auto fail = [&](const std::string& why) {
        return hostPort{{}, {}, "address " + hp + ": " + why};
    };
    if (!hp.empty() && hp[0] == '[') {
        size_t end = hp.find(']');
        if (end == std::string::npos) return fail("missing ']' in address");
        // The brackets are dropped: "[::1]:5671" has its "]" at 4, giving host "::1" and port
        // "5671".
        std::string host = hp.substr(1, end - 1);
        if (end + 1 == hp.size()) return hostPort{host, {}, {}};
        if (hp[end + 1] != ':') return fail("missing port in address");
        std::string port = hp.substr(end + 2);
        if (port.find_first_of("[]:") != std::string::npos) return fail("too many colons in address");
        return hostPort{host, port, {}};
    }
    size_t i = hp.rfind(':');
    if (i == std::string::npos) return hostPort{hp, {}, {}};
    std::string host = hp.substr(0, i);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' in address");
    return hostPort{host, hp.substr(i + 1), {}};
}

// The connection URL: "amqp://" with the encoded user and password, "@" and
// the configured host, checked as a URL; the host part gets the port 5672
// when it names none.
errors::Result<std::string> connectionURL(const Config& cfg) {
    std::string userinfo = escapeUserinfo(cfg.User) + ":" + escapeUserinfo(cfg.Password);
    // Fault texts quote this form, so the configured password stays out of them.
    std::string redacted = "amqp://" + escapeUserinfo(cfg.User) + ":xxxxx@" + cfg.Host;
    auto urlFault = [&](const std::string& why) {
        return errors::Fail(errors::Wrap(
            Err::Text("parse " + platform::QuoteText(redacted) + ": " + why), ErrMQ,
            "invalid message queue url: " + cfg.Host));
    };
    for (unsigned char c : cfg.Host) {
        if (c < 0x20 || c == 0x7f) return urlFault("net/url: invalid control character in URL");
    }
    // "mq:5671/prod" splits into "mq:5671" and "/prod". Without any of these characters cut is
    // npos, and the whole text is the host part.
    size_t cut = cfg.Host.find_first_of("/?#");
    std::string hostPart = cfg.Host.substr(0, cut);
    std::string rest = cut == std::string::npos ? std::string() : cfg.Host.substr(cut);
    if (std::string f = hostFault(hostPart); !f.empty()) return urlFault(f);
    if (std::string f = restFault(rest); !f.empty()) return urlFault(f);

    hostPort hp = splitHostPort(hostPart);
    if (!hp.fault.empty()) {
        return errors::Fail(errors::Wrap(Err::Text(hp.fault), ErrMQ,
                                         "invalid message queue host: " + cfg.Host));
    }
    if (hp.port.empty()) hp.port = "5672";
    // A host with a colon gets back the brackets that splitHostPort removed, or its colons would
    // run into the port's.
    std::string host = hp.host.find(':') != std::string::npos ? "[" + hp.host + "]" : hp.host;
    return "amqp://" + userinfo + "@" + host + ":" + hp.port + rest;
}

}  // namespace

errors::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<Config> config,
                                                  std::shared_ptr<logger::Logger> log,
                                                  std::shared_ptr<stats::Telemetry> tel) {
    return NewClient(Context::Background(), std::move(config), std::move(log), std::move(tel));
}

errors::Result<std::shared_ptr<Client>> NewClient(const Context& ctx,
                                                  std::shared_ptr<Config> config,
                                                  std::shared_ptr<logger::Logger> log,
                                                  std::shared_ptr<stats::Telemetry> tel) {
    log = logger::OrNull(std::move(log));
    // The client keeps this same object, so the defaults set below are also visible to the caller
    // who passed it.
    if (!config) config = std::make_shared<Config>();
    if (!config->getChannel) {
        config->getChannel = [](const Context& ctx, const std::string& url) {
            return DefaultDial(ctx, url);
        };
    }
    // With a limit of 0, takeSlot would never find a free slot and no delivery would be handled.
    if (config->MaxWorkers == 0) config->MaxWorkers = 1;

    auto url = connectionURL(*config);
    if (!url) return errors::Fail(url.error());

    std::shared_ptr<Client> c(new Client());
    c->cfg_ = config;
    c->log_ = std::move(log);
    c->tel_ = std::move(tel);
    c->cURL_ = std::move(*url);
    c->chReturn_ = std::make_shared<ReturnStream>();

    // Dialing comes before the listener thread starts, so this failure can return with no thread
    // to join.
    auto dialed = config->getChannel(ctx, c->cURL_);
    if (!dialed) return errors::Fail(dialed.error());
    // Redials register this same stream on their new channels, so one listener serves the client
    // across reconnects.
    dialed->chn->NotifyReturn(c->chReturn_);
    // Derived from the background context, not from ctx: the listener and the idle redial must
    // outlive the context of this call.
    auto [lctx, lcancel] = platform::WithCancel(Context::Background());
    c->pubCancel_ = lcancel;
    c->life_ = lctx;
    // The thread gets a raw pointer, as a shared one would keep the client alive from its own
    // thread. It is joined before the client goes away.
    c->listener_ = std::thread([cl = c.get(), lctx] { cl->pubListener(lctx); });
    c->conn_ = dialed->conn;
    c->chn_ = dialed->chn;

    const Config& cfg = *config;
    errors::ErrorPtr failure;
    if (Err e = c->chn_->ExchangeDeclare(ctx, cfg.Exchange, cfg.ExchangeType, cfg.Durable,
                                         cfg.AutoDelete, cfg.Internal, cfg.NoWait)) {
        failure = errors::Wrap(e, ErrMQ, "unable to declare exchange");
    } else if (auto q = c->chn_->QueueDeclare(ctx, cfg.Queue, cfg.Durable, cfg.AutoDelete,
                                              cfg.Exclusive, cfg.NoWait);
               !q) {
        failure = errors::Wrap(q.error(), ErrMQ, "unable to declare queue");
    } else {
        // The broker's reply supplies the name used for binding and later for consuming, which
        // matters when the broker picks the name itself.
        c->queue_ = q->Name;
        if (Err e = c->chn_->QueueBind(ctx, c->queue_, cfg.BindingKey, cfg.Exchange, cfg.NoWait)) {
            failure = errors::Wrap(e, ErrMQ, "unable to bind to queue");
        }
    }
    if (failure) {
        c->closeDialed();
        // Cancelling must precede the join, because the listener otherwise keeps waiting for a
        // returned message.
        c->pubCancel_();
        c->listener_.join();
        return errors::Fail(failure);
    }
    return c;
}

// The channel closes before the connection that carries it. The checks allow repeated calls, such
// as the destructor's after a failed setup. Once the client is shared, callers hold the write
// lock.
void Client::closeDialed() {
    if (chn_ && !chn_->IsClosed()) chn_->Close();
    if (conn_ && !conn_->IsClosed()) conn_->Close();
}

Err Client::Pub(const Context& ctx, const Message& msg) {
    if (!lock_.RLock(ctx)) {
        return errors::Wrap(ctx.Err(), ErrMQ, "unable to publish to message queue");
    }
    // Releases the read lock taken above on every return path.
    detail::ReadHeld held(lock_);
    if (!chn_) return errors::New(ErrMQ, "message queue client has not been initialized");
    if (rec_) return errors::New(ErrMQ, "unable to publish: client close in progress");

    auto [sctx, finish] = detail::startMQSpan(ctx, tel_.get(), "pub", cfg_->Host);
    Err e = chn_->PublishWithContext(sctx, cfg_->Exchange, cfg_->BindingKey, msg.Mandatory,
                                     msg.Immediate,
                                     {msg.ContentType, msg.Body, msg.AppId, msg.MessageId});
    detail::countMetric(ctx, tel_.get(), e ? "mq_errors" : "mq_pubs", "pub");
    finish();
    if (e) {
        // The failed message is not sent again. The redial runs on its own thread and needs the
        // write lock, so it can replace the channel only after this method has released its read
        // lock. With a subscription present redialIdle does nothing, as the delivery loop
        // reconnects.
        if (chn_->IsClosed()) redialIdle();
        return errors::Wrap(e, ErrMQ, "unable to publish to message queue");
    }
    return nullptr;
}

void Client::pubListener(Context ctx) {
    for (;;) {
        platform::amqp::Return r;
        // Anything but an item, such as a cancelled context, ends the thread.
        if (chReturn_->Next(ctx, r) != Recv::Item) return;
        if (!lock_.RLock(ctx)) return;
        logger::Fields f;
        f["procedure"] = "pub";
        f["return"] = ToJSON(r);
        f["return_body"] = r.Body;
        // The background context lets an entry already begun be written even if Close cancels ctx
        // meanwhile.
        log_->Write(Context::Background(), logger::LvlError, nullptr, std::move(f),
                    "unable to publish message to AMQP queue");
        lock_.RUnlock();
    }
}

}  // namespace tarnvale::mq
