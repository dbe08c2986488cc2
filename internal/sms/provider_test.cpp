/*
 * Tests the three providers, from number rules up to real requests against a local mock server.
 * The first two tests need no server and build providers without a client. The rest share a
 * fixture that resets the settings, starts a server and points the three URLs at it; each test
 * then queues answers, calls Send, and compares the returned error, the requests received and the
 * captured log. Because the client is built with the provider but URLs are read in Send, client
 * settings must be in place before a provider is made, while a URL may change afterwards.
 */
#include "internal/sms/provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "testing/httpmock/certs.h"
#include "testing/httpmock/server.h"
#include "testing/support/capture_log.h"

namespace tarnvale::sms {
namespace {

using testsupport::CaptureLog;

// Adds the common prefix, so the tests name only the part of the key below it.
void set(const std::string& key, const std::string& value) {
    config::Set("brevanto/service/tarnvale/sms/" + key, value);
}

// Turns each provider's own result type into one for the shared base, so tables can choose a
// provider by name. A failed build is recorded as a test failure and gives a null pointer.
std::shared_ptr<FormProvider> make(std::string_view name, std::shared_ptr<logger::Logger> log) {
    Result<std::shared_ptr<FormProvider>> r;
    if (name == "twilio") {
        auto p = NewTwilioProvider(log);
        r = p ? Result<std::shared_ptr<FormProvider>>(*p) : platform::Fail(p.error());
    } else if (name == "bulksms") {
        auto p = NewBulkSMSProvider(log);
        r = p ? Result<std::shared_ptr<FormProvider>>(*p) : platform::Fail(p.error());
    } else {
        auto p = NewSMSMatrixProvider(log);
        r = p ? Result<std::shared_ptr<FormProvider>>(*p) : platform::Fail(p.error());
    }
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(nullptr);
}

// Case 77 is fixed here because the expected error texts end with it.
Message msg(std::string number, std::string text = "disk full") {
    Message m;
    m.CaseID = 77;
    m.Number = std::move(number);
    m.Text = std::move(text);
    return m;
}

// Gives -1 for an error without a record, a status that no case expects.
int64_t statusOf(const Err& e) {
    const errors::Error* r = errors::AsRecord(e);
    return r ? r->Status : -1;
}

TEST(SMSNumbers, EachProviderNormalisesItsOwnWay) {
    struct Case {
        const char* number;
        const char* twilio;  // nullptr: refused
        const char* others;
    };
    // The same input is checked under both rules. 3541234567 never gets a leading 1, so Twilio
    // refuses its ten digits and the others send them as they are. The prefix 011 is cut only for
    // the others, which leaves "011" as an empty number. The last two accepted Twilio rows pass
    // for different reasons: one begins with 1, the other has eleven digits.
    const Case cases[] = {
        {"(555) 123-4567", "15551234567", "15551234567"},
        {"+44 20 7946 0958", nullptr, "442079460958"},
        {"+1 555 123 4567", "15551234567", "15551234567"},
        {"3541234567", nullptr, "3541234567"},
        {"01144123456789", nullptr, "44123456789"},
        {"011", nullptr, ""},
        {"123456789012", "123456789012", "123456789012"},
        {"41234567890", "41234567890", "41234567890"},
        {"", nullptr, ""},
    };
    // A null client is enough, since validateNumber reads nothing but the provider's kind.
    auto twilio = std::make_shared<TwilioProvider>(nullptr, nullptr, state::ControlMessage{});
    auto bulk = std::make_shared<BulkSMSProvider>(nullptr, nullptr, state::ControlMessage{});
    auto matrix = std::make_shared<SMSMatrixProvider>(nullptr, nullptr, state::ControlMessage{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        auto t = twilio->validateNumber(c.number);
        if (c.twilio) {
            ASSERT_TRUE(t.has_value());
            EXPECT_EQ(*t, c.twilio);
        } else {
            ASSERT_FALSE(t.has_value());
            const errors::Error* rec = errors::AsRecord(t.error());
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(rec->Name, "InvalidValue");
            EXPECT_EQ(rec->Status, 400);
            EXPECT_EQ(rec->Msg, std::string("invalid number: ") + c.number +
                                    ", must be a valid US or Canada phone number");
        }
        // The fallback "?" matches no expected number, so a refusal shows up as a mismatch.
        EXPECT_EQ(bulk->validateNumber(c.number).value_or("?"), c.others);
        EXPECT_EQ(matrix->validateNumber(c.number).value_or("?"), c.others);
    }
}

TEST(SMSProviders, WithoutClientOrMessage) {
    const std::pair<std::shared_ptr<FormProvider>, std::string> cases[] = {
        {std::make_shared<TwilioProvider>(nullptr, nullptr, state::ControlMessage{}), "twilio"},
        {std::make_shared<BulkSMSProvider>(nullptr, nullptr, state::ControlMessage{}), "bulksms"},
        {std::make_shared<SMSMatrixProvider>(nullptr, nullptr, state::ControlMessage{}), "smsmatrix"},
    };
    for (const auto& [p, name] : cases) {
        // The message is valid, which leaves the missing client as the only reason for the
        // failure.
        Message m = msg("15551234567");
        Err e = p->Send(Context::Background(), &m);
        ASSERT_NE(errors::AsRecord(e), nullptr);
        EXPECT_EQ(errors::AsRecord(e)->Msg, name + " client not initialized");
    }
    // This provider has a real client, because the client check comes before the message check and
    // would otherwise hide it.
    auto p = make("bulksms", nullptr);
    Err e = p->Send(Context::Background(), nullptr);
    ASSERT_NE(errors::AsRecord(e), nullptr);
    EXPECT_EQ(errors::AsRecord(e)->Msg, "invalid message: null");
    EXPECT_EQ(errors::AsRecord(e)->Name, "InvalidValue");
}

// Each test starts from reset settings, a short retry pause and a new server, and leaves the
// settings reset for whatever runs next.
class SMSProviderIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        config::ResetForTest();
        set("client/retry_sleep", "1ms");
        set("client/timeout", "20s");
        // Must follow the reset, which would otherwise discard the three URLs that restart sets.
        restart();
        set("twilio/account_sid", "AC123");
        set("twilio/auth_token", "tok-secret");
        set("twilio/phone_number", "+15550000000");
        set("bulksms/username", "bulk user");
        set("bulksms/password", "p@ss word");
        set("smsmatrix/username", "mx");
        set("smsmatrix/password", "mx&secret");
    }
    void TearDown() override { config::ResetForTest(); }
    // A fresh server for the three URLs.
    void restart() {
        // Replacing the server also drops its recorded requests and queued answers, so counts
        // start from zero. The URL settings have to be written again to point at the new one.
        srv = httpmock::Server::Start().value();
        set("twilio/url", srv->URL() + "/twilio");
        set("bulksms/url", srv->URL() + "/bulk");
        set("smsmatrix/url", srv->URL() + "/matrix");
    }

    std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
    std::unique_ptr<httpmock::Server> srv;
};

TEST_F(SMSProviderIntegration, PostsExactForms) {
    struct Case {
        const char* provider;
        const char* target;
        const char* body;
        const char* auth;  // "" when none
        // The request body without its password field; for Twilio the two are equal, as its form
        // has none.
        const char* loggedBody;
    };
    // Form keys appear in alphabetical order. In the encoded text a space becomes "+", the two
    // bytes of the accented letter become two escapes, and "~" stays as it is. Only the Twilio row
    // expects an Authorization header.
    const Case cases[] = {
        {"twilio", "/twilio", "Body=Hi+there+%26+%C3%BC%2Fok~&From=%2B15550000000&To=15551234567",
         "Basic QUMxMjM6dG9rLXNlY3JldA==",
         "Body=Hi+there+%26+%C3%BC%2Fok~&From=%2B15550000000&To=15551234567"},
        {"bulksms", "/bulk",
         "message=Hi+there+%26+%C3%BC%2Fok~&msisdn=15551234567&password=p%40ss+word&username=bulk+user",
         "", "message=Hi+there+%26+%C3%BC%2Fok~&msisdn=15551234567&username=bulk+user"},
        {"smsmatrix", "/matrix",
         "password=mx%26secret&phone=15551234567&txt=Hi+there+%26+%C3%BC%2Fok~&username=mx", "",
         "phone=15551234567&txt=Hi+there+%26+%C3%BC%2Fok~&username=mx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        // A new log for each provider, so that the count of final entries below is per provider.
        log = std::make_shared<CaptureLog>();
        restart();
        auto p = make(c.provider, log);
        // Two failures are queued because no retry setting is made here and the default allows one
        // retry. Both requests can then be compared, which shows that a retry repeats the same
        // form and headers.
        srv->Push(httpmock::Answer(500, "nope"));
        srv->Push(httpmock::Answer(500, "nope"));
        Message m = msg("(555) 123-4567", "Hi there & \xC3\xBC/ok~");
        // An Err is true when it holds an error, so this line expects the send to fail.
        ASSERT_TRUE(p->Send(Context::Background(), &m));
        auto reqs = srv->WaitRequests(2);
        ASSERT_EQ(reqs.size(), 2u);
        for (const auto& r : reqs) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.target, c.target);
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
            EXPECT_EQ(r.Header("Authorization"), c.auth);
        }
        EXPECT_EQ(m.Number, "(555) 123-4567");  // the message stays as it was
        // Matches the whole message: the retry warning begins with the same words but is not
        // counted.
        auto entries = log->WithMsg("unable to send SMS message");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].fields["provider"], std::string(c.provider));
        EXPECT_EQ(entries[0].fields["method"], "POST");
        EXPECT_EQ(entries[0].fields["body"], std::string(c.loggedBody));
        EXPECT_EQ(entries[0].fields["response_code"], 500);
        EXPECT_EQ(entries[0].fields["response_body"], "nope");
        std::string all = log->AllText();
        // Both the raw and the URL-encoded spelling of the passwords are searched for, since
        // either could end up in a logged body.
        for (const char* secret : {"p@ss", "p%40ss", "mx&secret", "mx%26secret", "tok-secret"}) {
            EXPECT_EQ(all.find(secret), std::string::npos) << secret;
        }
    }
}

TEST_F(SMSProviderIntegration, RetriesFailedAnswers) {
    struct Case {
        const char* provider;
        std::vector<httpmock::Answer> answers;
        // Also the status expected in the error record when it is not 0.
        int64_t status;  // 0: success
        size_t requests;
        size_t retries, finals;  // level-3 and level-2 entries
        std::string text;
    };
    // The rows cover a retry that succeeds, one that fails again, and the 4xx rule. A 400 or 404
    // ends the attempts for bulksms and twilio after one request, while smsmatrix tries a 400
    // again and so makes two. The phone in the texts is the number as received, without the
    // leading 1 that is sent.
    const Case cases[] = {
        {"bulksms", {httpmock::Answer(503, "busy"), httpmock::Answer(200, "ok")}, 0, 2, 1, 0, ""},
        {"twilio", {httpmock::Answer(503, "busy"), httpmock::Answer(503, "busy")}, 503, 2, 1, 1,
         "unable to send twilio SMS message: 503 Service Unavailable, phone: 5551234567, case: 77"},
        {"bulksms", {httpmock::Answer(400, "bad")}, 400, 1, 0, 1,
         "unable to send bulksms SMS message: 400 Bad Request, phone: 5551234567, case: 77"},
        {"twilio", {httpmock::Answer(404, "")}, 404, 1, 0, 1,
         "unable to send twilio SMS message: 404 Not Found, phone: 5551234567, case: 77"},
        {"smsmatrix", {httpmock::Answer(400, "bad"), httpmock::Answer(400, "bad")}, 400, 2, 1, 1,
         "unable to send smsmatrix SMS message: 400 : bad, phone: 5551234567, case: 77"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider + std::string(" ") + std::to_string(c.status));
        log = std::make_shared<CaptureLog>();
        restart();
        for (const auto& a : c.answers) srv->Push(a);
        // A spare success: if Send made one request too many, it would get this answer and the
        // request count would show it.
        srv->Push(httpmock::Answer(200));
        auto p = make(c.provider, log);
        Message m = msg("5551234567");
        Err e = p->Send(Context::Background(), &m);
        EXPECT_EQ(srv->Requests().size(), c.requests);
        // With the default of two attempts, one remains after the first failed answer, so this is
        // the only retry text that can occur.
        auto retries = log->WithMsg("unable to send SMS message, retrying (1 attempts remaining)");
        EXPECT_EQ(retries.size(), c.retries);
        for (const auto& r : retries) EXPECT_EQ(r.level, logger::LvlWarn);
        auto finals = log->WithMsg("unable to send SMS message");
        EXPECT_EQ(finals.size(), c.finals);
        for (const auto& f : finals) EXPECT_EQ(f.level, logger::LvlError);
        if (c.status == 0) {
            // Success must return no error even though a warning about the first attempt was
            // logged.
            EXPECT_FALSE(e) << e.Text();
            continue;
        }
        ASSERT_NE(errors::AsRecord(e), nullptr) << e.Text();
        EXPECT_EQ(errors::AsRecord(e)->Name, "SMS");
        EXPECT_EQ(statusOf(e), c.status);
        EXPECT_EQ(errors::AsRecord(e)->Msg, c.text);
    }
}

TEST_F(SMSProviderIntegration, ReadsTheStatusLinesOfSMSMatrix) {
    struct Case {
        httpmock::Answer answer;
        int64_t status;  // 0: success
        std::string failure;
    };
    // Row by row: a failure inside a 200 answer, with its text trimmed; a repeated STATUSCODE,
    // where 402 wins over 401; an unreadable code, which leaves the HTTP 200 and so succeeds; a
    // code of 0, which overrides HTTP 500; a plain 404, whose body becomes the failure text; and a
    // 302, which counts as success because it is below 400.
    const Case cases[] = {
        {httpmock::Answer(200, "ID=1\nSTATUSCODE=500\nSTATUSTXT= Service down \n"), 500, "Service down"},
        {httpmock::Answer(200, "STATUSCODE = 401\nSTATUSCODE=402\nSTATUSTXT=a=b\n"), 402, "a=b"},
        {httpmock::Answer(200, "STATUSCODE=abc\nSTATUSTXT=odd"), 0, ""},
        {httpmock::Answer(500, "STATUSCODE=0\n"), 0, ""},
        {httpmock::Answer(404, "no such page"), 404, "no such page"},
        {httpmock::Answer(302, ""), 0, ""},
    };
    set("client/retries", "0");
    // One provider serves all rows. With retries at 0 each Send uses exactly one queued answer, so
    // the rows stay in step with the server.
    auto p = make("smsmatrix", log);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.body);
        srv->Push(c.answer);
        Message m = msg("5551234567");
        Err e = p->Send(Context::Background(), &m);
        if (c.status == 0) {
            EXPECT_FALSE(e) << e.Text();
            continue;
        }
        EXPECT_EQ(statusOf(e), c.status);
        ASSERT_NE(errors::AsRecord(e), nullptr);
        // The status in the text is the one from the status lines where they give it, not the HTTP
        // status.
        EXPECT_EQ(errors::AsRecord(e)->Msg, "unable to send smsmatrix SMS message: " +
                                               std::to_string(c.status) + " : " + c.failure +
                                               ", phone: 5551234567, case: 77");
    }
}

TEST_F(SMSProviderIntegration, AttemptCounts) {
    struct Case {
        const char* retries;
        size_t requests;
        bool ok;
    };
    // Fewer than no retries still makes one attempt.
    const Case cases[] = {{"0", 1, false}, {"-1", 1, false}, {"-5", 1, false}, {"2", 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retries);
        restart();
        // Answers every request with 503, so the number of requests depends on Send alone and not
        // on a queue running dry.
        srv->SetHandler([](const httpmock::Request&) { return httpmock::Answer(503, "busy"); });
        set("client/retries", c.retries);
        auto p = make("bulksms", log);
        Message m = msg("5551234567");
        Err e = p->Send(Context::Background(), &m);
        EXPECT_EQ(srv->Requests().size(), c.requests);
        // The status of the last answer is returned however many attempts were made.
        EXPECT_EQ(statusOf(e), 503);
    }
}

TEST_F(SMSProviderIntegration, TransportFailuresEndTheAttempts) {
    set("client/retries", "3");
    // nothing listens
    auto gone = httpmock::Server::Start().value();
    // Taken while the server still runs; after Close the address is well formed but nothing
    // accepts connections there.
    std::string goneURL = gone->URL() + "/x";
    gone->Close();
    struct Case {
        const char* name;
        std::string url;
        int64_t status;
        const char* text;
    };
    // An empty URL still yields a request and fails only on sending, with status 1. The space and
    // control character in the last one stop the request from being built, with status 2.
    const Case cases[] = {
        {"refused", goneURL, 1, "unable to send bulksms SMS message"},
        {"no scheme", "", 1, "unable to send bulksms SMS message"},
        {"malformed", "http://exa mple.com/\x01", 2, "unable to create bulksms SMS message request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = std::make_shared<CaptureLog>();
        set("bulksms/url", c.url);
        auto p = make("bulksms", log);
        Message m = msg("5551234567");
        Err e = p->Send(Context::Background(), &m);
        EXPECT_EQ(statusOf(e), c.status) << e.Text();
        ASSERT_NE(errors::AsRecord(e), nullptr);
        EXPECT_EQ(errors::AsRecord(e)->Msg, c.text);
        EXPECT_EQ(errors::AsRecord(e)->Name, "SMS");
        // Three remaining would be the first warning after a failed answer with 3 retries set. Its
        // absence shows that a transport failure is not tried again.
        EXPECT_TRUE(log->WithMsg("unable to send SMS message, retrying (3 attempts remaining)").empty());
        EXPECT_EQ(log->WithMsg("unable to send SMS message").size(), 1u);
        // A request that cannot be built leaves two entries, this one and the final one counted
        // above.
        EXPECT_EQ(log->WithMsg("unable to create SMS message request").size(), c.status == 2 ? 1u : 0u);
    }
}

TEST_F(SMSProviderIntegration, EndedContextEndsSend) {
    set("client/retries", "3");
    set("client/retry_sleep", "1h");
    // The pause is one hour, so the test can finish only if an ended context cuts the wait short.
    auto p = make("twilio", log);

    // ended during the request
    srv->Push(httpmock::Answer::Held());
    {
        // Cancelling happens on a second thread, because Send blocks this one until it returns.
        auto [ctx, cancel] = platform::WithCancel(Context::Background());
        std::thread t([&, cancel = cancel] {
            // Waits until the server holds the request, so the cancel falls during the exchange
            // and not before it.
            srv->WaitHeld(1);
            cancel();
        });
        Message m = msg("5551234567");
        Err e = p->Send(ctx, &m);
        // Joined before the scope ends, since the thread uses variables of the enclosing scopes by
        // reference.
        t.join();
        EXPECT_EQ(statusOf(e), 28) << e.Text();
        srv->Release();
    }
    // A new server makes the request count below start from zero, and the provider is built again
    // because it keeps the log it was given.
    restart();
    log = std::make_shared<CaptureLog>();
    p = make("twilio", log);

    // ended during the wait before the next attempt: no further request
    srv->SetHandler([](const httpmock::Request&) { return httpmock::Answer(503, "busy"); });
    {
        auto [ctx, cancel] = platform::WithCancel(Context::Background());
        std::thread t([&, cancel = cancel] {
            // The first log entry is the retry warning, written just before the pause, so the
            // cancel arrives when the first attempt is already over.
            log->WaitFor(1);
            cancel();
        });
        Message m = msg("5551234567");
        Err e = p->Send(ctx, &m);
        t.join();
        // The 28 comes from the second attempt, which fails on the ended context. The server sees
        // one request only, which proves that this attempt never reached it.
        EXPECT_EQ(statusOf(e), 28) << e.Text();
        EXPECT_EQ(srv->Requests().size(), 1u);
        EXPECT_EQ(log->WithMsg("unable to send SMS message, retrying (3 attempts remaining)").size(), 1u);
    }
}

// First makes a real exchange with a client certificate, then checks the refusal of a foreign
// server, then the error texts when files cannot be loaded.
TEST_F(SMSProviderIntegration, ClientCertificates) {
    auto certs = httpmock::MakeCerts();
    ASSERT_TRUE(certs.has_value()) << certs.error().Text();
    auto& cs = **certs;
    auto tls = httpmock::Server::Start(httpmock::Options(cs.ServerCert(), cs.ServerKey(), cs.CA()))
                   .value();
    auto other = httpmock::Server::Start(
                     httpmock::Options(cs.OtherServerCert(), cs.OtherServerKey(), cs.CA()))
                     .value();
    std::string dir = cs.Dir();
    set("client/retries", "0");
    set("client/certificate_path", dir + "/");
    set("client/local_cert", "/client.crt");  // below the directory, although it begins with "/"
    set("client/local_key", "client.key");
    set("client/ca_cert", cs.CA());
    set("bulksms/url", tls->URL() + "/bulk");
    // Built after the certificate settings, because the files are loaded when the client is made
    // and not on each Send.
    auto p = make("bulksms", log);
    Message m = msg("5551234567");
    EXPECT_FALSE(p->Send(Context::Background(), &m));
    auto reqs = tls->WaitRequests(1);
    ASSERT_EQ(reqs.size(), 1u);
    // A certificate recorded by the server shows that the client presented its own.
    EXPECT_FALSE(reqs[0].peerCert.empty());

    // a server whose certificate another authority signed is refused
    set("bulksms/url", other->URL() + "/bulk");
    // The same provider goes to the new URL, as Send reads it each time. The failed handshake
    // counts as not sent, hence status 1.
    EXPECT_EQ(statusOf(p->Send(Context::Background(), &m)), 1);
    EXPECT_TRUE(other->Requests().empty());

    // One byte less than the buffer is offered, so the last byte stays zero and the name is
    // terminated even when cut.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    struct Case {
        const char* name;
        std::string path;
        const char *cert, *key, *ca;
        std::string text;
    };
    // Without a key setting the expected file is the host name plus ".key" in the certificate
    // directory. The error names both certificate and key, even where only one is missing, while a
    // CA failure names its file alone.
    const Case cases[] = {
        {"default directory", "", "a.crt", "", "",
         "unable to load SMS client certificate files: /www/etc/ssl/a.crt /www/etc/ssl/" +
             std::string(host) + ".key"},
        {"missing certificate", dir, "nope.crt", "", "",
         "unable to load SMS client certificate files: " + dir + "/nope.crt " + dir + "/" + host +
             ".key"},
        {"missing CA file", dir, "client.crt", "client.key", "/nonexistent/ca.pem",
         "unable to load SMS client CA file: /nonexistent/ca.pem"},
        {"CA file from the host name", dir, "client.crt", "client.key", "",
         "unable to load SMS client CA file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty path stands for the setting never having been made, so the configuration is
        // reset and the default directory applies.
        if (c.path.empty()) {
            config::ResetForTest();
        } else {
            set("client/certificate_path", c.path);
        }
        set("client/local_cert", c.cert);
        set("client/local_key", c.key);
        set("client/ca_cert", c.ca);
        // The plus sign turns each lambda into a plain function pointer. They then share one type,
        // which the list needs, as each lambda has a type of its own.
        for (auto* build : {+[] { return NewTwilioProvider(nullptr).has_value(); },
                            +[] { return NewBulkSMSProvider(nullptr).has_value(); },
                            +[] { return NewSMSMatrixProvider(nullptr).has_value(); }}) {
            EXPECT_FALSE(build());
        }
        // Called directly to read the error itself, since the builders above report only whether
        // they succeeded.
        auto r = NewHTTPClient();
        ASSERT_FALSE(r.has_value());
        const errors::Error* rec = errors::AsRecord(r.error());
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->Name, "SMS");
        EXPECT_EQ(rec->Msg, c.text);
    }
}

}  // namespace
}  // namespace tarnvale::sms
