// The whole service against the test command's broker and database: the
// queue wiring in process, and the built program as a child process.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
#include "internal/server/test_binary.h"
#include "testing/httpmock/server.h"
#include "testing/postgres/database.h"
#include "testing/rabbitmq/broker.h"
#include "testing/support/capture_log.h"
#include "testing/support/silent_listener.h"

namespace tarnvale::server {
namespace {

using namespace std::chrono_literals;
using namespace binarytest;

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
    if (delivered) return;
    // Given back: the next start delivers it.
    (*hook)->SetHandler([](const httpmock::Request&) { return httpmock::Answer(200); });
    Service again(settings, dir.Path());
    EXPECT_TRUE(eventually([&] { return (*hook)->Requests().size() >= 2; })) << logText();
    EXPECT_NE((*hook)->Requests().back().body.find(R"("alert_id":"t1")"), std::string::npos);
    EXPECT_EQ(again.Stop(SIGTERM), 0) << again.Output();
    expectClean(again);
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

// A stop while the format queue's broker takes the connection and says
// nothing ends that dial at once: the program exits with status 0, dials
// nothing more, and its log ends with the stop's last entry.
TEST_F(BinaryIntegration, StopSignalDuringASilentHandshakeEnds) {
    testsupport::SilentListener silent;
    ASSERT_TRUE(silent.Ok());
    settings["brevanto/service/tarnvale/format/mq/host"] = silent.Address();
    Service svc(settings, dir.Path());
    ASSERT_TRUE(eventually([&] { return healthy(); })) << svc.Output() << logText();
    ASSERT_TRUE(eventually([&] { return silent.Accepted() >= 1; })) << logText();
    // Once the instance's own initialisation is over: a stop during it is
    // the shared state's to end.
    ASSERT_TRUE(eventually([&] {
        auto st = testclient::Fetch(port, "GET", "/stats");
        if (!st) return false;
        auto doc = nlohmann::json::parse(st->body, nullptr, false);
        if (!doc.is_object()) return false;
        // Counted as done (state_init) or failed (state_error of "init").
        for (auto& [name, v] : doc.items()) {
            bool init = name.starts_with("state_init|") ||
                        (name.starts_with("state_error|") &&
                         name.find("operation:init") != std::string::npos);
            if (init && v.is_object() && v["_value"].is_number() && v["_value"].get<int64_t>() >= 1) {
                return true;
            }
        }
        return false;
    })) << logText();
    const int accepted = silent.Accepted();
    auto start = std::chrono::steady_clock::now();
    int status = svc.Stop(SIGTERM);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 0) << svc.Output();
    std::string text = logText();
    // A dial that kept to the handshake's own limit would hold the stop for
    // up to 30 s.
    EXPECT_LT(took, 20s) << text;
    EXPECT_EQ(silent.Accepted(), accepted);
    size_t stop = text.find("server shutting down");
    ASSERT_NE(stop, std::string::npos) << text;
    EXPECT_EQ(text.find("unable to connect to alert formatting message queue", stop), std::string::npos)
        << text;
    EXPECT_NE(lastLine(text).find("server stopped"), std::string::npos) << text;
    expectClean(svc);
}

}  // namespace
}  // namespace tarnvale::server
