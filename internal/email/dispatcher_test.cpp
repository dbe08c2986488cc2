/*
 * Drives the dispatcher against a mock mail API, a small SMTP server and a fake shared state, all
 * local. The fixture points the settings at them and replaces clock and pause, so retries cost no
 * time. Failures are recorded in background tasks, so tests call Close before they count logs or
 * records. One test swaps the fake for the real shared state, and another takes away the ability
 * to start threads.
 */
#include "internal/email/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "internal/config/config.h"
#include "internal/platform/test_no_threads.h"
#include "internal/request/request.h"
#include "internal/state/state.h"
#include "internal/state/test_support.h"
#include "testing/httpmock/server.h"
#include "testing/smtpd/smtpd.h"
#include "testing/support/capture_log.h"

namespace tarnvale::email {
namespace {

using namespace std::chrono_literals;
using httpmock::Answer;

constexpr std::string_view kSvc = "brevanto/service/tarnvale/";
// Adds the service prefix, so that tests can name settings the short way.
void set(std::string_view key, std::string value) {
    config::Set(std::string(kSvc) + std::string(key), value);
}

// A shared state that keeps what is written to it and can refuse.
class FakeState final : public StateAccessor {
  public:
    Result<state::StateData> Get(const Context&, const std::string&) override {
        return state::StateData{};
    }
    Result<state::Error> InsertError(const Context& ctx, state::Error rec) override {
        std::lock_guard lk(mu);
        // Counts inserts made under the lock, seen either by the token that Lock puts in the
        // context or by a lock the caller is said to hold. RecordErrorSeverityAndTheLock compares
        // this with the number of inserts.
        lockedInserts += request::ContextLock(ctx).value_or("") == "tok" || holdsLock;
        if (insertErr) return platform::Fail(insertErr);
        errors.push_back(rec);
        return rec;
    }
    Result<state::NotificationError> InsertNotificationError(
        const Context&, state::NotificationError rec) override {
        std::lock_guard lk(mu);
        if (insertErr) return platform::Fail(insertErr);
        notificationErrors.push_back(rec);
        return rec;
    }
    // An empty Err means that the lock is held. The error in the other case is what makes the
    // insert take the lock itself.
    Err IsLock(const Context&) override {
        std::lock_guard lk(mu);
        return holdsLock ? Err() : Err(errors::New(errors::ErrState, "shared state is unlocked"));
    }
    std::pair<Context, Err> Lock(const Context& ctx) override {
        std::lock_guard lk(mu);
        // Counted before the refusal, so locks is the number of tries, not of successes.
        locks++;
        if (lockErr) return {ctx, lockErr};
        return {request::WithValue(ctx, request::CtxKeyLock, "tok"), {}};
    }
    Err Set(const Context&, const state::StateData&) override { return {}; }
    std::pair<Context, Err> Unlock(const Context& ctx) override {
        std::lock_guard lk(mu);
        unlocks++;
        // The token is cleared even when unlockErr is set, so a test can make the release fail
        // without leaving a context that looks locked.
        return {request::WithValue(ctx, request::CtxKeyLock, ""), unlockErr};
    }

    // Failure tasks call the fake from pool threads, hence the mutex. Tests read the fields
    // without it once Close has joined those tasks.
    std::mutex mu;
    bool holdsLock = false;
    Err lockErr, unlockErr, insertErr;
    int locks = 0, unlocks = 0, lockedInserts = 0;
    std::vector<state::Error> errors;
    std::vector<state::NotificationError> notificationErrors;
};

// Common ground of the tests: API, log, state and dispatcher are made anew for each. The relay
// setting points to a port where nothing listens, so a test that needs a working relay has to call
// relay().
class EmailDispatcherIntegration : public ::testing::Test {
  protected:
    void SetUp() override {
        // Drops settings left by an earlier test, so whatever is not set here has its default.
        config::ResetForTest();
        api = httpmock::Server::Start().value();
        set("email/sparkpost/address", api->URL());
        set("email/sparkpost/api_key", "key-9");
        set("email/smtp/mailhost", "127.0.0.1");
        set("email/smtp/port", "1");  // nobody: set per test
        set("email/client/retry_sleep", "7s");
        log = std::make_shared<testsupport::CaptureLog>();
        st = std::make_shared<FakeState>();
        Options o;
        o.Now = [] { return int64_t(1700000000); };
        // Notes the requested pause instead of waiting. endOnSleep lets a test cancel the context
        // at just this moment, and the result then tells Send that the context ended first.
        o.Sleep = [this](const Context& ctx, std::chrono::nanoseconds d) {
            sleeps.push_back(d);
            if (endOnSleep) endOnSleep();
            return ctx.Done();
        };
        d = NewDispatcher(st, log, o).value();
    }
    void TearDown() override {
        // Close goes before the reset, as tasks still running read settings.
        d->Close();
        config::ResetForTest();
    }
    // Starts a mail server and directs the relay settings to it. The caller must keep the returned
    // pointer for as long as mail is to be accepted.
    std::unique_ptr<smtpd::Server> relay(smtpd::Options o = {}) {
        auto r = smtpd::Server::Start(o).value();
        set("email/smtp/mailhost", r->Host());
        set("email/smtp/port", std::to_string(r->Port()));
        return r;
    }
    // Carries both an attempt number and a case, so a failed send of it writes a general error and
    // a notification error. Tests change these fields to suppress the second.
    static Message message() {
        Message m;
        m.To = {"Ops <ops@x.com>", "dev@x.com"};
        m.Subject = "Disk full";
        m.Body = "host a";
        m.NotificationAttemptID = 31;
        m.CaseID = 4711;
        return m;
    }
    std::vector<testsupport::CaptureLog::Entry> failureLogs() {
        return log->WithMsg("unable to send email");
    }

    std::unique_ptr<httpmock::Server> api;
    std::shared_ptr<testsupport::CaptureLog> log;
    std::shared_ptr<FakeState> st;
    std::shared_ptr<Dispatcher> d;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::function<void()> endOnSleep;
};

TEST_F(EmailDispatcherIntegration, SenderAndReturnPath) {
    struct Case {
        std::string name, bounce;
        int32_t caseID;
        std::string wantFrom, wantReturnPath;
    };
    for (auto& c : std::vector<Case>{
             {"Brevanto Alerts", "bounce-alert-{CASEID}@x.com", 4711,
              "\"Brevanto Alerts\" <no@x.com>", "bounce-alert-4711@x.com"},
             {"", "b-{CASEID}-{CASEID}@x.com", 0, "no@x.com", "b-A-A@x.com"},
             {"N", "b-{CASEID}@x.com", -1, "\"N\" <no@x.com>", "b-A@x.com"},
             {"N", "", 5, "\"N\" <no@x.com>", ""},
         }) {
        set("email/noreply_user", "no@x.com");
        set("email/noreply_user_name", c.name);
        set("email/bounce_user", c.bounce);
        // One answer for each round is enough, since a success ends Send after the first attempt.
        api->Push(Answer(200, "{}"));
        Message m = message();
        m.CaseID = c.caseID;
        // Whatever sender the caller put in must be replaced by the configured one.
        m.From = "someone@else";
        ASSERT_FALSE(d->Send(Context(), &m));
        EXPECT_EQ(m.From, c.wantFrom);
        if (c.wantReturnPath.empty()) {
            // An empty bounce setting adds no header at all, rather than an empty "Return-Path".
            EXPECT_TRUE(m.Headers.empty());
        } else {
            EXPECT_EQ(m.Headers,
                      (std::map<std::string, std::string>{{"Return-Path", c.wantReturnPath}}));
        }
        // The request is checked as well as the message, to show that the sender was set before
        // the API was called.
        auto body = nlohmann::json::parse(api->Requests().back().body);
        EXPECT_EQ(body["content"]["from"], c.wantFrom);
    }
    EXPECT_TRUE(log->Entries().empty());
}

TEST_F(EmailDispatcherIntegration, TemporaryRelayFailuresAreTriedAgain) {
    // The API fails in each attempt, so the relay's reply alone decides whether there is another
    // one.
    api->SetHandler([](const httpmock::Request&) { return Answer(500, "null"); });
    smtpd::Options o;
    // Contains one of the two phrases that Send treats as temporary. The reply code 454 alone
    // would not cause another attempt.
    o.replies["AUTH"] = "454 4.7.0 Temporary authentication failure";
    auto r = relay(o);
    set("email/max_attempts", "2");
    Message m = message();
    Err e = d->Send(Context(), &m);
    // Both failure tasks must have finished before the log and state are read.
    d->Close();
    ASSERT_TRUE(e);
    auto* f = errors::AsRecord(e);
    EXPECT_EQ(f->Msg, "unable to send email");
    // The outer record is the API's failure; the relay's 454 is found only in the nested one.
    EXPECT_EQ(f->Status, 500);
    ASSERT_EQ(f->Errors.size(), 1u);
    EXPECT_EQ(f->Errors[0]->Msg, "unable to send email via SMTP fallback");
    EXPECT_TRUE(errors::ErrorHas(e, "454 4.7.0 Temporary authentication failure"));
    // Two attempts have one pause between them, and none follows the last.
    EXPECT_EQ(sleeps, std::vector<std::chrono::nanoseconds>{7s});
    EXPECT_EQ(api->Requests().size(), 2u);

    auto logs = failureLogs();
    ASSERT_EQ(logs.size(), 2u);
    // A set, because the two tasks may log in either order.
    std::set<int> attempts;
    for (auto& l : logs) {
        EXPECT_EQ(l.level, logger::LvlError);
        attempts.insert(l.fields.at("attempt").get<int>());
        EXPECT_EQ(l.fields.at("max_attempts"), 2);
        EXPECT_EQ(l.fields.at("message")["to"][1], "dev@x.com");
    }
    EXPECT_EQ(attempts, (std::set<int>{1, 2}));
    ASSERT_EQ(st->errors.size(), 2u);
    EXPECT_EQ(st->errors[0].GeneratedBy, "tarnvale-email");
    EXPECT_EQ(st->errors[0].Severity, 1);
    EXPECT_EQ(st->errors[0].OccurredOn, 1700000000);
    EXPECT_NE(st->errors[0].Error.find("unable to send email via SMTP fallback"),
              std::string::npos);
    ASSERT_EQ(st->notificationErrors.size(), 2u);
    EXPECT_EQ(st->notificationErrors[0].NotificationAttemptID, 31);
    EXPECT_EQ(st->notificationErrors[0].ContactInfo, "Ops <ops@x.com>, dev@x.com");
    EXPECT_FALSE(st->notificationErrors[0].ResponseCode);
    // Both records are made from the text of the same error. Comparing index 0 with index 0 works
    // although the tasks may run in either order, since the two attempts fail with the same text.
    EXPECT_EQ(st->notificationErrors[0].Error, st->errors[0].Error);
    // Two attempts with two records each take the lock 2 * 2 = 4 times, once for each insert.
    EXPECT_EQ(st->locks, 4);
    EXPECT_EQ(st->unlocks, 4);
}

TEST_F(EmailDispatcherIntegration, OtherFailuresEndAtOnce) {
    api->SetHandler([](const httpmock::Request&) { return Answer(500, "null"); });
    smtpd::Options o;
    // A refusal without either temporary phrase, so the three permitted attempts must not be used
    // up.
    o.replies["RCPT"] = "550 5.1.1 No such user";
    auto r = relay(o);
    set("email/max_attempts", "3");
    Message m = message();
    Err e = d->Send(Context(), &m);
    d->Close();
    ASSERT_TRUE(e);
    EXPECT_TRUE(errors::ErrorHas(e, "550 5.1.1 No such user"));
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(failureLogs().size(), 1u);
    EXPECT_EQ(st->errors.size(), 1u);
}

TEST_F(EmailDispatcherIntegration, RelayTakesWhatTheAPIRefused) {
    // Any answer but a 2xx one: a redirect took nothing either.
    const Answer refusals[] = {Answer(503, "down"), Answer(302, "{}", {{"Location", "/v2/"}})};
    for (const Answer& refusal : refusals) {
        SCOPED_TRACE(refusal.status);
        api->SetHandler([&](const httpmock::Request&) { return refusal; });
        auto r = relay();
        Message m = message();
        ASSERT_FALSE(d->Send(Context(), &m));
        // A repeated Close is allowed, and the same dispatcher sends again in the next round.
        d->Close();
        auto got = r->WaitMessages(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].rcptTos, (std::vector<std::string>{"ops@x.com", "dev@x.com"}));
        // This test sets no sender or bounce address, so these values come from the defaults that
        // are in force after ResetForTest.
        EXPECT_EQ(got[0].mailFrom, "noreply@brevanto.com");
        // The sender text is the relay's user name when none is set.
        EXPECT_EQ(got[0].authUser, "\"Brevanto Alerts\" <noreply@brevanto.com>");
        EXPECT_NE(got[0].data.find("Return-Path: bounce-alert-4711@brevanto.com\r\n"),
                  std::string::npos);
        // Delivery by the relay counts as full success: the API's refusal is neither logged nor
        // recorded.
        EXPECT_TRUE(log->Entries().empty());
        EXPECT_TRUE(st->errors.empty());
    }
}

TEST_F(EmailDispatcherIntegration, MaxAttemptsOfZeroOrLessStillMakesOne) {
    api->SetHandler([](const httpmock::Request&) { return Answer(500, "null"); });
    for (auto v : {"0", "-3"}) {
        set("email/max_attempts", v);
        // The mock keeps its requests across rounds, so only the growth of the count shows how
        // many attempts this round made.
        size_t before = api->Requests().size();
        Message m = message();
        EXPECT_TRUE(d->Send(Context(), &m)) << v;  // the relay on port 1 refuses too
        EXPECT_EQ(api->Requests().size(), before + 1) << v;
    }
}

TEST_F(EmailDispatcherIntegration, WhatTheFailureTaskRecords) {
    api->SetHandler([](const httpmock::Request&) { return Answer(500, "null"); });
    struct Case {
        int32_t attemptID, caseID;
        bool notificationError, skipMessage;
    };
    // The attempt number is checked before the case. With {0, -1} the warning appears, while {31,
    // -1} passes the first check and is then left out silently. The general error is written in
    // every row.
    for (auto& c : std::vector<Case>{{31, 4711, true, false},
                                     {0, 1, false, true},
                                     {-2, 1, false, true},
                                     {31, -1, false, false},
                                     {0, -1, false, true}}) {
        auto fresh = std::make_shared<FakeState>();
        auto clog = std::make_shared<testsupport::CaptureLog>();
        // Built without options, so the system clock and the real pause apply. The refused
        // connection to the relay is not a temporary failure, and no pause comes up.
        auto disp = NewDispatcher(fresh, clog).value();
        Message m = message();
        m.NotificationAttemptID = c.attemptID;
        m.CaseID = c.caseID;
        ASSERT_TRUE(disp->Send(Context(), &m));
        disp->Close();
        EXPECT_EQ(fresh->errors.size(), 1u);
        EXPECT_EQ(fresh->notificationErrors.size(), c.notificationError ? 1u : 0u)
            << c.attemptID << " " << c.caseID;
        auto skips = clog->WithMsg(
            "skipping recording email notification error since no notification_attempt_id was "
            "provided");
        EXPECT_EQ(skips.size(), c.skipMessage ? 1u : 0u) << c.attemptID << " " << c.caseID;
        for (auto& s : skips) {
            EXPECT_EQ(s.level, logger::LvlWarn);
            // The warning carries no error of its own; the failure text travels in the "error"
            // field instead.
            EXPECT_FALSE(s.err);
            EXPECT_TRUE(s.fields.contains("error"));
        }
    }
}

TEST_F(EmailDispatcherIntegration, RecordFailuresAreLogged) {
    api->SetHandler([](const httpmock::Request&) { return Answer(500, "null"); });
    // Refuses both kinds of insert. That the second message below appears too shows that a failed
    // general record does not stop the notification record.
    st->insertErr = errors::New(errors::ErrDatabase, "refused");
    Message m = message();
    ASSERT_TRUE(d->Send(Context(), &m));
    d->Close();
    auto a = log->WithMsg("unable to record error");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(errors::ErrorHas(a[0].err, "unable to insert error"));
    auto b = log->WithMsg("unable to record email notification error");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_TRUE(errors::ErrorHas(b[0].err, "unable to insert alert notification error"));
    // This log entry names the attempt, so the lost record can still be matched to its
    // notification.
    EXPECT_EQ(b[0].fields.at("notification_attempt_id"), 31);
}

TEST_F(EmailDispatcherIntegration, ContextEndingDuringTheWait) {
    api->SetHandler([](const httpmock::Request&) { return Answer(500, "null"); });
    smtpd::Options o;
    // The other temporary phrase, this time in reply to MAIL. It leads into the pause, given that
    // the default number of attempts is above one.
    o.replies["MAIL"] = "451 4.3.0 Reconfiguration in progress";
    auto r = relay(o);
    auto [ctx, cancel] = platform::WithCancel(Context());
    // The cancel comes from within the pause: after the failure task was started, but before a
    // second attempt.
    endOnSleep = cancel;
    Message m = message();
    Err e = d->Send(ctx, &m);
    ASSERT_TRUE(e);
    auto* f = errors::AsRecord(e);
    // First the relay's failure, then the context's error that the ended pause added.
    ASSERT_EQ(f->Errors.size(), 2u);
    EXPECT_EQ(f->Errors[1]->Name, "ContextCanceled");
    // The ended pause must return at once; a second request would mean that the loop went on.
    EXPECT_EQ(api->Requests().size(), 1u);
    d->Close();
    // The failure task outlived the delivery's context.
    EXPECT_EQ(st->errors.size(), 1u);
}

TEST_F(EmailDispatcherIntegration, AStoppedDeliveryRecordsNothing) {
    // The API keeps the request open without an answer, so Send is surely inside it when the
    // cancel arrives.
    api->SetHandler([](const httpmock::Request&) { return Answer::Held(); });
    auto [ctx, cancel] = platform::WithCancel(Context());
    std::thread stopper([&, cancel = cancel] {
        // Waits until the request has reached the server. An earlier cancel would end Send before
        // the case under test came about.
        api->WaitHeld(1);
        cancel();
    });
    Message m = message();
    Err e = d->Send(ctx, &m);
    stopper.join();
    // Lets go of the held request before the dispatcher is closed.
    api->Release();
    d->Close();
    ASSERT_TRUE(e);
    // The delivery goes back to its queue: its failure is not one.
    EXPECT_TRUE(st->errors.empty());
    EXPECT_TRUE(st->notificationErrors.empty());
    EXPECT_TRUE(failureLogs().empty());
}

TEST_F(EmailDispatcherIntegration, FailuresAreRecordedWhenNoThreadCanBeHad) {
    // Started only to get an address and closed again, so connections to it are refused.
    auto gone = httpmock::Server::Start().value();
    set("email/sparkpost/address", gone->URL());
    gone->Close();
    platform::TaskPool pool(4, 100);
    Options o;
    o.Pool = &pool;
    auto own = NewDispatcher(st, log, o).value();
    {
        platform::platformtest::NoNewThreads none;
        // The test proves nothing unless the ban on new threads is really in force.
        ASSERT_TRUE(none.ok());
        // With no thread to be had, each failure task runs in the sender's own thread. The counts
        // below can therefore be read without a Close: 20 sends with one attempt each give 20
        // records of both kinds.
        for (int i = 0; i < 20; i++) {
            Message m = message();
            EXPECT_TRUE(errors::Has(own->Send(Context(), &m), errors::ErrEmail));
        }
        // Recorded by each sender before Send returned.
        EXPECT_EQ(st->errors.size(), 20u);
        EXPECT_EQ(st->notificationErrors.size(), 20u);
    }
    // Shows that the pool really got no thread and the records did not come from one.
    EXPECT_EQ(pool.Threads(), 0u);
    own->Close();
}

TEST_F(EmailDispatcherIntegration, LegacyTemplateFailureSendsNothing) {
    // Still empty, so the template can't be found in the first half of the test.
    httpmock::TempDir dir;
    set("email/template_path", dir.Path());
    Message m = message();
    m.Template = "mail-templates/welcome";
    Err e = d->Send(Context(), &m);
    ASSERT_TRUE(e);
    EXPECT_TRUE(errors::Has(e, errors::ErrNotFound)) << e.Text();
    EXPECT_EQ(errors::AsRecord(e)->Msg, "unable to process legacy template");
    // The prefix is removed from the message even though the rendering failed.
    EXPECT_EQ(m.Template, "welcome");
    // Not even a connection was made: the template error returns before the first attempt.
    EXPECT_EQ(api->Accepted(), 0u);
    d->Close();
    EXPECT_TRUE(log->Entries().empty());
    EXPECT_TRUE(st->errors.empty());

    // A template found: its parts and data travel in the transmission.
    dir.Write("welcome.txt", "Hi [% subject %]");
    api->Push(Answer(200, "{}"));
    // A fresh message, because the first Send has already changed the template name in the old
    // one.
    m = message();
    m.Template = "mail-templates/welcome";
    ASSERT_FALSE(d->Send(Context(), &m));
    auto body = nlohmann::json::parse(api->Requests().back().body);
    EXPECT_EQ(body["campaign_id"], "welcome");
    // The placeholder was filled from the message's own subject.
    EXPECT_EQ(body["content"]["text"], "Hi Disk full");
    EXPECT_EQ(body["substitution_data"]["subject"], "Disk full");
}

TEST_F(EmailDispatcherIntegration, NoMessageAndNoState) {
    Err e = d->Send(Context(), nullptr);
    EXPECT_TRUE(errors::Has(e, errors::ErrInvalidValue));
    EXPECT_EQ(errors::AsRecord(e)->Msg, "invalid message: null");
    auto nd = NewDispatcher(nullptr, log);
    ASSERT_FALSE(nd);
    EXPECT_EQ(errors::AsRecord(nd.error())->Msg, "no shared state accessor");
    EXPECT_EQ(errors::AsRecord(nd.error())->Name, "Email");
    // A missing logger is replaced, so the dispatcher's code can use Log() without a null check.
    EXPECT_NE(NewDispatcher(st, nullptr).value()->Log(), nullptr);
}

TEST_F(EmailDispatcherIntegration, ProviderRelaySettings) {
    set("email/smtp/mailhost", "smtp.SparkPostMail.com");
    Message m = message();
    m.Template = "weekly";
    m.Tracking = true;
    SMTP s = RelaySettings(Context(), &m, *log);
    // The host is compared in lower case but kept as it was configured.
    EXPECT_EQ(s.Host, "smtp.SparkPostMail.com");
    EXPECT_EQ(s.Port, "1");  // set by the fixture
    EXPECT_EQ(s.Username, "SMTP_Injection");
    // The API key of the fixture, used because no relay password is set.
    EXPECT_EQ(s.Password, "key-9");
    // Compared as text, so the order of the members counts; the JSON library sorts them by name.
    EXPECT_EQ(
        m.Headers.at("X-MSYS-API"),
        R"({"campaign_id":"weekly","options":{"click_tracking":true,"open_tracking":true,"transactional":true}})");
    set("email/smtp/username", "u");
    set("email/smtp/password", "p");
    // A configured login takes precedence, even at the provider's own host.
    s = RelaySettings(Context(), &m, *log);
    EXPECT_EQ(s.Username, "u");
    EXPECT_EQ(s.Password, "p");

    set("email/smtp/mailhost", "relay.example");
    set("email/smtp/username", "");
    set("email/smtp/password", "");
    // A new message, since the old one already carries the provider header and could not show that
    // a foreign relay adds none.
    Message other = message();
    other.From = "\"N\" <n@x>";
    s = RelaySettings(Context(), &other, *log);
    EXPECT_EQ(s.Username, "\"N\" <n@x>");
    EXPECT_EQ(s.Password, "");
    EXPECT_TRUE(other.Headers.empty());
}

TEST_F(EmailDispatcherIntegration, RecordErrorSeverityAndTheLock) {
    struct Case {
        Err err;
        int32_t severity;
    };
    auto status = [](int64_t s) {
        auto e = errors::New(errors::ErrEmail, "x");
        e->Status = s;
        return Err(e);
    };
    // Statuses 200, 400 and 499 give severity 5, while 500, 28 and an error without a status give
    // 1.
    for (auto& c : std::vector<Case>{{status(400), 5},
                                     {status(200), 5},
                                     {status(499), 5},
                                     {status(500), 1},
                                     {status(28), 1},
                                     {Err::Text("plain"), 1}}) {
        ASSERT_FALSE(d->RecordError(Context(), c.err));
        EXPECT_EQ(st->errors.back().Severity, c.severity) << c.err.Text();
        EXPECT_EQ(st->errors.back().Error, c.err.Text());
        EXPECT_FALSE(st->errors.back().SentOn);
    }
    // Six rows, and each insert ran under a lock taken and released for it alone.
    EXPECT_EQ(st->lockedInserts, 6);
    EXPECT_EQ(st->locks, 6);
    EXPECT_EQ(st->unlocks, 6);

    // The caller's lock is used as it is.
    st->holdsLock = true;
    ASSERT_FALSE(d->RecordError(Context(), status(400)));
    // Still 6 although another record was written: the insert saw the held lock and took none.
    EXPECT_EQ(st->locks, 6);
    st->holdsLock = false;

    // A failed release is logged and changes nothing.
    st->unlockErr = errors::New(errors::ErrState, "unable to publish shared state unlock");
    // The record is already written when the release fails, so the call still succeeds.
    ASSERT_FALSE(d->RecordError(Context(), status(400)));
    auto u = log->WithMsg("unable to unlock shared state");
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].fields.at("procedure"), "RecordError");
    EXPECT_EQ(u[0].fields.at("error")["generated_by"], "tarnvale-email");

    // The lock's own failure comes back unchanged, and nothing is written.
    st->lockErr = errors::New(errors::ErrState, "unable to lock shared state");
    size_t n = st->errors.size();
    Err e = d->RecordError(Context(), status(400));
    // The very same error object comes back, with no further text wrapped around it.
    EXPECT_EQ(e, st->lockErr);
    EXPECT_EQ(st->errors.size(), n);
    st->lockErr = {};

    st->insertErr = errors::New(errors::ErrDatabase, "no");
    e = d->RecordError(Context(), status(400));
    // The wrapping adds the outer message, while the name still tells that the database refused.
    EXPECT_EQ(errors::AsRecord(e)->Msg, "unable to insert error");
    EXPECT_EQ(errors::AsRecord(e)->Name, "Database");  // the inner record's code is kept
}

// Against the real shared state: its database refuses, so the records wait
// in the state, under the cluster lock that the writers take themselves.
TEST_F(EmailDispatcherIntegration, RecordsReachTheSharedState) {
    // email/client/timeout 0 sets no limit of the failure task's own.
    for (const char* timeout : {"30s", "0s"}) {
        SCOPED_TRACE(timeout);
        set("email/client/timeout", timeout);
        // A new directory and a new state for each round, so the single record expected below
        // can't come from the round before.
        state::statetest::TempDir dir;
        auto lb = state::statetest::NewLoopbackState(dir.Path(), log);
        ASSERT_TRUE(lb.state);
        auto real = NewDispatcher(StateAccessorOf(lb.state), log).value();
        api->SetHandler([](const httpmock::Request&) { return Answer(500, "null"); });
        Message m = message();
        m.NotificationAttemptID = -2;  // an attempt that waits in the state itself
        m.CaseID = 5;
        ASSERT_TRUE(real->Send(Context(), &m));
        // A task without a limit of its own ends at Close: let it record first.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls for the file of the waiting records for at most 20s. With a timeout of 0, an
        // earlier Close would cancel the task before it had written.
        while (!std::filesystem::exists(dir.Path() + "/errors") &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        real->Close();
        EXPECT_EQ(log->WithMsg("unable to record error").size(), 0u) << log->AllText();
        // The state is read under its lock, and with the context that Lock returned, since that
        // one carries the lock.
        auto [lctx, lerr] = lb.state->Lock(Context());
        ASSERT_FALSE(lerr) << lerr.Text();
        auto data = lb.state->Get(lctx, "errors");
        ASSERT_TRUE(data);
        auto errs = data->GetErrors();
        ASSERT_TRUE(errs) << errs.error().Text();
        // Just one record: the refused connection to the relay allows no second attempt.
        ASSERT_EQ(errs->size(), 1u);
        EXPECT_EQ((*errs)[0].GeneratedBy, "tarnvale-email");
        EXPECT_NE((*errs)[0].Error.find("unable to send email via SMTP fallback"), std::string::npos);
        // Released before the state closes, so the lock does not outlast its holder.
        lb.state->Unlock(lctx);
        lb.state->Close();
    }
}

}  // namespace
}  // namespace tarnvale::email
