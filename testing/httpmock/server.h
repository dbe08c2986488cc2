// A local HTTP/1.1 server standing in for outside APIs in tests.
//
// It records every request (method, target, headers, body bytes), answers
// each with the next queued Answer or with the server's handler (a default
// 200 when neither is set), can hold a request open until Release(), and
// speaks TLS with an optional client certificate requirement. Every
// connection serves one request and is closed after the answer.
//
//   auto srv = httpmock::Server::Start({}).value();
//   srv->Push(httpmock::Answer(503, "down"));
//   ... client posts to srv->URL() + "/api" ...
//   auto reqs = srv->WaitRequests(1);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace tarnvale::httpmock {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;
    std::string version;      // "HTTP/1.1"
    Headers headers;          // as received, in order
    std::string body;         // the body's bytes (chunked bodies decoded)
    std::string peerCert;     // subject of the client certificate, when one was shown
    bool tlsResumed = false;  // the TLS handshake resumed an earlier session

    // The first header of that name (any letter case), or "".
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

struct Answer {
    Answer(int status = 200, std::string body = {}, Headers headers = {})
        : status(status), headers(std::move(headers)), body(std::move(body)) {}
    // An answer held until Release() (then 200 or as given).
    static Answer Held(int status = 200, std::string body = {}) {
        Answer a(status, std::move(body));
        a.hold = true;
        return a;
    }
    // An answer whose body is cut half-way (see cutBody).
    static Answer Cut(int status, std::string body) {
        Answer a(status, std::move(body));
        a.cutBody = true;
        return a;
    }

    int status = 200;
    std::string reason;  // empty: the standard reason phrase
    Headers headers;
    std::string body;
    // Held after the request was read, until Release() or Close().
    bool hold = false;
    // Sends the status line, the headers (Content-Length of the whole body)
    // and only the first half of the body, then waits for Release() and
    // closes the connection: the client's body read fails.
    bool cutBody = false;
    // Closes the connection without answering.
    bool drop = false;
};

struct Options {
    Options() = default;
    Options(std::string certFile, std::string keyFile, std::string clientCAFile = {})
        : certFile(std::move(certFile)),
          keyFile(std::move(keyFile)),
          clientCAFile(std::move(clientCAFile)) {}

    std::string host = "127.0.0.1";
    // TLS when certFile is set.
    std::string certFile;
    std::string keyFile;
    // When set, a client certificate signed by this authority is required.
    std::string clientCAFile;
};

class Server {
  public:
    static platform::Result<std::unique_ptr<Server>> Start(Options opts = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t Port() const;
    // "http://127.0.0.1:PORT" (https with TLS).
    std::string URL() const;

    // Queues an answer for the next request that finds no earlier one queued.
    void Push(Answer a);
    // Answers requests when no queued answer is left.
    void SetHandler(std::function<Answer(const Request&)> h);

    std::vector<Request> Requests() const;
    // Waits up to the timeout for n recorded requests; returns all recorded.
    std::vector<Request> WaitRequests(
        size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(20)) const;
    // Connections accepted so far (also those that never sent a request).
    uint64_t Accepted() const;
    // Requests waiting in a hold right now, and a wait for n of them.
    size_t Held() const;
    bool WaitHeld(size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(20)) const;
    // Lets every request held now go on.
    void Release();
    // Stops listening, cuts open connections and joins every thread.
    void Close();

    struct Impl;

  private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A TCP listener that accepts connections and never sends or reads a byte:
// a peer that stops answering (TLS handshakes and SMTP greetings never come).
class SilentListener {
  public:
    static platform::Result<std::unique_ptr<SilentListener>> Start(std::string host = "127.0.0.1");
    ~SilentListener();
    uint16_t Port() const { return port_; }
    uint64_t Accepted() const;
    bool WaitAccepted(uint64_t n,
                      std::chrono::nanoseconds timeout = std::chrono::seconds(20)) const;
    void Close();

    struct Impl;

  private:
    SilentListener() = default;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 whose accept queue is full: a connection to it is
// never established (its handshake goes unanswered) until Close().
class StuckPort {
  public:
    static platform::Result<std::unique_ptr<StuckPort>> Start();
    ~StuckPort();
    uint16_t Port() const { return port_; }

  private:
    StuckPort() = default;
    int listenFd_ = -1;
    std::vector<int> fillers_;
    uint16_t port_ = 0;
};

}  // namespace tarnvale::httpmock
