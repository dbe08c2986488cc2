#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "internal/platform/http/http.h"
#include "testing/httpmock/certs.h"
#include "testing/httpmock/server.h"

namespace tarnvale::platform::http {
namespace {

using namespace std::chrono_literals;
using httpmock::Answer;

std::shared_ptr<Client> client(ClientOptions o = {}) {
    return NewClient(std::move(o)).value();
}

Request req(std::string method, std::string url, std::string body = {}) {
    return NewRequest(std::move(method), std::move(url), std::move(body)).value();
}

std::unique_ptr<httpmock::Server> server(httpmock::Options o = {}) {
    return httpmock::Server::Start(std::move(o)).value();
}

TEST(HTTPIntegration, SendsOnlyTheGivenHeadersAndTheBodyBytes) {
    auto srv = server();
    std::string body("a\0b<&>\r\n", 8);
    body += std::string(5000, 'x');  // big enough for libcurl's own "Expect"
    Request r = req("POST", srv->URL() + "/api/v1/transmissions/?q=1", body);
    r.headers = {{"Content-Type", "application/json"}, {"Authorization", "key123"}};
    auto resp = client()->Do(Context(), r);
    ASSERT_TRUE(resp) << resp.error().Text();
    auto got = srv->WaitRequests(1).at(0);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/api/v1/transmissions/?q=1");
    EXPECT_EQ(got.body, body);
    std::vector<std::string> names;
    for (auto& [k, v] : got.headers) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type", "Authorization",
                                               "Content-Length"}));
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    EXPECT_EQ(got.Header("Authorization"), "key123");
}

TEST(HTTPIntegration, MethodsBodiesAndBasicAuthentication) {
    auto srv = server();
    struct Case {
        std::string method, body, wantMethod;
        bool wantLength;
    };
    for (const Case& c : std::vector<Case>{{"", "", "GET", false},
                                           {"PUT", "x=1", "PUT", true},
                                           {"DELETE", "", "DELETE", false},
                                           {"POST", "", "POST", true},
                                           {"HEAD", "", "HEAD", false}}) {
        Request r = req(c.method, srv->URL() + "/m");
        r.body = c.body;
        r.basicAuth = {{"AC123", "tok:en"}};
        size_t before = srv->Requests().size();
        auto resp = client()->Do(Context(), r);
        ASSERT_TRUE(resp) << c.method << ": " << resp.error().Text();
        auto got = srv->WaitRequests(before + 1).back();
        EXPECT_EQ(got.method, c.wantMethod);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.HasHeader("Content-Length"), c.wantLength) << c.method;
        EXPECT_FALSE(got.HasHeader("Content-Type")) << c.method;
        EXPECT_EQ(got.Header("Authorization"), "Basic QUMxMjM6dG9rOmVu");  // AC123:tok:en
    }
}

TEST(HTTPIntegration, StatusLineReasonHeadersAndBody) {
    auto srv = server();
    struct Case {
        Answer answer;
        std::string line;
    };
    std::vector<Case> cases = {
        {Answer(200, "{}"), "200 OK"},
        {Answer(404, "missing"), "404 Nope Not Here"},
        {Answer(503, "", {{"Retry-After", "5"}}), "503 Service Unavailable"},
        {Answer(302, "", {{"Location", "/elsewhere"}}), "302 Found"},
    };
    cases[1].answer.reason = "Nope Not Here";
    for (auto& c : cases) {
        srv->Push(c.answer);
        auto resp = client()->Do(Context(), req("GET", srv->URL() + "/s"));
        ASSERT_TRUE(resp) << resp.error().Text();
        EXPECT_EQ(resp->status, c.answer.status);
        EXPECT_EQ(resp->StatusLine(), c.line);
        EXPECT_EQ(resp->proto, "HTTP/1.1");
        EXPECT_EQ(resp->body, c.answer.body);
        EXPECT_TRUE(resp->bodyRead);
        EXPECT_FALSE(resp->bodyErr);
        for (auto& [k, v] : c.answer.headers) EXPECT_EQ(resp->Header(k), v);
    }
    // The redirect was not followed.
    EXPECT_EQ(srv->Requests().size(), cases.size());
}

TEST(HTTPIntegration, BodyLeftUnreadWhenTheCallerDeclinesIt) {
    auto srv = server();
    srv->Push(Answer(201, std::string(100000, 'b')));
    Request r = req("POST", srv->URL(), "m");
    std::vector<int> seen;
    r.readBody = [&](int status) {
        seen.push_back(status);
        return status >= 300;
    };
    auto resp = client()->Do(Context(), r);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 201);
    EXPECT_FALSE(resp->bodyRead);
    EXPECT_EQ(resp->body, "");
    EXPECT_EQ(seen, std::vector<int>{201});

    srv->Push(Answer(500, "broken"));
    resp = client()->Do(Context(), r);
    ASSERT_TRUE(resp);
    EXPECT_TRUE(resp->bodyRead);
    EXPECT_EQ(resp->body, "broken");
}

TEST(HTTPIntegration, AnAnswersBodyIsReadUpToTheLimit) {
    auto srv = server();
    struct Case {
        size_t size;
        bool cut;
    };
    const Case cases[] = {
        {kMaxBodySize, false},
        {kMaxBodySize + 1, true},
        {16 * kMaxBodySize, true},
    };
    std::string body;
    for (size_t i = 0; i < 16 * kMaxBodySize; i++) body += static_cast<char>('a' + i % 26);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        srv->Push(Answer(500, body.substr(0, c.size)));
        auto resp = client()->Do(Context(), req("GET", srv->URL()));
        ASSERT_TRUE(resp) << resp.error().Text();
        EXPECT_EQ(resp->status, 500);
        EXPECT_TRUE(resp->bodyRead);
        EXPECT_FALSE(resp->bodyErr) << resp->bodyErr.Text();
        EXPECT_EQ(resp->bodyCut, c.cut);
        EXPECT_EQ(resp->body, body.substr(0, kMaxBodySize));
    }
}

TEST(HTTPLogURL, UserInformationAndQueryAreHidden) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://h.example/x", "https://h.example/x"},
        {"https://u:p@h.example/x?token=1&b=2#top",
         "https://[redacted]@h.example/x?[redacted]#top"},
        {"https://user:secret@host:8443/path?q=1", "https://[redacted]@host:8443/path?[redacted]"},
        {"https://u@h.example", "https://[redacted]@h.example"},
        {"http://h.example/a@b?", "http://h.example/a@b?"},
        {"http://h.example/p#f?x", "http://h.example/p#f?x"},
        {"https://host/p@x", "https://host/p@x"},
        {"", ""},
        {"h/x?k=v", "h/x?[redacted]"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(LogURL(in), out) << in;
}

TEST(HTTPForm, Encoding) {
    FormFields f{{"b", {"2", "1"}}, {"a b", {"~x-y_z.w"}}, {"c", {"\xc3\xa9/\x01"}}};
    EXPECT_EQ(EncodeForm(f), "a+b=~x-y_z.w&b=2&b=1&c=%C3%A9%2F%01");
    EXPECT_EQ(EncodeForm({}), "");
}

TEST(HTTPIntegration, BodyReadFailureAfterTheHeadersIsKeptApart) {
    auto srv = server();
    // The connection closes half-way through the body.
    srv->Push(Answer::Cut(400, std::string(4000, 'z')));
    std::thread releaser([&] {
        srv->WaitHeld(1);
        srv->Release();
    });
    auto resp = client()->Do(Context(), req("GET", srv->URL()));
    releaser.join();
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->StatusLine(), "400 Bad Request");
    ASSERT_TRUE(resp->bodyErr);
    EXPECT_EQ(StatusClass(resp->bodyErr), 1);
    EXPECT_EQ(resp->body, std::string(2000, 'z'));

    // The client's limit passes while the body is read.
    srv->Push(Answer::Cut(500, std::string(4000, 'z')));
    ClientOptions o;
    o.timeout = 300ms;
    resp = client(o)->Do(Context(), req("GET", srv->URL()));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 500);
    EXPECT_TRUE(IsKind(resp->bodyErr, Kind::Timeout)) << resp->bodyErr.Text();
    srv->Release();
}

// Each limit of the client ends a request that stalls in its phase, with a
// time-out (28); the other limits, left large, do not interfere.
TEST(HTTPIntegration, EachLimitEndsItsPhase) {
    auto held = server();
    held->SetHandler([](const httpmock::Request&) { return Answer::Held(); });
    auto silent = httpmock::SilentListener::Start().value();
    auto stuck = httpmock::StuckPort::Start().value();
    const std::string silentURL = "https://127.0.0.1:" + std::to_string(silent->Port()) + "/";
    const std::string stuckURL = "http://127.0.0.1:" + std::to_string(stuck->Port()) + "/";

    struct Case {
        std::string name;
        ClientOptions::Duration ClientOptions::*limit;
        std::string url;
        std::string cause;
    };
    std::vector<Case> cases = {
        {"overall", &ClientOptions::timeout, held->URL(), "client timeout exceeded"},
        {"response header", &ClientOptions::responseHeaderTimeout, held->URL(),
         "timeout awaiting response headers"},
        {"tls handshake", &ClientOptions::tlsHandshakeTimeout, silentURL, "TLS handshake timeout"},
        {"connect", &ClientOptions::connectTimeout, stuckURL, "connect timeout"},
    };
    for (auto& c : cases) {
        ClientOptions o;
        o.timeout = o.connectTimeout = o.tlsHandshakeTimeout = o.responseHeaderTimeout = 1h;
        o.*c.limit = 200ms;
        auto resp = client(o)->Do(Context(), req("POST", c.url, "body"));
        ASSERT_FALSE(resp) << c.name;
        EXPECT_EQ(StatusClass(resp.error()), 28) << c.name;
        EXPECT_TRUE(IsKind(resp.error(), Kind::Timeout)) << c.name;
        EXPECT_NE(resp.error().Text().find(c.cause), std::string::npos) << resp.error().Text();
        EXPECT_NE(resp.error().Text().find("POST \"" + c.url + "\""), std::string::npos)
            << resp.error().Text();
    }
    held->Release();
}

// The keep-alive probes are seen on the client's socket while it waits.
TEST(HTTPIntegration, KeepAliveProbesOnTheConnection) {
    if (access("/usr/bin/ss", X_OK) != 0 && access("/bin/ss", X_OK) != 0) GTEST_SKIP() << "no ss";
    std::unique_ptr<httpmock::Server> srv;
    auto sockets = [&] {
        std::string cmd = "ss -tnoH state established dst 127.0.0.1:" + std::to_string(srv->Port());
        std::string out;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[512];
            while (fgets(buf, sizeof buf, p)) out += buf;
            pclose(p);
        }
        return out;
    };
    for (auto [seconds, want] : std::vector<std::pair<int, bool>>{{0, false}, {7, true}}) {
        srv = server();  // one per round, so that the holds do not mix
        srv->SetHandler([](const httpmock::Request&) { return Answer::Held(); });
        ClientOptions o;
        o.keepAlive = std::chrono::seconds(seconds);
        auto [ctx, cancel] = WithCancel(Context());
        std::thread t([&, ctx = ctx] { (void)client(o)->Do(ctx, req("GET", srv->URL())); });
        srv->WaitHeld(1);
        std::string out = sockets();
        cancel();
        t.join();
        srv->Release();
        EXPECT_EQ(out.find("keepalive") != std::string::npos, want) << out;
    }
}

TEST(HTTPIntegration, ExpectContinueWaitIsTheClients) {
    auto srv = server();  // never sends "100 Continue"
    Request r = req("POST", srv->URL(), "payload");
    r.headers = {{"Expect", "100-continue"}};
    ClientOptions o;
    o.timeout = 500ms;
    o.expectContinueTimeout = 1h;  // the body waits for a go-ahead that never comes
    auto resp = client(o)->Do(Context(), r);
    ASSERT_FALSE(resp);
    EXPECT_EQ(StatusClass(resp.error()), 28);
    EXPECT_TRUE(srv->Requests().empty());

    o.timeout = 1h;
    o.expectContinueTimeout = 100ms;  // the body goes after the wait
    resp = client(o)->Do(Context(), r);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(srv->WaitRequests(1).at(0).body, "payload");
}

TEST(HTTPIntegration, ContextCancelAndDeadlineEndTheRequest) {
    auto srv = server();
    srv->SetHandler([](const httpmock::Request&) { return Answer::Held(); });
    auto [ctx, cancel] = WithCancel(Context());
    std::thread canceller([&, c = cancel] {
        srv->WaitHeld(1);
        c();
    });
    auto resp = client()->Do(ctx, req("GET", srv->URL()));
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(IsKind(resp.error(), Kind::Canceled));
    EXPECT_EQ(StatusClass(resp.error()), 28);
    EXPECT_TRUE(resp.error().Is(ContextCanceledErr()));

    auto [dctx, dcancel] = WithTimeout(Context(), 200ms);
    resp = client()->Do(dctx, req("GET", srv->URL()));
    dcancel();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(IsKind(resp.error(), Kind::Timeout));
    EXPECT_TRUE(resp.error().Is(DeadlineExceededErr()));

    // An ended context sends nothing.
    size_t before = srv->Accepted();
    resp = client()->Do(ctx, req("GET", srv->URL()));
    ASSERT_FALSE(resp);
    EXPECT_EQ(StatusClass(resp.error()), 28);
    EXPECT_EQ(srv->Accepted(), before);
    srv->Release();
}

TEST(HTTPIntegration, FailureClassesOfRequestsThatCannotBeBuiltOrSent) {
    auto srv = server();
    // A port that nobody listens on.
    auto gone = server();
    std::string goneURL =
        "http://u:s3cret@127.0.0.1:" + std::to_string(gone->Port()) + "/x?token=t0ken";
    gone->Close();
    gone.reset();

    struct Case {
        std::string method, url;
        int status;
    };
    std::vector<Case> cases = {
        {"GET", "", 1},  // no scheme: built, but cannot be sent
        {"GET", "example.invalid/path", 1},
        {"GET", "ftp://127.0.0.1:" + std::to_string(srv->Port()) + "/", 1},
        {"GET", "file:///etc/passwd", 1},
        {"GET", goneURL, 1},
        {"GET", "http://[::1/x", 2},
        {"GET", "http://127.0.0.1/a\nb", 2},
        {"BAD METHOD", srv->URL(), 2},
        {"GET\r\nX-Injected: 1", srv->URL(), 2},
    };
    for (auto& c : cases) {
        Request r;
        r.method = c.method;
        r.url = c.url;
        auto built = NewRequest(c.method, c.url);
        EXPECT_EQ(built.has_value(), c.status != 2) << c.url;
        if (!built) {
            EXPECT_EQ(StatusClass(built.error()), 2);
        }
        auto resp = client()->Do(Context(), r);
        ASSERT_FALSE(resp) << c.method << " " << c.url;
        EXPECT_EQ(StatusClass(resp.error()), c.status) << resp.error().Text();
        // The failure carries the request; its text shows the URL as logs do.
        const Failure* f = resp.error().Find<Failure>();
        ASSERT_NE(f, nullptr) << resp.error().Text();
        EXPECT_EQ(f->url(), c.url);
        EXPECT_EQ(f->method(), c.method);
        EXPECT_EQ(resp.error().Text(), c.method + " \"" + LogURL(c.url) + "\": " + f->cause());
        for (const char* secret : {"s3cret", "t0ken"}) {
            EXPECT_EQ(resp.error().Text().find(secret), std::string::npos) << resp.error().Text();
        }
    }
    EXPECT_EQ(srv->Accepted(), 0u);
}

TEST(HTTPIntegration, RedirectsStayOnHTTPAndHTTPS) {
    auto srv = server();
    srv->SetHandler([&](const httpmock::Request& r) {
        if (r.target == "/to-file") return Answer(302, "", {{"Location", "file:///etc/passwd"}});
        if (r.target == "/to-http") return Answer(307, "", {{"Location", "/final"}});
        return Answer(200, "final");
    });
    ClientOptions o;
    o.maxRedirects = 3;
    auto resp = client(o)->Do(Context(), req("GET", srv->URL() + "/to-http"));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->body, "final");
    resp = client(o)->Do(Context(), req("GET", srv->URL() + "/to-file"));
    ASSERT_FALSE(resp);
    EXPECT_EQ(StatusClass(resp.error()), 1);
}

class HTTPTLSIntegration : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { certs_ = httpmock::MakeCerts().value().release(); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    static httpmock::CertSet* certs_;

    std::unique_ptr<httpmock::Server> tlsServer(bool other = false, bool requireClient = false) {
        return server(httpmock::Options(other ? certs_->OtherServerCert() : certs_->ServerCert(),
                                        other ? certs_->OtherServerKey() : certs_->ServerKey(),
                                        requireClient ? certs_->CA() : ""));
    }
    ClientOptions pinned() {
        ClientOptions o;
        o.roots = LoadCertPool(certs_->CA()).value();
        return o;
    }
};
httpmock::CertSet* HTTPTLSIntegration::certs_ = nullptr;

TEST_F(HTTPTLSIntegration, ServersAreVerifiedAgainstTheGivenPoolAlone) {
    auto good = tlsServer();
    auto other = tlsServer(true);
    auto resp = client(pinned())->Do(Context(), req("GET", good->URL() + "/ok"));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->StatusLine(), "200 OK");

    // Signed by another authority: refused, and nothing reached the server.
    resp = client(pinned())->Do(Context(), req("GET", other->URL()));
    ASSERT_FALSE(resp);
    EXPECT_EQ(StatusClass(resp.error()), 1);
    EXPECT_TRUE(other->Requests().empty());

    // The host name is checked too: the certificate names no such host.
    httpmock::Options wo(certs_->ServerCert(), certs_->ServerKey());
    wo.host = "127.0.0.3";
    auto wrongName = httpmock::Server::Start(wo);
    if (wrongName) {
        resp = client(pinned())->Do(Context(), req("GET", (*wrongName)->URL()));
        EXPECT_FALSE(resp);
    }
}

// Run in a process of its own (below), whose system roots are the other
// authority's certificate through SSL_CERT_FILE.
TEST_F(HTTPTLSIntegration, SystemRootsChild) {
    const char* ca = getenv("TARNVALE_TEST_SYSTEM_ROOTS_OF");
    if (!ca) GTEST_SKIP() << "run by SystemRootsAreNotConsultedBesideThePool";
    auto other = server(httpmock::Options(std::string(ca) + "/other-server.crt",
                                          std::string(ca) + "/other-server.key"));
    // The system roots verify by default...
    auto resp = client()->Do(Context(), req("GET", other->URL()));
    EXPECT_TRUE(resp) << resp.error().Text();
    // ...but not beside a pool of the caller's.
    ClientOptions o;
    o.roots = LoadCertPool(std::string(ca) + "/ca.crt").value();
    EXPECT_FALSE(client(o)->Do(Context(), req("GET", other->URL())));
}

TEST_F(HTTPTLSIntegration, SystemRootsAreNotConsultedBesideThePool) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("SSL_CERT_FILE", certs_->OtherCA().c_str(), 1);
        setenv("SSL_CERT_DIR", certs_->Dir().c_str(), 1);
        setenv("TARNVALE_TEST_SYSTEM_ROOTS_OF", certs_->Dir().c_str(), 1);
        execl("/proc/self/exe", "child", "--gtest_filter=HTTPTLSIntegration.SystemRootsChild",
              nullptr);
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
}

TEST_F(HTTPTLSIntegration, ClientCertificate) {
    auto srv = tlsServer(false, true);
    ClientOptions o = pinned();
    auto none = client(o)->Do(Context(), req("GET", srv->URL()));
    EXPECT_FALSE(none);

    o.certificate = LoadCertificate(certs_->ClientCert(), certs_->ClientKey()).value();
    auto resp = client(o)->Do(Context(), req("GET", srv->URL()));
    ASSERT_TRUE(resp) << resp.error().Text();
    auto got = srv->WaitRequests(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].peerCert.find("tarnvale test client"), std::string::npos) << got[0].peerCert;

    o.certificate = LoadCertificate(certs_->OtherClientCert(), certs_->OtherClientKey()).value();
    EXPECT_FALSE(client(o)->Do(Context(), req("GET", srv->URL())));
}

TEST_F(HTTPTLSIntegration, LoadingCertificatesAndPools) {
    EXPECT_FALSE(LoadCertificate(certs_->Dir() + "/missing.crt", certs_->ClientKey()));
    EXPECT_FALSE(LoadCertificate(certs_->ClientCert(), certs_->Dir() + "/missing.key"));
    EXPECT_FALSE(LoadCertificate(certs_->ClientCert(), certs_->OtherClientKey()));  // not its key
    EXPECT_FALSE(LoadCertificate(certs_->ClientKey(), certs_->ClientKey()));
    EXPECT_FALSE(LoadCertPool(certs_->Dir() + "/missing.crt"));

    // A file without certificates: an empty pool that trusts no server.
    httpmock::TempDir dir;
    std::string empty = dir.Write("empty.pem", "no certificates here\n");
    auto pool = LoadCertPool(empty);
    ASSERT_TRUE(pool);
    auto srv = tlsServer();
    ClientOptions o;
    o.roots = *pool;
    EXPECT_FALSE(client(o)->Do(Context(), req("GET", srv->URL())));

    // Several authorities in one file are all trusted.
    std::ifstream a(certs_->OtherCA()), b(certs_->CA());
    std::string both((std::istreambuf_iterator<char>(a)), {});
    both += std::string((std::istreambuf_iterator<char>(b)), {});
    o.roots = LoadCertPool(dir.Write("both.pem", both)).value();
    EXPECT_TRUE(client(o)->Do(Context(), req("GET", srv->URL())));
}

// Requests one after another from one thread, of clients with different
// trust and certificates, over TLS and plain HTTP: each is verified and
// presents a certificate as on handles of its own. No trusted store, client
// certificate or TLS session carries over from one request to a later one.
TEST_F(HTTPTLSIntegration, EachRequestStandsAlone) {
    auto needsCert = tlsServer(false, true);
    auto open = tlsServer();
    auto other = tlsServer(true);
    auto plain = server();
    httpmock::TempDir dir;
    ClientOptions withCert = pinned();
    withCert.certificate = LoadCertificate(certs_->ClientCert(), certs_->ClientKey()).value();
    ClientOptions emptyPool;
    emptyPool.roots = LoadCertPool(dir.Write("empty.pem", "")).value();
    ClientOptions otherPool;
    otherPool.roots = LoadCertPool(certs_->OtherCA()).value();
    struct Case {
        const char* name;
        std::shared_ptr<Client> cli;
        const httpmock::Server* srv;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"certificate shown", client(withCert), needsCert.get(), true},
        {"no certificate left behind", client(pinned()), needsCert.get(), false},
        {"certificate shown again", client(withCert), needsCert.get(), true},
        {"pinned", client(pinned()), open.get(), true},
        {"empty pool", client(emptyPool), open.get(), false},
        {"no empty pool left behind", client(pinned()), open.get(), true},
        {"other pool", client(otherPool), open.get(), false},
        {"other pool, its server", client(otherPool), other.get(), true},
        {"no other pool left behind", client(pinned()), other.get(), false},
        {"plain HTTP", client(withCert), plain.get(), true},
        {"pinned after plain HTTP", client(pinned()), open.get(), true},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            auto resp = c.cli->Do(Context(), req("GET", c.srv->URL() + "/x"));
            EXPECT_EQ(bool(resp), c.ok) << (resp ? resp->StatusLine() : resp.error().Text());
        }
    }
    for (const httpmock::Server* srv : {needsCert.get(), open.get(), other.get()}) {
        auto got = srv->Requests();
        EXPECT_FALSE(got.empty());
        for (const auto& r : got) EXPECT_FALSE(r.tlsResumed) << srv->URL();
    }
}

// HTTP/2 answers carry no reason phrase; the standard one is supplied.
TEST_F(HTTPTLSIntegration, HTTP2StatusLineHasItsReason) {
    if (access("/usr/sbin/nghttpd", X_OK) != 0) GTEST_SKIP() << "nghttpd is not installed";
    httpmock::TempDir docs;
    docs.Write("index.html", "hello h2");
    // A free port: taken from a server that is closed again.
    auto probe = server();
    std::string port = std::to_string(probe->Port());
    probe->Close();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl("/usr/sbin/nghttpd", "nghttpd", "-a", "127.0.0.1", "-d", docs.Path().c_str(),
              port.c_str(), certs_->ServerKey().c_str(), certs_->ServerCert().c_str(), nullptr);
        _exit(127);
    }
    std::string base = "https://127.0.0.1:" + port;
    Result<Response> resp = Fail(Err::Text("not tried"));
    for (int i = 0; i < 200; i++) {  // until it listens
        resp = client(pinned())->Do(Context(), req("GET", base + "/index.html"));
        if (resp) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->proto, "HTTP/2");
    EXPECT_EQ(resp->StatusLine(), "200 OK");
    EXPECT_EQ(resp->body, "hello h2");
    resp = client(pinned())->Do(Context(), req("GET", base + "/missing"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->StatusLine(), "404 Not Found");

    ClientOptions h1 = pinned();
    h1.http2 = false;
    resp = client(h1)->Do(Context(), req("GET", base + "/index.html"));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // nghttpd speaks HTTP/2 only: a client held to HTTP/1.1 gets no answer.
    EXPECT_FALSE(resp && resp->proto == "HTTP/2");
}

TEST(HTTPIntegration, ManyRequestsAtOnce) {
    auto srv = server();
    srv->SetHandler([](const httpmock::Request& r) { return Answer(200, r.body); });
    auto cli = client();
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; i++) {
        ts.emplace_back([&, i] {
            for (int j = 0; j < 10; j++) {
                std::string b = std::to_string(i * 100 + j);
                auto resp = cli->Do(Context(), req("POST", srv->URL(), b));
                if (resp && resp->body == b) ok++;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 80);
    EXPECT_EQ(srv->Accepted(), 80u);  // no connection was used twice
}

}  // namespace
}  // namespace tarnvale::platform::http
