// The whole service against the test command's broker and database: the
// queue wiring in process, and the built program as a child process.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/config/config.h"
#include "internal/mq/mq.h"
#include "internal/platform/amqp/amqp.h"
#include "internal/platform/httpserver/test_client.h"
#include "internal/platform/pg/pg.h"
#include "internal/server/server.h"
#include "testing/httpmock/server.h"
#include "testing/postgres/database.h"
#include "testing/rabbitmq/broker.h"
#include "testing/support/capture_log.h"

#ifndef TARNVALE_BINARY
#define TARNVALE_BINARY "tarnvale"
#endif

namespace tarnvale::server {
namespace {

using namespace std::chrono_literals;

// Waits up to a generous bound for cond.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds bound = 60s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

const char* kSections[] = {"format", "webhook", "email", "sms", "slack", "pagerduty", "victorops"};

// Settings of one test: every queue and binding key of its own, the shared
// broker, a state directory, a stats file and a log file of its own.
std::map<std::string, std::string> testSettings(const std::string& u, const std::string& dir) {
    std::map<std::string, std::string> s;
    auto key = [](const std::string& k) { return "brevanto/service/tarnvale/" + k; };
    std::vector<std::string> all(std::begin(kSections), std::end(kSections));
    all.push_back("state");
    for (auto& sec : all) {
        s[key(sec + "/mq/host")] = rabbitmq::Host();
        s[key(sec + "/mq/user")] = "tarnvale";
        s[key(sec + "/mq/password")] = "tarnvale-test";
        s[key(sec + "/mq/reconnect_delay")] = "200ms";
        s[key(sec + "/mq/timeout")] = "20s";
        if (sec != "state") {
            s[key(sec + "/mq/queue")] = "tv." + sec + "." + u;
            s[key(sec + "/mq/binding_key")] = "tv." + sec + ".send." + u;
        }
    }
    s[key("state/mq/queue")] = "tv.state." + u;
    s[key("state/mq/queue_control")] = "tv.control." + u;
    s[key("state/mq/binding_key/all")] = "tv.state.send." + u;
    s[key("state/mq/binding_key/first")] = "tv.state.first." + u;
    s[key("state/mq/binding_key/control")] = "tv.control.send." + u;
    s[key("state/path")] = dir + "/state";
    s[key("stats/file")] = dir + "/stats.json";
    s[key("log/file")] = dir + "/tarnvale.log";
    s[key("log/level")] = "debug";
    return s;
}

// Every queue the settings name, and the "all" queues of their instances.
void deleteQueues(const std::string& u) {
    const auto& node = rabbitmq::Node::Shared();
    auto o = node.Ctl({"-q", "list_queues", "name", "--no-table-headers"});
    std::istringstream in(o.out);
    std::string name;
    while (in >> name) {
        if (name.ends_with(u) || name.find("." + u + ".") != std::string::npos) {
            (void)node.DeleteQueue(name);
        }
    }
}

// Lines of "rabbitmqctl list_X" whose first column names a queue of the test.
std::vector<std::vector<std::string>> listed(const std::vector<std::string>& args,
                                             const std::string& u) {
    auto o = rabbitmq::Node::Shared().Ctl(args);
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(o.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::vector<std::string> cols;
        std::string c;
        while (l >> c) cols.push_back(c);
        if (!cols.empty() && cols[0].find(u) != std::string::npos) rows.push_back(cols);
    }
    return rows;
}

std::map<std::string, std::string> consumerTags(const std::string& u) {
    std::map<std::string, std::string> out;
    for (auto& r : listed({"-q", "list_consumers", "queue_name", "consumer_tag", "--no-table-headers"}, u)) {
        if (r.size() >= 2) out[r[0]] = r[1];
    }
    return out;
}

// Consumers (or ready messages) of an existing durable queue, read by
// declaring it again (which fails when it is not durable); -1 when that fails.
int consumers(const std::string& queue, bool messages = false) {
    auto conn = platform::amqp::Dial(Context(), rabbitmq::URL());
    if (!conn) return -1;
    int n = -1;
    if (auto ch = (*conn)->OpenChannel(Context())) {
        if (auto info = (*ch)->QueueDeclare(Context(), queue, true, false, false, false)) {
            n = static_cast<int>(messages ? info->Messages : info->Consumers);
        }
    }
    (void)(*conn)->Close();
    return n;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tarnvale-host-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

TEST(WiringIntegration, QueuesDeclaredSubscribedAndHandedOver) {
    std::string u = rabbitmq::UniqueName("w");
    TempDir dir;
    testing::TestDatabase db("host_wiring");
    ASSERT_FALSE(db.Error()) << db.Error().Text();
    config::ResetForTest();
    for (auto& [k, v] : testSettings(u, dir.Path())) config::Set(k, v);
    config::Set("brevanto/db/connection", db.DSN());
    config::Set("brevanto/service/tarnvale/email/mq/max_workers", "0");
    config::Set("brevanto/service/tarnvale/webhook/mq/max_workers", "0");
    config::Set("brevanto/service/tarnvale/pagerduty/mq/consumer_tag", "pd-" + u);

    auto log = std::make_shared<testsupport::CaptureLog>();
    Parts p;
    p.NewVQ = [](auto) { return std::shared_ptr<vq::Client>(); };
    auto srv = NewServer(log, nullptr, p);
    ASSERT_TRUE(srv) << srv.error().Text();
    Server& s = **srv;
    ASSERT_FALSE(s.ConnectSQL());
    ASSERT_FALSE(s.ConnectMQ());
    for (std::string q : {"all", "control", "first"}) EXPECT_TRUE(s.Queue(q)) << q;
    ASSERT_TRUE(eventually([&] {
        return s.Queue("format") && s.Queue("slack") && s.Queue("pagerduty") &&
               s.Queue("victorops") && s.Queue("sms") &&
               !log->WithMsg("subscribed to pagerduty message queue").empty() &&
               !log->WithMsg("subscribed to SMS message queue").empty() &&
               !log->WithMsg("subscribed to alert formatting message queue").empty();
    })) << log->AllText();
    // max_workers 0: no client, no dispatcher.
    EXPECT_FALSE(s.Queue("email"));
    EXPECT_FALSE(s.Queue("webhook"));
    EXPECT_FALSE(s.Webhook());
    EXPECT_FALSE(s.Email());
    EXPECT_TRUE(s.Format());

    // The state queues, the format, sms and pagerduty (given a tag) queues
    // are consumed; slack and victorops ("nosub") are only published to.
    auto id = s.State()->InstanceID(Context());
    ASSERT_TRUE(id);
    std::map<std::string, int> want = {
        {"tv.state." + u + "." + *id, 1}, {"tv.state." + u, 1}, {"tv.control." + u, 1},
        {"tv.format." + u, 1},  {"tv.pagerduty." + u, 1}, {"tv.slack." + u, 0},
        {"tv.victorops." + u, 0}, {"tv.sms." + u, 1},
    };
    for (auto& [q, n] : want) EXPECT_EQ(consumers(q), n) << q;
    // The consumer tags, where this run may use the broker's own tools.
    auto tags = consumerTags(u);
    if (!tags.empty()) {
        EXPECT_EQ(tags["tv.state." + u + "." + *id], "tarnvale");
        EXPECT_EQ(tags["tv.format." + u], "tarnvale");
        EXPECT_EQ(tags["tv.pagerduty." + u], "pd-" + u);
    }

    // The initialise request went out before the "first" queue was consumed,
    // and that consumer then took it.
    auto entries = log->Entries();
    size_t req = SIZE_MAX, sub = SIZE_MAX;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].msg == "requesting shared state initialization...") req = i;
        if (entries[i].msg == "subscribed to shared state message queue" &&
            entries[i].fields["queue"] == "first") {
            sub = i;
        }
    }
    ASSERT_NE(req, SIZE_MAX);
    ASSERT_NE(sub, SIZE_MAX);
    EXPECT_LT(req, sub);
    EXPECT_TRUE(eventually([&] {
        return s.Tel()->Stats->Get(s.Tel()->Metric(Context(), "state_init", "state", "init",
                                                   "operations")) ==
               std::optional<stats::MetricValue>(uint64_t{1});
    })) << log->AllText();

    s.Close();
    EXPECT_EQ(consumers("tv.format." + u), 0);
    deleteQueues(u);
    config::ResetForTest();
}

TEST(WiringIntegration, NosubStateAndFormatQueuesAreOnlyPublishedTo) {
    std::string u = rabbitmq::UniqueName("n");
    TempDir dir;
    config::ResetForTest();
    for (auto& [k, v] : testSettings(u, dir.Path())) config::Set(k, v);
    config::Set("brevanto/db/connection", "postgres://nobody@127.0.0.1:1/none?connect_timeout=1");
    config::Set("brevanto/service/tarnvale/state/mq/consumer_tag", "nosub");
    config::Set("brevanto/service/tarnvale/format/mq/consumer_tag", "nosub");
    for (const char* sec : kSections) {
        config::Set(std::string("brevanto/service/tarnvale/") + sec + "/mq/max_workers", "0");
    }
    auto log = std::make_shared<testsupport::CaptureLog>();
    Parts p;
    p.NewVQ = [](auto) { return std::shared_ptr<vq::Client>(); };
    auto srv = NewServer(log, nullptr, p);
    ASSERT_TRUE(srv);
    Server& s = **srv;
    ASSERT_FALSE(s.ConnectSQL());
    ASSERT_FALSE(s.ConnectMQ());
    ASSERT_TRUE(eventually([&] { return s.Queue("format") != nullptr; }));
    EXPECT_FALSE(s.Format());
    EXPECT_TRUE(log->WithMsg("requesting shared state initialization...").empty());
    auto id = s.State()->InstanceID(Context());
    ASSERT_TRUE(id);
    for (std::string q : {"tv.state." + u + "." + *id, "tv.state." + u, "tv.control." + u,
                          "tv.format." + u}) {
        EXPECT_EQ(consumers(q), 0) << q;
    }
    s.Close();
    deleteQueues(u);
    config::ResetForTest();
}

// A free loopback port (free when it was asked; good enough for a child
// that binds it a moment later).
uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

std::string envName(const std::string& key) {
    std::string n = key;
    for (char& c : n) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == '/' || c == '-') c = '_';
    }
    return n;
}

// The program as a child process, configured through its environment.
class Service {
public:
    Service(const std::map<std::string, std::string>& settings, const std::string& dir)
        : output_(dir + "/output.txt") {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        for (auto& [k, v] : settings) env.push_back(envName(k) + "=" + v);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> envp;
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            char* argv[] = {const_cast<char*>(TARNVALE_BINARY), nullptr};
            execve(TARNVALE_BINARY, argv, envp.data());
            _exit(127);
        }
    }
    ~Service() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Signals the process and waits for its exit status.
    int Stop(int sig = SIGTERM) {
        kill(pid_, sig);
        return Wait();
    }
    // Waits (bounded) for the process to end on its own; -1 when it did not.
    int Wait(std::chrono::seconds bound = 120s) {
        int st = 0;
        if (!eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, bound)) return -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    std::string Output() const {
        std::ifstream in(output_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string output_;
    pid_t pid_ = -1;
    int status_ = -1;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A publisher on one queue section of the test's settings.
std::shared_ptr<mq::Client> publisher(const std::map<std::string, std::string>& s,
                                      const std::string& sec) {
    auto c = std::make_shared<mq::Config>();
    auto key = [&](const std::string& k) { return s.at("brevanto/service/tarnvale/" + sec + "/mq/" + k); };
    c->Host = key("host");
    c->User = key("user");
    c->Password = key("password");
    c->Exchange = "amq.direct";
    c->ExchangeType = "direct";
    c->Queue = key("queue");
    c->BindingKey = key("binding_key");
    c->Durable = true;
    c->NoWait = true;
    c->Timeout = 10s;
    c->ReconnectDelay = 200ms;
    auto cli = mq::NewClient(c, nullptr, nullptr);
    return cli ? *cli : nullptr;
}

int64_t countRows(const std::string& dsn, const std::string& query) {
    auto pool = platform::pg::Open("postgres", dsn);
    if (!pool) return -1;
    int64_t n = -1;
    (void)(*pool)->QueryRowContext(Context(), query).Scan({&n});
    (*pool)->Close();
    return n;
}

class BinaryIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        u = rabbitmq::UniqueName("b");
        ASSERT_FALSE(db.Error()) << db.Error().Text();
        settings = testSettings(u, dir.Path());
        port = freePort();
        settings["brevanto/service/tarnvale/server/address"] = "127.0.0.1:" + std::to_string(port);
        settings["brevanto/db/connection"] = db.DSN();
        settings["brevanto/service/tarnvale/webhook/client/retries"] = "0";
    }
    void TearDown() override { deleteQueues(u); }

    bool healthy() {
        auto r = testclient::Fetch(port, "GET", "/health");
        return r && r->status == 200;
    }
    std::string logText() { return readFile(dir.Path() + "/tarnvale_error.log"); }
    // Account 1 and contact group 10 (window in seconds) with one webhook
    // contact to url.
    void addGroup(const std::string& url, int window) {
        std::string info = R"({"url":")" + url + R"(","method":"POST","format":"json"})";
        ASSERT_EQ(db.Exec("INSERT INTO accounts VALUES (1, 'Acme', 'UTC', 'https://acme.example', 'active')"), "");
        ASSERT_EQ(db.Exec("INSERT INTO contact_groups (contact_group_id, account_id, agg_window) VALUES (10, 1, $1)",
                          {window}),
                  "");
        ASSERT_EQ(db.Exec("INSERT INTO contact_group_custom_contacts VALUES (10, 100, 'http', $1, true)", {info}),
                  "");
    }
    // Waits until the service serves HTTP and its format and webhook queues
    // are consumed.
    void waitWired(Service& svc) {
        ASSERT_TRUE(eventually([&] { return healthy(); })) << svc.Output() << logText();
        ASSERT_TRUE(eventually([&] {
            std::string text = logText();
            return text.find("subscribed to alert formatting message queue") != std::string::npos &&
                   text.find("subscribed to webhook message queue") != std::string::npos;
        })) << logText();
    }
    // The program's own output holds no sanitizer report.
    static void expectClean(const Service& svc) {
        EXPECT_EQ(svc.Output().find("Sanitizer"), std::string::npos) << svc.Output();
    }
    int64_t rows(const std::string& query) { return countRows(db.DSN(), query); }

    std::string u;
    TempDir dir;
    testing::TestDatabase db{"host_binary"};
    std::map<std::string, std::string> settings;
    uint16_t port = 0;
};

TEST_F(BinaryIntegration, AlertReachesWebhookAndBadBodyIsRecorded) {
    auto hook = httpmock::Server::Start();
    ASSERT_TRUE(hook);
    addGroup((*hook)->URL() + "/hook", 0);
    Service svc(settings, dir.Path());
    waitWired(svc);

    auto pub = publisher(settings, "format");
    ASSERT_TRUE(pub);
    mq::Message m;
    m.ContentType = "application/json";
    m.Body = R"({"alerts":[{"alert_id":"a1","agent":"probe","status":"down"}],)"
             R"("account_id":1,"contact_group_id":"10","notification_attempt_id":77})";
    // Until the shared state holds the group the message fails: publish
    // again until the webhook stand-in has it.
    bool got = eventually([&] {
        if (!(*hook)->WaitRequests(1, 0s).empty()) return true;
        (void)pub->Pub(Context(), m);
        return !(*hook)->WaitRequests(1, 2s).empty();
    });
    ASSERT_TRUE(got) << logText();
    auto reqs = (*hook)->WaitRequests(1);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/hook");
    EXPECT_NE(reqs[0].body.find(R"("notification_attempt_id":77)"), std::string::npos) << reqs[0].body;
    EXPECT_NE(reqs[0].body.find(R"("alert_id":"a1")"), std::string::npos) << reqs[0].body;
    EXPECT_NE(reqs[0].body.find(R"("brevanto_ref")"), std::string::npos) << reqs[0].body;

    // A body that is no JSON is rejected and recorded as a service error.
    mq::Message bad;
    bad.Body = "this is not json";
    ASSERT_FALSE(pub->Pub(Context(), bad));
    EXPECT_TRUE(eventually([&] {
        return countRows(db.DSN(), "SELECT count(*) FROM errors WHERE generated_by = 'tarnvale-format'") == 1;
    })) << logText();
    (void)pub->Close();

    EXPECT_EQ(svc.Stop(SIGTERM), 0) << svc.Output();
    std::string text = logText();
    EXPECT_NE(text.find("server shutting down"), std::string::npos);
    expectClean(svc);
}

TEST_F(BinaryIntegration, HeldAlertIsSentOnceWithItsRecordsAndAFailureIsRecorded) {
    auto hook = httpmock::Server::Start();
    ASSERT_TRUE(hook);
    (*hook)->SetHandler([](const httpmock::Request&) { return httpmock::Answer(500, "down"); });
    addGroup((*hook)->URL() + "/hook", 1);
    ASSERT_EQ(db.Exec("INSERT INTO q8_alerts VALUES ('held-1')"), "");
    Service svc(settings, dir.Path());
    waitWired(svc);

    auto pub = publisher(settings, "format");
    ASSERT_TRUE(pub);
    mq::Message m;
    m.Body = R"({"alerts":[{"alert_id":"held-1","agent":"probe","rule_type":"opensearch"}],)"
             R"("account_id":1,"contact_group_id":10})";
    // Until the shared state holds the group, the message is refused;
    // once it is filed into the window nothing more is published.
    ASSERT_TRUE(eventually([&] {
        if (logText().find("alert formatting delivery message delivered") != std::string::npos) return true;
        (void)pub->Pub(Context(), m);
        return eventually(
            [&] { return logText().find("alert formatting delivery message delivered") != std::string::npos; }, 2s);
    })) << logText();
    // The window ends: one attempt with its alert, one request, and the
    // failed request recorded against that attempt.
    ASSERT_TRUE(eventually([&] {
        return rows("SELECT count(*) FROM notification_errors") == 1;
    })) << logText();
    EXPECT_EQ(rows("SELECT count(*) FROM notification_attempts WHERE contact_group_id = 10"), 1);
    EXPECT_EQ(rows("SELECT count(*) FROM notification_q8_alerts WHERE alert_id = 'held-1'"), 1);
    EXPECT_EQ(rows("SELECT count(*) FROM notification_errors e JOIN notification_attempts a "
                   "USING (notification_attempt_id) WHERE e.response_code = '500'"),
              1);
    auto reqs = (*hook)->WaitRequests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].body.find(R"("alert_id":"held-1")"), std::string::npos) << reqs[0].body;
    (void)pub->Close();
    EXPECT_EQ(svc.Stop(SIGTERM), 0) << svc.Output();
    expectClean(svc);
}

TEST_F(BinaryIntegration, StopSignalDuringDeliveryLetsItFinish) {
    auto hook = httpmock::Server::Start();
    ASSERT_TRUE(hook);
    addGroup((*hook)->URL() + "/hook", 0);
    Service svc(settings, dir.Path());
    waitWired(svc);
    auto pub = publisher(settings, "format");
    ASSERT_TRUE(pub);
    // Answers are held until released: the first request that arrives is
    // the delivery in progress.
    (*hook)->SetHandler([](const httpmock::Request&) { return httpmock::Answer::Held(); });
    mq::Message m;
    m.Body = R"({"alerts":[{"alert_id":"t1"}],"account_id":1,"contact_group_id":10,)"
             R"("notification_attempt_id":5})";
    ASSERT_TRUE(eventually([&] {
        if ((*hook)->WaitHeld(1, 0s)) return true;
        (void)pub->Pub(Context(), m);
        return (*hook)->WaitHeld(1, 2s);
    })) << logText();
    (void)pub->Close();
    int status = -1;
    std::thread stopper([&] { status = svc.Stop(SIGTERM); });
    ASSERT_TRUE(eventually([&] { return logText().find("server shutting down") != std::string::npos; }));
    (*hook)->Release();
    stopper.join();
    EXPECT_EQ(status, 0) << svc.Output();
    // The delivery either finished or went back to the broker, where the
    // next instance finds it: it is never dropped.
    bool delivered = logText().find("webhook delivery message delivered") != std::string::npos;
    EXPECT_TRUE(delivered || consumers("tv.webhook." + u, true) >= 1) << logText();
    expectClean(svc);
}

TEST_F(BinaryIntegration, ListenerThatCannotStartExitsWithOne) {
    // The port is taken by a listener of the test.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    settings["brevanto/service/tarnvale/server/address"] = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    Service svc(settings, dir.Path());
    EXPECT_EQ(svc.Wait(), 1) << svc.Output() << logText();
    close(fd);
    std::string text = logText();
    EXPECT_NE(text.find("server unable to start listening on"), std::string::npos) << text;
    EXPECT_NE(text.find("server closing"), std::string::npos) << text;
}

TEST_F(BinaryIntegration, BrokerDownAtStartRetriesWithoutHTTPAndStopsOnSignal) {
    for (auto& [k, v] : settings) {
        if (k.ends_with("/mq/host")) v = "127.0.0.1:1";
    }
    Service svc(settings, dir.Path());
    ASSERT_TRUE(eventually([&] {
        return logText().find("unable to connect to shared state message queue") != std::string::npos;
    })) << svc.Output();
    EXPECT_FALSE(healthy());
    EXPECT_EQ(svc.Stop(SIGINT), 0) << svc.Output();
    expectClean(svc);
}

}  // namespace
}  // namespace tarnvale::server
