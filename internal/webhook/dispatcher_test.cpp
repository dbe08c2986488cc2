#include "internal/webhook/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/platform/test_no_threads.h"
#include "internal/request/request.h"
#include "internal/state/state.h"
#include "internal/state/test_accessor.h"
#include "internal/state/test_support.h"
#include "internal/webhook/digest.h"
#include "testing/httpmock/certs.h"
#include "testing/httpmock/server.h"
#include "testing/support/capture_log.h"

namespace tarnvale::webhook {
namespace {

using namespace std::chrono_literals;
using testsupport::CaptureLog;
namespace http = platform::http;

constexpr std::string_view kToken = state::statetest::kFakeLockToken;

// The shared state as the dispatcher sees it, with a lock that a context
// holds when it carries kToken.
using fakeState = state::statetest::FakeAccessor<StateAccessor>;

Message message(const std::string& json) {
    auto m = Message::UnmarshalJSON(json);
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return m.value_or(Message{});
}

// A message for url with one alert and attempt 42.
Message hook(const std::string& url, const std::string& extra = "") {
    Message m = message(R"({"account_id":3,"account_name":"Acme","notification_attempt_id":42,)"
                        R"("alerts":[{"alert_id":7,"rule_id":9,"occurred_epoch":100}])" +
                        extra + "}");
    m.URL = url;
    return m;
}

// A port on which nothing listens.
uint16_t closedPort() {
    auto srv = httpmock::Server::Start().value();
    uint16_t port = srv->Port();
    srv->Close();
    return port;
}

class WebhookDispatcherIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        config::ResetForTest();
        config::Set("brevanto/service/tarnvale/webhook/client/retry_sleep", "1ms");
        config::Set("brevanto/service/tarnvale/webhook/client/timeout", "20s");
        srv = httpmock::Server::Start().value();
    }
    void TearDown() override {
        if (d) d->Close();
        config::ResetForTest();
    }
    void makeDispatcher() {
        auto r = NewDispatcher(st, log);
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        d = *r;
    }
    // Sends and then waits for the failure task.
    Err send(Message m, const Context& ctx = Context::Background()) {
        if (!d) makeDispatcher();
        Err e = d->Send(ctx, &m);
        d->Close();
        return e;
    }

    std::shared_ptr<fakeState> st = std::make_shared<fakeState>();
    std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
    std::unique_ptr<httpmock::Server> srv;
    std::shared_ptr<Dispatcher> d;
};

TEST_F(WebhookDispatcherIntegration, AttemptsAndTheirResults) {
    struct Case {
        const char* name;
        const char* retries;  // nullptr: the default (1)
        std::vector<httpmock::Answer> answers;
        size_t requests;
        int64_t status;        // 0: success
        const char* code;      // the recorded response code
        std::string text;      // the recorded error text
    };
    // An answer far longer than what is read of it.
    std::string big;
    while (big.size() < 4 * http::kMaxBodySize) big += "no such hook, ";
    const Case cases[] = {
        {"503 then 200", nullptr, {{503, "down"}, {200}}, 2, 0, "", ""},
        {"retries 2, success on the second", "2", {{500}, {201}, {500}}, 2, 0, "", ""},
        {"404 ends at once", nullptr, {{404, "no such hook"}, {200}}, 1, 404, "404", "no such hook"},
        {"retries used up", "2", {{503, "a"}, {502, "b"}, {500, "c"}, {200}}, 3, 500, "500", "c"},
        {"negative retries: one attempt", "-3", {{503, "down"}, {200}}, 1, 503, "503", "down"},
        {"a redirect is not followed", "0", {{302, "moved", {{"Location", "/elsewhere"}}}}, 1, 302,
         "302", "moved"},
        {"a long answer is cut", "0", {{500, big}}, 1, 500, "500", big.substr(0, http::kMaxBodySize)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.retries) config::Set("brevanto/service/tarnvale/webhook/client/retries", c.retries);
        st = std::make_shared<fakeState>();
        log = std::make_shared<CaptureLog>();
        d = nullptr;
        for (const auto& a : c.answers) srv->Push(a);
        Err e = send(hook(srv->URL() + "/hook"));
        EXPECT_EQ(srv->Requests().size(), c.requests);
        if (c.status == 0) {
            EXPECT_FALSE(e) << e.Text();
            EXPECT_TRUE(st->Notes().empty());
            continue;
        }
        ASSERT_TRUE(e);
        const errors::Error* r = errors::AsRecord(e);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->Name, "Webhook");
        EXPECT_EQ(r->Status, c.status);
        EXPECT_EQ(r->Msg, c.text);
        auto notes = st->Notes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].NotificationAttemptID, 42);
        EXPECT_EQ(notes[0].Error, c.text);
        EXPECT_EQ(notes[0].ContactInfo, srv->URL() + "/hook");
        EXPECT_EQ(notes[0].ResponseCode, c.code);
        EXPECT_EQ(st->Locks(), 1);
        EXPECT_EQ(st->Unlocks(), 1);
        EXPECT_EQ(log->WithMsg("unable to send webhook message").size(), 1u);
    }
}

TEST_F(WebhookDispatcherIntegration, FailuresWithoutAnAnswer) {
    struct Case {
        const char* name;
        std::string url;
        std::string method;  // "" leaves the message's method out
        size_t tries;        // requests made, or connections tried
        const char* code;
        std::string text;  // recorded error text; "" for the failure's own text
    };
    std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/hook";
    const Case cases[] = {
        {"no URL is tried again", "", "", 2, "1", ""},
        {"refused is tried again", refused, "", 2, "1", ""},
        {"another scheme cannot be built", "ftp://127.0.0.1/x", "", 1, "2",
         "unable to create webhook message request: POST ftp://127.0.0.1/x"},
        {"no scheme cannot be built", "127.0.0.1/x", "", 1, "2",
         "unable to create webhook message request: POST 127.0.0.1/x"},
        {"a malformed method cannot be built", srv->URL() + "/x", "P UT", 1, "2",
         "unable to create webhook message request: P UT " + srv->URL() + "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st = std::make_shared<fakeState>();
        log = std::make_shared<CaptureLog>();
        d = nullptr;
        Message m = hook(c.url);
        if (!c.method.empty()) m.Method = c.method;
        Err e = send(m);
        ASSERT_TRUE(e);
        EXPECT_TRUE(errors::Has(e, errors::ErrWebhook)) << e.Text();
        auto notes = st->Notes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].ResponseCode, c.code);
        EXPECT_EQ(notes[0].ContactInfo, c.url);
        if (c.text.empty()) {
            EXPECT_FALSE(notes[0].Error.empty());
            EXPECT_TRUE(errors::ErrorHas(e, "unable to send webhook message")) << e.Text();
        } else {
            EXPECT_EQ(notes[0].Error, c.text);
            EXPECT_TRUE(errors::ErrorHas(e, "unable to create webhook message request")) << e.Text();
        }
        size_t retried = log->WithMsg("unable to send webhook message, retrying (1 attempts remaining)").size();
        EXPECT_EQ(retried, c.tries - 1);
    }
    EXPECT_TRUE(srv->Requests().empty());
}

TEST_F(WebhookDispatcherIntegration, TimeOuts) {
    // An attempt's own limit: "28", "Timeout", tried again.
    config::Set("brevanto/service/tarnvale/webhook/client/timeout", "200ms");
    srv->SetHandler([](const httpmock::Request&) { return httpmock::Answer::Held(); });
    Err e = send(hook(srv->URL() + "/slow"));
    srv->Release();
    ASSERT_TRUE(e);
    EXPECT_TRUE(errors::ErrorHas(e, "unable to send webhook message")) << e.Text();
    auto notes = st->Notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].ResponseCode, "28");
    EXPECT_EQ(notes[0].Error, "Timeout");
    EXPECT_EQ(srv->WaitRequests(2).size(), 2u);
}

TEST_F(WebhookDispatcherIntegration, AnAnswerWhoseBodyCannotBeRead) {
    config::Set("brevanto/service/tarnvale/webhook/client/timeout", "300ms");
    config::Set("brevanto/service/tarnvale/webhook/client/retries", "0");
    srv->Push(httpmock::Answer::Cut(500, "the whole body of the answer"));
    Err e = send(hook(srv->URL() + "/cut"));
    srv->Release();
    const errors::Error* r = errors::AsRecord(e);
    ASSERT_NE(r, nullptr) << e.Text();
    EXPECT_EQ(r->Status, 500);
    auto notes = st->Notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].ResponseCode, "500");
    EXPECT_TRUE(notes[0].Error.starts_with("unable to read response body: ")) << notes[0].Error;
    EXPECT_EQ(r->Msg, notes[0].Error);  // no secret in this URL to hide
}

TEST_F(WebhookDispatcherIntegration, ATimeoutOfZeroLeavesTheLimitToTheDelivery) {
    config::Set("brevanto/service/tarnvale/webhook/client/timeout", "0s");
    EXPECT_FALSE(send(hook(srv->URL() + "/fast"))) << "0 must not fail every attempt at once";

    st = std::make_shared<fakeState>();
    d = nullptr;
    srv->Push(httpmock::Answer::Held());
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 300ms);
    Err e = send(hook(srv->URL() + "/slow"), ctx);
    cancel();
    srv->Release();
    EXPECT_TRUE(errors::Has(e, errors::ErrContextTimeout)) << e.Text();
    auto notes = st->Notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].ResponseCode, "28");
    EXPECT_EQ(notes[0].Error, "Timeout");
}

TEST_F(WebhookDispatcherIntegration, TheDeliveryEndingDuringTheWaitEndsTheAttempts) {
    // A delivery whose time runs out has failed; one that a stop cancels
    // goes back to its queue, and its failure is not recorded.
    struct Case {
        const char* name;
        bool stop;
        errors::Code code;
        size_t recorded;
    };
    const Case cases[] = {
        {"time runs out", false, errors::ErrContextTimeout, 1},
        {"stopped", true, errors::ErrContextCanceled, 0},
    };
    config::Set("brevanto/service/tarnvale/webhook/client/retry_sleep", "1h");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st = std::make_shared<fakeState>();
        log = std::make_shared<CaptureLog>();
        srv = httpmock::Server::Start().value();
        srv->Push(httpmock::Answer(503));
        auto [ctx, cancel] = platform::WithTimeout(Context::Background(), c.stop ? 1h : 500ms);
        makeDispatcher();
        auto done = std::async(std::launch::async, [&, ctx = ctx] {
            Message m = hook(srv->URL() + "/x");
            return d->Send(ctx, &m);
        });
        ASSERT_EQ(log->WaitFor(1).size(), 1u);  // the retry warning
        if (c.stop) cancel();
        Err e = done.get();
        d->Close();
        cancel();
        EXPECT_TRUE(errors::Has(e, c.code)) << e.Text();
        EXPECT_EQ(srv->Requests().size(), 1u);
        ASSERT_EQ(st->Notes().size(), c.recorded);
        if (c.recorded) {
            EXPECT_EQ(st->Notes()[0].ResponseCode, "28");
        }
        EXPECT_EQ(log->WithMsg("unable to send webhook message").size(), c.recorded);
    }
}

TEST_F(WebhookDispatcherIntegration, FailuresAreRecordedWhenNoThreadCanBeHad) {
    config::Set("brevanto/service/tarnvale/webhook/client/retries", "0");
    platform::TaskPool pool(4, 100);
    DispatcherOptions o;
    o.Pool = &pool;
    auto r = NewDispatcher(st, log, o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    d = *r;
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/hook";
    {
        platform::platformtest::NoNewThreads none;
        ASSERT_TRUE(none.ok());
        for (int i = 0; i < 50; i++) {
            Message m = hook(refused);
            EXPECT_TRUE(errors::Has(d->Send(Context::Background(), &m), errors::ErrWebhook));
        }
        // Each failure was recorded by its sender, before Send returned.
        EXPECT_EQ(st->Notes().size(), 50u);
    }
    EXPECT_EQ(pool.Threads(), 0u);
    d = nullptr;  // before its pool
}

TEST_F(WebhookDispatcherIntegration, AdmissionPerAccountAndURL) {
    config::Set("brevanto/service/tarnvale/webhook/client/max_requests", "1");
    config::Set("brevanto/service/tarnvale/webhook/client/retries", "0");
    makeDispatcher();
    std::string url = srv->URL() + "/hook";
    srv->Push(httpmock::Answer::Held());
    auto first = std::async(std::launch::async, [&] {
        Message m = hook(url);
        return d->Send(Context::Background(), &m);
    });
    ASSERT_TRUE(srv->WaitHeld(1));

    // A request over the limit waits for its turn within its delivery's
    // time; when that ends first it is refused.
    auto [short_, cancel] = platform::WithTimeout(Context::Background(), 300ms);
    Message late = hook(url);
    Err e = d->Send(short_, &late);
    EXPECT_TRUE(short_.Done());
    cancel();
    const errors::Error* r = errors::AsRecord(e);
    ASSERT_NE(r, nullptr) << e.Text();
    EXPECT_EQ(r->Name, "Webhook");
    EXPECT_EQ(r->Status, 429);
    EXPECT_EQ(r->Msg, "request exceeds maximum allowed concurrent requests to a single webhook: 1");
    EXPECT_EQ(d->Waiting(3, url), 0u);
    // Another account, and another URL of the same account, are admitted.
    Message other = hook(url);
    other.AccountID = 4;
    EXPECT_FALSE(d->Send(Context::Background(), &other));
    Message otherURL = hook(url + "2");
    EXPECT_FALSE(d->Send(Context::Background(), &otherURL));

    // Those that wait go in their order of arrival once the first ends.
    std::vector<std::future<Err>> waiting;
    for (const char* name : {"second", "third", "fourth"}) {
        waiting.push_back(std::async(std::launch::async, [&, name] {
            Message m = hook(url);
            m.AccountName = name;
            return d->Send(Context::Background(), &m);
        }));
        while (d->Waiting(3, url) < waiting.size()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(d->StartRequest(3, url)) << "no request goes ahead of those that wait";
    srv->Release();
    EXPECT_FALSE(first.get());
    for (auto& w : waiting) EXPECT_FALSE(w.get());
    d->Close();
    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 6u);
    for (size_t i = 0; i < 3; i++) {
        const char* names[] = {"second", "third", "fourth"};
        EXPECT_TRUE(reqs[3 + i].body.starts_with(std::string("account_name=") + names[i]))
            << reqs[3 + i].body;
    }
    auto notes = st->Notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].ResponseCode, "429");
    EXPECT_EQ(notes[0].Error, r->Msg);

    // A limit of 0 refuses every request at once.
    config::Set("brevanto/service/tarnvale/webhook/client/max_requests", "0");
    EXPECT_FALSE(d->StartRequest(9, "http://x"));
    Message refused = hook(url);
    EXPECT_TRUE(errors::Has(d->Send(Context::Background(), &refused), errors::ErrWebhookLimit));
    EXPECT_EQ(srv->Requests().size(), 6u);
}

TEST_F(WebhookDispatcherIntegration, ABurstToOneSlowURLIsDeliveredWithinTheLimit) {
    constexpr int kMessages = 200;
    constexpr int kLimit = 3;
    config::Set("brevanto/service/tarnvale/webhook/client/max_requests", std::to_string(kLimit));
    std::atomic<int> inFlight{0}, most{0};
    srv->SetHandler([&](const httpmock::Request&) {
        int now = ++inFlight;
        for (int m = most; m < now && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(5ms);
        inFlight--;
        return httpmock::Answer(200);
    });
    makeDispatcher();
    std::vector<std::thread> senders;
    std::atomic<int> failed{0};
    for (int i = 0; i < kMessages; i++) {
        senders.emplace_back([&] {
            auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 120s);
            Message m = hook(srv->URL() + "/slow");
            if (d->Send(ctx, &m)) failed++;
            cancel();
        });
    }
    for (auto& t : senders) t.join();
    d->Close();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(srv->Requests().size(), size_t(kMessages));
    EXPECT_LE(most, kLimit);
    EXPECT_TRUE(st->Notes().empty());
}

// Requests that give up their wait just as a slot is handed to them: none
// may keep a slot it does not use, nor take one beyond the limit.
TEST_F(WebhookDispatcherIntegration, WaitsGivenUpAsTurnsAreHandedOnKeepNoSlot) {
    constexpr int kMessages = 300;
    constexpr int kLimit = 2;
    config::Set("brevanto/service/tarnvale/webhook/client/max_requests", std::to_string(kLimit));
    config::Set("brevanto/service/tarnvale/webhook/client/retries", "0");
    srv->SetHandler([](const httpmock::Request&) {
        std::this_thread::sleep_for(1ms);
        return httpmock::Answer(200);
    });
    makeDispatcher();
    const std::string url = srv->URL() + "/race";
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (int i = 0; i < kMessages; i++) {
        senders.emplace_back([&, i] {
            // Deadlines spread over the time the burst takes, so that waits
            // end at every moment of it; every fifth request waits it out.
            auto wait = i % 5 == 0 ? 120s : std::chrono::milliseconds(1 + i % 37);
            auto [ctx, cancel] = platform::WithTimeout(Context::Background(), wait);
            Message m = hook(url);
            if (!d->Send(ctx, &m)) sent++;
            cancel();
        });
    }
    for (auto& t : senders) t.join();
    d->Close();
    EXPECT_GE(sent, kMessages / 5);
    EXPECT_EQ(d->Waiting(3, url), 0u);
    // Every slot is free again: exactly the limit is admitted.
    for (int i = 0; i < kLimit; i++) EXPECT_TRUE(d->StartRequest(3, url)) << i;
    EXPECT_FALSE(d->StartRequest(3, url));
}

TEST_F(WebhookDispatcherIntegration, MethodsFormatsAndBodies) {
    const std::string ref = ReferenceDigest("pepper", hook("").Alerts->front());
    const std::string alertJSON =
        R"({"alert_id":7,"brevanto_ref":")" + ref + R"(","occurred_epoch":100,"rule_id":9})";
    const std::string json = R"({"alerts":[)" + alertJSON +
                             R"(],"account_id":3,"account_name":"Acme","notification_attempt_id":42})" "\n";
    const std::string xml = R"(<?xml version="1.0" encoding="utf8"?><brevanto><alert_id>7</alert_id>)"
                            "<brevanto_ref>" + ref + "</brevanto_ref><occurred_epoch>100</occurred_epoch>"
                            "<rule_id>9</rule_id><account_id>3</account_id><account_name>Acme"
                            "</account_name><notification_attempt_id>42</notification_attempt_id></brevanto>";
    std::string escaped;
    for (char c : ref) {
        if (c == '+') escaped += "%2B";
        else if (c == '/') escaped += "%2F";
        else escaped += c;
    }
    const std::string form = "account_name=Acme&alert_id=7&brevanto_ref_7=" + escaped +
                             "&occurred_epoch_7=100&rule_id_7=9";
    struct Case {
        std::optional<std::string> method, format;
        const char* sent;
        std::string_view contentType;
        const std::string& body;
    };
    const Case cases[] = {
        {"put", "json", "PUT", kContentTypeJSON, json},
        {std::nullopt, "XML", "POST", kContentTypeXML, xml},
        {"patch", "Params", "PATCH", kContentTypeForm, form},
        {"post", "form", "POST", kContentTypeForm, form},
        {"Delete", "yaml", "DELETE", kContentTypeForm, form},
        {std::nullopt, std::nullopt, "POST", kContentTypeForm, form},
        {"", "json", "GET", kContentTypeJSON, json},
    };
    config::Set("brevanto/service/tarnvale/webhook/client/salt", "pepper");
    makeDispatcher();
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sent) + " " + c.format.value_or("(none)"));
        Message m = hook(srv->URL() + "/in?x=1");
        m.Method = c.method;
        m.Format = c.format;
        ASSERT_FALSE(d->Send(Context::Background(), &m));
        EXPECT_FALSE(m.URL || m.Method || m.Format);
        auto reqs = srv->WaitRequests(++n);
        ASSERT_EQ(reqs.size(), n);
        const auto& r = reqs.back();
        EXPECT_EQ(r.method, c.sent);
        EXPECT_EQ(r.target, "/in?x=1");
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("Content-Type"), c.contentType);
        for (const auto& [name, value] : r.headers) {
            EXPECT_TRUE(name == "Host" || name == "Content-Type" || name == "Content-Length")
                << name << ": " << value;
        }
    }
    EXPECT_TRUE(log->Entries().empty());
}

TEST_F(WebhookDispatcherIntegration, BodiesThatCannotBeMadeAreNeitherSentNorRecorded) {
    Message m = message(R"({"notification_attempt_id":5,"alerts":[{"a><evil/><b":1}]})");
    m.URL = srv->URL();
    m.Format = "xml";
    Err e = send(m);
    EXPECT_TRUE(errors::Has(e, errors::ErrInvalidValue)) << e.Text();
    EXPECT_TRUE(errors::ErrorHas(e, "unable to encode webhook message XML"));
    EXPECT_TRUE(srv->Requests().empty());
    EXPECT_TRUE(st->Notes().empty());
    ASSERT_EQ(log->WithMsg("unable to encode webhook message XML").size(), 1u);
    EXPECT_EQ(log->WithMsg("unable to encode webhook message XML")[0].level, logger::LvlError);
}

TEST_F(WebhookDispatcherIntegration, LogsHideTheURLsSecretsAndRecordsKeepTheURL) {
    std::string url = "http://hookuser:hookpass@127.0.0.1:" + std::to_string(closedPort()) +
                      "/hook?token=sekrit";
    Err e = send(hook(url));
    ASSERT_TRUE(e);
    auto notes = st->Notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].ContactInfo, url);
    std::string logs = log->AllText();
    EXPECT_EQ(logs.find("sekrit"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("hookuser"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("hookpass"), std::string::npos) << logs;
    EXPECT_EQ(e.Text().find("sekrit"), std::string::npos) << e.Text();
    auto failed = log->WithMsg("unable to send webhook message");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields["url"],
              "http://[redacted]@127.0.0.1:" + url.substr(url.find(":", 30) + 1, 5) +
                  "/hook?[redacted]");
}

TEST_F(WebhookDispatcherIntegration, TheFailureTaskAndTheLock) {
    // Without an attempt identifier nothing is written.
    srv->SetHandler([](const httpmock::Request&) { return httpmock::Answer(400, "bad"); });
    Message m = hook(srv->URL());
    m.NotificationAttemptID = 0;
    ASSERT_TRUE(send(m));
    EXPECT_TRUE(st->Notes().empty());
    EXPECT_EQ(st->Locks(), 0);
    auto skipped = log->WithMsg(
        "skipping recording webhook notification error to database since no "
        "notification_attempt_id was provided");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].fields["error"], "bad");
    EXPECT_EQ(skipped[0].fields["response_code"], "400");

    // A caller that holds the lock lends it to the task.
    st = std::make_shared<fakeState>();
    d = nullptr;
    ASSERT_TRUE(send(hook(srv->URL()),
                     request::WithValue(Context::Background(), request::CtxKeyLock,
                                        std::string(kToken))));
    EXPECT_EQ(st->Notes().size(), 1u);
    EXPECT_EQ(st->Locks(), 0);
    EXPECT_EQ(st->Unlocks(), 0);

    // A failed lock writes nothing; a failed insert or unlock is logged.
    struct Case {
        const char* name;
        Err lockErr, unlockErr, insertErr;
        size_t written;
        const char* logged;
    };
    const Case cases[] = {
        {"lock fails", errors::New(errors::ErrState, "unable to lock shared state"), {}, {}, 0,
         "unable to record webhook notification error"},
        {"insert fails", {}, {}, errors::New(errors::ErrState, "disk full"), 0,
         "unable to record webhook notification error"},
        {"unlock fails", {}, errors::New(errors::ErrState, "unable to unlock"), {}, 1,
         "unable to unlock shared state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st = std::make_shared<fakeState>();
        st->lockErr = c.lockErr;
        st->unlockErr = c.unlockErr;
        st->insertErr = c.insertErr;
        log = std::make_shared<CaptureLog>();
        d = nullptr;
        ASSERT_TRUE(send(hook(srv->URL())));
        EXPECT_EQ(st->Notes().size(), c.written);
        auto entries = log->WithMsg(c.logged);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, logger::LvlError);
        if (c.unlockErr) {
            EXPECT_EQ(entries[0].fields["procedure"], "recordNotificationError");
            EXPECT_EQ(entries[0].fields["notification_error"]["response_code"], "400");
            EXPECT_EQ(entries[0].fields["notification_error"]["contact_info"], "[redacted]");
        } else {
            EXPECT_EQ(entries[0].fields["notification_attempt_id"], 42);
            if (c.insertErr) {
                EXPECT_TRUE(errors::ErrorHas(entries[0].err, "unable to insert alert notification error"));
            }
        }
    }
}

TEST_F(WebhookDispatcherIntegration, ClientCertificates) {
    auto certs = httpmock::MakeCerts();
    ASSERT_TRUE(certs.has_value()) << certs.error().Text();
    auto& cs = **certs;
    auto tls = httpmock::Server::Start(
                   httpmock::Options(cs.ServerCert(), cs.ServerKey(), cs.CA()))
                   .value();
    std::string dir = cs.Dir();
    auto set = [](const char* key, const std::string& v) {
        config::Set(std::string("brevanto/service/tarnvale/webhook/client/") + key, v);
    };
    set("retries", "0");
    set("certificate_path", dir + "/");
    set("local_cert", "/client.crt");  // below the directory, although it begins with "/"
    set("local_key", "client.key");
    set("ca_cert", cs.CA());
    makeDispatcher();
    EXPECT_FALSE(send(hook(tls->URL() + "/tls")));
    auto reqs = tls->WaitRequests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].peerCert.empty());

    // A CA file without certificates trusts no server.
    httpmock::TempDir tmp;
    set("ca_cert", tmp.Write("empty.pem", "no certificates here\n"));
    d = nullptr;
    makeDispatcher();
    Err e = send(hook(tls->URL() + "/tls"));
    ASSERT_TRUE(e);
    EXPECT_EQ(st->Notes().back().ResponseCode, "1");
    EXPECT_EQ(tls->Requests().size(), 1u);

    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    struct Case {
        const char* name;
        const char *cert, *key, *ca;
        std::string text;
    };
    const Case cases[] = {
        {"missing certificate", "nope.crt", "", "",
         "unable to load webhook client certificate files: " + dir + "/nope.crt " + dir + "/" +
             host + ".key"},
        {"missing CA file", "client.crt", "client.key", "/nonexistent/ca.pem",
         "unable to load webhook client CA file: /nonexistent/ca.pem"},
        {"CA file from the host name", "client.crt", "client.key", "",
         "unable to load webhook client CA file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set("local_cert", c.cert);
        set("local_key", c.key);
        set("ca_cert", c.ca);
        auto r = NewDispatcher(st, log);
        ASSERT_FALSE(r.has_value());
        const errors::Error* rec = errors::AsRecord(r.error());
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->Name, "Webhook");
        EXPECT_EQ(rec->Msg, c.text);
    }
}

TEST_F(WebhookDispatcherIntegration, RecordsReachTheSharedState) {
    state::statetest::TempDir dir;
    auto lb = state::statetest::NewLoopbackState(dir.Path());
    ASSERT_TRUE(lb.state);
    st = nullptr;
    auto r = NewDispatcher(StateAccessorFrom(lb.state), log, {.Now = [] { return int64_t(1234); }});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    d = *r;
    srv->Push(httpmock::Answer(410, "gone"));
    Message m = hook(srv->URL() + "/gone");
    ASSERT_TRUE(d->Send(Context::Background(), &m));
    Err recorded = d->RecordError(Context::Background(), errors::New(errors::ErrInvalidValue, "bad"));
    if (errors::ErrorHas(recorded, "Unimplemented")) {
        GTEST_SKIP() << "the shared state does not keep records yet";
    }
    ASSERT_FALSE(recorded) << recorded.Text();
    d->Close();

    auto [ctx, err] = lb.state->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    auto data = lb.state->Get(ctx, "notification_errors");
    ASSERT_TRUE(data.has_value()) << data.error().Text();
    auto pending = data->GetNotificationErrors();
    ASSERT_TRUE(pending.has_value()) << pending.error().Text();
    ASSERT_EQ(pending->count(42), 1u);
    ASSERT_EQ(pending->at(42).size(), 1u);
    EXPECT_EQ(pending->at(42)[0].Error, "gone");
    EXPECT_EQ(pending->at(42)[0].ResponseCode, "410");
    EXPECT_EQ(pending->at(42)[0].ContactInfo, srv->URL() + "/gone");
    auto errs = lb.state->Get(ctx, "errors");
    ASSERT_TRUE(errs.has_value());
    const std::string* raw = errs->Raw("errors");
    ASSERT_NE(raw, nullptr);
    EXPECT_NE(raw->find(R"("generated_by":"tarnvale-http")"), std::string::npos) << *raw;
    EXPECT_NE(raw->find(R"("occurred_on":1234,"severity":5)"), std::string::npos) << *raw;
    lb.state->Unlock(ctx);
}

TEST(WebhookDispatcher, RecordError) {
    struct Case {
        const char* name;
        Err err;
        int32_t severity;
    };
    auto withStatus = [](int64_t s) {
        auto e = errors::New(errors::ErrWebhook, "x");
        e->Status = s;
        return Err(e);
    };
    const Case cases[] = {
        {"invalid value", errors::New(errors::ErrInvalidValue, "invalid message: null"), 5},
        {"status 200", withStatus(200), 5},
        {"status 499", withStatus(499), 5},
        {"status 500", withStatus(500), 1},
        {"status 28", withStatus(28), 1},
        {"no record", Err::Text("broken pipe"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = std::make_shared<fakeState>();
        auto d = NewDispatcher(st, nullptr, {.Now = [] { return int64_t(77); }}).value();
        ASSERT_FALSE(d->RecordError(Context::Background(), c.err));
        auto recs = st->Errors();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].GeneratedBy, "tarnvale-http");
        EXPECT_EQ(recs[0].Error, c.err.Text());
        EXPECT_EQ(recs[0].OccurredOn, 77);
        EXPECT_EQ(recs[0].Severity, c.severity);
        EXPECT_FALSE(recs[0].SentOn.has_value());
        EXPECT_EQ(st->Locks(), 1);
        EXPECT_EQ(st->Unlocks(), 1);
    }

    auto st = std::make_shared<fakeState>();
    st->lockErr = errors::New(errors::ErrState, "unable to lock shared state");
    auto d = NewDispatcher(st, nullptr).value();
    EXPECT_EQ(d->RecordError(Context::Background(), Err::Text("x")), st->lockErr);
    EXPECT_TRUE(st->Errors().empty());
    st->lockErr = nullptr;
    st->insertErr = Err::Text("disk full");
    Err e = d->RecordError(Context::Background(), Err::Text("x"));
    EXPECT_TRUE(errors::Has(e, errors::ErrState));
    EXPECT_TRUE(errors::ErrorHas(e, "unable to insert error"));
}

TEST(WebhookDispatcher, RefusesWhatItCannotWorkWith) {
    auto none = NewDispatcher(nullptr, nullptr);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(errors::Has(none.error(), errors::ErrWebhook));
    EXPECT_TRUE(errors::ErrorHas(none.error(), "no shared state accessor"));

    auto d = NewDispatcher(std::make_shared<fakeState>(), nullptr).value();
    Err e = d->Send(Context::Background(), nullptr);
    EXPECT_TRUE(errors::Has(e, errors::ErrInvalidValue));
    EXPECT_TRUE(errors::ErrorHas(e, "invalid message: null"));
}

TEST(WebhookDispatcher, EndRequestNeverGoesBelowZero) {
    config::ResetForTest();
    config::Set("brevanto/service/tarnvale/webhook/client/max_requests", "2");
    auto d = NewDispatcher(std::make_shared<fakeState>(), nullptr).value();
    d->EndRequest(1, "u");  // unknown: nothing
    EXPECT_TRUE(d->StartRequest(1, "u"));
    d->EndRequest(1, "u");
    d->EndRequest(1, "u");  // already 0
    EXPECT_TRUE(d->StartRequest(1, "u"));
    EXPECT_TRUE(d->StartRequest(1, "u"));
    EXPECT_FALSE(d->StartRequest(1, "u"));
    config::ResetForTest();
}

}  // namespace
}  // namespace tarnvale::webhook
