/*
 * Runs the loaders of the maker's files and checks what they leave behind through the public
 * getters. A test writes files below a Dirs and calls LoadBrevConfigFrom, or hands a ready
 * ConfigMap to loadFromConfigMap when the parser does not matter. Both replace defaults in the
 * process-wide settings, so a test that loops over cases calls ResetForTest before it loads the
 * next one. The connection text made from a DSN is also given to libpq's own parser, to show that
 * it reads back the same parts.
 */
#include "internal/config/brev_load.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/config/test_env.h"
#include "internal/errors/errors.h"

namespace tarnvale::config {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// Paths inside a temporary directory; the working directory is nested so
// that "../../config" stays inside it too.
struct Dirs {
    TempDir tmp;
    BrevConfigPaths paths;
    Dirs() {
        // Two levels above "a/b/work" is "a", so the "../../config" step of the search for
        // "logging.conf" ends in "a/config", where LoggingConfSearchOrder puts a copy.
        paths.workDir = tmp.Mkdir("a/b/work");
        paths.etcDir = tmp.Mkdir("etc");
        // A fixed name makes "brevanto.myhost.local.conf" the host file on any machine; with an
        // empty optional the machine's own name would be used.
        paths.hostname = "myhost";
    }
};

// GoogleTest builds the fixture once per test, not once per turn of a loop inside it, which is why
// the looping tests reset the settings themselves.
class BrevLoadTest : public testing::StoreTest {};

// Follows keys through three merged files. MQ::host goes h1, h-host, h-local and ends with the
// last file; MQ::user ends with the host file; MQ::pass and Web::Domain stand in the first file
// alone and survive the later ones.
TEST_F(BrevLoadTest, MakerFilesOverrideKeyByKey) {
    Dirs d;
    d.tmp.Write("a/b/work/brevanto.conf",
                "MQ::host = h1\nMQ::pass = p1\nWeb::Domain = first.example\n"
                "DB::dsn = [dbi:Pg:host=h;port=1;dbname=d]\n");
    d.tmp.Write("etc/brevanto.conf", "MQ::user = from-etc\n");  // shadowed by the working dir
    // The search runs per file name: this one is found in the etc directory although
    // "brevanto.conf" came from the working directory.
    d.tmp.Write("etc/brevanto.myhost.local.conf", "MQ::user = u-host\nMQ::host = h-host\n");
    d.tmp.Write("a/b/work/local.conf", "MQ::host = h-local\nDB::dsn = not-a-list\n");
    // Names a different host, so it must stay unread; otherwise ServerDomain() would give
    // other.example.
    d.tmp.Write("etc/brevanto.otherhost.local.conf", "Web::Domain = other.example\n");

    EXPECT_FALSE(LoadBrevConfigFrom(d.paths));
    // The three MQ getters belong to different sections on purpose, since one MQ:: key feeds the
    // queue account of each section.
    EXPECT_EQ(WebhookMQHost(), "h-local");
    EXPECT_EQ(StateMQUser(), "u-host");
    EXPECT_EQ(VictorOpsMQPass(), "p1");
    EXPECT_EQ(ServerDomain(), "first.example");
    // local.conf replaced the whole DSN list with a text, which is not used.
    EXPECT_EQ(DBConn(),
              "postgres://divirezer@localhost:5432/brevanto?sslmode=disable&binary_parameters=yes"
              "&connect_timeout=1");
}

// With both directories empty the load still succeeds and the built-in defaults stay. The failure
// is visible one level down, where getBrevConfigFile returns it as an ErrConfiguration.
TEST_F(BrevLoadTest, MissingFilesAreSkipped) {
    Dirs d;
    EXPECT_FALSE(LoadBrevConfigFrom(d.paths));
    EXPECT_EQ(EmailMQHost(), "localhost");
    EXPECT_EQ(LogLevel(), "info");

    auto missing = getBrevConfigFile("brevanto.conf", d.paths);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(errors::Has(missing.error(), errors::ErrConfiguration));
    EXPECT_TRUE(errors::ErrorHas(missing.error(), "unable to locate Brevanto configuration file"));
}

// The name is the text before the first blank, so " tarnvale error" has an empty name and changes
// nothing. The level is trimmed and put in lower case but not checked against a list. An empty
// level does replace the default, unlike an empty value in the maker's files.
TEST_F(BrevLoadTest, LoggingConfLevels) {
    struct Case {
        const char* name;
        const char* content;
        const char* want;
    } cases[] = {
        {"last tarnvale line wins", "tarnvale debug\nother error\ntarnvale warn\n", "warn"},
        {"capitals and blanks", "tarnvale   DEBUG  \r\n", "debug"},
        {"leading blank gives an empty name", " tarnvale error\n", "info"},
        {"a tab does not separate", "tarnvale\terror\n", "info"},
        {"a line without a blank is ignored", "tarnvale\n", "info"},
        {"an empty level is taken as it is", "tarnvale \n", ""},
        {"any level is taken", "tarnvale loud", "loud"},
        {"names are exact", "Tarnvale error\ntarnvale2 error\n", "info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset the "debug" of the second case would still be the default in the
        // third, which expects "info".
        ResetForTest();
        Dirs d;
        d.tmp.Write("a/b/work/logging.conf", c.content);
        EXPECT_FALSE(LoadBrevConfigFrom(d.paths));
        EXPECT_EQ(LogLevel(), c.want);
    }
}

// Each case leaves out the copy that won the case before, so the expected winner moves one step
// down the search order until the built-in level is left.
TEST_F(BrevLoadTest, LoggingConfSearchOrder) {
    // Which copies exist -> which one is read (each names its own level).
    struct Case {
        std::vector<std::string> present;
        const char* want;
    } cases[] = {
        {{"a/b/work", "a/b/work/config", "a/config", "etc"}, "work"},
        {{"a/b/work/config", "a/config", "etc"}, "config"},
        {{"a/config", "etc"}, "up"},
        {{"etc"}, "etc"},
        {{}, "info"},
    };
    std::map<std::string, std::string> level = {
        {"a/b/work", "work"}, {"a/b/work/config", "config"}, {"a/config", "up"}, {"etc", "etc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        ResetForTest();
        Dirs d;
        for (const auto& dir : c.present) {
            // The level words are no real levels; they only tell the copies apart. A directory
            // missing from the level map would get an empty level here, so a new place needs an
            // entry there too.
            d.tmp.Write(dir + "/logging.conf", "tarnvale " + level[dir] + "\n");
        }
        EXPECT_FALSE(LoadBrevConfigFrom(d.paths));
        EXPECT_EQ(LogLevel(), c.want);
    }
}

// Every maker key that a loader takes, with the getter that shows it.
TEST_F(BrevLoadTest, EveryMakerKeyReachesItsSetting) {
    struct Case {
        const char* maker;
        std::function<std::string()> got;
    } cases[] = {
        {"Brevanto::Maintenance", [] { return ServiceMaintenance() ? "bool-true" : "bool-false"; }},
        {"Web::Domain", ServerDomain},
        {"Web::LoginDomain", FormatWebDomain},
        {"Tovi::bot::http::alert_key_salt", WebhookClientSalt},
        {"Tovi::bot::sms::bulksms::url", SMSBulkSMSURL},
        {"Tovi::bot::sms::bulksms::username", SMSBulkSMSUsername},
        {"Tovi::bot::sms::bulksms::password", SMSBulkSMSPassword},
        {"Tovi::bot::sms::smsmatrix::url", SMSSMSMatrixURL},
        {"Tovi::bot::sms::smsmatrix::username", SMSSMSMatrixUsername},
        {"Tovi::bot::sms::smsmatrix::password", SMSSMSMatrixPassword},
        {"Tovi::bot::sms::twilio::url", SMSTwilioURL},
        {"Tovi::bot::sms::twilio::accountsid", SMSTwilioAccountSID},
        {"Tovi::bot::sms::twilio::authtoken", SMSTwilioAuthToken},
        {"Tovi::bot::sms::twilio::phonenumber", SMSTwilioPhoneNumber},
        {"SparkPost::APIkey", EmailSparkPostAPIKey},
        {"SparkPost::Address", EmailSparkPostAddress},
        {"Email::noreply_user", EmailNoreplyUser},
        {"Email::noreply_user_name", EmailNoreplyUserName},
        {"Email::bounce_user", EmailBounceUser},
        {"Brevanto::RoroZA::Address1", EmailRoroZAAddress1},
        {"Brevanto::RoroZA::Address2", EmailRoroZAAddress2},
        {"Brevanto::RoroZA::City", EmailRoroZACity},
        {"Brevanto::RoroZA::State", EmailRoroZAState},
        {"Brevanto::RoroZA::Zipcode", EmailRoroZAZipcode},
        {"Brevanto::RoroZA::Phone", EmailRoroZAPhone},
        {"SMTP::Mailhost", EmailSMTPMailhost},
        {"SMTP::Port", EmailSMTPPort},
        {"SMTP::Username", EmailSMTPUsername},
        {"SMTP::Password", EmailSMTPPassword},
    };
    ConfigMap m;
    // Each value is made from its own key, for example "v-Web::Domain", so two settings fed from
    // each other's keys would show.
    for (const auto& c : cases) m[c.maker] = std::string("v-") + c.maker;
    // Needs a text that converts to a bool; the generated "v-" text would not, and the getter
    // would give false.
    m["Brevanto::Maintenance"] = "true";
    m["SparkPost::Timeout"] = "30";  // stored unconverted: 30 ns
    // The trace keys that nothing reads still take their maker values.
    const char* traceKeys[] = {"host", "port", "log", "size", "interval", "disable"};
    for (const char* k : traceKeys) m[std::string("Jaeger::") + k] = std::string("j-") + k;
    Dirs d;
    loadFromConfigMap(m, d.paths);
    for (const auto& c : cases) {
        std::string want = std::string("v-") + c.maker;
        if (std::string(c.maker) == "Brevanto::Maintenance") want = "bool-true";
        EXPECT_EQ(c.got(), want) << c.maker;
    }
    // The built-in timeout is 30s, so 30ns can only come from the maker's value, a number without
    // a unit that is read as nanoseconds.
    EXPECT_EQ(EmailSparkPostTimeout(), 30ns);
    std::map<std::string, std::string> resolved;
    // The trace keys have no getters, so their values are taken from Resolved(), which gives the
    // text of registered keys whether or not a getter reads them.
    for (auto& [k, v] : Resolved()) resolved[k] = v;
    for (const char* k : traceKeys) {
        EXPECT_EQ(resolved[std::string("brevanto/service/tarnvale/trace/") + k],
                  std::string("j-") + k);
    }
}

// An empty text, a list and a table each leave the default in place. The maker's keys are matched
// by exact case, so "smtp::mailhost" is not SMTP::Mailhost, although the settings' own keys ignore
// case. Quotes are part of the value and reach the getter.
TEST_F(BrevLoadTest, PlainRuleTakesOnlyNonEmptyTexts) {
    ConfigMap m;
    m["Web::Domain"] = "";
    m["Web::LoginDomain"] = BrevList{"x"};
    m["SMTP::Port"] = BrevTable{{"a", "b"}};
    m["smtp::mailhost"] = "case-matters";
    m["Email::noreply_user_name"] = "\"Quoted\"";
    Dirs d;
    loadFromConfigMap(m, d.paths);
    EXPECT_EQ(ServerDomain(), "brevanto.com");
    EXPECT_EQ(FormatWebDomain(), "login.brevanto.com");
    EXPECT_EQ(EmailSMTPPort(), "2525");
    EXPECT_EQ(EmailSMTPMailhost(), "smtp.sparkpostmail.com");
    EXPECT_EQ(EmailNoreplyUserName(), "\"Quoted\"");
}

TEST_F(BrevLoadTest, EnvironmentAndLocalFileWinOverMakerValues) {
    Dirs d;
    d.tmp.Write("a/b/work/brevanto.conf", "Web::Domain = maker.example\nSMTP::Port = 25\n");
    // The variable is the key "brevanto/web/domain" in upper case with "_" for "/". It is read at
    // each lookup, so it has to stay set until the last expectation.
    ScopedEnv env("BREVANTO_WEB_DOMAIN", "env.example");
    // The JSON number comes back as the text "587" and hides the 25 that the maker's file puts
    // into the defaults, one layer below.
    d.tmp.Write("local/tarnvale.json", R"({"brevanto/service/tarnvale/email/smtp/port": 587})");
    EXPECT_FALSE(LoadBrevConfigFrom(d.paths));
    EXPECT_FALSE(LoadConfigFilesFrom(d.tmp.path() + "/local"));
    EXPECT_EQ(ServerDomain(), "env.example");
    EXPECT_EQ(EmailSMTPPort(), "587");
}

// MQ::apunmtj::user beats MQ::user unless it is empty. Host, user and password are replaced
// independently, so a password without a host still counts. The host text is kept whole: "mq:5673"
// is not split at the colon.
TEST_F(BrevLoadTest, QueueAccount) {
    struct Case {
        const char* name;
        ConfigMap m;
        const char *host, *user, *pass;
    } cases[] = {
        {"second user key wins",
         {{"MQ::user", "u1"}, {"MQ::apunmtj::user", "u2"}},
         "localhost",
         "u2",
         "mirol"},
        {"empty second user key",
         {{"MQ::user", "u1"}, {"MQ::apunmtj::user", ""}},
         "localhost",
         "u1",
         "mirol"},
        {"password without host", {{"MQ::pass", "pw"}}, "localhost", "apunmtj", "pw"},
        {"host", {{"MQ::host", "mq:5673"}}, "mq:5673", "apunmtj", "mirol"},
    };
    using Getter = std::string (*)();
    struct Section {
        Getter host, user, pass;
    } sections[] = {
        {StateMQHost, StateMQUser, StateMQPass},
        {FormatMQHost, FormatMQUser, FormatMQPass},
        {WebhookMQHost, WebhookMQUser, WebhookMQPass},
        {SMSMQHost, SMSMQUser, SMSMQPass},
        {EmailMQHost, EmailMQUser, EmailMQPass},
        {SlackMQHost, SlackMQUser, SlackMQPass},
        {PagerDutyMQHost, PagerDutyMQUser, PagerDutyMQPass},
        {VictorOpsMQHost, VictorOpsMQUser, VictorOpsMQPass},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetForTest();
        Dirs d;
        loadFromConfigMap(c.m, d.paths);
        for (const auto& s : sections) {
            EXPECT_EQ(s.host(), c.host);
            EXPECT_EQ(s.user(), c.user);
            EXPECT_EQ(s.pass(), c.pass);
        }
    }
}

// The default is true and just four spellings turn it off: "0", "false", "False" and "FALSE".
// Other texts, even "no" or " 0", leave it alone instead of being converted to a bool.
TEST_F(BrevLoadTest, ForceSSLCanOnlyBeSwitchedOff) {
    struct Case {
        const char* value;
        bool want;
    } cases[] = {{"0", false},  {"false", false}, {"False", false}, {"FALSE", false}, {"no", true},
                 {"off", true}, {"1", true},      {"true", true},   {"", true},       {" 0", true}};
    for (const auto& c : cases) {
        // Since no value switches the setting back on, a case expecting true would fail after
        // "FALSE" without this reset.
        ResetForTest();
        Dirs d;
        loadFromConfigMap({{"Web::ForceSSL", c.value}}, d.paths);
        EXPECT_EQ(ServerForceSSL(), c.want) << '"' << c.value << '"';
    }
}

constexpr const char* kDefaultConn =
    "postgres://divirezer@localhost:5432/brevanto?sslmode=disable&binary_parameters=yes"
    "&connect_timeout=1";

TEST_F(BrevLoadTest, DSNConversion) {
    const std::string q = "?sslmode=disable&binary_parameters=yes&connect_timeout=1";
    struct Case {
        const char* name;
        ConfigMap m;
        std::string conn, type;
    } cases[] = {
        {"user and password",
         {{"DB::dsn", BrevList{"dbi:Pg:dbname=brevanto;host=db1;port=5432"}},
          {"DB::user", "app"},
          {"DB::pass", "pw"}},
         "postgres://app:pw@db1:5432/brevanto" + q,
         "postgres"},
        {"user only",
         {{"DB::dsn", BrevList{"dbi:Pg:host=db1;port=5432;dbname=brevanto"}}, {"DB::user", "app"}},
         "postgres://app@db1:5432/brevanto" + q,
         "postgres"},
        {"password without user",
         {{"DB::dsn", BrevList{"dbi:Pg:port=5432;dbname=brevanto;host=db1"}}, {"DB::pass", "pw"}},
         "postgres://db1:5432/brevanto" + q,
         "postgres"},
        {"any order, later item wins",
         {{"DB::dsn", BrevList{"x:Pg:host=a;host=b;port=1"}}},
         "postgres://b:1/" + q,
         "postgres"},
        {"blanks around = are not recognised",
         {{"DB::dsn", BrevList{"dbi:Pg:host = db1;port=5432;dbname=x"}}},
         "postgres://:5432/x" + q,
         "postgres"},
        {"only the first list element counts",
         {{"DB::dsn", BrevList{"dbi:Pg:host=a;port=1;dbname=d", "dbi:Pg:host=b;port=2;dbname=e"}}},
         "postgres://a:1/d" + q,
         "postgres"},
        {"plain text DSN", {{"DB::dsn", "dbi:Pg:host=a;port=1;dbname=d"}}, kDefaultConn, "other"},
        {"empty list", {{"DB::dsn", BrevList{}}}, kDefaultConn, "other"},
        {"four parts",
         {{"DB::dsn", BrevList{"dbi:Pg:host=a;port=1;dbname=d:x"}}},
         kDefaultConn,
         "other"},
        {"two items set only the type",
         {{"DB::dsn", BrevList{"dbi:Pg:host=a;port=1"}}},
         kDefaultConn,
         "postgres"},
        {"unknown driver changes nothing",
         {{"DB::dsn", BrevList{"dbi:mysql:host=a;port=1;dbname=d"}}},
         kDefaultConn,
         "other"},
        {"user as a list counts as empty",
         {{"DB::dsn", BrevList{"dbi:Pg:host=a;port=1;dbname=d"}}, {"DB::user", BrevList{"u"}}},
         "postgres://a:1/d" + q,
         "postgres"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetForTest();
        // The built-in type is already "postgres", which could not show whether the loader set it.
        // The marker must go in after the reset, which would remove it, and before the load.
        SetDefault("brevanto/db/type", "other");
        Dirs d;
        loadFromConfigMap(c.m, d.paths);
        EXPECT_EQ(DBConn(), c.conn);
        EXPECT_EQ(DBType(), c.type);
    }
}

// libpq's reading of a connection text, as the database layer will open it
// (it drops binary_parameters, which libpq refuses).
std::map<std::string, std::string> libpqOptions(std::string conn) {
    // The leading "&" belongs to the cut text, which works because sslmode comes first in the
    // query; what remains is "?sslmode=disable&connect_timeout=1".
    const std::string drop = "&binary_parameters=yes";
    if (auto i = conn.find(drop); i != std::string::npos) conn.erase(i, drop.size());
    char* err = nullptr;
    // On failure libpq returns null and may leave a message that the caller has to release with
    // PQfreemem, so the text is copied into the map first.
    PQconninfoOption* opts = PQconninfoParse(conn.c_str(), &err);
    std::map<std::string, std::string> out;
    if (opts == nullptr) {
        out["error"] = err ? err : "?";
        PQfreemem(err);
        return out;
    }
    // The array ends at an entry with a null keyword. Options that the text does not give have a
    // null value and are left out of the map.
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
        if (o->val != nullptr) out[o->keyword] = o->val;
    }
    // Releases the array together with its strings; the map keeps its own copies.
    PQconninfoFree(opts);
    return out;
}

// Checks the percent-encoding by a round trip. Left raw, the "@" and "/" of the first password
// would move the place where the host begins, and "pa%20ss" would come back as "pa ss". User and
// password may hold ":" or ";" since they have keys of their own, while a database name stands
// inside the DSN, which is split at both.
TEST_F(BrevLoadTest, DSNSpecialCharactersReachTheRightHost) {
    struct Case {
        std::string user, pass, db;
    } cases[] = {
        {"app", "p@ss/w:rd?x#y", "brevanto"},
        {"us@er:x", "pa%20ss", "my/db?x"},
        {"app", "", "db"},
        {"\xc3\xa9t\xc3\xa9", "caf\xc3\xa9 & ;=", "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pass);
        ResetForTest();
        Dirs d;
        loadFromConfigMap({{"DB::dsn", BrevList{"dbi:Pg:host=db.example;port=6543;dbname=" + c.db}},
                           {"DB::user", c.user},
                           {"DB::pass", c.pass}},
                          d.paths);
        auto opts = libpqOptions(DBConn());
        // Looking up a missing name gives an empty text, so this holds when the parse succeeded;
        // after a failure "error" is the one entry.
        EXPECT_EQ(opts["error"], "");
        EXPECT_EQ(opts["host"], "db.example");
        EXPECT_EQ(opts["port"], "6543");
        EXPECT_EQ(opts["user"], c.user);
        EXPECT_EQ(opts["password"], c.pass);
        EXPECT_EQ(opts["dbname"], c.db);
        EXPECT_EQ(opts["sslmode"], "disable");
        EXPECT_EQ(opts["connect_timeout"], "1");
    }
    // Plain characters stay as they are.
    EXPECT_EQ(connectionURL("postgres", "app", "pw", "h", "1", "db"),
              "postgres://app:pw@h:1/db?sslmode=disable&binary_parameters=yes&connect_timeout=1");
}

}  // namespace
}  // namespace tarnvale::config
