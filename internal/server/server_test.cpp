// The host record with fake parts: construction, the queue handlers and the
// close sequence of Close and Shutdown.
#include "internal/server/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/config/config.h"
#include "internal/email/message.h"
#include "internal/format/message.h"
#include "internal/sms/message.h"
#include "internal/state/control_message.h"
#include "internal/stats/stats.h"
#include "internal/stats/telemetry.h"
#include "internal/webhook/message.h"
#include "testing/support/capture_log.h"

namespace tarnvale::server {
namespace {

using testsupport::CaptureLog;

// The order in which fakes were called, shared by every fake of one test.
struct Calls {
    // Guards list, because the wiring tests have fakes called from other threads while the test
    // polls the list through dials(). Tests that compare list directly do so after the calls they
    // made have returned.
    std::mutex mu;
    std::vector<std::string> list;
    void Add(std::string s) {
        std::lock_guard lk(mu);
        list.push_back(std::move(s));
    }
};

// Waits up to a generous bound for cond.
bool eventually(const std::function<bool()>& cond) {
    // With 400 rounds of 50 ms the bound is about 20 s. The condition is tried before each sleep
    // and once more at the end, so a condition that holds is evaluated twice in a row and must be
    // repeatable.
    for (int i = 0; i < 400 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return cond();
}

struct FakeMQ final : MQClient {
    // An empty fail means that Close succeeds. The calls are held by reference, so that every fake
    // of a test writes to the same list and their relative order can be compared.
    FakeMQ(Calls& c, std::string n, Err fail = {}) : calls(c), name(std::move(n)), closeErr(fail) {}
    Err Pub(const Context&, const mq::Message&) override { return {}; }
    Err Close() override {
        // Recorded before the error is returned, so a close that fails still takes its place in
        // the expected order.
        calls.Add("close " + name);
        return closeErr;
    }
    Err Sub(const Context&, const mq::SubOptions&) override { return {}; }
    Calls& calls;
    std::string name;
    Err closeErr;
};

// One fake for every dispatcher: it keeps what it was given.
struct FakeDispatcher final : FormatDispatcher, EmailDispatcher, WebhookDispatcher {
    explicit FakeDispatcher(Calls& c) : calls(c) {}
    void AddQueue(const std::string&, std::shared_ptr<state::MQClient>) override {}
    void Close() override { calls.Add("close format"); }
    Err RecordError(const Context&, const Err& err) override {
        // Kept even when recordErr is set, so a test can tell a failed record from one that was
        // not attempted.
        recorded.push_back(err);
        return recordErr;
    }
    Err Send(const Context&, format::Message* m) override { return send(m); }
    Err Send(const Context&, email::Message* m) override { return send(m); }
    Err Send(const Context&, webhook::Message* m) override {
        // Clears a field that only the webhook message has, before the shared send changes the
        // account. The handler's log entries must not show either change.
        if (m && change) m->URL.reset();
        return send(m);
    }
    // Records the message's account and, with change, changes the message
    // as a real Send may.
    template <class M>
    Err send(M* m) {
        // The account is noted before the change below, so sent holds the decoded account, such as
        // "7", even when change is set. A null pointer is noted as "null", which keeps "no
        // message" apart from a message of account 0.
        sent.push_back(m ? std::to_string(m->AccountID) : "null");
        // The test bodies use account 7, so a 99 in a log entry would show that the handler read
        // the message after Send instead of before it.
        if (m && change) m->AccountID = 99;
        return sendErr;
    }

    Calls& calls;
    std::vector<Err> recorded;
    std::vector<std::string> sent;
    Err sendErr;
    Err recordErr;
    bool change = false;
};

// The SMS dispatcher's Close reports; it shares the records of a
// FakeDispatcher.
struct FakeSMS final : SMSDispatcher {
    // The dispatcher d may stay null only where nothing but Close is called, as in fillAllParts.
    // RecordError and Send go through d without a check.
    FakeSMS(Calls& c, Err fail, std::shared_ptr<FakeDispatcher> d = nullptr)
        : calls(c), closeErr(fail), d(std::move(d)) {}
    Err Close() override {
        calls.Add("close sms dispatcher");
        return closeErr;
    }
    // Forwarding to d lets the table tests look at one recorded and one sent list for all four
    // handlers, although the SMS interface needs a class of its own because its Close returns an
    // error.
    Err RecordError(const Context& ctx, const Err& err) override { return d->RecordError(ctx, err); }
    Err Send(const Context&, sms::Message* m) override { return d->send(m); }
    Calls& calls;
    Err closeErr;
    std::shared_ptr<FakeDispatcher> d;
};

// Only Close, Farewell, Init, Update and Write leave an entry in calls. The other methods succeed
// silently, and the inserts hand back the record they were given, so they do not disturb an
// expected call list.
struct FakeState final : StateAccessor {
    explicit FakeState(Calls& c) : calls(c) {}
    void AddQueue(const std::string&, std::shared_ptr<state::MQClient>) override {}
    void Close() override { calls.Add("close state"); }
    void Farewell() override { calls.Add("farewell state"); }
    Result<state::StateData> Get(const Context&, const std::string&) override {
        return state::StateData();
    }
    // Init has an error of its own while Update and Write share workErr, so a test can give
    // initialising and writing different failures and see which one a handler returned.
    Err Init(const Context&) override {
        calls.Add("init");
        return initErr;
    }
    Result<state::Error> InsertError(const Context&, state::Error r) override { return r; }
    Result<state::NotificationAlert> InsertNotificationAlert(const Context&,
                                                             state::NotificationAlert r) override {
        return r;
    }
    Result<state::NotificationAttempt> InsertNotificationAttempt(
        const Context&, state::NotificationAttempt r) override {
        return r;
    }
    Result<state::NotificationError> InsertNotificationError(const Context&,
                                                             state::NotificationError r) override {
        return r;
    }
    Result<state::SMSLog> InsertSMSLog(const Context&, state::SMSLog r) override { return r; }
    Result<std::string> InstanceID(const Context&) override { return std::string("id"); }
    Err IsLock(const Context&) override { return {}; }
    // The context comes back unchanged with no error, so a caller that takes the lock goes on at
    // once and nothing has to be released.
    std::pair<Context, Err> Lock(const Context& c) override { return {c, {}}; }
    Err ReqInit(const Context&) override { return {}; }
    Err Set(const Context&, const state::StateData&) override { return {}; }
    std::pair<Context, Err> Unlock(const Context& c) override { return {c, {}}; }
    Err Update(const Context&, const state::ControlMessage&) override {
        calls.Add("update");
        return workErr;
    }
    Err Write(const Context&, const state::StateData&) override {
        calls.Add("write");
        return workErr;
    }
    Calls& calls;
    Err initErr, workErr;
};

// Close returns nothing here, so this part adds to the call order but never to the error texts of
// a stop.
struct FakeVQ final : VQClient {
    explicit FakeVQ(Calls& c) : calls(c) {}
    void Close() override { calls.Add("close vq"); }
    Calls& calls;
};

struct FakeSQL final : sqldb::SQLDB {};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The configuration is shared by the whole process, so it is reset before the test sets
        // its own values and again in TearDown. Otherwise a setting such as a short timeout would
        // reach the next test.
        config::ResetForTest();
        // Port 0 leaves the choice of a free port to the system at bind time, so tests that run at
        // the same time do not compete for one fixed port.
        config::Set("brevanto/service/tarnvale/server/address", "127.0.0.1:0");
        Parts p;
        // The factory yields a null client, so a server built here has no such part until
        // SetVQForTest gives it one. A stop without parts therefore records no "close vq".
        p.NewVQ = [](std::shared_ptr<logger::Logger>) { return std::shared_ptr<vq::Client>(); };
        auto s = NewServer(log, alog, p);
        ASSERT_TRUE(s) << s.error().Text();
        srv = *s;
    }
    void TearDown() override { config::ResetForTest(); }

    uint64_t counter(std::string_view metric, std::string_view kind, std::string_view op,
                     const std::string& account) {
        auto tel = srv->Tel();
        auto v = tel->Stats->Get(
            tel->MetricData(Context(), metric, kind, op, "operations", {{"account_id", account}}));
        // An absent counter is reported as the largest value, which no test expects as a count. An
        // expected 0 thus proves that the counter exists with the value 0, not merely that nothing
        // was counted.
        if (!v) return UINT64_MAX;  // absent
        return std::get<uint64_t>(*v);
    }
    // State metrics are looked up without an account tag, unlike those of counter(). An absent one
    // gives the same largest value, so a before and after comparison also works when the counter
    // does not exist yet.
    uint64_t stateCounter(std::string_view metric, std::string_view op) {
        auto tel = srv->Tel();
        auto v = tel->Stats->Get(tel->Metric(Context(), metric, "state", op, "operations"));
        if (!v) return UINT64_MAX;
        return std::get<uint64_t>(*v);
    }

    std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
    std::shared_ptr<CaptureLog> alog = std::make_shared<CaptureLog>();
    std::shared_ptr<Server> srv;
    Calls calls;
};

TEST(SplitAddresses, SingleBlanksSeparate) {
    // Blanks are not collapsed: the two blanks in "a:1  b:2" enclose an empty address, giving
    // three items. An empty value gives one empty address, not an empty list.
    struct Case {
        std::string value;
        std::vector<std::string> want;
    } cases[] = {
        {":8086", {":8086"}},
        {"a:1 b:2", {"a:1", "b:2"}},
        {"a:1  b:2", {"a:1", "", "b:2"}},
        {"", {""}},
    };
    for (auto& c : cases) EXPECT_EQ(SplitAddresses(c.value), c.want) << c.value;
}

TEST(FirstJSONValue, IgnoresWhatFollows) {
    // A brace inside a string does not close the object, and an escaped quote does not end a
    // string. Leading blanks stay in the result. A value that never closes comes back whole, as
    // {"open": does, so that decoding it afterwards can fail.
    struct Case {
        std::string body, want;
    } cases[] = {
        {R"({"a":"}"} trailing)", R"({"a":"}"})"},
        {R"(  [1,[2]]{"x":1})", R"(  [1,[2]])"},
        {R"("x\"y" z)", R"("x\"y")"},
        {"null garbage", "null"},
        {"12,3", "12"},
        {"", ""},
        {R"({"open": )", R"({"open": )"},
    };
    for (auto& c : cases) EXPECT_EQ(FirstJSONValue(c.body), c.want) << c.body;
}

TEST_F(ServerTest, IdleTimeoutZeroMeansThirtySeconds) {
    EXPECT_EQ(srv->IdleTimeout(), std::chrono::seconds(5));  // the default "5s"
    // The setting changes after srv was built, so a second server is made to pick it up. Zero does
    // not switch the timeout off: it selects 30 seconds.
    config::Set("brevanto/service/tarnvale/server/idle_timeout", "0s");
    Parts p;
    p.NewVQ = [](auto) { return std::shared_ptr<vq::Client>(); };
    auto s = NewServer(log, alog, p);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->IdleTimeout(), std::chrono::seconds(30));
    // A server that was just built already reports 200, before anything is served. After Close the
    // same call gives 503.
    EXPECT_EQ((*s)->Health(), 200u);
}

// Only the body is filled in; the other fields of the delivery keep their defaults.
mq::Delivery delivery(std::string body) {
    mq::Delivery d;
    d.Body = std::move(body);
    return d;
}

// One delivery handler of the table and its texts.
struct DeliveryCase {
    std::string name;
    // The tag under which the metrics are counted. It can differ from name: the webhook handler
    // counts under "http".
    std::string kind;
    // Called as ((*srv).*c.handler)(...): the shared pointer is dereferenced first because it has
    // no ->* operator of its own.
    Err (Server::*handler)(const Context&, const mq::Delivery&);
    std::string unavailable, decodeText, sendFailed, received;
    // The trailing text checks that only the first JSON value of a body is decoded. The email body
    // gives the account as the string "7" and the others as a number, and both must lead to the
    // tag "7".
    std::string body7;  // a message of account 7, followed by other text
};

// The order matters: DeliveryEntriesAtEachLevel keeps a parallel array of texts and reads it with
// the same index.
const DeliveryCase kDeliveryCases[] = {
    {"format", "format", &Server::FormatHandler,
     "unable to process alert formatting deliveries at this time",
     "unable to decode alert formatting message JSON", "unable to send alert formatting delivery message",
     "alert formatting delivery message received",
     R"({"alerts":[{"alert_id":1}],"account_id":7,"contact_group_id":3} and more)"},
    {"email", "email", &Server::EmailHandler, "unable to process email deliveries at this time",
     "unable to decode email message JSON", "unable to send email delivery message",
     "email delivery message received",
     R"({"to":["a@example.com"],"account_id":"7","msg":"m"} and more)"},
    {"webhook", "http", &Server::WebhookHandler, "unable to process webhook deliveries at this time",
     "unable to decode webhook message JSON", "unable to send webhook delivery message",
     "webhook delivery message received",
     R"({"alerts":[],"account_id":7,"url":"http://127.0.0.1/x"} and more)"},
    {"sms", "sms", &Server::SMSHandler, "unable to process SMS deliveries at this time",
     "unable to decode SMS message JSON", "unable to send SMS delivery message",
     "SMS delivery message received",
     R"({"account_id":7,"number":"+15550100","msg":"m"} and more)"},
};

TEST_F(ServerTest, DeliveryHandlerWithoutDispatcherIsUnavailable) {
    // SetUp installs no dispatcher, so each handler has to refuse a body that would decode well.
    // The refusal is only returned; the check after the loop shows that it writes no log entry.
    for (auto& c : kDeliveryCases) {
        Err e = ((*srv).*c.handler)(Context(), delivery(c.body7));
        ASSERT_TRUE(errors::Has(e, errors::ErrUnavailable)) << c.name;
        EXPECT_EQ(errors::AsRecord(e)->Msg, c.unavailable);
    }
    EXPECT_TRUE(log->Entries().empty());
}

TEST_F(ServerTest, DeliveryHandlerRecordsUndecodableBody) {
    auto d = std::make_shared<FakeDispatcher>(calls);
    // One fake stands behind all four handlers, which is why the loop clears its records before
    // each delivery and can then expect exactly one.
    srv->SetPartsForTest(nullptr, d, d, d, std::make_shared<FakeSMS>(calls, Err(), d));
    for (auto& c : kDeliveryCases) {
        // An empty body is a decode error like any broken text. It is not treated like the literal
        // null, which decodes to no message and goes on to Send.
        for (std::string body : {"not json", ""}) {
            d->recorded.clear();
            Err e = ((*srv).*c.handler)(Context(), delivery(body));
            ASSERT_TRUE(errors::Has(e, errors::ErrInvalidValue)) << c.name << " " << body;
            EXPECT_EQ(errors::AsRecord(e)->Msg, c.decodeText);
            ASSERT_EQ(d->recorded.size(), 1u) << c.name;
            EXPECT_EQ(errors::AsRecord(d->recorded[0])->Msg, c.decodeText);
        }
        // Two bad bodies for each kind make 2. They are counted as received although they could
        // not be decoded, and under "none" because no account could be read from them.
        EXPECT_EQ(counter("alert_notification_received", c.kind, "get", "none"), 2u) << c.name;
        EXPECT_EQ(counter("alert_notification_error", c.kind, "send", "none"), 2u) << c.name;
        EXPECT_EQ(log->WithMsg(c.decodeText).size(), 2u);
    }
    // A body that cannot be decoded must never reach Send, whichever handler took it.
    EXPECT_TRUE(d->sent.empty());
}

TEST_F(ServerTest, DeliveryHandlerRecordFailureStillReturnsDecodeError) {
    auto d = std::make_shared<FakeDispatcher>(calls);
    // Recording the decode error fails as well. The handler must still return the decode error,
    // since that is what is wrong with the delivery, and the second failure only shows up in the
    // log.
    d->recordErr = errors::New(errors::ErrState, "no lock");
    srv->SetPartsForTest(nullptr, d, d, d, std::make_shared<FakeSMS>(calls, Err(), d));
    Err e = srv->WebhookHandler(Context(), delivery("{"));
    EXPECT_TRUE(errors::Has(e, errors::ErrInvalidValue));
    EXPECT_EQ(log->WithMsg("unable to record error in state").size(), 1u);
}

TEST_F(ServerTest, DeliveryHandlerSendsAndCounts) {
    auto d = std::make_shared<FakeDispatcher>(calls);
    srv->SetPartsForTest(nullptr, d, d, d, std::make_shared<FakeSMS>(calls, Err(), d));
    for (auto& c : kDeliveryCases) {
        // The dispatcher is shared by all the cases, so what the previous one sent and the error
        // it ended with have to go before this case starts.
        d->sent.clear();
        d->sendErr = {};
        ASSERT_FALSE(((*srv).*c.handler)(Context(), delivery(c.body7))) << c.name;
        EXPECT_EQ(d->sent, std::vector<std::string>{"7"}) << c.name;
        EXPECT_EQ(counter("alert_notification_received", c.kind, "get", "7"), 1u) << c.name;
        EXPECT_EQ(counter("alert_notification_sent", c.kind, "send", "7"), 1u) << c.name;
        // The expected value is 0 and not absent, so a successful delivery has to leave an error
        // counter for the account that starts at zero. The failed Send below then takes it to 1.
        EXPECT_EQ(counter("alert_notification_error", c.kind, "send", "7"), 0u) << c.name;

        // A failed Send is returned unchanged and counted.
        d->sendErr = errors::New(errors::ErrWebhookLimit, "refused");
        Err e = ((*srv).*c.handler)(Context(), delivery(c.body7));
        EXPECT_EQ(e.Text(), d->sendErr.Text()) << c.name;
        EXPECT_EQ(counter("alert_notification_error", c.kind, "send", "7"), 1u) << c.name;
        EXPECT_EQ(log->WithMsg(c.sendFailed).size(), 1u) << c.name;
    }
}

// A log that writes the entries up to a level into a capturing log.
class LevelLog final : public logger::Logger {
public:
    explicit LevelLog(logger::Level max) : max_(max) {}
    // A higher level is more detailed: debug is above info, warn and error. With a maximum of
    // LvlWarn, warn and error entries pass while info and debug entries do not.
    bool Enabled(logger::Level level) const override { return level <= max_; }
    void Emit(const Context& ctx, logger::Level level, const Err& err, logger::Fields fields,
              std::string msg, bool publish) override {
        // Stores whatever arrives without looking at the level. The filtering rests on Enabled
        // being asked before Emit is called.
        entries.Emit(ctx, level, err, std::move(fields), std::move(msg), publish);
    }
    CaptureLog entries;

private:
    logger::Level max_;
};

// The entries that show a delivery and its message at each log level: the
// debug entries only at debug, and the entry of a failed Send wherever its
// level is written, with the same fields at every level: the delivery and
// the message as decoded, although Send changed the message. A refusal of
// status 429 is logged at warn, not at error.
TEST_F(ServerTest, DeliveryEntriesAtEachLevel) {
    // In the order of kDeliveryCases, because both are read with the same index i.
    const std::string delivered[] = {"alert formatting delivery message delivered",
                                     "email delivery message delivered",
                                     "webhook delivery message delivered",
                                     "SMS delivery message delivered"};
    // Debug has to come first. Its run fills want, and the runs at the other levels compare their
    // entries with it.
    const logger::Level levels[] = {logger::LvlDebug, logger::LvlInfo, logger::LvlWarn,
                                    logger::LvlError};
    const Err failures[] = {errors::New(errors::ErrWebhook, "down"),
                            errors::New(errors::ErrWebhookLimit, "refused")};
    for (size_t i = 0; i < std::size(kDeliveryCases); ++i) {
        const DeliveryCase& c = kDeliveryCases[i];
        // The fields as the debug run made them, before Send, for each failure.
        std::vector<logger::Fields> want;
        for (logger::Level level : levels) {
            SCOPED_TRACE(c.name + " at level " + std::to_string(level));
            // This log hides the fixture's one. A new log and a new server for each level keep the
            // entry counts from adding up across levels.
            auto log = std::make_shared<LevelLog>(level);
            Parts p;
            p.NewVQ = [](std::shared_ptr<logger::Logger>) { return std::shared_ptr<vq::Client>(); };
            auto s = NewServer(log, alog, p);
            ASSERT_TRUE(s) << s.error().Text();
            auto d = std::make_shared<FakeDispatcher>(calls);
            // Makes Send change the message, so an entry whose fields were taken after Send would
            // differ from the one that was logged on receipt.
            d->change = true;
            (*s)->SetPartsForTest(nullptr, d, d, d, std::make_shared<FakeSMS>(calls, Err(), d));

            // The fake has no error set yet, so this first delivery succeeds and must produce both
            // debug entries, or neither at the other levels.
            ASSERT_FALSE(((**s).*c.handler)(Context(), delivery(c.body7)));
            const size_t debugEntries = level >= logger::LvlDebug ? 1 : 0;
            EXPECT_EQ(log->entries.WithMsg(c.received).size(), debugEntries);
            EXPECT_EQ(log->entries.WithMsg(delivered[i]).size(), debugEntries);

            for (size_t f = 0; f < std::size(failures); ++f) {
                d->sendErr = failures[f];
                // Both failures are logged with the same text, so each is checked by how much the
                // number of entries grows and not by the total.
                size_t before = log->entries.WithMsg(c.sendFailed).size();
                EXPECT_TRUE(((**s).*c.handler)(Context(), delivery(c.body7)));
                auto failed = log->entries.WithMsg(c.sendFailed);
                // EntryLevel may lower the level of an entry according to its error. At LvlError
                // the "down" failure is written, but "refused" is logged at warn and so is not. At
                // the three more detailed levels both are written, which makes seven entries over
                // the eight runs.
                const bool written = logger::EntryLevel(logger::LvlError, failures[f]) <= level;
                ASSERT_EQ(failed.size(), before + (written ? 1 : 0)) << failures[f].Text();
                if (!written) continue;
                const logger::Fields& got = failed.back().fields;
                if (level == logger::LvlDebug) {
                    auto received = log->entries.WithMsg(c.received);
                    ASSERT_FALSE(received.empty());
                    // The received entry was made before Send, so equal fields show that the
                    // failure entry describes the message as it was decoded.
                    EXPECT_EQ(got, received.back().fields);
                    EXPECT_TRUE(got.at("delivery").is_object());
                    EXPECT_FALSE(got.at("message").is_null());
                    want.push_back(got);
                } else {
                    // Holds only if the debug run stored an entry for every failure. Without this
                    // stop, a debug run that went wrong would make the next line read past the end
                    // of want.
                    ASSERT_LT(f, want.size());
                    EXPECT_EQ(got, want[f]) << failures[f].Text();
                }
            }
        }
    }
}

// The literal null, however it is spaced and whatever follows it, is no
// message at all for every delivery handler: Send gets none (and refuses
// it), the count has no account and the log shows no message.
TEST_F(ServerTest, NullBodyReachesSendAsNoMessage) {
    auto d = std::make_shared<FakeDispatcher>(calls);
    srv->SetPartsForTest(nullptr, d, d, d, std::make_shared<FakeSMS>(calls, Err(), d));
    // In the third body the first value is null and the object behind it is ignored. Were it read,
    // the count would go to account 7 and not to "none".
    const std::string bodies[] = {"null", " \tnull\n", R"(null {"account_id":7})"};
    for (auto& c : kDeliveryCases) {
        d->sent.clear();
        for (const auto& body : bodies) {
            // No error is expected because the fake's Send accepts a null message. It is Send that
            // decides about it, not the handler.
            ASSERT_FALSE(((*srv).*c.handler)(Context(), delivery(body))) << c.name << " " << body;
        }
        EXPECT_EQ(d->sent, std::vector<std::string>(3, "null")) << c.name;
        EXPECT_EQ(counter("alert_notification_received", c.kind, "get", "none"), 3u) << c.name;
        auto received = log->WithMsg(c.received);
        ASSERT_EQ(received.size(), 3u) << c.name;
        for (auto& e : received) EXPECT_TRUE(e.fields.at("message").is_null()) << c.name;
    }
    EXPECT_TRUE(d->recorded.empty());
}

TEST_F(ServerTest, AccountTagIsNoneUnlessPositive) {
    auto d = std::make_shared<FakeDispatcher>(calls);
    // Only the webhook handler is used here, so the SMS dispatcher can stay null.
    srv->SetPartsForTest(nullptr, d, d, d, nullptr);
    for (std::string id : {"0", "-3"}) {
        std::string body = R"({"alerts":[],"account_id":)" + id + "}";
        ASSERT_FALSE(srv->WebhookHandler(Context(), delivery(body)));
    }
    ASSERT_FALSE(srv->WebhookHandler(Context(), delivery(R"({"alerts":[]})")));
    // The accounts 0 and -3 and the body without an account share one tag, so the three deliveries
    // add up to 3.
    EXPECT_EQ(counter("alert_notification_received", "http", "get", "none"), 3u);
}

TEST_F(ServerTest, StateHandlerInitialisesOrWrites) {
    auto st = std::make_shared<FakeState>(calls);
    srv->SetPartsForTest(st, nullptr, nullptr, nullptr, nullptr);
    // The presence of the key decides, not its value: "initialize":false still leads to Init, and
    // so does "initialize":1 further down. A body without the key is written instead.
    ASSERT_FALSE(srv->StateHandler(Context(), delivery(R"({"initialize":false,"accounts":{}})")));
    ASSERT_FALSE(srv->StateHandler(Context(), delivery(R"({"accounts":{}})")));
    ASSERT_FALSE(srv->StateControlHandler(Context(), delivery(R"({"type":"account"})")));
    EXPECT_EQ(calls.list, (std::vector<std::string>{"init", "write", "update"}));
    EXPECT_EQ(stateCounter("state_received", "get"), 3u);
    EXPECT_EQ(stateCounter("state_init", "init"), 1u);
    EXPECT_EQ(stateCounter("state_error", "init"), 0u);
    // The write and the control update both count as saved, hence 2. The initialisation has a
    // counter of its own.
    EXPECT_EQ(stateCounter("state_saved", "write"), 2u);
    EXPECT_EQ(stateCounter("state_error", "write"), 0u);

    st->initErr = errors::New(errors::ErrState, "init failed");
    // One error serves both Write and Update, so the two calls below take the "write" error
    // counter from 0 to 2, while the failed Init raises only the "init" one.
    st->workErr = errors::New(errors::ErrState, "write failed");
    EXPECT_EQ(srv->StateHandler(Context(), delivery(R"({"initialize":1})")).Text(), st->initErr.Text());
    EXPECT_EQ(srv->StateHandler(Context(), delivery(R"({"a":1})")).Text(), st->workErr.Text());
    EXPECT_EQ(srv->StateControlHandler(Context(), delivery(R"({"type":"x"})")).Text(),
              st->workErr.Text());
    EXPECT_EQ(stateCounter("state_error", "init"), 1u);
    EXPECT_EQ(stateCounter("state_error", "write"), 2u);
    EXPECT_EQ(log->WithMsg("unable to initialize shared state").size(), 1u);
    EXPECT_EQ(log->WithMsg("unable to write shared state").size(), 1u);
    EXPECT_EQ(log->WithMsg("unable to update shared state").size(), 1u);
}

TEST_F(ServerTest, StateHandlersRefuseWhatTheyCannotRead) {
    // Taken before the first call and compared at the end. It may be the value for an absent
    // counter, which serves just as well.
    uint64_t received = stateCounter("state_received", "get");
    // No shared state is installed yet, so even a readable body is refused as unavailable.
    EXPECT_TRUE(errors::Has(srv->StateHandler(Context(), delivery("{}")), errors::ErrUnavailable));
    auto st = std::make_shared<FakeState>(calls);
    srv->SetPartsForTest(st, nullptr, nullptr, nullptr, nullptr);
    Err e = srv->StateHandler(Context(), delivery("[1"));
    ASSERT_TRUE(errors::Has(e, errors::ErrInvalidValue));
    EXPECT_EQ(errors::AsRecord(e)->Msg, "unable to decode shared state message JSON");
    e = srv->StateControlHandler(Context(), delivery("nope"));
    ASSERT_TRUE(errors::Has(e, errors::ErrInvalidValue));
    EXPECT_EQ(errors::AsRecord(e)->Msg, "unable to decode state control message JSON");
    EXPECT_TRUE(calls.list.empty());
    // Unlike the delivery handlers, the state handlers do not count a message they could not
    // decode as received.
    EXPECT_EQ(stateCounter("state_received", "get"), received);
}

TEST_F(ServerTest, UndecodableBodiesAreLoggedWithoutContacts) {
    auto st = std::make_shared<FakeState>(calls);
    auto d = std::make_shared<FakeDispatcher>(calls);
    srv->SetPartsForTest(st, d, d, d, nullptr);
    struct Case {
        Err (Server::*h)(const Context&, const mq::Delivery&);
        std::string body, text, secret;
    };
    // The bodies fail in different ways: an object that never closes, well-formed JSON that is an
    // array, and an object whose alerts field has the wrong type. In each the private text is
    // intact, so it would show if the body were logged as it came.
    const Case cases[] = {
        {&Server::StateControlHandler, R"({"msg_target":"contact","contact_info":"ann@x.example")",
         "unable to decode state control message JSON", "ann@x.example"},
        {&Server::StateHandler, R"([{"contact_info":"ann@x.example"}])",
         "unable to decode shared state message JSON", "ann@x.example"},
        {&Server::WebhookHandler, R"({"url":"https://u:pw@hook.example/x?token=t0k","alerts":5})",
         "unable to decode webhook message JSON", "t0k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(errors::Has(((*srv).*c.h)(Context(), delivery(c.body)), errors::ErrInvalidValue));
        auto entries = log->WithMsg(c.text);
        ASSERT_EQ(entries.size(), 1u);
        // The field is turned into text before the search, so the private value is found at
        // whatever depth it sits.
        std::string body = entries[0].fields["body"].dump();
        EXPECT_EQ(body.find(c.secret), std::string::npos) << body;
    }
}

TEST_F(ServerTest, UnservedQueuesRejectEverythingSilently) {
    struct Case {
        Err (Server::*h)(const Context&, const mq::Delivery&);
        std::string text;
    } cases[] = {
        {&Server::SlackHandler, "unable to process slack deliveries at this time"},
        {&Server::PagerDutyHandler, "unable to process pagerduty deliveries at this time"},
        {&Server::VictorOpsHandler, "unable to process victorops deliveries at this time"},
    };
    for (auto& c : cases) {
        // The body is valid JSON, so the refusal comes from the queue itself and not from
        // decoding.
        Err e = ((*srv).*c.h)(Context(), delivery("{}"));
        ASSERT_TRUE(errors::Has(e, errors::ErrUnavailable));
        EXPECT_EQ(errors::AsRecord(e)->Msg, c.text);
    }
    EXPECT_TRUE(log->Entries().empty());
}

TEST_F(ServerTest, ErrorHandlerLogsTheDeliveryOrNone) {
    // An error that concerns the connection comes with no delivery. The entry then holds a null
    // delivery field instead of leaving the field out.
    srv->WebhookErrorHandler(Context(), nullptr, Err::Text("redial failed"));
    auto d = delivery("x");
    srv->StateControlErrorHandler(Context(), &d, Err::Text("ack failed"));
    auto a = log->WithMsg("unable to process webhook delivery");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(a[0].fields.at("delivery").is_null());
    auto b = log->WithMsg("unable to process control message delivery");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_TRUE(b[0].fields.at("delivery").is_object());
}

// Every part present, every close failing where it can: the sequence goes on.
void fillAllParts(Server& s, Calls& calls) {
    Err fail = Err::Text("boom");
    // One object serves as the format, email and webhook dispatcher, but only the format
    // dispatcher is closed through Close. With the close of the queue named "format" this gives
    // the two equal "close format" entries of the expected order.
    auto d = std::make_shared<FakeDispatcher>(calls);
    s.SetPartsForTest(std::make_shared<FakeState>(calls), d, d, d,
                      std::make_shared<FakeSMS>(calls, fail));
    for (std::string q : {"all", "control", "first", "format", "webhook", "email", "sms", "slack",
                          "pagerduty", "victorops"}) {
        s.SetQueueForTest(q, std::make_shared<FakeMQ>(calls, q, fail));
    }
    s.SetVQForTest(std::make_shared<FakeVQ>(calls));
}

// The shared state first: nothing of it then waits for a message of the
// queues, which deliver no more. Its farewell once nothing locks, while
// its own queues are still open.
const std::vector<std::string> kCloseOrder = {
    "close state",     "close format",  "close format",    "close webhook",   "close sms",
    "close sms dispatcher", "close email", "close slack",  "close pagerduty", "close victorops",
    "farewell state",  "close control", "close first",     "close all",       "close vq",
};

std::vector<std::string> errorTexts(const CaptureLog& log) {
    std::vector<std::string> out;
    for (auto& e : log.Entries()) {
        // Only the error entries count here, so the informational ones that frame a stop do not
        // disturb the comparison.
        if (e.level == logger::LvlError) out.push_back(e.msg);
    }
    return out;
}

TEST_F(ServerTest, CloseClosesEveryPartInOrder) {
    fillAllParts(*srv, calls);
    srv->Close();
    // The list has 15 entries: ten queues, the SMS dispatcher, and four calls that cannot report
    // an error, namely the closes of the state, the format dispatcher and the vq client, and the
    // farewell.
    EXPECT_EQ(calls.list, kCloseOrder);
    EXPECT_EQ(srv->Health(), 503u);
    EXPECT_EQ(log->WithMsg("server closing").size(), 1u);
    // The ten queues and the SMS dispatcher fail, which gives 11 texts in the order of the closes.
    // No failure keeps a later part from being closed.
    EXPECT_EQ(errorTexts(*log), (std::vector<std::string>{
                                    "error closing format message queue: boom",
                                    "error closing webhook message queue: boom",
                                    "error closing sms message queue: boom",
                                    "error closing sms dispatcher: boom",
                                    "error closing email message queue: boom",
                                    "error closing slack message queue: boom",
                                    "error closing pagerduty message queue: boom",
                                    "error closing victorops message queue: boom",
                                    "error closing shared state control message queue: boom",
                                    "error closing shared state first message queue: boom",
                                    "error closing shared state all message queue: boom",
                                }));
}

TEST_F(ServerTest, ShutdownClosesEveryPartInOrder) {
    fillAllParts(*srv, calls);
    srv->Shutdown(Context());
    EXPECT_EQ(calls.list, kCloseOrder);
    EXPECT_EQ(log->WithMsg("server shutting down").size(), 1u);
    auto texts = errorTexts(*log);
    ASSERT_EQ(texts.size(), 11u);
    // The order is that of Close, but the wording differs: Shutdown writes "SMS" where Close
    // writes "sms". Index 2 follows the format and webhook queues.
    EXPECT_EQ(texts[2], "error closing SMS message queue: boom");
    EXPECT_EQ(texts[3], "error closing SMS dispatcher: boom");
}

TEST_F(ServerTest, StopWithoutPartsSkipsThem) {
    srv->Close();
    // Missing parts are passed over without a call or an error, and the stop still runs through to
    // its final entry.
    EXPECT_TRUE(calls.list.empty());
    EXPECT_TRUE(errorTexts(*log).empty());
    ASSERT_FALSE(log->Entries().empty());
    EXPECT_EQ(log->Entries().back().msg, "server stopped");
}

// A loopback connection to the port, or -1.
int dialLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // On success the open descriptor goes to the caller, who has to close it. On failure it is
    // closed here, so polling a port that does not listen yet leaks nothing.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

// The port field stays 0, so the system picks a port at bind, and getsockname then tells which
// one. The test has to know the number in advance to dial the server, which an address ending in
// ":0" would not give it.
uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A graceful stop with a request whose handler never looks at its context
// ends all the same: HTTP is given its limit, then the handler is left
// with its connection shut after the server's bound (5 s), and the rest of
// the stop follows.
TEST_F(ServerTest, ShutdownLeavesABusyRequestAfterItsBounds) {
    uint16_t port = freePort();
    config::Set("brevanto/service/tarnvale/server/address", "127.0.0.1:" + std::to_string(port));
    // The limit that HTTP gets to finish its requests in a stop. It is short so that the test soon
    // reaches the point where the handler is left behind.
    config::Set("brevanto/service/tarnvale/server/timeout", "200ms");
    Parts p;
    p.NewVQ = [](std::shared_ptr<logger::Logger>) { return std::shared_ptr<vq::Client>(); };
    auto made = NewServer(log, alog, p);
    ASSERT_TRUE(made);
    auto s = *made;
    // Serve blocks until the server stops, so it runs in a task of its own. Its future later shows
    // that the stop ended it.
    auto served = std::async(std::launch::async, [&] { return s->Serve(); });
    // A connection that succeeds proves that the server is listening. Each probe closes its own
    // descriptor, as eventually makes at least two successful calls.
    ASSERT_TRUE(eventually([&] {
        int fd = dialLoopback(port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }));
    struct Busy {
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false, release = false;
    };
    // Shared by the handler, the releaser thread and the test, because the handler may still be
    // running after Shutdown has returned. Each of them keeps the state alive for itself.
    auto busy = std::make_shared<Busy>();
    s->SetHandler([busy](httpserver::ResponseWriter& w, const httpserver::Request&) {
        std::unique_lock lk(busy->mu);
        busy->entered = true;
        busy->cv.notify_all();
        busy->cv.wait(lk, [&] { return busy->release; });  // the context is not watched
        w.WriteHeader(200);
    });
    int fd = dialLoopback(port);
    ASSERT_GE(fd, 0);
    std::string req = "GET /busy HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    {
        std::unique_lock lk(busy->mu);
        // The stop may begin only once the handler is running. Otherwise it could find no request
        // in progress, and the test would pass without checking anything.
        ASSERT_TRUE(busy->cv.wait_for(lk, std::chrono::seconds(20), [&] { return busy->entered; }));
    }
    // A stop that waited for the handler would wait for this release.
    std::thread releaser([busy] {
        std::unique_lock lk(busy->mu);
        // A fallback after 60 s. If Shutdown did wait for the handler, the test would fail on the
        // time it took instead of hanging. In the normal case the release below wakes this wait
        // early.
        busy->cv.wait_for(lk, std::chrono::seconds(60), [&] { return busy->release; });
        busy->release = true;
        busy->cv.notify_all();
    });
    auto start = std::chrono::steady_clock::now();
    s->Shutdown(Context());
    auto took = std::chrono::steady_clock::now() - start;
    {
        std::lock_guard lk(busy->mu);
        // Comes after the time was taken, so the release cannot have helped the stop. It lets the
        // abandoned handler return and the releaser be joined.
        busy->release = true;
        busy->cv.notify_all();
    }
    releaser.join();
    // About 0.2 s for HTTP and 5 s for the handler are expected. The limit of 30 s leaves room for
    // a slow machine and is still well below the 60 s of the fallback.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ::close(fd);
    auto errors = errorTexts(*log);
    ASSERT_EQ(errors.size(), 2u);
    // A result of 0 from rfind with position 0 means that the text starts with this prefix. The
    // first error tells that HTTP ran out of its time and the second that a handler was left
    // running.
    EXPECT_EQ(errors[0].rfind("error during server shutdown: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[1].find("1 handler still running"), std::string::npos) << errors[1];
    EXPECT_EQ(log->Entries().back().msg, "server stopped");
}

// The queue wiring with a shared state, dispatchers and queue clients of
// the test: the clients record the queues they were made for, and the
// "all" queue's dial hangs until its context ends, as at a broker that
// never answers.
class WiringStopTest : public ServerTest {
protected:
    // Replaces the SetUp of ServerTest without calling it, because the factories have to be in the
    // parts before the server is built.
    void SetUp() override {
        config::ResetForTest();
        config::Set("brevanto/service/tarnvale/server/address", "127.0.0.1:0");
        config::Set("brevanto/service/tarnvale/state/mq/queue", "st");
        config::Set("brevanto/service/tarnvale/state/mq/reconnect_delay", "10ms");
        auto d = std::make_shared<FakeDispatcher>(calls);
        Parts p;
        p.NewVQ = [](std::shared_ptr<logger::Logger>) { return std::shared_ptr<vq::Client>(); };
        p.NewState = [this](auto, auto, auto) -> Result<std::shared_ptr<StateAccessor>> {
            return std::shared_ptr<StateAccessor>(std::make_shared<FakeState>(calls));
        };
        p.NewFormat = [this, d](auto, auto, std::vector<std::string> names)
            -> Result<std::shared_ptr<FormatDispatcher>> {
            awaited = std::move(names);
            return d;
        };
        p.NewWebhook = [d](auto, auto) -> Result<std::shared_ptr<WebhookDispatcher>> { return d; };
        p.NewEmail = [d](auto, auto) -> Result<std::shared_ptr<EmailDispatcher>> { return d; };
        p.NewSMS = [this, d](auto, auto) -> Result<std::shared_ptr<SMSDispatcher>> {
            return std::shared_ptr<SMSDispatcher>(std::make_shared<FakeSMS>(calls, Err(), d));
        };
        // Runs when a queue is dialled, not when the server is built, so hangAll and slowDial can
        // still be set at the start of a test. The dial is noted before anything can delay it.
        p.NewMQ = [this](const Context& ctx, std::shared_ptr<mq::Config> cfg, auto, auto)
            -> Result<std::shared_ptr<MQClient>> {
            calls.Add("dial " + cfg->Queue);
            if (cfg->Queue == slowDial) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                calls.Add("dialled " + cfg->Queue);
            }
            if (hangAll && cfg->Queue == "st.id") {
                // Tells the test that the dial is under way. A promise can be set only once, so
                // this queue must be dialled no more than once while hangAll is set.
                dialing.set_value();
                // Ends with the context, or after 60 s if nobody cancels it. In that case the
                // error is "not cancelled", which the check of the error text rejects.
                ctx.WaitFor(std::chrono::seconds(60));
                return platform::Fail(ctx.Done() ? ctx.Err() : Err::Text("not cancelled"));
            }
            return std::shared_ptr<MQClient>(std::make_shared<FakeMQ>(calls, cfg->Queue));
        };
        auto s = NewServer(log, alog, p);
        ASSERT_TRUE(s) << s.error().Text();
        srv = *s;
    }
    std::vector<std::string> dials() {
        std::lock_guard lk(calls.mu);
        std::vector<std::string> out;
        for (auto& c : calls.list) {
            // The blank belongs to the prefix: it leaves out the "dialled" entry that a slow queue
            // adds when its dial is done, so each queue is counted once.
            if (c.rfind("dial ", 0) == 0) out.push_back(c);
        }
        return out;
    }
    // A stop while the start-up task dials the first state queue ends that
    // dial, and nothing is dialled after it: not the other state queues,
    // not the format and delivery queues; the start-up task gives up with
    // the cancellation and the stop closes what there is.
    void stopDuringTheFirstDial(const std::function<void()>& stop) {
        auto connected = std::async(std::launch::async, [&] { return srv->ConnectMQ(); });
        // The stop must come while the dial hangs. Stopping earlier would be the case of
        // StopBeforeTheWiringDialsNothing.
        ASSERT_EQ(dialing.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto start = std::chrono::steady_clock::now();
        stop();
        ASSERT_EQ(connected.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // The dial by itself would last 60 s, so a return within 20 s shows that the stop
        // cancelled its context.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        Err e = connected.get();
        ASSERT_TRUE(e);
        EXPECT_EQ(e.Text(), "context canceled");
        EXPECT_EQ(dials(), std::vector<std::string>{"dial st.id"});
        // A dial that a stop has cut short is not a broker failure, so it must not be reported as
        // one.
        EXPECT_TRUE(log->WithMsg("unable to connect to shared state message queue").empty());
        EXPECT_EQ(log->Entries().back().msg, "server stopped");
        EXPECT_EQ(std::count(calls.list.begin(), calls.list.end(), "close state"), 1);
    }
    // Set by default for the tests that stop during the first dial. A test that wants the wiring
    // to finish has to clear it before ConnectMQ.
    bool hangAll = true;
    std::string slowDial;  // a queue whose dial takes a while
    std::promise<void> dialing;
    std::vector<std::string> awaited;  // what the format dispatcher was told to wait for
};

TEST_F(WiringStopTest, ShutdownEndsTheDialAndNothingIsDialledAfterIt) {
    stopDuringTheFirstDial([&] { srv->Shutdown(Context()); });
}

TEST_F(WiringStopTest, CloseEndsTheDialAndNothingIsDialledAfterIt) {
    stopDuringTheFirstDial([&] { srv->Close(); });
}

// A stop that comes before the queue wiring leaves it nothing to do.
TEST_F(WiringStopTest, StopBeforeTheWiringDialsNothing) {
    srv->Shutdown(Context());
    // True means an error here: the wiring refuses to start after a stop, and the checks below
    // show that it neither dialled a queue nor created the shared state.
    EXPECT_TRUE(srv->ConnectMQ());
    EXPECT_TRUE(dials().empty());
    EXPECT_FALSE(srv->State());
}

// Without a stop the same wiring dials the state queues in order, then the
// format queue and each delivery queue whose max_workers is not 0, stores
// every client, and tells the format dispatcher to wait for just those.
TEST_F(WiringStopTest, EveryQueueIsDialledInOrder) {
    hangAll = false;
    for (const char* q : {"format", "webhook", "email", "sms", "slack", "pagerduty", "victorops"}) {
        config::Set(std::string("brevanto/service/tarnvale/") + q + "/mq/queue", q);
        if (std::string_view(q) != "format") {
            config::Set(std::string("brevanto/service/tarnvale/") + q + "/mq/consumer_tag", "nosub");
        }
    }
    // Zero workers switch email off altogether: its queue is not dialled, no dispatcher is made
    // for it, and the format dispatcher is not told to wait for it.
    config::Set("brevanto/service/tarnvale/email/mq/max_workers", "0");
    ASSERT_FALSE(srv->ConnectMQ());
    // ConnectMQ may return before the last dials, so the test polls. Three state queues, the
    // format queue and the five delivery queues left without email make 9.
    ASSERT_TRUE(eventually([&] { return dials().size() == 9; })) << dials().size();
    auto got = dials();
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
              (std::vector<std::string>{"dial st.id", "dial brevanto.tarnvale.alerts", "dial st"}));
    // Compared as a set, because only the state queues have a fixed order among themselves; the
    // delivery queues may be dialled in any order.
    EXPECT_EQ(std::set<std::string>(got.begin() + 3, got.end()),
              (std::set<std::string>{"dial format", "dial webhook", "dial sms", "dial slack",
                                     "dial pagerduty", "dial victorops"}));
    EXPECT_FALSE(srv->Email());
    EXPECT_TRUE(srv->Format());
    EXPECT_EQ(awaited, (std::vector<std::string>{"webhook", "slack", "pagerduty", "victorops", "sms"}));
    EXPECT_TRUE(srv->Webhook());
    EXPECT_TRUE(srv->SMS());
    for (std::string q : {"all", "control", "first", "format", "webhook", "sms", "slack", "pagerduty",
                          "victorops"}) {
        // A dial is noted before its client exists, so nine dials do not yet mean nine stored
        // clients and each one has to be awaited.
        EXPECT_TRUE(eventually([&] { return srv->Queue(q) != nullptr; })) << q;
    }
    EXPECT_FALSE(srv->Queue("email"));
}

// The format queue is dialled only once every delivery queue is connected
// and handed to the format dispatcher: a message taken before would find no
// publisher for its contacts and fail for good.
TEST_F(WiringStopTest, TheFormatQueueWaitsForTheDeliveryQueues) {
    hangAll = false;
    // The webhook dial takes 300 ms and notes its end as "dialled webhook". A format dial that did
    // not wait for it would land before that entry.
    slowDial = "webhook";
    for (const char* q : {"format", "webhook", "email", "sms", "slack", "pagerduty", "victorops"}) {
        config::Set(std::string("brevanto/service/tarnvale/") + q + "/mq/queue", q);
    }
    config::Set("brevanto/service/tarnvale/email/mq/max_workers", "0");
    ASSERT_FALSE(srv->ConnectMQ());
    // A stored format client also proves that "dial format" is in the list. The comparisons below
    // need that, since a missing entry is placed at the end and would count as later than
    // everything.
    ASSERT_TRUE(eventually([&] { return srv->Queue("format") != nullptr; }));
    // The list is read directly here and not through dials(), so the lock is held for all the
    // comparisons.
    std::lock_guard lk(calls.mu);
    auto at = [&](const std::string& c) {
        return std::find(calls.list.begin(), calls.list.end(), c) - calls.list.begin();
    };
    EXPECT_LT(at("dialled webhook"), at("dial format"));
    for (std::string q : {"sms", "slack", "pagerduty", "victorops"}) {
        // These fakes note only the start of a dial, so their order shows that each was begun
        // before the format queue. Only the webhook entry shows that a dial had also ended.
        EXPECT_LT(at("dial " + q), at("dial format")) << q;
    }
}

}  // namespace
}  // namespace tarnvale::server
