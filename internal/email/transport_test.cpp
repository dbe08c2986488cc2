/*
 * Drives both transports against servers that the tests start themselves, and checks what arrived
 * there as well as what Send returned. The API tests queue an answer on the HTTP mock before each
 * call that should get one, then compare the resulting error record. The relay tests read back the
 * envelope and text that the SMTP server stored, or script a refusal or silence. Nearly all of
 * them start from sample(), whose four recipients explain the fours in the expected counts.
 */
#include "internal/email/transport.h"

#include <gtest/gtest.h>

#include "testing/httpmock/server.h"
#include "testing/smtpd/smtpd.h"

namespace tarnvale::email {
namespace {

using namespace std::chrono_literals;
using httpmock::Answer;

// Two To entries, one CC and one BCC make four recipients. Named, quoted and bare address forms
// are mixed so that the envelope checks also cover address parsing.
Message sample() {
    Message m;
    m.To = {"Ann <ann@x.com>", "bob@x.com"};
    m.CC = {"Cy <cy@x.com>"};
    m.BCC = {"dee@x.com"};
    m.From = "\"Alerts\" <noreply@x.com>";
    m.Subject = "Disk full";
    m.Body = "host a: 99%";
    return m;
}

// A null record gives an empty list, so a missing record shows up as a failed comparison and not
// as a crash.
std::vector<std::string> subMessages(const errors::Error* e) {
    std::vector<std::string> out;
    if (!e) return out;
    for (auto& s : e->Errors) out.push_back(s->Msg);
    return out;
}

TEST(EmailAPIIntegration, PostsTheTransmissionWithTheKey) {
    auto srv = httpmock::Server::Start().value();
    srv->Push(Answer(200, R"({"results":{"id":"42","total_accepted_recipients":4}})"));
    // A timeout of zero selects the transport's 30 second default.
    SparkPost api{srv->URL(), "api-key-1", 0s};
    Message m = sample();
    auto [resp, err] = api.Send(Context(), m);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp.Results["id"], "42");
    auto got = srv->WaitRequests(1).at(0);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/api/v1/transmissions/");
    EXPECT_EQ(got.Header("Authorization"), "api-key-1");
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    EXPECT_FALSE(got.HasHeader("Accept"));
    // The body is rendered a second time for this comparison, so rendering the same message must
    // give identical text each time.
    EXPECT_EQ(got.body, m.SparkPost().value());
}

TEST(EmailAPIIntegration, AnswersBecomeOneErrorRecord) {
    auto srv = httpmock::Server::Start().value();
    SparkPost api{srv->URL(), "k", 0s};
    struct Case {
        std::string name;
        Answer answer;
        // The sub-errors' messages, and below them their statuses, both in the order of the usable
        // entries.
        std::vector<std::string> subs;
        std::vector<int64_t> statuses;
    };
    // In the "provider errors" case six entries leave three sub-errors: the null, the object
    // without a message and the plain string are dropped. "Invalid domain" takes its code 7001 as
    // status, "Bad" has no code and "Big" has one too large for 32 bits, so both stay at 500. The
    // cases with no sub-errors must still fail, because their HTTP status is not 2xx.
    std::vector<Case> cases = {
        {"not JSON",
         Answer(200, "<html>ok</html>"),
         {"unable to decode email send response body"},
         {500}},
        {"empty body", Answer(200, ""), {"unable to decode email send response body"}, {500}},
        {"provider errors",
         Answer(
             400,
             R"({"errors":[{"message":"Invalid domain","description":"x.com not verified","code":"7001"},
             null,{"message":"Bad"},{"description":"no message"},{"message":"Big","code":"99999999999"},"text"]})"),
         {"Invalid domain: x.com not verified", "Bad", "Big"},
         {7001, 500, 500}},
        {"500 with null", Answer(500, "null"), {}, {}},
        {"a redirect", Answer(302, R"({"results":{"id":"1"}})", {{"Location", "/v2/"}}), {}, {}},
        {"a redirect with errors",
         Answer(301, R"({"errors":[{"message":"Moved"}]})", {{"Location", "/v2/"}}),
         {"Moved"},
         {500}},
        {"404 with no errors", Answer(404, "{}"), {}, {}},
    };
    for (auto& c : cases) {
        // One answer is queued for each Send, which keeps answers and cases in step.
        srv->Push(c.answer);
        auto [resp, err] = api.Send(Context(), sample());
        ASSERT_TRUE(err) << c.name;
        auto* r = errors::AsRecord(err);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->Msg, "unable to send email") << c.name;
        EXPECT_EQ(r->Name, "Email");
        // The outer record stays at 500 even when a sub-error carries another status such as 7001.
        EXPECT_EQ(r->Status, 500);
        std::vector<std::string> subs;
        std::vector<int64_t> statuses;
        for (auto& s : r->Errors) {
            subs.push_back(s->Msg);
            statuses.push_back(s->Status);
        }
        EXPECT_EQ(subs, c.subs) << c.name;
        EXPECT_EQ(statuses, c.statuses) << c.name;
    }
    // A success status with a body that is JSON but no object fails too.
    srv->Push(Answer(200, "[1]"));
    EXPECT_TRUE(api.Send(Context(), sample()).second);
    srv->Push(Answer(202, "null"));
    // Null decodes to an empty Response and 202 lies in the 2xx range, so there is no error.
    EXPECT_FALSE(api.Send(Context(), sample()).second);
}

TEST(EmailAPIIntegration, RequestsThatFailBeforeAnAnswer) {
    auto srv = httpmock::Server::Start().value();
    std::string url = srv->URL();
    // No subject: nothing is sent.
    Message m = sample();
    m.Subject.clear();
    auto [resp, err] = SparkPost{url, "k", 0s}.Send(Context(), m);
    ASSERT_TRUE(err);
    EXPECT_EQ(subMessages(errors::AsRecord(err)),
              std::vector<std::string>{"invalid email message: missing subject"});
    // Nothing was sent, yet all four recipients count as rejected: the count is taken before the
    // body is built.
    EXPECT_EQ(resp.Results["total_rejected_recipients"], 4);
    EXPECT_EQ(resp.Results["total_accepted_recipients"], 0);
    EXPECT_EQ(srv->Accepted(), 0u);

    // The address was copied into url earlier, so the next call aims at a server that no longer
    // listens.
    srv->Close();
    auto [resp2, err2] = SparkPost{url, "k", 0s}.Send(Context(), sample());
    ASSERT_TRUE(err2);
    auto* r = errors::AsRecord(err2);
    ASSERT_EQ(r->Errors.size(), 1u);
    EXPECT_EQ(r->Errors[0]->Msg, "error sending email");
    // The failure's own text, which names the address, sits in an inner record; the search finds
    // it because a record's text includes its inner records.
    EXPECT_TRUE(errors::ErrorHas(err2, url));

    // The bracket of the IPv6 host is never closed, so no request can go out. The failure gets the
    // same wrapper message as a refused connection.
    auto bad = SparkPost{"http://[::1", "k", 0s}.Send(Context(), sample());
    ASSERT_TRUE(bad.second);
    EXPECT_EQ(errors::AsRecord(bad.second)->Errors.at(0)->Msg, "error sending email");
}

TEST(EmailRelayIntegration, EnvelopeAndTextReachTheRelay) {
    auto relay = smtpd::Server::Start({}).value();
    SMTP s{relay->Host(), std::to_string(relay->Port()), "u", "p"};
    Message m = sample();
    // Differs from the From address on purpose: the envelope sender checked below must come from
    // From, not from this header.
    m.Headers = {{"Return-Path", "bounce-7@x.com"}};
    auto [resp, err] = s.Send(Context(), m);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Results, (nlohmann::json{{"id", "smtp"},
                                             {"total_rejected_recipients", 0},
                                             {"total_accepted_recipients", 4}}));
    auto got = relay->WaitMessages(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mailFrom, "noreply@x.com");
    // Envelope order is To, CC, BCC, with display names removed.
    EXPECT_EQ(got[0].rcptTos,
              (std::vector<std::string>{"ann@x.com", "bob@x.com", "cy@x.com", "dee@x.com"}));
    EXPECT_EQ(got[0].data, m.Bytes().value());
    EXPECT_EQ(got[0].authUser, "u");
    // Exactly one CC line, and no blind copy in the text.
    EXPECT_EQ(got[0].data.find("CC: "), got[0].data.rfind("CC: "));
    EXPECT_EQ(got[0].data.find("dee@x.com"), std::string::npos);
}

// Header lines cannot be added through the subject or an address, and an
// envelope address with a line break is never handed over.
TEST(EmailRelayIntegration, LineBreaksInjectNothing) {
    auto relay = smtpd::Server::Start({}).value();
    SMTP s{relay->Host(), std::to_string(relay->Port()), "u", "p"};
    Message m = sample();
    m.Subject = "Disk full\r\nBcc: victim@x.com";
    m.ReplyTo = "r@x.com\nX-Injected: 1";
    auto [resp, err] = s.Send(Context(), m);
    ASSERT_FALSE(err) << err.Text();
    auto got = relay->WaitMessages(1).at(0);
    // The CR and the LF each turn into a blank, hence the two blanks before "Bcc:", which stays
    // part of the subject line.
    EXPECT_NE(got.data.find("Subject: Disk full  Bcc: victim@x.com\r\n"), std::string::npos)
        << got.data;
    EXPECT_EQ(got.data.find("\r\nBcc:"), std::string::npos);
    EXPECT_EQ(got.data.find("\r\nX-Injected:"), std::string::npos);
    // The address in the subject did not become a fifth recipient.
    EXPECT_EQ(got.rcptTos.size(), 4u);

    // Starts again from a fresh sample, so that the recipient is the only bad value.
    m = sample();
    m.BCC = {"dee@x.com\r\nRCPT TO:victim@x.com"};
    auto [resp2, err2] = s.Send(Context(), m);
    ASSERT_TRUE(err2);
    EXPECT_EQ(errors::AsRecord(err2)->Errors.at(0)->Msg, "unable to send email message");
    EXPECT_TRUE(errors::ErrorHas(err2, "must not contain CR, LF or NUL")) << err2.Text();
    // Still the one message from the first half; the second Send delivered nothing.
    EXPECT_EQ(relay->Messages().size(), 1u);
}

TEST(EmailRelayIntegration, FailuresKeepTheRelaysReply) {
    smtpd::Options o;
    // Makes the relay answer each RCPT command with this refusal.
    o.replies["RCPT"] = "451 4.3.0 Reconfiguration in progress";
    auto relay = smtpd::Server::Start(o).value();
    SMTP s{relay->Host(), std::to_string(relay->Port()), "u", "p"};
    auto [resp, err] = s.Send(Context(), sample());
    ASSERT_TRUE(err);
    ASSERT_TRUE(resp);
    // A refusal fails the message as a whole, so all four recipients are counted as rejected and
    // none as accepted.
    EXPECT_EQ(resp->Results, (nlohmann::json{{"id", "smtp"},
                                             {"total_rejected_recipients", 4},
                                             {"total_accepted_recipients", 0}}));
    auto* r = errors::AsRecord(err);
    ASSERT_EQ(r->Errors.size(), 1u);
    EXPECT_EQ(r->Errors[0]->Msg, "unable to send email message");
    // The relay's reply is kept in the inner record and so appears in the text of the outer one.
    EXPECT_TRUE(errors::ErrorHas(err, "451 4.3.0 Reconfiguration in progress"));
}

TEST(EmailRelayIntegration, SilentRelayEndsAtTheDeadlineWithStatus28) {
    auto silent = httpmock::SilentListener::Start().value();
    SMTP s{"127.0.0.1", std::to_string(silent->Port()), "u", "p"};
    // The 300 ms deadline, not the relay, ends the first Send.
    auto [ctx, cancel] = platform::WithTimeout(Context(), 300ms);
    auto [resp, err] = s.Send(ctx, sample());
    cancel();
    ASSERT_TRUE(err);
    auto* r = errors::AsRecord(err);
    ASSERT_EQ(r->Errors.size(), 1u);
    EXPECT_EQ(r->Errors[0]->Msg, "unable to send email message");
    // The status set for a timeout replaces the 500 that the wrapped record would otherwise have.
    EXPECT_EQ(r->Errors[0]->Status, 28);

    // A context that has ended: its failure, and no response.
    auto [resp2, err2] = s.Send(ctx, sample());
    // An ended context is noticed before any delivery is tried, so there are no counts to report.
    // The error is still the timeout, although cancel() has run since.
    EXPECT_FALSE(resp2);
    EXPECT_TRUE(errors::Has(err2, errors::ErrContextTimeout)) << err2.Text();
}

TEST(EmailRelayIntegration, IPv6LiteralRelay) {
    smtpd::Options o;
    o.host = "::1";
    auto relay = smtpd::Server::Start(o);
    // A machine without an IPv6 loopback skips the test instead of failing it.
    if (!relay) GTEST_SKIP() << "no IPv6 loopback: " << relay.error().Text();
    // The literal is passed without brackets, with the port as a separate field.
    SMTP s{"::1", std::to_string((*relay)->Port()), "u", "p"};
    auto [resp, err] = s.Send(Context(), sample());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ((*relay)->WaitMessages(1).size(), 1u);
}

}  // namespace
}  // namespace tarnvale::email
