// An HTTP/1.1 server on Boost.Beast: listeners on TCP addresses, keep-alive
// connections each served by a thread of its own (a bounded number of them:
// further connections wait to be accepted), header-read and idle limits that
// also bound the reading of the body and each wait to send, a bound on
// request bodies, a graceful stop within a deadline and an immediate stop
// that waits a bounded time for handlers still running.
//
// A handler sees one request at a time per connection; it may block (its
// connection waits), and it observes the request's context, which ends when
// the server is closed. The answer is collected in memory and sent when the
// handler returns.
//
//   httpserver::Server srv({.IdleTimeout = 5s, .ReadHeaderTimeout = 5s});
//   srv.SetHandler([](httpserver::ResponseWriter& w, const httpserver::Request& r) {
//       w.WriteHeader(200);
//       (void)w.Write("ok");
//   });
//   auto l = srv.Listen("127.0.0.1:0");
//   srv.Start(*l, [](platform::Err e) { /* ErrServerClosed after a stop */ });
//   ...
//   srv.Shutdown(ctx);  // or srv.Close()
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace tarnvale::platform::httpserver {

namespace detail {
class RequestParser;
struct Core;
}  // namespace detail

// Compares header names without regard to ASCII letter case.
struct CaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// Header fields by name (letter case ignored), each with its values in the
// order they came. A flat list in name order: a request or an answer holds a
// few fields, and each costs no node of its own. A request's header is
// filled in the order its fields came and put in name order once (a client
// may send a great many fields in any order); Set, Add and Del each cost
// time in proportion to the fields there.
class Header {
  public:
    struct Field {
        std::string Name;
        std::string Value;
    };
    // The fields in name order, a name's values in the order they came;
    // values may be changed in place.
    using Fields = std::vector<Field>;

    Header() = default;
    // A copy takes the fields only, not the room kept by Clear.
    Header(const Header& o) : f_(o.f_) {}
    Header& operator=(const Header& o) {
        f_ = o.f_;
        return *this;
    }
    Header(Header&&) noexcept = default;
    Header& operator=(Header&&) noexcept = default;

    // The first value, or "" when the field is absent.
    std::string Get(std::string_view name) const;
    // The first value, or null when the field is absent; valid until the
    // header map changes.
    const std::string* Find(std::string_view name) const;
    // The values of the field (none when it is absent).
    std::vector<std::string> Values(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Replaces every value of the field by this one. A value given as text
    // is copied into room the map kept (see Clear); a string is moved in.
    void Set(std::string_view name, std::string_view value);
    void Set(std::string_view name, const char* value) { Set(name, std::string_view(value)); }
    void Set(std::string_view name, std::string&& value);
    // The same, the field taking this spelling of its name.
    void Replace(std::string_view name, std::string_view value);
    void Replace(std::string_view name, const char* value) {
        Replace(name, std::string_view(value));
    }
    void Replace(std::string_view name, std::string&& value);
    void Add(std::string_view name, std::string_view value);
    void Add(std::string_view name, const char* value) { Add(name, std::string_view(value)); }
    void Add(std::string_view name, std::string&& value);
    void Del(std::string_view name);
    // Removes every field, keeping the room of a few of them (their texts'
    // storage), so that a map used again for the next request or answer
    // makes no new texts for names and values of about the same lengths.
    void Clear();

    Fields& All() { return f_; }
    const Fields& All() const { return f_; }

  private:
    friend class detail::RequestParser;
    // A field of a request being read: the first few go into place, the
    // rest at the end until SortParsed puts them in order.
    void addParsed(std::string_view name, std::string_view value);
    // Name order after addParsed, a name's values in the order they came
    // and under its first spelling.
    void sortParsed();

    // Set, and with respell Replace.
    template <class V>
    void assign(std::string_view name, V&& value, bool respell);
    template <class V>
    void add(std::string_view name, V&& value);
    // Adds the field at the end when its name sorts after every name there
    // (a map filled in order: no search, no field moved); whether it did.
    template <class V>
    bool appendInOrder(std::string_view name, V&& value);
    // A new field at the place, its name spelled so, from kept room when
    // there is some; the caller sets its value.
    Field& insert(Fields::iterator at, std::string_view name);
    // Whether the address lies in the fields' own storage (where short
    // texts are kept in place), which moves when a field is inserted.
    bool inFields(const void* p) const;
    template <class V>
    bool ownText(std::string_view name, const V& value) const;
    // The first field of the name and the one past its last.
    std::pair<Fields::iterator, Fields::iterator> range(std::string_view name);
    std::pair<Fields::const_iterator, Fields::const_iterator> range(std::string_view name) const;

    Fields f_;
    Fields spare_;  // cleared fields whose texts keep their storage
    bool unsorted_ = false;  // fields were added at the end out of order
};

// The failure of reading a body above the server's body limit.
const Err& ErrBodyTooLarge();
// What Serve returns once the server has been shut down or closed.
const Err& ErrServerClosed();

// Bytes handed on without a copy: a view that its owner keeps valid.
struct SharedText {
    std::shared_ptr<const void> Owner;
    std::string_view Text;
};

// A request body, read into memory before the handler runs (up to the
// server's limit; a larger body is not read at all, or only up to the limit).
class Body {
  public:
    Body() = default;
    explicit Body(std::string data, Err err = {}) : own_(std::move(data)), err_(std::move(err)) {}

    // What is left of the body; afterwards nothing is left. Fails with
    // ErrBodyTooLarge for a body above the limit. Bytes the body holds
    // itself are handed over, not copied.
    Result<std::string> ReadAll();
    // The same without a copy of any kind.
    Result<SharedText> ReadAllShared();
    // Puts a reader over these bytes in the body's place.
    void Replace(std::string data);
    void Replace(SharedText data);

  private:
    std::string own_;
    // Bytes of another owner in place of own_.
    std::shared_ptr<const void> owner_;
    std::string_view shared_;
    Err err_;
};

// One request. Copies made with WithContext share the header map and the
// body, so what an inner handler writes into the headers the outer ones see.
class Request {
  public:
    struct Line {
        std::string Method;      // as sent
        std::string Target;      // the request target as sent (path and query)
        std::string Path;        // the target's path, percent-decoded, without the query
        std::string RawQuery;    // the query as sent, without the "?"
        std::string Host;        // the Host header
        std::string RemoteAddr;  // the peer's "host:port"
    };

    Request(Line line, Header header, Body body, Context ctx);

    const std::string& Method() const { return s_->line.Method; }
    const std::string& Target() const { return s_->line.Target; }
    const std::string& Path() const { return s_->line.Path; }
    const std::string& RawQuery() const { return s_->line.RawQuery; }
    const std::string& Host() const { return s_->line.Host; }
    const std::string& RemoteAddr() const { return s_->line.RemoteAddr; }
    Header& Headers() const { return s_->header; }
    Body& RequestBody() const { return s_->body; }
    const Context& Ctx() const { return ctx_; }

    Request WithContext(Context ctx) const;

  private:
    // The server keeps a connection's request parts for its next request.
    struct Shared {
        Line line;
        Header header;
        Body body;
    };
    friend struct detail::Core;
    Request(std::shared_ptr<Shared> s, Context ctx) : s_(std::move(s)), ctx_(std::move(ctx)) {}

    std::shared_ptr<Shared> s_;
    Context ctx_;
};

// Collects the answer of one request.
class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;
    virtual Header& Headers() = 0;
    // The status; only the first call counts, and a Write before it means 200.
    virtual void WriteHeader(int status) = 0;
    // Appends to the body; fails once the connection is gone.
    virtual Err Write(std::string_view data) = 0;
    // The same for bytes that are sent from where they are, kept by their
    // owner until the answer is gone, when they are the whole body.
    virtual Err WriteShared(SharedText data) { return Write(data.Text); }
    // Sends the answer as it stands (status, header and body) before the
    // handler returns, for a handler with work left that adds nothing to
    // the answer; later changes to it are not sent. Fails when it could not
    // be sent. By default the answer goes when the handler returns.
    virtual Err Finish() { return {}; }
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The percent-decoded form of a URL path; fails for a malformed escape.
Result<std::string> DecodePath(std::string_view path);
namespace detail {
// DecodePath into out (its room used again); false with the place of the
// malformed escape.
bool DecodePathInto(std::string_view path, std::string& out, size_t& badAt);
}  // namespace detail

// Bodies above this many bytes are refused unless the server is told
// otherwise.
inline constexpr int64_t kDefaultMaxBodyBytes = int64_t(16) << 20;
// Connections served at once unless the server is told otherwise.
inline constexpr size_t kDefaultMaxConnections = 1024;
// How long Close waits for handlers still running unless told otherwise.
inline constexpr Duration kDefaultAbandonAfter = std::chrono::seconds(5);

struct Options {
    // The longest wait for the next request on a kept-alive connection; 0
    // means the header-read limit.
    Duration IdleTimeout{};
    // The longest time from the start of a request until its header is
    // read, and from then until its body is read; 0 means no limit.
    Duration ReadHeaderTimeout{};
    // The largest request body read into memory.
    int64_t MaxBodyBytes = kDefaultMaxBodyBytes;
    // Connections served at once, each by a thread; further connections
    // wait in the listener's queue until one ends. 0 means the default.
    size_t MaxConnections = kDefaultMaxConnections;
    // How long Close waits for handlers still running once their
    // connections are shut; 0 means the default.
    Duration AbandonAfter{};
};

class Server;
namespace detail {
struct ListenerImpl;
}  // namespace detail

// An open TCP listener, served by one Serve or Start.
class Listener {
  public:
    ~Listener();
    // The bound address, "host:port" ("[::]:port" for every interface).
    const std::string& Addr() const { return addr_; }
    uint16_t Port() const { return port_; }

  private:
    friend class Server;
    friend struct detail::Core;
    Listener() = default;
    std::unique_ptr<detail::ListenerImpl> impl_;
    std::string addr_;
    uint16_t port_ = 0;
};

class Server {
  public:
    explicit Server(Options opts = {});
    // Closes the server when that was not done.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void SetHandler(Handler h);
    void SetIdleTimeout(Duration d);
    void SetReadHeaderTimeout(Duration d);

    // Opens a listener on "host:port": an empty host means every interface
    // (IPv6 with IPv4 mapped), port 0 or an empty address a port the system
    // picks; the port may be a service name.
    Result<std::shared_ptr<Listener>> Listen(std::string_view address);

    // Accepts and serves connections from the listener until the server is
    // shut down or closed (ErrServerClosed) or accepting fails.
    Err Serve(const std::shared_ptr<Listener>& l);
    // Serve on a thread of the server's own; done gets Serve's result on
    // that thread and must not stop the server itself.
    void Start(std::shared_ptr<Listener> l, std::function<void(Err)> done);

    // Graceful stop: listeners close at once, idle connections are closed,
    // requests in progress finish and their connections close after the
    // answer. Returns when no connection is left, or with the context's
    // failure when it ends first (the connections left then stay until
    // Close).
    Err Shutdown(const Context& ctx);
    // Immediate stop: every listener and connection is closed and the
    // requests' contexts end; returns once every thread of the server has
    // ended, or after AbandonAfter with a failure that counts the handlers
    // still running: they are left to end on their own (what they use must
    // outlive them, or the process end first), their answers unsent.
    Err Close();

    // Connections open now.
    size_t Connections() const;

  private:
    // What the connection threads share with the server; a thread left
    // running by Close keeps it.
    std::shared_ptr<detail::Core> c_;
};

}  // namespace tarnvale::platform::httpserver
