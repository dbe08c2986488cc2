/*
 * These tests run the dispatcher against a local HTTP server that plays the SMS providers, with a
 * fake shared state and a log that keeps its entries. Each test points the provider URLs at the
 * server, builds the dispatcher, sends a message or refreshes the list, and then reads what
 * reached the server, the state and the log. Settings, state and log have to be in place before
 * the dispatcher is built. Close comes before checks on failure records, because those are written
 * in the background. The last test swaps the fake for a loopback shared state.
 */
#include "internal/sms/dispatcher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/platform/test_no_threads.h"
#include "internal/request/request.h"
#include "internal/state/state.h"
#include "internal/state/test_accessor.h"
#include "internal/state/test_support.h"
#include "testing/httpmock/server.h"
#include "testing/support/capture_log.h"

namespace tarnvale::sms {
namespace {

using namespace std::chrono_literals;
using testsupport::CaptureLog;

constexpr std::string_view kToken = state::statetest::kFakeLockToken;

// The shared state as the dispatcher sees it, with a lock that a context
// holds when it carries kToken.
using fakeState = state::statetest::FakeAccessor<StateAccessor>;

// Values go in as text, numbers and durations too, such as "0" and "20s".
void set(const std::string& key, const std::string& value) {
    config::Set("brevanto/service/tarnvale/sms/" + key, value);
}

// A message that does not parse marks the test as failed but lets it go on with an empty Message.
// The error text is read only in that failing case, since the streamed part of the expectation is
// not evaluated otherwise.
Message message(const std::string& json) {
    auto m = Message::UnmarshalJSON(json);
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return m.value_or(Message{});
}

std::vector<std::string> names(const ProviderList& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.Provider);
    return out;
}

class SMSDispatcherIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings are global to the process, so they are reset before and after each test; a URL
        // or certificate left by one test would otherwise steer the next.
        config::ResetForTest();
        set("client/retries", "0");
        set("client/timeout", "20s");
        srv = httpmock::Server::Start().value();
        set("twilio/url", srv->URL() + "/twilio");
        set("bulksms/url", srv->URL() + "/bulksms");
        set("smsmatrix/url", srv->URL() + "/smsmatrix");
    }
    void TearDown() override {
        // d is null where a test built no dispatcher or has already dropped it. A test that has
        // closed it itself loses nothing, as a second Close has no effect.
        if (d) d->Close();
        config::ResetForTest();
    }
    void makeDispatcher() {
        // With the first refresh an hour away, the list changes only when a test calls
        // updateProviders itself. The fixed clock makes the recorded times exactly 1700. The
        // dispatcher takes st and log as they are now, so a test that replaces them must do so
        // before this call. A failed ASSERT leaves only this helper, not the test that called it.
        auto r = NewDispatcher(st, log, {.Now = [] { return int64_t(1700); }, .FirstRefresh = 1h});
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        d = *r;
    }
    // Answers each provider's path with its status.
    void answer(int twilio, int bulksms, int smsmatrix) {
        // The statuses are captured by value because the handler runs long after answer has
        // returned. A target that is neither of the first two paths gets the SMSMatrix status.
        srv->SetHandler([=](const httpmock::Request& r) {
            if (r.target == "/twilio") return httpmock::Answer(twilio, "twilio says no");
            if (r.target == "/bulksms") return httpmock::Answer(bulksms, "bulksms says no");
            return httpmock::Answer(smsmatrix, "matrix says no");
        });
    }
    // Lists the requests since this server started, in order of arrival, so a test that compares
    // the whole list starts a fresh server first.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : srv->Requests()) out.push_back(r.target);
        return out;
    }

    std::shared_ptr<fakeState> st = std::make_shared<fakeState>();
    std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
    std::unique_ptr<httpmock::Server> srv;
    std::shared_ptr<Dispatcher> d;
};

TEST_F(SMSDispatcherIntegration, NeedsAState) {
    auto r = NewDispatcher(nullptr, log);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(errors::AsRecord(r.error()), nullptr);
    EXPECT_EQ(errors::AsRecord(r.error())->Msg, "no shared state accessor");
    EXPECT_EQ(errors::AsRecord(r.error())->Name, "SMS");
}

TEST_F(SMSDispatcherIntegration, BuiltInOrderAndFallback) {
    struct Case {
        const char* name;
        int twilio, bulksms;
        const char* rate;  // as the message brings it ("" for none)
        std::vector<std::string> tried;
        std::string provider;
        // What the SMS log must hold: Twilio replaces the message's rate with "0.00", the others
        // keep it, and a message without one is logged without one.
        std::optional<std::string> loggedRate;
        // One warning for each provider that failed before another took the message.
        size_t warnings;
    };
    // SMSMatrix answers 200 in each case. In the last row Twilio and BulkSMS both answer 500, so
    // three paths are tried, two warnings are logged and SMSMatrix is the provider recorded.
    const Case cases[] = {
        {"twilio takes it", 200, 200, "0.25", {"/twilio"}, "twilio", "0.00", 0},
        {"bulksms after twilio", 503, 200, "", {"/twilio", "/bulksms"}, "bulksms", std::nullopt, 1},
        {"bulksms keeps the rate", 400, 200, "0.25", {"/twilio", "/bulksms"}, "bulksms", "0.25", 1},
        {"smsmatrix last", 500, 500, "", {"/twilio", "/bulksms", "/smsmatrix"}, "smsmatrix",
         std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // State, log and server are new for each case, since the checks count entries from zero.
        // The new server has another address, so the URLs are set again before the dispatcher is
        // built.
        st = std::make_shared<fakeState>();
        log = std::make_shared<CaptureLog>();
        srv = httpmock::Server::Start().value();
        set("twilio/url", srv->URL() + "/twilio");
        set("bulksms/url", srv->URL() + "/bulksms");
        set("smsmatrix/url", srv->URL() + "/smsmatrix");
        answer(c.twilio, c.bulksms, 200);
        makeDispatcher();
        EXPECT_EQ(names(*d->Providers()), (std::vector<std::string>{"twilio", "bulksms", "smsmatrix"}));
        // Adds the field with its leading comma, as in ,"rate":"0.25", or nothing when the case
        // has an empty rate.
        std::string rate = *c.rate ? std::string(R"(,"rate":")") + c.rate + "\"" : "";
        // The account comes as a string and the number as a JSON number; the log checks below
        // expect 42 as an integer and "5551234567" as text, so both forms must be decoded.
        Message m = message(R"({"notification_attempt_id":5,"account_id":"42","contact_id":9,)"
                            R"("contact_type":"user","number":5551234567,"msg":"hi")" + rate + "}");
        Err e = d->Send(Context::Background(), &m);
        ASSERT_FALSE(e) << e.Text();
        // Waits for any failure task, so that the empty error and notification lists checked below
        // are final and not just read too early.
        d->Close();
        EXPECT_EQ(targets(), c.tried);
        EXPECT_EQ(m.Provider, c.provider);
        auto logs = st->Logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].Provider, c.provider);
        EXPECT_EQ(logs[0].Rate, c.loggedRate);
        EXPECT_EQ(logs[0].PhoneNumber, "5551234567");
        EXPECT_EQ(logs[0].AccountID, 42);
        EXPECT_EQ(logs[0].ContactID, 9);
        EXPECT_EQ(logs[0].ContactType, "user");
        EXPECT_EQ(logs[0].SentOn, 1700);
        EXPECT_EQ(logs[0].SMSLogID, 0);
        auto warned = log->WithMsg("unable to send SMS message by provider");
        EXPECT_EQ(warned.size(), c.warnings);
        for (const auto& w : warned) EXPECT_EQ(w.level, logger::LvlWarn);
        EXPECT_TRUE(st->Errors().empty());
        EXPECT_TRUE(st->Notes().empty());
        // The single lock is the one for the SMS log. Providers that failed on the way are only
        // warned about and take no lock, even when two of them failed.
        EXPECT_EQ(st->Locks(), 1);
        EXPECT_EQ(st->Unlocks(), 1);
        d = nullptr;
    }
}

TEST_F(SMSDispatcherIntegration, AllProvidersFailing) {
    // Twilio refuses the number (400), BulkSMS answers 503, SMSMatrix cannot be reached (1).
    auto gone = httpmock::Server::Start().value();
    set("smsmatrix/url", gone->URL() + "/smsmatrix");
    // The address was taken from a running server, so it is well formed, but after this nothing
    // listens there.
    gone->Close();
    // The server would accept for Twilio, so the 400 expected below can only come from the
    // provider's own handling of the number with its plus sign and spaces.
    answer(200, 503, 200);
    struct Case {
        const char* name;
        std::string ids;
        size_t notes;
        size_t skipped;
    };
    // The three service errors are recorded in all of these cases; only the notification error
    // depends on the ids. A missing attempt and attempt 0 both skip it with a log entry, while
    // case_id -1 drops it without one.
    const Case cases[] = {
        {"attempt", R"("notification_attempt_id":8,)", 1, 0},
        {"no attempt", "", 0, 1},
        {"attempt 0", R"("notification_attempt_id":0,)", 0, 1},
        {"case -1", R"("notification_attempt_id":8,"case_id":-1,)", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st = std::make_shared<fakeState>();
        log = std::make_shared<CaptureLog>();
        makeDispatcher();
        // The ids text ends in a comma where it is not empty, so it can be put straight before the
        // number field.
        Message m = message("{" + c.ids + R"("number":"+44 20 7946 0958","msg":"hi"})");
        Err e = d->Send(Context::Background(), &m);
        // The failure task may still be running when Send returns; without this wait the records
        // checked below could be missing.
        d->Close();
        const errors::Error* rec = errors::AsRecord(e);
        ASSERT_NE(rec, nullptr) << e.Text();
        EXPECT_EQ(rec->Name, "SMS");
        EXPECT_EQ(rec->Msg, "unable to send SMS message");
        ASSERT_EQ(rec->Errors.size(), 3u);
        // The sub-errors stand in the order in which the providers were tried, and the recorded
        // service errors keep that order.
        const std::pair<const char*, int64_t> subs[] = {
            {"unable to send SMS message via twilio", 400},
            {"unable to send SMS message via bulksms", 503},
            {"unable to send SMS message via smsmatrix", 1}};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(rec->Errors[i]->Msg, subs[i].first);
            EXPECT_EQ(rec->Errors[i]->Status, subs[i].second);
        }
        EXPECT_FALSE(m.Provider.has_value());
        EXPECT_TRUE(st->Logs().empty());

        auto recorded = st->Errors();
        ASSERT_EQ(recorded.size(), 3u);
        // The 400 is recorded with severity 5, the 503 and the unreachable provider with 1.
        const int32_t severities[] = {5, 1, 1};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(recorded[i].GeneratedBy, "tarnvale-sms");
            EXPECT_EQ(recorded[i].Severity, severities[i]);
            EXPECT_EQ(recorded[i].Error, rec->Errors[i]->Text());
            EXPECT_EQ(recorded[i].OccurredOn, 1700);
            EXPECT_FALSE(recorded[i].SentOn.has_value());
        }
        auto notes = st->Notes();
        ASSERT_EQ(notes.size(), c.notes);
        if (c.notes) {
            EXPECT_EQ(notes[0].NotificationAttemptID, 8);
            EXPECT_EQ(notes[0].ContactInfo, "+44 20 7946 0958");
            // The notification error carries the whole error with its three sub-errors as JSON,
            // whereas each service error carries the text of just one sub-error.
            EXPECT_EQ(notes[0].Error, rec->JSON(false));
            EXPECT_FALSE(notes[0].ResponseCode.has_value());
        }
        // the providers' own entries carry the request; the failure task's does not
        std::vector<CaptureLog::Entry> failed;
        for (auto& f : log->WithMsg("unable to send SMS message")) {
            if (!f.fields.contains("url")) failed.push_back(f);
        }
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].level, logger::LvlError);
        EXPECT_EQ(failed[0].fields["message"]["number"], "+44 20 7946 0958");
        EXPECT_EQ(log->WithMsg("skipping recording SMS notification error since no "
                               "notification_attempt_id was provided")
                      .size(),
                  c.skipped);
        d = nullptr;
    }
}

TEST_F(SMSDispatcherIntegration, FailuresAreRecordedWhenNoThreadCanBeHad) {
    auto gone = httpmock::Server::Start().value();
    for (const char* p : {"twilio", "bulksms", "smsmatrix"}) {
        set(std::string(p) + "/url", gone->URL() + "/" + p);
    }
    gone->Close();
    platform::TaskPool pool(4, 100);
    DispatcherOptions o;
    o.FirstRefresh = 1h;
    o.Pool = &pool;
    // Built before new threads are blocked, because the dispatcher needs a thread of its own for
    // the refresh task.
    auto r = NewDispatcher(st, log, o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    d = *r;
    {
        platform::platformtest::NoNewThreads none;
        ASSERT_TRUE(none.ok());
        // Twenty messages with three failing providers each make 60 service errors and 20
        // notification errors.
        for (int i = 0; i < 20; i++) {
            Message m = message(R"({"notification_attempt_id":8,"number":"5551234567"})");
            EXPECT_TRUE(errors::Has(d->Send(Context::Background(), &m), errors::ErrSMS));
        }
        // Recorded by each sender before Send returned: three service
        // errors and a notification error a message.
        EXPECT_EQ(st->Errors().size(), 60u);
        EXPECT_EQ(st->Notes().size(), 20u);
    }
    // No pool thread was ever started, which shows that the records were written on the sending
    // thread.
    EXPECT_EQ(pool.Threads(), 0u);
    // d belongs to the fixture and would otherwise live until TearDown, after the local pool has
    // been destroyed.
    d = nullptr;  // before its pool
}

TEST_F(SMSDispatcherIntegration, AStoppedDeliveryRecordsNothing) {
    srv->SetHandler([](const httpmock::Request&) { return httpmock::Answer::Held(); });
    makeDispatcher();
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    // Cancels only once a request is held at the server, so the stop hits a delivery in progress
    // and not one that has yet to begin. The thread gets its own copy of cancel.
    std::thread stopper([&, cancel = cancel] {
        srv->WaitHeld(1);
        cancel();
    });
    Message m = message(R"({"notification_attempt_id":8,"number":"5551234567"})");
    Err e = d->Send(ctx, &m);
    stopper.join();
    // The held answers are let go only after Send has returned, so it must have ended through the
    // cancel and not through an answer.
    srv->Release();
    d->Close();
    EXPECT_TRUE(errors::Has(e, errors::ErrSMS)) << e.Text();
    // The delivery goes back to its queue: none of its failures counts.
    EXPECT_TRUE(st->Errors().empty());
    EXPECT_TRUE(st->Notes().empty());
    // The stopped attempt is still logged as a warning. The number is left open, as the test does
    // not fix how many providers are tried after the cancel.
    EXPECT_TRUE(log->WithMsg("unable to send SMS message by provider").size() >= 1u);
}

TEST_F(SMSDispatcherIntegration, RecordFailuresAreLogged) {
    answer(500, 500, 500);
    struct Case {
        const char* name;
        Err lockErr, unlockErr, insertErr;
        std::string logged;
        size_t count;
    };
    // Each message makes four records, three service errors and one notification error, and each
    // is locked and unlocked on its own. A failing unlock is therefore logged four times, while a
    // failing lock or insert shows up as three errors of one kind and one of the other.
    const Case cases[] = {
        {"lock", errors::New(errors::ErrState, "unable to lock shared state"), nullptr, nullptr,
         "unable to record error", 3},
        {"insert", nullptr, nullptr, errors::New(errors::ErrDatabase, "refused"),
         "unable to record SMS notification error", 1},
        {"unlock", nullptr, errors::New(errors::ErrState, "unable to unlock shared state"), nullptr,
         "unable to unlock shared state", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st = std::make_shared<fakeState>();
        st->lockErr = c.lockErr;
        st->unlockErr = c.unlockErr;
        st->insertErr = c.insertErr;
        log = std::make_shared<CaptureLog>();
        makeDispatcher();
        Message m = message(R"({"notification_attempt_id":8,"number":"5551234567"})");
        ASSERT_TRUE(d->Send(Context::Background(), &m));
        d->Close();
        auto entries = log->WithMsg(c.logged);
        ASSERT_EQ(entries.size(), c.count);
        for (const auto& e : entries) EXPECT_EQ(e.level, logger::LvlError);
        // The entries follow the order of writing: the first three come from RecordError and the
        // fourth from the notification error. Each carries the record it was about.
        if (c.unlockErr) {
            EXPECT_EQ(entries[0].fields["procedure"], "RecordError");
            EXPECT_EQ(entries[0].fields["error"]["generated_by"], "tarnvale-sms");
            EXPECT_EQ(entries[3].fields["procedure"], "recordNotificationError");
            // The number is hidden as in every entry of the shared state.
            EXPECT_EQ(entries[3].fields["notification_error"]["contact_info"], "[redacted]");
        } else if (c.insertErr) {
            EXPECT_EQ(entries[0].fields["notification_attempt_id"], 8);
            EXPECT_TRUE(errors::ErrorHas(entries[0].err, "unable to insert alert notification error"));
            EXPECT_EQ(log->WithMsg("unable to record error").size(), 3u);
        }
        d = nullptr;
    }

    // A sent message whose log cannot be written is still sent.
    answer(200, 200, 200);
    st = std::make_shared<fakeState>();
    st->insertErr = errors::New(errors::ErrDatabase, "refused");
    log = std::make_shared<CaptureLog>();
    makeDispatcher();
    Message m = message(R"({"number":"5551234567"})");
    EXPECT_FALSE(d->Send(Context::Background(), &m));
    // There is no Close before this read, so the test also requires that the send log is attempted
    // before Send returns.
    auto entries = log->WithMsg("unable to record SMS send log");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(errors::ErrorHas(entries[0].err, "unable to insert sms send log"));
}

TEST_F(SMSDispatcherIntegration, RecordErrorUsesAHeldLock) {
    makeDispatcher();
    // To the fake state, a context with this token already holds the lock.
    Context held = request::WithValue(Context::Background(), request::CtxKeyLock, std::string(kToken));
    ASSERT_FALSE(d->RecordError(held, errors::New(errors::ErrInvalidValue, "bad message")));
    ASSERT_FALSE(d->RecordError(Context::Background(), Err::Text("not JSON")));
    // Two errors but one lock and one unlock: the first call works under the caller's lock and
    // leaves it held, the second takes and releases its own.
    EXPECT_EQ(st->Locks(), 1);
    EXPECT_EQ(st->Unlocks(), 1);
    auto recorded = st->Errors();
    ASSERT_EQ(recorded.size(), 2u);
    // An invalid value is recorded with severity 5. The plain text error gets 1 and is stored word
    // for word.
    EXPECT_EQ(recorded[0].Severity, 5);
    EXPECT_TRUE(errors::ErrorHas(Err::Text(recorded[0].Error), "bad message"));
    EXPECT_EQ(recorded[1].Severity, 1);
    EXPECT_EQ(recorded[1].Error, "not JSON");
}

TEST(SMSShare, SplitsTheLimit) {
    struct Case {
        platform::Duration limit;
        size_t n;
        platform::Duration want;
    };
    // The share is the limit divided by n, less 10 ms if something is left after that: 30 s for
    // three gives 10000 - 10 = 9990 ms. For 20 ms and two the quotient is just 10 ms, so it stays
    // whole instead of becoming zero.
    const Case cases[] = {
        {30s, 3, 9990ms}, {30s, 1, 29990ms}, {15ms, 1, 5ms}, {20ms, 2, 10ms}, {10ms, 1, 10ms},
        {0ms, 3, 0ms},
    };
    for (const auto& c : cases) EXPECT_EQ(ProviderShare(c.limit, c.n), c.want);
}

TEST_F(SMSDispatcherIntegration, EachProviderGetsItsShare) {
    // With 150 ms and three providers each gets 40 ms: three held answers all end in 28.
    set("mq/timeout", "150ms");
    srv->SetHandler([](const httpmock::Request&) { return httpmock::Answer::Held(); });
    makeDispatcher();
    Message m = message(R"({"number":"5551234567"})");
    // Nothing cancels this context, so Send returns only because each share runs out: three times
    // 40 ms is 120 ms, within the limit of 150 ms.
    Err e = d->Send(Context::Background(), &m);
    srv->Release();
    const errors::Error* rec = errors::AsRecord(e);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(rec->Errors.size(), 3u);
    for (const auto& sub : rec->Errors) EXPECT_EQ(sub->Status, 28);
}

TEST_F(SMSDispatcherIntegration, RefreshesTheList) {
    answer(500, 200, 200);
    makeDispatcher();
    // The snapshot's pointer is kept to compare with later ones; the same pointer means that the
    // list was not replaced, not merely that it looks alike.
    auto builtIn = d->Providers();

    // no key: the list stays
    Err e = d->updateProviders(Context::Background());
    ASSERT_TRUE(errors::Has(e, errors::ErrNotFound)) << e.Text();
    EXPECT_EQ(d->Providers(), builtIn);

    // the same three: nothing is rebuilt
    const std::string same =
        R"({"twilio":{"sms_provider":"twilio","active":true,"ordering":1},)"
        R"("bulksms":{"sms_provider":"bulksms","active":true,"ordering":2,"info":{}},)"
        R"("smsmatrix":{"sms_provider":"smsmatrix","active":true,"ordering":3}})";
    // The empty "info" of BulkSMS does not count as a change, since an empty info is left out of
    // the JSON by which entries are compared.
    st->Put("sms_providers", same);
    ASSERT_FALSE(d->updateProviders(Context::Background()));
    EXPECT_EQ(d->Providers(), builtIn);

    struct Case {
        const char* name;
        std::string raw;
        std::vector<std::string> want;
        size_t unsupported;
    };
    // Entries are sorted by ordering, so 9, 2 and 3 put Twilio last. An unknown provider is
    // dropped with a warning while the rest are used, and a list that ends up empty is still a
    // good read and replaces the old one.
    const Case cases[] = {
        {"reordered",
         R"({"twilio":{"sms_provider":"twilio","active":true,"ordering":9},)"
         R"("bulksms":{"sms_provider":"bulksms","active":true,"ordering":2},)"
         R"("smsmatrix":{"sms_provider":"smsmatrix","active":true,"ordering":3}})",
         {"bulksms", "smsmatrix", "twilio"}, 0},
        {"info changed",
         R"({"twilio":{"sms_provider":"twilio","active":true,"ordering":9,"info":{"a":1}},)"
         R"("bulksms":{"sms_provider":"bulksms","active":true,"ordering":2},)"
         R"("smsmatrix":{"sms_provider":"smsmatrix","active":true,"ordering":3}})",
         {"bulksms", "smsmatrix", "twilio"}, 0},
        {"one and an unknown",
         R"({"smsmatrix":{"sms_provider":"smsmatrix","active":true,"ordering":1},)"
         R"("nexmo":{"sms_provider":"nexmo","active":true,"ordering":0}})",
         {"smsmatrix"}, 1},
        {"only an unknown", R"({"nexmo":{"sms_provider":"nexmo","active":true,"ordering":0}})", {}, 1},
        {"empty", "{}", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = std::make_shared<CaptureLog>();
        // A new dispatcher starts each case from the built-in list. The value that the previous
        // case left in the state is not read, because the first refresh is an hour away.
        d = nullptr;
        makeDispatcher();
        auto before = d->Providers();
        st->Put("sms_providers", c.raw);
        ASSERT_FALSE(d->updateProviders(Context::Background()));
        auto after = d->Providers();
        EXPECT_EQ(names(*after), c.want);
        for (const auto& entry : *after) {
            // Even entries that did not change get a new provider object once the list differs.
            // The before snapshot keeps the old objects alive, so a new one cannot land at an old
            // address and spoil the comparison.
            for (const auto& old : *before) EXPECT_NE(entry.SMS, old.SMS);
        }
        auto unsupported = log->WithMsg("unsupported SMS provider configured");
        ASSERT_EQ(unsupported.size(), c.unsupported);
        if (c.unsupported) {
            EXPECT_EQ(unsupported[0].level, logger::LvlWarn);
            EXPECT_EQ(unsupported[0].fields["provider"], "nexmo");
        }
        if (c.want.empty()) {
            // The empty list is reported before the missing message matters, so passing nullptr is
            // enough here.
            Err sent = d->Send(Context::Background(), nullptr);
            ASSERT_NE(errors::AsRecord(sent), nullptr);
            EXPECT_EQ(errors::AsRecord(sent)->Msg, "SMS providers not initialized");
        }
    }

    // a list read from the state sends in its own order
    srv = httpmock::Server::Start().value();
    set("twilio/url", srv->URL() + "/twilio");
    set("bulksms/url", srv->URL() + "/bulksms");
    set("smsmatrix/url", srv->URL() + "/smsmatrix");
    answer(500, 500, 500);
    // d is still the dispatcher of the "empty" case, so this also shows that an empty list can be
    // filled again by a later read.
    st->Put("sms_providers", cases[0].raw);
    ASSERT_FALSE(d->updateProviders(Context::Background()));
    Message m = message(R"({"number":"5551234567"})");
    ASSERT_TRUE(d->Send(Context::Background(), &m));
    EXPECT_EQ(targets(), (std::vector<std::string>{"/bulksms", "/smsmatrix", "/twilio"}));
}

TEST_F(SMSDispatcherIntegration, ABrokenProviderKeepsTheList) {
    makeDispatcher();
    auto builtIn = d->Providers();
    set("client/local_cert", "missing.crt");
    // This list has to differ from the built-in one: for an equal list no provider would be built
    // and the missing certificate would go unnoticed.
    st->Put("sms_providers", R"({"bulksms":{"sms_provider":"bulksms","active":true,"ordering":1}})");
    Err e = d->updateProviders(Context::Background());
    ASSERT_NE(errors::AsRecord(e), nullptr);
    EXPECT_EQ(errors::AsRecord(e)->Msg, "unable to initialize SMS provider: bulksms");
    EXPECT_EQ(d->Providers(), builtIn);

    // The built-in list is built in order, so the constructor already fails at Twilio, its first
    // entry.
    auto r = NewDispatcher(st, log);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(errors::AsRecord(r.error()), nullptr);
    EXPECT_EQ(errors::AsRecord(r.error())->Msg, "unable to initialize SMS provider: twilio");
}

TEST_F(SMSDispatcherIntegration, TheRefreshTaskRunsUntilClose) {
    auto r = NewDispatcher(st, log, {.Now = nullptr, .FirstRefresh = 1ms, .RefreshInterval = 1ms});
    ASSERT_TRUE(r.has_value());
    d = *r;
    // The state has no provider list yet, so each run logs an error; a second entry shows that the
    // task carries on after a failure.
    auto entries = log->WaitFor(2);
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].msg, "unable to update SMS providers");
    EXPECT_EQ(entries[0].level, logger::LvlError);
    EXPECT_TRUE(errors::ErrorHas(entries[0].err, "sms providers shared state data not found"));

    st->Put("sms_providers", R"({"smsmatrix":{"sms_provider":"smsmatrix","active":true,"ordering":1}})");
    // Polls for up to 2000 times 5 ms, about ten seconds, as the moment of the next refresh is not
    // known.
    for (int i = 0; i < 2000 && d->Providers()->size() != 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(names(*d->Providers()), std::vector<std::string>{"smsmatrix"});
    EXPECT_FALSE(d->Close());
    // Read after Close, when no refresh can run any more, so the one extra lock expected below
    // must come from the SMS log of the message sent.
    int locks = st->Locks();
    EXPECT_FALSE(d->Close());  // again: no effect

    // Send and RecordError still work, and the task has ended.
    Message m = message(R"({"number":"5551234567"})");
    // No handler was set in this test, so the server's default answer has to count as an
    // acceptance.
    EXPECT_FALSE(d->Send(Context::Background(), &m));
    EXPECT_EQ(st->Locks(), locks + 1);
    EXPECT_FALSE(d->RecordError(Context::Background(), errors::New(errors::ErrSMS, "x")));
}

TEST_F(SMSDispatcherIntegration, RecordsReachTheSharedState) {
    state::statetest::TempDir dir;
    auto lb = state::statetest::NewLoopbackState(dir.Path());
    ASSERT_TRUE(lb.state);
    auto r = NewDispatcher(StateAccessorFrom(lb.state), log,
                           {.Now = [] { return int64_t(1234); }, .FirstRefresh = 1h});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    d = *r;
    answer(200, 200, 200);
    Message m = message(R"({"account_id":3,"contact_id":4,"contact_type":"user","number":"5551234567"})");
    ASSERT_FALSE(d->Send(Context::Background(), &m));
    ASSERT_FALSE(d->RecordError(Context::Background(), errors::New(errors::ErrInvalidValue, "bad")));
    d->Close();
    EXPECT_TRUE(log->WithMsg("unable to record SMS send log").empty()) << log->AllText();

    // The returned context carries the lock and is passed to each call down to Unlock, including
    // updateProviders, which therefore reads the list while the test holds the lock.
    auto [ctx, err] = lb.state->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    auto logs = lb.state->Get(ctx, "sms_log");
    ASSERT_TRUE(logs.has_value()) << logs.error().Text();
    auto pending = logs->GetSMSLogs();
    ASSERT_TRUE(pending.has_value()) << pending.error().Text();
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].Provider, "twilio");
    EXPECT_EQ((*pending)[0].Rate, "0.00");
    EXPECT_EQ((*pending)[0].SentOn, 1234);
    auto errs = lb.state->Get(ctx, "errors");
    ASSERT_TRUE(errs.has_value()) << errs.error().Text();
    auto waiting = errs->GetErrors();
    ASSERT_TRUE(waiting.has_value()) << waiting.error().Text();
    // The sent message leaves no service error, so the one entry is from the RecordError call.
    ASSERT_EQ(waiting->size(), 1u);
    EXPECT_EQ((*waiting)[0].GeneratedBy, "tarnvale-sms");
    EXPECT_EQ((*waiting)[0].Severity, 5);

    // the provider list from the shared state's own key
    state::StateData providers;
    providers.SetEncoded("sms_providers",
                         R"({"bulksms":{"sms_provider":"bulksms","active":true,"ordering":1}})");
    ASSERT_FALSE(lb.state->Set(ctx, providers));
    ASSERT_FALSE(d->updateProviders(ctx));
    EXPECT_EQ(names(*d->Providers()), std::vector<std::string>{"bulksms"});
    lb.state->Unlock(ctx);
}

}  // namespace
}  // namespace tarnvale::sms
