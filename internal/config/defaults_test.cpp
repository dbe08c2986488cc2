// The built-in defaults, written out here from the key tables so that a
// slip in the table that generates the getters shows.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "internal/config/config.h"
#include "internal/config/test_env.h"

namespace tarnvale::config {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A value with its type, so that a getter of the wrong type shows too.
std::string show(const std::string& v) {
    return "text \"" + v + "\"";
}
std::string show(Duration v) {
    return "duration " + std::to_string(v.count()) + "ns";
}
std::string show(int64_t v) {
    return "int " + std::to_string(v);
}
std::string show(uint64_t v) {
    return "uint " + std::to_string(v);
}
std::string show(uint16_t v) {
    return "uint16 " + std::to_string(v);
}
std::string show(bool v) {
    return v ? "bool true" : "bool false";
}

struct Case {
    const char* getter;
    std::function<std::string()> got;
    std::string want;
};
#define CASE(G, W)                            \
    Case {                                    \
#G, [] { return show(G()); }, show(W) \
    }

class DefaultsTest : public testing::StoreTest {};

TEST_F(DefaultsTest, OtherSections) {
    const Case cases[] = {
        // Logs.
        CASE(LogLevel, "info"s),
        CASE(LogFile, "/var/log/brevanto/tarnvale.log"s),
        CASE(LogSize, int64_t{500}),
        CASE(LogName, "tarnvale"s),
        CASE(LogWorkers, uint64_t{8}),
        CASE(LogChannel, uint64_t{65535}),
        // Clients.
        CASE(EmailClientTimeout, Duration(30s)),
        CASE(EmailClientRetrySleep, Duration(1s)),
        CASE(SMSClientTimeout, Duration(30s)),
        CASE(SMSClientCertificatePath, "/www/etc/ssl"s),
        CASE(SMSClientLocalKey, ""s),
        CASE(SMSClientLocalCert, ""s),
        CASE(SMSClientCACert, ""s),
        CASE(SMSClientRetries, int64_t{1}),
        CASE(SMSClientRetrySleep, Duration(1s)),
        CASE(WebhookClientTimeout, Duration(30s)),
        CASE(WebhookClientCertificatePath, "/www/etc/ssl"s),
        CASE(WebhookClientLocalKey, ""s),
        CASE(WebhookClientLocalCert, ""s),
        CASE(WebhookClientCACert, ""s),
        CASE(WebhookClientSalt, ""s),
        CASE(WebhookClientRetries, int64_t{1}),
        CASE(WebhookClientRetrySleep, Duration(1s)),
        CASE(WebhookClientMaxRequests, uint64_t{200}),
        // Service and server.
        CASE(ServiceName, "tarnvale"s),
        CASE(ServiceVersion, ""s),
        CASE(ServiceCommitID, ""s),
        CASE(ServiceBuildTime, ""s),
        CASE(ServiceMaintenance, false),
        CASE(ServerAddress, ":8086"s),
        CASE(ServerTimeout, Duration(30s)),
        CASE(ServerIdleTimeout, Duration(5s)),
        CASE(ServerForceSSL, true),
        // Database, state, stats, trace, vq.
        CASE(
            DBConn,
            "postgres://divirezer@localhost:5432/brevanto?sslmode=disable&binary_parameters=yes&connect_timeout=1"s),
        CASE(DBMaxConns, int64_t{20}),
        CASE(DBType, "postgres"s),
        CASE(StatePath, "/var/tmp/brevanto/tarnvale"s),
        CASE(StateLockRetryDelay, Duration(100ms)),
        CASE(StateLogWrites, false),
        CASE(StatsFile, "/var/log/brevanto/tarnvale_stats.json"s),
        CASE(StatsClearOld, Duration(300s)),
        CASE(TraceWorkers, uint64_t{8}),
        CASE(VQHost, ""s),
        CASE(VQPort, uint16_t{8765}),
        CASE(VQSender, "tarnvale//mem:drop,private,backlog=4096"s),
        CASE(VQPass, ""s),
        CASE(VQExchange, ""s),
        CASE(VQProgram, "prefix:"s),
        // E-mail.
        CASE(EmailNoreplyUserName, "Brevanto Alerts"s),
        CASE(EmailMaxAttempts, int64_t{2}),
        CASE(EmailTemplatePath, "/www/mail-templates"s),
        CASE(EmailSMTPPort, "2525"s),
        CASE(EmailSMTPUsername, ""s),
        CASE(EmailSMTPPassword, ""s),
        CASE(EmailSparkPostAPIKey, ""s),
        CASE(EmailSparkPostTimeout, Duration(30s)),
        CASE(EmailRoroZAAddress1, ""s),
        CASE(EmailRoroZAAddress2, ""s),
        CASE(EmailRoroZACity, ""s),
        CASE(EmailRoroZAState, ""s),
        CASE(EmailRoroZAZipcode, ""s),
        CASE(EmailRoroZAPhone, ""s),
        // Formatting.
        CASE(FormatWebProtocol, "https"s),
        CASE(FormatMaxCaseDetails, int64_t{30}),
        CASE(FormatClearDelay, Duration(300s)),
        // SMS providers.
        CASE(SMSTwilioURL, ""s),
        CASE(SMSTwilioAccountSID, ""s),
        CASE(SMSTwilioAuthToken, ""s),
        CASE(SMSTwilioPhoneNumber, ""s),
        CASE(SMSBulkSMSURL, ""s),
        CASE(SMSBulkSMSUsername, ""s),
        CASE(SMSBulkSMSPassword, ""s),
        CASE(SMSSMSMatrixURL, ""s),
        CASE(SMSSMSMatrixUsername, ""s),
        CASE(SMSSMSMatrixPassword, ""s),
    };
    for (const auto& c : cases) EXPECT_EQ(c.got(), c.want) << c.getter;

    // Deployment defaults: any value will do, but one must be there, and
    // the bounce address keeps the case placeholder.
    for (auto* g : {&EmailNoreplyUser, &EmailSMTPMailhost, &EmailSparkPostAddress, &ServerDomain,
                    &FormatWebDomain, &FormatWebQ8Domain}) {
        EXPECT_FALSE(g().empty());
    }
    EXPECT_TRUE(EmailBounceUser().starts_with("bounce-alert-{CASEID}@"));
}

struct QueueSection {
    const char* name;
    std::string (*host)(), (*user)(), (*pass)(), (*exchange)(), (*exchangeType)(), (*queue)(),
        (*consumerTag)();
    Duration (*timeout)(), (*reconnectDelay)();
    uint64_t (*maxWorkers)();
    std::string (*bindingKey)();  // nullptr for the state section
    const char *wantQueue, *wantBinding, *wantTag;
    uint64_t wantWorkers;
};

TEST_F(DefaultsTest, QueueSections) {
    QueueSection sections[] = {
        {"state", StateMQHost, StateMQUser, StateMQPass, StateMQExchange, StateMQExchangeType,
         StateMQQueue, StateMQConsumerTag, StateMQTimeout, StateMQReconnectDelay, StateMQMaxWorkers,
         nullptr, "brevanto.tarnvale.state", nullptr, "tarnvale", 8192},
        {"format", FormatMQHost, FormatMQUser, FormatMQPass, FormatMQExchange, FormatMQExchangeType,
         FormatMQQueue, FormatMQConsumerTag, FormatMQTimeout, FormatMQReconnectDelay,
         FormatMQMaxWorkers, FormatMQBindingKey, "brevanto.tovi.format", "tovi.format.send",
         "tarnvale", 8192},
        {"webhook", WebhookMQHost, WebhookMQUser, WebhookMQPass, WebhookMQExchange,
         WebhookMQExchangeType, WebhookMQQueue, WebhookMQConsumerTag, WebhookMQTimeout,
         WebhookMQReconnectDelay, WebhookMQMaxWorkers, WebhookMQBindingKey, "brevanto.tovi.http",
         "tovi.http.send", "tarnvale", 8192},
        {"email", EmailMQHost, EmailMQUser, EmailMQPass, EmailMQExchange, EmailMQExchangeType,
         EmailMQQueue, EmailMQConsumerTag, EmailMQTimeout, EmailMQReconnectDelay, EmailMQMaxWorkers,
         EmailMQBindingKey, "brevanto.tovi.email", "tovi.email.send", "tarnvale", 4096},
        {"sms", SMSMQHost, SMSMQUser, SMSMQPass, SMSMQExchange, SMSMQExchangeType, SMSMQQueue,
         SMSMQConsumerTag, SMSMQTimeout, SMSMQReconnectDelay, SMSMQMaxWorkers, SMSMQBindingKey,
         "brevanto.tovi.sms", "tovi.sms.send", "tarnvale", 4096},
        {"slack", SlackMQHost, SlackMQUser, SlackMQPass, SlackMQExchange, SlackMQExchangeType,
         SlackMQQueue, SlackMQConsumerTag, SlackMQTimeout, SlackMQReconnectDelay, SlackMQMaxWorkers,
         SlackMQBindingKey, "brevanto.tovi.slack", "tovi.slack.send", "nosub", 4096},
        {"pagerduty", PagerDutyMQHost, PagerDutyMQUser, PagerDutyMQPass, PagerDutyMQExchange,
         PagerDutyMQExchangeType, PagerDutyMQQueue, PagerDutyMQConsumerTag, PagerDutyMQTimeout,
         PagerDutyMQReconnectDelay, PagerDutyMQMaxWorkers, PagerDutyMQBindingKey,
         "brevanto.tovi.pagerduty", "tovi.pagerduty.send", "nosub", 4096},
        {"victorops", VictorOpsMQHost, VictorOpsMQUser, VictorOpsMQPass, VictorOpsMQExchange,
         VictorOpsMQExchangeType, VictorOpsMQQueue, VictorOpsMQConsumerTag, VictorOpsMQTimeout,
         VictorOpsMQReconnectDelay, VictorOpsMQMaxWorkers, VictorOpsMQBindingKey,
         "brevanto.tovi.victorops", "tovi.victorops.send", "nosub", 4096},
    };
    for (const auto& s : sections) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.host(), "localhost");
        EXPECT_EQ(s.user(), "apunmtj");
        EXPECT_EQ(s.pass(), "mirol");
        EXPECT_EQ(s.exchange(), "amq.direct");
        EXPECT_EQ(s.exchangeType(), "direct");
        EXPECT_EQ(s.timeout(), 30s);
        EXPECT_EQ(s.reconnectDelay(), 1s);
        EXPECT_EQ(s.queue(), s.wantQueue);
        EXPECT_EQ(s.consumerTag(), s.wantTag);
        EXPECT_EQ(s.maxWorkers(), s.wantWorkers);
        if (s.bindingKey) {
            EXPECT_EQ(s.bindingKey(), s.wantBinding);
        }
    }
    EXPECT_EQ(StateMQQueueControl(), "brevanto.tarnvale.alerts");
    EXPECT_EQ(StateMQBindingKeyAll(), "tarnvale.state.send");
    EXPECT_EQ(StateMQBindingKeyFirst(), "tarnvale.state.first");
    EXPECT_EQ(StateMQBindingKeyControl(), "tovi.alerts");
}

}  // namespace
}  // namespace tarnvale::config
