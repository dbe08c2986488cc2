/*
 * Picks the handler for each request and runs the listeners that feed it. Serve installs Mux as
 * the host's handler, starts a listener per address and then blocks on a shared queue of results.
 * Mux sorts requests by path prefix, and the finer handlers check method and exact path before
 * they call one of the wrapped handlers built in the constructor. The profiling routes are called
 * directly and so bypass those wrappers.
 */
#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/server/http.h"

namespace tarnvale::server {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// One entry per listener as it ends: an error, or an empty entry for a
// listener that ended by a stop.
class ListenerResults {
  public:
    // The count starts at the number of listeners, and each must call Put exactly once: a missing
    // call leaves Take waiting, an extra one wraps the unsigned count.
    explicit ListenerResults(size_t listeners) : running_(listeners) {}

    void Put(Err e) {
        std::lock_guard lk(mu_);
        // The entry and the count change under one lock, so a waiter can't see zero running
        // listeners while the last result is still on its way.
        items_.push_back(std::move(e));
        --running_;
        cv_.notify_all();
    }
    // The next entry in arrival order, or nothing once every listener has
    // ended and every entry was taken.
    std::optional<Err> Take() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !items_.empty() || running_ == 0; });
        // Waiting entries are handed out even after all listeners have ended; only an empty queue
        // at that point means the end.
        if (items_.empty()) return std::nullopt;
        Err e = std::move(items_.front());
        items_.pop_front();
        return e;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Err> items_;
    size_t running_;
};

}  // namespace

struct HTTP::Routes {
    Handler options, getHealth, getStats, putHealth, postHealth, getWebhook, putWebhook,
        postWebhook, notFound;
};

HTTP::HTTP(HTTPHost& host) : host_(host) {
    // Binds a member function to this object and wraps it under a service name and method. The
    // handlers keep the plain pointer, so the object must stay where it is while they are in use.
    auto route = [this](std::string service, const std::string& method, auto f) {
        return MakeHandler(std::move(service), method,
                           [this, f](ResponseWriter& w, const Request& r) { (this->*f)(w, r); });
    };
    routes_ = std::make_unique<const Routes>(Routes{
        .options = route("tarnvale", "OPTIONS", &HTTP::options),
        .getHealth = route("health", "GET", &HTTP::GetHealthCheck),
        .getStats = route("stats", "GET", &HTTP::GetStats),
        .putHealth = route("health", "PUT", &HTTP::PutHealthCheck),
        .postHealth = route("health", "POST", &HTTP::PutHealthCheck),
        .getWebhook = route("webhook", "GET", &HTTP::echo),
        .putWebhook = route("webhook", "PUT", &HTTP::echo),
        .postWebhook = route("webhook", "POST", &HTTP::echo),
        .notFound = LogHandler(HeaderHandler([this](ResponseWriter& w, const Request& r) {
            RespondError(errors::New(errors::ErrNotFound, "resource not found on server"), w, r);
        })),
    });
}

// Defined here because the unique_ptr can delete Routes only where that type is complete.
HTTP::~HTTP() = default;

Err HTTP::Serve() {
    std::vector<std::string> addrs = host_.Addr();
    if (addrs.empty()) return errors::New(errors::ErrConfiguration, "no servers configured");
    host_.SetHandler([this](ResponseWriter& w, const Request& r) { Mux(w, r); });

    // Shared with the callbacks, since Serve may return on one listener's error while others still
    // run and report later.
    auto results = std::make_shared<ListenerResults>(addrs.size());
    httpserver::Server& srv = host_.HTTPServer();
    auto log = host_.Log();
    for (const std::string& addr : addrs) {
        auto l = srv.Listen(addr);
        if (!l) {
            // A failed listen counts as a listener that ended, and the loop goes on to start the
            // remaining addresses.
            results->Put(errors::Wrap(l.error(), errors::ErrServer,
                                      "server unable to start listening on " + addr));
            continue;
        }
        log->Write(platform::Context(), logger::LvlInfo, {}, {},
                   "HTTP server listening on " + addr);
        srv.Start(*l, [results](Err e) {
            // An ordinary close becomes an empty entry, so stopping the server is not reported as
            // a failure.
            if (!e || e.Is(httpserver::ErrServerClosed())) {
                results->Put({});
                return;
            }
            results->Put(errors::Wrap(e, errors::ErrServer, "server error"));
        });
    }
    // Blocks until a listener ends. The first real error is returned without stopping the others;
    // if all entries are empty, the result is an empty error.
    while (auto e = results->Take()) {
        if (!*e) continue;
        log->Write(platform::Context(), logger::LvlError, *e, {}, "server error");
        return *e;
    }
    return {};
}

void HTTP::Mux(ResponseWriter& w, const Request& r) {
    const std::string& path = r.Path();
    // OPTIONS is tested first and so wins on every path, the profiling ones included. The named
    // profiling prefixes must come before the general "/debug/pprof/", which would otherwise take
    // them all.
    if (r.Method() == "OPTIONS") {
        routes_->options(w, r);
    } else if (startsWith(path, "/debug/pprof/cmdline")) {
        pprof::Cmdline(w, r);
    } else if (startsWith(path, "/debug/pprof/profile")) {
        pprof::Profile(w, r);
    } else if (startsWith(path, "/debug/pprof/symbol")) {
        pprof::Symbol(w, r);
    } else if (startsWith(path, "/debug/pprof/trace")) {
        pprof::Trace(w, r);
    } else if (startsWith(path, "/debug/pprof/")) {
        pprof::Index(w, r);
    } else if (startsWith(path, "/stats") || startsWith(path, "/health")) {
        HealthHandler(w, r);
    } else if (startsWith(path, "/webhook")) {
        WebhookTestHandler(w, r);
    } else {
        NotFoundHandler(w, r);
    }
}

void HTTP::HealthHandler(ResponseWriter& w, const Request& r) {
    const std::string& m = r.Method();
    const std::string& p = r.Path();
    // Mux passes anything that starts with "/health" or "/stats", so the exact comparison here is
    // what sends "/healthz" and "/stats/x" to the 404 answer. One trailing slash is accepted.
    bool health = p == "/health" || p == "/health/";
    bool stats = p == "/stats" || p == "/stats/";
    if (m == "GET" && health) {
        routes_->getHealth(w, r);
    } else if (m == "GET" && stats) {
        routes_->getStats(w, r);
    } else if (m == "PUT" && health) {
        routes_->putHealth(w, r);
    } else if (m == "POST" && health) {
        routes_->postHealth(w, r);
    } else {
        NotFoundHandler(w, r);
    }
}

void HTTP::WebhookTestHandler(ResponseWriter& w, const Request& r) {
    const std::string& m = r.Method();
    if (startsWith(r.Path(), "/webhook")) {
        if (m == "GET") return routes_->getWebhook(w, r);
        if (m == "PUT") return routes_->putWebhook(w, r);
        if (m == "POST") return routes_->postWebhook(w, r);
    }
    NotFoundHandler(w, r);
}

void HTTP::NotFoundHandler(ResponseWriter& w, const Request& r) {
    routes_->notFound(w, r);
}

void HTTP::options(ResponseWriter& w, const Request&) {
    // A 204 answer has no body, so it should not name a content type.
    w.Headers().Del("Content-Type");
    w.WriteHeader(204);
}

void HTTP::echo(ResponseWriter& w, const Request& r) {
    // The answer is sent from the body's own bytes, not a copy.
    auto body = r.RequestBody().ReadAllShared();
    if (!body) {
        RespondError(body.error(), w, r);
        return;
    }
    const auto& log = host_.Log();
    // The check spares copying the whole body into a log field when debug logging is off.
    if (log->Enabled(logger::LvlDebug)) {
        log->Write(r.Ctx(), logger::LvlDebug, {},
                   logger::Fields{{"url", r.Target()}, {"body", std::string(body->Text)}},
                   "test webhook received");
    }
    w.WriteHeader(200);
    // The body is moved away here, so the log entry above has to read it first.
    if (Err e = w.WriteShared(std::move(*body))) RespondError(e, w, r);
}

}  // namespace tarnvale::server
