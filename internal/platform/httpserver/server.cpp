// The server on Beast. Each connection runs on a thread of its own with a
// private io_context: reads and writes are asynchronous operations run to
// completion on that thread, so the stream's timers give the header-read and
// idle limits, and another thread stops a connection by posting a close to
// its io_context.
#include <cstdint>
#include <limits>
#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/platform/httpserver/httpserver.h"

namespace tarnvale::platform::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace detail {

struct ListenerImpl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    bool serving = false;  // under the server's lock
    bool closed = false;   // under the server's lock

    void postClose() {
        asio::post(ioc, [this] {
            error_code ec;
            acceptor.close(ec);
        });
    }
};

struct Session {
    enum class State { Idle, Active };

    asio::io_context ioc;
    std::optional<beast::tcp_stream> stream;
    std::thread thread;           // under the server's lock
    State state = State::Idle;    // under the server's lock

    // Runs on the session's own thread, at its next wait.
    void postClose() {
        asio::post(ioc, [this] {
            if (!stream) return;
            error_code ec;
            stream->socket().shutdown(tcp::socket::shutdown_both, ec);
            stream->socket().close(ec);
        });
    }
};

}  // namespace detail

namespace {

using detail::Session;

// Runs the operations started on the io_context until they are done.
void runAll(asio::io_context& ioc) {
    ioc.restart();
    ioc.run();
}

std::string endpointText(const tcp::endpoint& ep) {
    asio::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    std::string host = a.to_string();
    if (a.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

bool temporaryAcceptFailure(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec.value() == ENFILE;
}

class Writer final : public ResponseWriter {
public:
    explicit Writer(const Context& ctx) : ctx_(ctx) {}
    Header& Headers() override { return header; }
    void WriteHeader(int s) override {
        if (status == 0) status = s;
    }
    Err Write(std::string_view data) override {
        if (ctx_.Done()) return Err::Text("http: connection closed");
        if (status == 0) status = 200;
        body.append(data);
        return {};
    }

    Header header;
    int status = 0;
    std::string body;

private:
    const Context& ctx_;
};

bool bodyAllowed(int status) {
    return status >= 200 && status != 204 && status != 304;
}

std::string plainAnswer(std::string_view statusLine) {
    std::string out = "HTTP/1.1 ";
    out += statusLine;
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    out += statusLine;
    return out;
}

std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && !CaseLess{}(a, b) && !CaseLess{}(b, a);
}

// The parts of a request target: origin form ("/p?q"), absolute form
// ("http://h/p?q") or "*".
Result<Request::Line> parseTarget(std::string_view target) {
    Request::Line line;
    line.Target = std::string(target);
    std::string_view rest = target;
    if (size_t scheme = rest.find("://"); scheme != std::string_view::npos && rest[0] != '/') {
        rest.remove_prefix(scheme + 3);
        size_t slash = rest.find_first_of("/?");
        rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    std::string_view path = rest;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        path = rest.substr(0, q);
        line.RawQuery = std::string(rest.substr(q + 1));
    }
    auto decoded = DecodePath(path);
    if (!decoded) return Fail(decoded.error());
    line.Path = std::move(*decoded);
    return line;
}

}  // namespace

Listener::~Listener() = default;

Server::Server(Options opts) : opts_(opts) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    base_ = ctx;
    cancelBase_ = cancel;
    handler_ = std::make_shared<const Handler>([](ResponseWriter& w, const Request&) {
        w.WriteHeader(404);
        (void)w.Write("404 page not found\n");
    });
}

Server::~Server() { Close(); }

void Server::SetHandler(Handler h) {
    auto p = std::make_shared<const Handler>(std::move(h));
    std::lock_guard lk(mu_);
    handler_ = std::move(p);
}

void Server::SetIdleTimeout(Duration d) {
    std::lock_guard lk(mu_);
    opts_.IdleTimeout = d;
}

void Server::SetReadHeaderTimeout(Duration d) {
    std::lock_guard lk(mu_);
    opts_.ReadHeaderTimeout = d;
}

size_t Server::Connections() const {
    std::lock_guard lk(mu_);
    return conns_.size();
}

Result<std::shared_ptr<Listener>> Server::Listen(std::string_view address) {
    std::string host, port = "0";
    if (!address.empty()) {
        size_t colon = address.rfind(':');
        if (colon == std::string_view::npos) {
            return Fail(Err::Text("listen tcp " + std::string(address) +
                                  ": address " + std::string(address) + ": missing port in address"));
        }
        host = std::string(address.substr(0, colon));
        port = std::string(address.substr(colon + 1));
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        if (port.empty()) port = "0";
    }
    auto fail = [&](const error_code& ec) {
        return Fail(Err::Text("listen tcp " + std::string(address) + ": " + ec.message()));
    };

    std::shared_ptr<Listener> l(new Listener());
    l->impl_ = std::make_unique<detail::ListenerImpl>();
    auto& acc = l->impl_->acceptor;
    error_code ec;
    tcp::resolver resolver(l->impl_->ioc);
    auto flags = tcp::resolver::passive;
    auto results = resolver.resolve(host.empty() ? "::" : host, port, flags, ec);
    if (ec && host.empty()) results = resolver.resolve("0.0.0.0", port, flags, ec);
    if (ec) return fail(ec);
    if (results.empty()) return fail(asio::error::host_not_found);
    tcp::endpoint ep = results.begin()->endpoint();
    for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
            ep = r.endpoint();
            break;
        }
    }
    auto open = [&](const tcp::endpoint& at) -> error_code {
        error_code e;
        if (acc.is_open()) acc.close(e);
        acc.open(at.protocol(), e);
        if (e) return e;
        if (host.empty() && at.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), e);
        acc.set_option(asio::socket_base::reuse_address(true), e);
        acc.bind(at, e);
        if (e) return e;
        acc.listen(asio::socket_base::max_listen_connections, e);
        return e;
    };
    ec = open(ep);
    if (ec && host.empty() && ep.protocol() == tcp::v6()) {
        // No IPv6 on this machine: every IPv4 interface instead.
        ec = open(tcp::endpoint(tcp::v4(), ep.port()));
    }
    if (ec) return fail(ec);
    tcp::endpoint bound = acc.local_endpoint(ec);
    if (ec) return fail(ec);
    l->port_ = bound.port();
    l->addr_ = endpointText(bound);
    return l;
}

Err Server::Serve(const std::shared_ptr<Listener>& l) {
    if (!l || !l->impl_) return Err::Text("http: no listener");
    detail::ListenerImpl* li = l->impl_.get();
    {
        std::lock_guard lk(mu_);
        if (shutting_) return ErrServerClosed();
        if (li->serving) return Err::Text("http: listener already served");
        li->serving = true;
        listeners_.insert(li);
    }

    Err result;
    asio::steady_timer pause(li->ioc);
    std::function<void()> accept;
    accept = [&] {
        auto s = std::make_shared<Session>();
        li->acceptor.async_accept(s->ioc, [&, s](const error_code& ec, tcp::socket sock) {
            if (ec) {
                {
                    std::lock_guard lk(mu_);
                    if (li->closed || ec == asio::error::operation_aborted) {
                        result = ErrServerClosed();
                        return;
                    }
                }
                if (temporaryAcceptFailure(ec)) {
                    pause.expires_after(std::chrono::milliseconds(100));
                    pause.async_wait([&](const error_code& e) {
                        if (!e) accept();
                    });
                    return;
                }
                result = Err::Text("accept tcp " + l->Addr() + ": " + ec.message());
                return;
            }
            std::vector<std::thread> done;
            {
                std::lock_guard lk(mu_);
                reapLocked(done);
                if (!closed_) {
                    error_code e;
                    sock.set_option(tcp::no_delay(true), e);
                    s->stream.emplace(std::move(sock));
                    conns_[s.get()] = s;
                    s->thread = std::thread([this, s] { serveSession(s); });
                }
            }
            for (auto& t : done) t.join();
            accept();
        });
    };
    accept();
    li->ioc.run();

    std::lock_guard lk(mu_);
    listeners_.erase(li);
    if (shutting_) return ErrServerClosed();
    return result;
}

void Server::Start(std::shared_ptr<Listener> l, std::function<void(Err)> done) {
    std::lock_guard lk(mu_);
    starts_.emplace_back([this, l = std::move(l), done = std::move(done)] {
        Err e = Serve(l);
        if (done) done(e);
    });
}

Server::Settings Server::settings() const {
    std::lock_guard lk(mu_);
    Duration header = opts_.ReadHeaderTimeout;
    Duration idle = opts_.IdleTimeout.count() > 0 ? opts_.IdleTimeout : header;
    return Settings{idle, header, opts_.MaxBodyBytes, *handler_};
}

bool Server::markIdle(Session* s) {
    std::lock_guard lk(mu_);
    if (shutting_) return false;
    s->state = Session::State::Idle;
    return true;
}

bool Server::markActive(Session* s) {
    std::lock_guard lk(mu_);
    if (shutting_) return false;
    s->state = Session::State::Active;
    return true;
}

void Server::serveSession(const std::shared_ptr<Session>& s) {
    beast::tcp_stream& st = *s->stream;
    error_code ec;
    std::string remote = endpointText(st.socket().remote_endpoint(ec));
    beast::flat_buffer buf;
    auto sendRaw = [&](std::string text) {
        asio::async_write(st, asio::buffer(text), [](const error_code&, size_t) {});
        runAll(s->ioc);
    };

    for (bool first = true;; first = false) {
        Settings cfg = settings();
        if (!first && !markIdle(s.get())) break;
        // The wait for the request's first byte: the idle limit on a kept
        // connection, the header limit on a new one.
        Clock::time_point headerBy = Clock::now() + cfg.header;
        if (buf.size() == 0) {
            Duration wait = first ? cfg.header : cfg.idle;
            if (wait.count() > 0) st.expires_after(wait);
            else st.expires_never();
            size_t n = 0;
            st.async_read_some(buf.prepare(4096), [&](const error_code& e, size_t got) {
                ec = e;
                n = got;
            });
            runAll(s->ioc);
            if (ec) break;
            buf.commit(n);
            headerBy = first ? headerBy : Clock::now() + cfg.header;
        }
        if (!markActive(s.get())) break;

        http::request_parser<http::string_body> p;
        p.header_limit(1 << 20);
        // The declared length is checked here, the chunked length while
        // reading.
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
        if (cfg.header.count() > 0) st.expires_at(headerBy);
        else st.expires_never();
        http::async_read_header(st, buf, p, [&](const error_code& e, size_t) { ec = e; });
        runAll(s->ioc);
        if (ec) {
            st.expires_never();
            if (ec == http::error::header_limit) {
                sendRaw(plainAnswer("431 Request Header Fields Too Large"));
            } else if (&ec.category() == &http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message) {
                sendRaw(plainAnswer("400 Bad Request"));
            }
            break;
        }
        st.expires_never();

        auto& req = p.get();
        bool keep = req.keep_alive();
        Body body;
        if (p.content_length() && *p.content_length() > static_cast<uint64_t>(cfg.maxBody)) {
            // Refused without reading it; the answer closes the connection.
            body = Body({}, ErrBodyTooLarge());
            keep = false;
        } else if (!p.is_done()) {
            p.body_limit(static_cast<uint64_t>(cfg.maxBody));
            if (req.version() >= 11 && iequals(view(req[http::field::expect]), "100-continue")) {
                sendRaw("HTTP/1.1 100 Continue\r\n\r\n");
            }
            http::async_read(st, buf, p, [&](const error_code& e, size_t) { ec = e; });
            runAll(s->ioc);
            if (ec == http::error::body_limit) {
                body = Body({}, ErrBodyTooLarge());
                keep = false;
            } else if (ec) {
                break;
            } else {
                body = Body(std::move(req.body()));
            }
        }

        auto line = parseTarget(std::string_view(req.target().data(), req.target().size()));
        if (!line) {
            sendRaw(plainAnswer("400 Bad Request"));
            break;
        }
        line->Method = std::string(req.method_string());
        line->Host = std::string(req[http::field::host]);
        line->RemoteAddr = remote;
        Header header;
        for (const auto& f : req) {
            header.Add(std::string(f.name_string()), std::string(f.value()));
        }
        bool head = req.method() == http::verb::head;

        Writer w(base_);
        {
            Request r(std::move(*line), std::move(header), std::move(body), base_);
            try {
                if (cfg.handler) cfg.handler(w, r);
            } catch (...) {
                // A handler must not throw; the connection is given up.
                keep = false;
                if (w.status == 0) w.status = 500;
            }
        }
        if (w.status < 200 || w.status > 999) w.status = w.status == 0 ? 200 : 500;

        http::response<http::string_body> res;
        res.version(req.version());
        res.result(static_cast<unsigned>(w.status));
        for (auto& [name, values] : w.header.All()) {
            for (auto& v : values) res.insert(name, v);
        }
        {
            std::lock_guard lk(mu_);
            if (shutting_) keep = false;
        }
        res.keep_alive(keep);
        if (bodyAllowed(w.status)) {
            res.content_length(w.body.size());
            if (!head) res.body() = std::move(w.body);
        }
        http::async_write(st, res, [&](const error_code& e, size_t) { ec = e; });
        runAll(s->ioc);
        if (ec || !keep) break;
    }

    st.socket().shutdown(tcp::socket::shutdown_send, ec);
    st.socket().close(ec);
    sessionEnded(s.get());
}

void Server::sessionEnded(Session* s) {
    std::lock_guard lk(mu_);
    finished_.push_back(std::move(s->thread));
    conns_.erase(s);
    cv_.notify_all();
}

void Server::reapLocked(std::vector<std::thread>& out) {
    for (auto& t : finished_) out.push_back(std::move(t));
    finished_.clear();
}

void Server::closeListenersLocked() {
    for (detail::ListenerImpl* li : listeners_) {
        if (!li->closed) {
            li->closed = true;
            li->postClose();
        }
    }
}

Err Server::Shutdown(const Context& ctx) {
    std::vector<std::thread> done;
    bool drained;
    {
        std::unique_lock lk(mu_);
        shutting_ = true;
        closeListenersLocked();
        for (auto& [p, s] : conns_) {
            if (s->state == Session::State::Idle) s->postClose();
        }
        drained = cv_.wait(lk, ctx.StopToken(), [&] { return conns_.empty(); });
        reapLocked(done);
        if (drained) {
            for (auto& t : starts_) done.push_back(std::move(t));
            starts_.clear();
        }
    }
    for (auto& t : done) t.join();
    if (!drained) {
        Err e = ctx.Err();
        return e ? e : DeadlineExceededErr();
    }
    return {};
}

Err Server::Close() {
    std::vector<std::thread> done;
    {
        std::unique_lock lk(mu_);
        shutting_ = true;
        closed_ = true;
        closeListenersLocked();
        for (auto& [p, s] : conns_) s->postClose();
        cancelBase_();
        cv_.wait(lk, [&] { return conns_.empty(); });
        reapLocked(done);
        for (auto& t : starts_) done.push_back(std::move(t));
        starts_.clear();
    }
    for (auto& t : done) t.join();
    return {};
}

}  // namespace tarnvale::platform::httpserver
