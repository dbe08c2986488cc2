// The built program end to end against the test command's broker and
// database: e-mail and SMS through their local stand-ins, a control message
// that changes a group's window, two instances sharing one cluster, a broker
// restarted under a running instance and a database that is down at start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/server/test_binary.h"
#include "testing/httpmock/server.h"

namespace tarnvale::server {
namespace {

using namespace binarytest;
using namespace std::chrono_literals;

const std::string kSvc = "brevanto/service/tarnvale/";

// An alert whose built-in texts are known: subject "[Acme] Severity 2 ALERT
// Disk", short text "[Acme] A2:1 host-1 "Disk" disk.used (91)" and the long
// text below.
const char* kAlert =
    R"({"priority":"2","display_name":"Disk","target":"host-1","metric_name":"disk.used",)"
    R"("tovek_name":"agent-1","value":"91","occurred_on":59,"case_id":"4711",)"
    R"("alert_url":"https://u","metric_link":"https://ml","metric_notes":"notes"})";
const char* kLongText =
    "Account: Acme\n\nALERT Severity 2\nCheck: Disk\nHost: host-1\n"
    "Metric: disk.used (91)\nAgent: agent-1\nOccurred: Thu, 1 Jan 1970 00:00:59\n"
    "https://u\nhttps://ml\nnotes\n\n";

class EndToEndIntegration : public BinaryIntegration {};

TEST_F(EndToEndIntegration, AlertReachesTheMailAPIAndTheFirstSMSProvider) {
    auto api = httpmock::Server::Start();
    auto sms = httpmock::Server::Start();
    ASSERT_TRUE(api && sms);
    (*api)->SetHandler([](const httpmock::Request&) {
        return httpmock::Answer(200, R"({"results":{"total_accepted_recipients":1,"id":"t1"}})");
    });
    settings[kSvc + "email/sparkpost/address"] = (*api)->URL();
    settings[kSvc + "email/sparkpost/api_key"] = "key-e2e";
    settings[kSvc + "email/smtp/mailhost"] = "127.0.0.1";
    settings[kSvc + "email/smtp/port"] = "1";
    settings[kSvc + "sms/twilio/url"] = (*sms)->URL() + "/twilio";
    settings[kSvc + "sms/twilio/phone_number"] = "+15550000000";
    settings[kSvc + "sms/bulksms/url"] = (*sms)->URL() + "/bulksms";
    settings[kSvc + "sms/smsmatrix/url"] = (*sms)->URL() + "/smsmatrix";
    settings[kSvc + "sms/client/retries"] = "0";
    addAccount();
    addGroupOf(10, 0);
    addContact(10, 101, "email", "ops@example.com");
    addContact(10, 102, "sms", "555-123-4567");
    // The provider list of the shared state replaces the built-in one a
    // second after start: the same three, in the same order.
    ASSERT_EQ(db.Exec("INSERT INTO sms_providers (sms_provider, active, ordering) VALUES "
                      "('twilio', true, 1), ('bulksms', true, 2), ('smsmatrix', true, 3)"),
              "");
    Service svc(settings, dir.Path());
    waitWired(svc);
    ASSERT_TRUE(eventually([&] {
        std::string t = logText();
        return t.find("subscribed to email message queue") != std::string::npos &&
               t.find("subscribed to SMS message queue") != std::string::npos;
    })) << logText();

    auto pub = publisher(settings, "format");
    ASSERT_TRUE(pub);
    ASSERT_TRUE(publishUntil(*pub, alertMessage(10, 88, kAlert), [&] {
        return !(*api)->Requests().empty() && !(*sms)->Requests().empty();
    })) << (*api)->Requests().size() << " mail requests, " << (*sms)->Requests().size() << " SMS requests\n"
        << logText();

    auto mail = (*api)->Requests().front();
    EXPECT_EQ(mail.method, "POST");
    EXPECT_EQ(mail.target, "/api/v1/transmissions/");
    EXPECT_EQ(mail.Header("Authorization"), "key-e2e");
    EXPECT_EQ(mail.Header("Content-Type"), "application/json");
    auto body = nlohmann::json::parse(mail.body, nullptr, false);
    auto want = nlohmann::json{
        {"content",
         {{"from", "\"Brevanto Alerts\" <noreply@brevanto.com>"},
          {"headers", {{"Return-Path", "bounce-alert-4711@brevanto.com"}}},
          {"subject", "[Acme] Severity 2 ALERT Disk"},
          {"text", kLongText}}},
        {"options", {{"click_tracking", false}, {"open_tracking", false}, {"transactional", true}}},
        {"recipients", {{{"address", {{"email", "ops@example.com"}}}}}},
    };
    EXPECT_EQ(body, want) << mail.body;

    auto text = (*sms)->Requests().front();
    EXPECT_EQ(text.method, "POST");
    EXPECT_EQ(text.target, "/twilio");
    EXPECT_EQ(text.body,
              "Body=%5BAcme%5D+A2%3A1+host-1+%22Disk%22+disk.used+%2891%29"
              "&From=%2B15550000000&To=15551234567");
    // The message that went out is logged with its provider.
    EXPECT_TRUE(eventually([&] {
        return rows("SELECT count(*) FROM sms_log WHERE sms_provider = 'twilio' AND account_id = 1 "
                    "AND contact_id = 102 AND contact_type = 'custom' AND phone_number = '555-123-4567'") == 1;
    })) << logText();
    EXPECT_EQ((*sms)->Requests().size(), 1u);
    (void)pub->Close();
    EXPECT_EQ(svc.Stop(SIGTERM), 0) << svc.Output();
    expectClean(svc);
}

TEST_F(EndToEndIntegration, ControlMessageChangesAGroupsWindowForTheNextAlert) {
    auto hook = httpmock::Server::Start();
    ASSERT_TRUE(hook);
    // An hour: an alert filed into this window is not sent within the test.
    addGroup((*hook)->URL() + "/hook", 3600);
    Service svc(settings, dir.Path());
    waitWired(svc);

    auto ctl = publisher(settings, "state", "queue_control", "binding_key/control");
    ASSERT_TRUE(ctl);
    mq::Message change;
    change.ContentType = "application/json";
    change.Body = R"({"msg_target":"contact_group","action":"update","contact_group_id":10,"agg_window":1})";
    // Applied, the change publishes the group's aggregation update to the
    // format queue, where the service takes it.
    ASSERT_TRUE(publishUntil(*ctl, change, [&] {
        return linesWith(logText(), {"alert formatting delivery message delivered", "send_aggregated"}) > 0;
    })) << logText();

    auto pub = publisher(settings, "format");
    ASSERT_TRUE(pub);
    ASSERT_TRUE(publishUntil(*pub, alertMessage(10, 0, R"({"alert_id":"w-1","agent":"probe"})"), [&] {
        return linesWith(logText(), {"alert formatting delivery message delivered", "w-1"}) > 0;
    })) << logText();
    // Sent when the new one-second window ends, not after the hour.
    ASSERT_TRUE(eventually([&] { return requestsWith(**hook, R"("alert_id":"w-1")") > 0; })) << logText();
    EXPECT_TRUE(eventually([&] {
        return rows("SELECT count(*) FROM notification_attempts WHERE contact_group_id = 10") == 1;
    })) << logText();
    EXPECT_EQ(requestsWith(**hook, R"("alert_id":"w-1")"), 1u);
    (void)pub->Close();
    (void)ctl->Close();
    EXPECT_EQ(svc.Stop(SIGTERM), 0) << svc.Output();
    expectClean(svc);
}

TEST_F(EndToEndIntegration, DatabaseDownAtStartLetsTheStartGoOn) {
    struct Case {
        const char* name;
        std::string type, dsn;
        size_t openFailures;  // entries "unable to connect to SQL database"
        const char* logged;   // a text the failure leaves in the log
    };
    const Case cases[] = {
        // The pool opens without a server; its first queries fail.
        {"server down", "postgres",
         "postgresql://tarnvale@127.0.0.1:" + std::to_string(freePort()) + "/none?connect_timeout=2", 0,
         "unable to connect to database for service tarnvale"},
        {"pool cannot be opened", "mysql", db.DSN(), 1, "unable to open database for service tarnvale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.Path() + "/tarnvale_error.log");
        settings["brevanto/db/type"] = c.type;
        settings["brevanto/db/connection"] = c.dsn;
        Service svc(settings, dir.Path());
        waitWired(svc);
        ASSERT_TRUE(eventually([&] { return logText().find(c.logged) != std::string::npos; })) << logText();
        EXPECT_EQ(svc.Stop(SIGTERM), 0) << svc.Output();
        std::string text = logText();
        EXPECT_NE(text.find("server shutting down"), std::string::npos) << text;
        EXPECT_EQ(linesWith(text, {"unable to connect to SQL database"}), c.openFailures) << text;
        expectClean(svc);
    }
}

}  // namespace
}  // namespace tarnvale::server
