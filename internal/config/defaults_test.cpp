// The built-in defaults, written out here from the key tables so that a
// slip in the table that generates the getters shows.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/test_env.h"

namespace tarnvale::config {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A value with its type, so that a getter of the wrong type shows too.
std::string show(const std::string& v) {
    // The type word in front is what makes a text "8" differ from a number 8 when the two forms
    // are compared.
    return "text \"" + v + "\"";
}
// Printed as a bare count of nanoseconds, so 30s shows as "duration 30000000000ns".
std::string show(Duration v) {
    return "duration " + std::to_string(v.count()) + "ns";
}
// The expected numbers are written as int64_t{500} and the like because a plain 500 is an int,
// which fits several of these overloads equally well and would not compile.
std::string show(int64_t v) {
    return "int " + std::to_string(v);
}
std::string show(uint64_t v) {
    return "uint " + std::to_string(v);
}
// Kept apart from the 64-bit form so that VQPort has to return a uint16_t: "uint16 8765" is not
// "uint 8765".
std::string show(uint16_t v) {
    return "uint16 " + std::to_string(v);
}
// A bare string literal would land here, since a pointer converts to bool more readily than to
// std::string. That is why the expected texts carry the s suffix.
std::string show(bool v) {
    return v ? "bool true" : "bool false";
}

// One expectation. The wanted form is fixed when the table is built, while got reads the setting
// later, when the loop calls it.
struct Case {
    const char* getter;
    std::function<std::string()> got;
    std::string want;
};
// Takes the name for the message and the call from the same word, so they cannot drift apart. The
// getter's return type picks the overload of show, and a getter whose type changed fails even if
// its number is the same.
#define CASE(G, W)                            \
    Case {                                    \
#G, [] { return show(G()); }, show(W) \
    }

class DefaultsTest : public testing::StoreTest {};

// Covers the settings outside the queue sections. The values hold only while no higher layer has
// the keys: a BREVANTO_DB_TYPE in the environment, for example, would be what DBType() returns.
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
    // A failed expectation does not stop the loop, so one run names all getters that are off.
    for (const auto& c : cases) EXPECT_EQ(c.got(), c.want) << c.getter;

    // Deployment defaults: any value will do, but one must be there, and
    // the bounce address keeps the case placeholder.
    for (auto* g : {&EmailNoreplyUser, &EmailSMTPMailhost, &EmailSparkPostAddress, &ServerDomain,
                    &FormatWebDomain, &FormatWebQ8Domain}) {
        // The listed getters must share one function type for the loop variable to be deduced, so
        // a getter that is not a text getter cannot be added here.
        EXPECT_FALSE(g().empty());
    }
    // The getter returns the placeholder as it stands, with nothing filled in. The part after "@"
    // depends on the deployment and is left open.
    EXPECT_TRUE(EmailBounceUser().starts_with("bounce-alert-{CASEID}@"));
}

// The getters of one queue section as function pointers, followed by the values in which sections
// differ. Rows are filled by position, so a new member has to be added at the same place in each
// row.
struct QueueSection {
    const char* name;
    // These all have the same type, so two swapped names in a row still compile; the swap shows as
    // a wrong value, such as "apunmtj" where "localhost" is expected.
    std::string (*host)(), (*user)(), (*pass)(), (*exchange)(), (*exchangeType)(), (*queue)(),
        (*consumerTag)();
    Duration (*timeout)(), (*reconnectDelay)();
    uint64_t (*maxWorkers)();
    std::string (*bindingKey)();  // nullptr for the state section
    // wantBinding is null exactly where bindingKey is, and is not looked at then.
    const char *wantQueue, *wantBinding, *wantTag;
    uint64_t wantWorkers;
};

// Sections share the account, exchange and times and differ in queue, binding key, tag and
// workers. State, format and webhook have 8192 workers, the others 4096; slack, pagerduty and
// victorops have the tag "nosub".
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
        // From here to the reconnect delay the values are the same for all sections, so they are
        // written once and not repeated in the rows.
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
        // The state section has no single binding key. Calling its null pointer, or comparing a
        // text with its null wantBinding, would be undefined behaviour.
        if (s.bindingKey) {
            EXPECT_EQ(s.bindingKey(), s.wantBinding);
        }
    }
    // The state section has a second queue and three binding keys where the others have one, so
    // these are checked outside the table.
    EXPECT_EQ(StateMQQueueControl(), "brevanto.tarnvale.alerts");
    EXPECT_EQ(StateMQBindingKeyAll(), "tarnvale.state.send");
    EXPECT_EQ(StateMQBindingKeyFirst(), "tarnvale.state.first");
    EXPECT_EQ(StateMQBindingKeyControl(), "tovi.alerts");
}

// A value that converts for the getter's type and differs from the given
// (default) value, with the form the getter shows it in.
struct Probe {
    // set is the text written to the key, want the form show gives after the getter has converted
    // it. The two must agree, as "7ms" and Duration(7ms) do.
    std::string set, want;
};
// The argument only selects the overload by its type. The fixed text works as long as no text
// setting has "probe-text" as its default.
Probe probeFor(const std::string&) {
    return {"probe-text", show("probe-text"s)};
}
// Carries a unit, as a bare 7 would be read as nanoseconds. None of the duration defaults above is
// 7ms.
Probe probeFor(Duration) {
    return {"7ms", show(Duration(7ms))};
}
// The minus sign also shows that the text is converted as a signed number.
Probe probeFor(int64_t) {
    return {"-7", show(int64_t{-7})};
}
Probe probeFor(uint64_t) {
    return {"7", show(uint64_t{7})};
}
// Needed for VQPort: without an exact match a uint16_t would convert equally well to several of
// the other types, and the call would not compile.
Probe probeFor(uint16_t) {
    return {"7", show(uint16_t{7})};
}
// A bool has no third value, so the probe has to be the opposite of what is read now:
// ServerForceSSL starts as true and gets "0", ServiceMaintenance starts as false and gets "1".
// This is the reason why probeFor takes a value at all.
Probe probeFor(bool now) {
    return {now ? "0" : "1", show(!now)};
}

// One getter with the key it should read. The std::function members hide the getter's type, so
// getters of all types fit in one array.
struct KeyCase {
    const char* getter;
    std::string key;
    std::function<std::string()> got;
    // Evaluated on call because it depends on the value at that moment.
    std::function<Probe()> probe;
};
// T is deduced from the getter and picks the matching show and probeFor, so a row does not have to
// state its type.
template <class T>
KeyCase keyCase(const char* name, T (*getter)(), std::string key) {
    // The lambdas copy the pointer, since they are called long after the parameter is gone.
    return {name, std::move(key), [getter] { return show(getter()); },
            [getter] { return probeFor(getter()); }};
}
#define KEY(G, K) keyCase(#G, G, K)
// A macro and not kServicePrefix, because neighbouring literals are joined by the compiler: SVC
// "state" "/mq/host" becomes "brevanto/service/tarnvale/state/mq/host".
#define SVC "brevanto/service/tarnvale/"
// The keys of every queue section: the section name, "/mq/" and the key.
#define MQ_COMMON(P, S)                                                                          \
    KEY(P##MQHost, SVC S "/mq/host"), KEY(P##MQUser, SVC S "/mq/user"),                          \
        KEY(P##MQPass, SVC S "/mq/password"), KEY(P##MQExchange, SVC S "/mq/exchange"),          \
        KEY(P##MQExchangeType, SVC S "/mq/exchange_type"), KEY(P##MQQueue, SVC S "/mq/queue"),   \
        KEY(P##MQConsumerTag, SVC S "/mq/consumer_tag"), KEY(P##MQTimeout, SVC S "/mq/timeout"), \
        KEY(P##MQMaxWorkers, SVC S "/mq/max_workers"),                                           \
        KEY(P##MQReconnectDelay, SVC S "/mq/reconnect_delay")
// Adds the single binding key to the ten common ones. The state section uses MQ_COMMON directly
// and lists its control queue and three binding keys by hand.
#define MQ_SECTION(P, S) MQ_COMMON(P, S), KEY(P##MQBindingKey, SVC S "/mq/binding_key")

// Each getter reads its own key: a value given to that key, and to no other,
// reaches it. Together with the keys that nothing reads, the table names
// every registered key.
TEST_F(DefaultsTest, EveryGetterReadsItsOwnKey) {
    const KeyCase cases[] = {
        MQ_COMMON(State, "state"),
        KEY(StateMQQueueControl, SVC "state/mq/queue_control"),
        KEY(StateMQBindingKeyAll, SVC "state/mq/binding_key/all"),
        KEY(StateMQBindingKeyFirst, SVC "state/mq/binding_key/first"),
        KEY(StateMQBindingKeyControl, SVC "state/mq/binding_key/control"),
        MQ_SECTION(Format, "format"),
        MQ_SECTION(Webhook, "webhook"),
        MQ_SECTION(Email, "email"),
        MQ_SECTION(SMS, "sms"),
        MQ_SECTION(Slack, "slack"),
        MQ_SECTION(PagerDuty, "pagerduty"),
        MQ_SECTION(VictorOps, "victorops"),
        // Client sections.
        KEY(EmailClientTimeout, SVC "email/client/timeout"),
        KEY(EmailClientRetrySleep, SVC "email/client/retry_sleep"),
        KEY(SMSClientTimeout, SVC "sms/client/timeout"),
        KEY(SMSClientCertificatePath, SVC "sms/client/certificate_path"),
        KEY(SMSClientLocalKey, SVC "sms/client/local_key"),
        KEY(SMSClientLocalCert, SVC "sms/client/local_cert"),
        KEY(SMSClientCACert, SVC "sms/client/ca_cert"),
        KEY(SMSClientRetries, SVC "sms/client/retries"),
        KEY(SMSClientRetrySleep, SVC "sms/client/retry_sleep"),
        KEY(WebhookClientTimeout, SVC "webhook/client/timeout"),
        KEY(WebhookClientCertificatePath, SVC "webhook/client/certificate_path"),
        KEY(WebhookClientLocalKey, SVC "webhook/client/local_key"),
        KEY(WebhookClientLocalCert, SVC "webhook/client/local_cert"),
        KEY(WebhookClientCACert, SVC "webhook/client/ca_cert"),
        KEY(WebhookClientSalt, SVC "webhook/client/salt"),
        KEY(WebhookClientRetries, SVC "webhook/client/retries"),
        KEY(WebhookClientRetrySleep, SVC "webhook/client/retry_sleep"),
        KEY(WebhookClientMaxRequests, SVC "webhook/client/max_requests"),
        // Service, server, database, state, stats, trace, vq.
        KEY(ServiceName, SVC "service_name"),
        KEY(ServiceVersion, SVC "version"),
        KEY(ServiceCommitID, SVC "commit_id"),
        KEY(ServiceBuildTime, SVC "build_time"),
        KEY(ServiceMaintenance, "brevanto/maintenance"),
        KEY(ServerAddress, SVC "server/address"),
        KEY(ServerTimeout, SVC "server/timeout"),
        KEY(ServerIdleTimeout, SVC "server/idle_timeout"),
        KEY(ServerDomain, "brevanto/web/domain"),
        KEY(ServerForceSSL, SVC "server/force_ssl"),
        KEY(DBConn, "brevanto/db/connection"),
        KEY(DBMaxConns, "brevanto/db/max_connections"),
        KEY(DBType, "brevanto/db/type"),
        KEY(StatePath, SVC "state/path"),
        KEY(StateLockRetryDelay, SVC "state/lock_retry_delay"),
        KEY(StateLogWrites, SVC "state/log_writes"),
        KEY(StatsFile, SVC "stats/file"),
        KEY(StatsClearOld, SVC "stats/clear_old"),
        KEY(TraceWorkers, SVC "trace/workers"),
        KEY(VQHost, SVC "vq/host"),
        KEY(VQPort, SVC "vq/port"),
        KEY(VQSender, SVC "vq/sender"),
        KEY(VQPass, SVC "vq/password"),
        KEY(VQExchange, SVC "vq/exchange"),
        KEY(VQProgram, SVC "vq/program"),
        // Logs.
        KEY(LogLevel, SVC "log/level"),
        KEY(LogFile, SVC "log/file"),
        KEY(LogSize, SVC "log/size"),
        KEY(LogName, SVC "log/name"),
        KEY(LogWorkers, SVC "log/workers"),
        KEY(LogChannel, SVC "log/channel"),
        // E-mail.
        KEY(EmailNoreplyUser, SVC "email/noreply_user"),
        KEY(EmailNoreplyUserName, SVC "email/noreply_user_name"),
        KEY(EmailBounceUser, SVC "email/bounce_user"),
        KEY(EmailMaxAttempts, SVC "email/max_attempts"),
        KEY(EmailTemplatePath, SVC "email/template_path"),
        KEY(EmailSMTPMailhost, SVC "email/smtp/mailhost"),
        KEY(EmailSMTPPort, SVC "email/smtp/port"),
        KEY(EmailSMTPUsername, SVC "email/smtp/username"),
        KEY(EmailSMTPPassword, SVC "email/smtp/password"),
        KEY(EmailSparkPostAddress, SVC "email/sparkpost/address"),
        KEY(EmailSparkPostAPIKey, SVC "email/sparkpost/api_key"),
        KEY(EmailSparkPostTimeout, SVC "email/sparkpost/timeout"),
        KEY(EmailRoroZAAddress1, "brevanto/roroza/address1"),
        KEY(EmailRoroZAAddress2, "brevanto/roroza/address2"),
        KEY(EmailRoroZACity, "brevanto/roroza/city"),
        KEY(EmailRoroZAState, "brevanto/roroza/state"),
        KEY(EmailRoroZAZipcode, "brevanto/roroza/zipcode"),
        KEY(EmailRoroZAPhone, "brevanto/roroza/phone"),
        // Formatting.
        KEY(FormatWebProtocol, SVC "format/web/protocol"),
        KEY(FormatWebDomain, SVC "format/web/domain"),
        KEY(FormatWebQ8Domain, SVC "format/web/q8_domain"),
        KEY(FormatMaxCaseDetails, SVC "format/max_case_details"),
        KEY(FormatClearDelay, SVC "format/clear_delay"),
        // SMS providers.
        KEY(SMSTwilioURL, SVC "sms/twilio/url"),
        KEY(SMSTwilioAccountSID, SVC "sms/twilio/account_sid"),
        KEY(SMSTwilioAuthToken, SVC "sms/twilio/auth_token"),
        KEY(SMSTwilioPhoneNumber, SVC "sms/twilio/phone_number"),
        KEY(SMSBulkSMSURL, SVC "sms/bulksms/url"),
        KEY(SMSBulkSMSUsername, SVC "sms/bulksms/username"),
        KEY(SMSBulkSMSPassword, SVC "sms/bulksms/password"),
        KEY(SMSSMSMatrixURL, SVC "sms/smsmatrix/url"),
        KEY(SMSSMSMatrixUsername, SVC "sms/smsmatrix/username"),
        KEY(SMSSMSMatrixPassword, SVC "sms/smsmatrix/password"),
    };
    // Registered keys that no getter reads.
    std::vector<std::string> unread = {
        SVC "short_description", SVC "long_description", SVC "server/certificate",
        SVC "server/key",        "brevanto/db/monitor",  SVC "trace/name",
        SVC "trace/host",        SVC "trace/port",       SVC "trace/log",
        SVC "trace/size",        SVC "trace/interval",   SVC "trace/disable",
        SVC "vq/workers",        SVC "sms/client/salt",
    };
    // The e-mail client has getters for its timeout and retry_sleep only; these six are the rest
    // of its keys.
    for (const char* key :
         {"certificate_path", "local_key", "local_cert", "ca_cert", "salt", "retries"}) {
        // The s suffix applies to the joined literal, which makes the sum a std::string and not an
        // addition to a pointer.
        unread.push_back(SVC "email/client/"s + key);
    }
    // No client key of these three sections has a getter, so all eight of each are listed.
    for (const char* section : {"pagerduty", "slack", "victorops"}) {
        for (const char* key : {"timeout", "certificate_path", "local_key", "local_cert", "ca_cert",
                                "salt", "retries", "retry_sleep"}) {
            unread.push_back(SVC + std::string(section) + "/client/" + key);
        }
    }
    // Seven sections of 11 keys and the state section's 14 make 91, and the other groups add 82.
    // The number has to move with the table when a getter is added or removed.
    EXPECT_EQ(std::size(cases), 173u);
    // 14 written out, 6 for the e-mail client and 3 times 8 for the sections without client
    // getters.
    EXPECT_EQ(unread.size(), 44u);

    // Starts with the unread keys, so a key that is listed as unread and also has a row is
    // reported as named twice.
    std::set<std::string> named(unread.begin(), unread.end());
    for (const auto& c : cases) {
        EXPECT_TRUE(named.insert(c.key).second) << "named twice: " << c.key;
        // Clears the probe of the row before. Otherwise a FormatMQHost that read the state
        // section's host key by mistake would still find "probe-text" there and pass.
        ResetForTest();
        // Taken after the reset and before Set, because the bool probe is the opposite of the
        // value read here.
        Probe p = c.probe();
        // Goes into the override layer, so neither the environment nor a file can hide the probe.
        Set(c.key, p.set);
        // A getter that reads some other key still shows its old value, which the probe was chosen
        // to differ from.
        EXPECT_EQ(c.got(), p.want) << c.getter << " does not read " << c.key;
    }
    // The named keys are the registered ones and the three build keys.
    std::set<std::string> registered;
    for (const auto& k : RegisteredKeys()) registered.insert(k);
    // The build keys have getters and rows above but are not counted among the registered keys, so
    // they are added before the comparison.
    for (const char* k : {"version", "commit_id", "build_time"}) registered.insert(SVC ""s + k);
    // Fails for a key added to the key table without a row or an entry in unread above.
    for (const auto& k : registered) EXPECT_TRUE(named.contains(k)) << "not in the table: " << k;
    // The opposite direction: fails for a name above that is misspelt or has left the key table.
    // Two loops instead of one comparison of the sets let the message name the key.
    for (const auto& k : named) EXPECT_TRUE(registered.contains(k)) << "not registered: " << k;
}

#undef MQ_SECTION
#undef MQ_COMMON
#undef SVC
#undef KEY

}  // namespace
}  // namespace tarnvale::config
