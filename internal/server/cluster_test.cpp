// The built program as a cluster member: two instances sharing the test
// command's broker and database send each notification once, and an
// instance whose broker (a private node) restarts consumes every queue and
// publishes to its publish-only queues again.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "internal/server/test_binary.h"
#include "testing/httpmock/server.h"

namespace tarnvale::server {
namespace {

using namespace binarytest;
using namespace std::chrono_literals;

const std::string kSvc = "brevanto/service/tarnvale/";

std::string alertOf(const std::string& id) { return R"({"alert_id":")" + id + R"(","agent":"probe"})"; }

class ClusterIntegration : public BinaryIntegration {};

TEST_F(ClusterIntegration, TwoInstancesSendEachNotificationOnce) {
    auto hook = httpmock::Server::Start();
    ASSERT_TRUE(hook);
    addGroup((*hook)->URL() + "/hook", 0);
    addGroupOf(11, 1);
    addContact(11, 110, "http",
               R"({"url":")" + (*hook)->URL() + R"(/held","method":"POST","format":"json"})");

    // The second instance: the same queues and database, a state directory,
    // logs and HTTP port of its own.
    TempDir dir2;
    auto settings2 = settings;
    uint16_t port2 = freePort();
    settings2[kSvc + "server/address"] = "127.0.0.1:" + std::to_string(port2);
    settings2[kSvc + "state/path"] = dir2.Path() + "/state";
    settings2[kSvc + "stats/file"] = dir2.Path() + "/stats.json";
    settings2[kSvc + "log/file"] = dir2.Path() + "/tarnvale.log";
    auto logText2 = [&] { return readFile(dir2.Path() + "/tarnvale_error.log"); };

    Service one(settings, dir.Path());
    waitWired(one);
    Service two(settings2, dir2.Path());
    ASSERT_TRUE(eventually([&] {
        std::string t = logText2();
        return t.find("subscribed to alert formatting message queue") != std::string::npos &&
               t.find("subscribed to webhook message queue") != std::string::npos;
    })) << logText2();

    // Both instances take format messages; until each holds the shared state
    // a message it takes fails, so probes go out until both delivered one.
    auto pub = publisher(settings, "format");
    ASSERT_TRUE(pub);
    const std::string delivered = "alert formatting delivery message delivered";
    ASSERT_TRUE(publishUntil(*pub, alertMessage(10, 1, alertOf("probe")), [&] {
        return linesWith(logText(), {delivered, "probe"}) > 0 && linesWith(logText2(), {delivered, "probe"}) > 0;
    })) << logText() << logText2();

    // Notifications with attempt identifiers, each published once.
    constexpr int kCount = 20;
    for (int i = 1; i <= kCount; ++i) {
        ASSERT_FALSE(pub->Pub(Context(), alertMessage(10, 1000 + i, alertOf("n-" + std::to_string(i)))));
    }
    // An alert held for the one-second window of group 11.
    ASSERT_FALSE(pub->Pub(Context(), alertMessage(11, 0, alertOf("held-2"))));

    auto allSent = [&] {
        for (int i = 1; i <= kCount; ++i) {
            if (requestsWith(**hook, R"("alert_id":"n-)" + std::to_string(i) + "\"") == 0) return false;
        }
        return requestsWith(**hook, R"("alert_id":"held-2")") > 0;
    };
    ASSERT_TRUE(eventually(allSent)) << logText() << logText2();
    // A second send would follow within a few windows: give it that time.
    std::this_thread::sleep_for(3s);
    for (int i = 1; i <= kCount; ++i) {
        std::string id = "n-" + std::to_string(i);
        EXPECT_EQ(requestsWith(**hook, R"("alert_id":")" + id + "\""), 1u) << id;
        EXPECT_EQ(requestsWith(**hook, R"("notification_attempt_id":)" + std::to_string(1000 + i)), 1u) << id;
    }
    EXPECT_EQ(requestsWith(**hook, R"("alert_id":"held-2")"), 1u);
    EXPECT_EQ(rows("SELECT count(*) FROM notification_attempts WHERE contact_group_id = 11"), 1);
    size_t held = 0;
    for (auto& r : (*hook)->Requests()) held += r.target == "/held";
    EXPECT_EQ(held, 1u);

    (void)pub->Close();
    EXPECT_EQ(two.Stop(SIGTERM), 0) << two.Output();
    EXPECT_EQ(one.Stop(SIGTERM), 0) << one.Output();
    expectClean(one);
    expectClean(two);
}

TEST_F(ClusterIntegration, BrokerRestartedWhileRunning) {
    rabbitmq::Node node("host-restart", 5697, 25697, 4397);
    ASSERT_FALSE(node.Start());
    for (auto& [k, v] : settings) {
        if (k.ends_with("/mq/host")) v = node.Host();
    }
    auto hook = httpmock::Server::Start();
    ASSERT_TRUE(hook);
    addGroup((*hook)->URL() + "/hook", 0);
    // A contact whose queue this service only publishes to ("nosub").
    addContact(10, 103, "slack", R"({"channel":"#ops"})");
    Service svc(settings, dir.Path());
    waitWired(svc);

    const std::string slack = settings[kSvc + "slack/mq/queue"];
    auto slackDepth = [&] { return consumers(slack, true, node.URL()); };
    auto pub = publisher(settings, "format");
    ASSERT_TRUE(pub);
    ASSERT_TRUE(publishUntil(*pub, alertMessage(10, 1, alertOf("r-1")), [&] {
        return requestsWith(**hook, "r-1") > 0 && slackDepth() >= 1;
    })) << logText();

    // Every queue the service consumes, the "all" queue of its instance
    // included.
    std::vector<std::string> consumed;
    for (std::string sec : {"format", "webhook", "email", "sms"}) consumed.push_back(settings[kSvc + sec + "/mq/queue"]);
    consumed.push_back(settings[kSvc + "state/mq/queue"]);
    consumed.push_back(settings[kSvc + "state/mq/queue_control"]);
    auto listedQueues = node.Ctl({"-q", "list_queues", "name", "--no-table-headers"});
    std::istringstream names(listedQueues.out);
    for (std::string n; names >> n;) {
        if (n.starts_with(settings[kSvc + "state/mq/queue"] + ".")) consumed.push_back(n);
    }
    ASSERT_EQ(consumed.size(), 7u) << listedQueues.out;
    for (auto& q : consumed) EXPECT_EQ(consumers(q, false, node.URL()), 1) << q;

    ASSERT_FALSE(node.StopApp());
    ASSERT_FALSE(node.StartApp());

    for (auto& q : consumed) {
        EXPECT_TRUE(eventually([&] { return consumers(q, false, node.URL()) == 1; }))
            << q << svc.Output() << logText();
    }
    // Deliveries go on, and the publish-only queue is published to again.
    int64_t before = slackDepth();
    ASSERT_GE(before, 0);
    ASSERT_TRUE(publishUntil(*pub, alertMessage(10, 2, alertOf("r-2")), [&] {
        return requestsWith(**hook, "r-2") > 0 && slackDepth() > before;
    })) << svc.Output() << logText();

    (void)pub->Close();
    EXPECT_EQ(svc.Stop(SIGTERM), 0) << svc.Output();
    expectClean(svc);
    deleteQueues(u, node);
}

}  // namespace
}  // namespace tarnvale::server
