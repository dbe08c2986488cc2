/*
 * Checks mail delivery against test relays run by the suite, and the two text helpers without a
 * network. The fixture makes a certificate authority once, points OpenSSL's default roots at it,
 * and offers helpers for relay options, matching credentials and a send with default contents.
 * Each relay test starts its own server, often with canned replies, and then looks at both the
 * returned failure and the messages that arrived. Silent and closed listeners cover timeouts,
 * cancellation and refused connections.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "internal/platform/smtp/smtp.h"
#include "testing/httpmock/certs.h"
#include "testing/httpmock/server.h"
#include "testing/smtpd/smtpd.h"

namespace tarnvale::platform::smtp {
namespace {

using namespace std::chrono_literals;

// The cases cover an empty text, an unfinished last line, bare line feeds, and dots at and away
// from a line start. A lone "\r" has to pass unchanged.
TEST(SMTPDotStuff, LinesEndInCRLFAndLeadingDotsAreDoubled) {
    struct Case {
        std::string in, want;
    };
    for (auto& c : std::vector<Case>{
             {"", ".\r\n"},
             {"a", "a\r\n.\r\n"},
             {"a\r\n", "a\r\n.\r\n"},
             {"a\nb\n", "a\r\nb\r\n.\r\n"},
             {".\r\n", "..\r\n.\r\n"},
             {"x\r\n.\r\n..y\n", "x\r\n..\r\n...y\r\n.\r\n"},
             {"a\rb.c", "a\rb.c\r\n.\r\n"},
         }) {
        EXPECT_EQ(DotStuff(c.in), c.want) << c.in;
    }
}

// The comparison is literal: another loopback address, capitals, a trailing dot and a bracketed
// address all count as foreign.
TEST(SMTPLocalhost, OnlyTheThreeNamesOfTheLocalHost) {
    EXPECT_TRUE(IsLocalhost("localhost"));
    EXPECT_TRUE(IsLocalhost("127.0.0.1"));
    EXPECT_TRUE(IsLocalhost("::1"));
    for (auto h : {"127.0.0.2", "LOCALHOST", "localhost.", "relay.example", "[::1]", ""})
        EXPECT_FALSE(IsLocalhost(h)) << h;
}

// The certificates are shared by the tests of the suite, while each test starts the relays it
// needs. The variable has to be set before the first TLS handshake in the process, because the
// client builds its TLS context only once.
class SMTPIntegration : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The set is released into a plain static pointer so that it lasts for the whole suite;
        // TearDownTestSuite deletes it.
        certs_ = httpmock::MakeCerts().value().release();
        // The relay's certificate is verified against the system roots,
        // which are the test's authority here.
        setenv("SSL_CERT_FILE", certs_->CA().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    static httpmock::CertSet* certs_;

    static std::unique_ptr<smtpd::Server> relay(smtpd::Options o) {
        return smtpd::Server::Start(o).value();
    }
    // A certificate and key make the relay offer STARTTLS. User and password are the ones login
    // gives, so the two have to change together.
    static smtpd::Options tlsRelay(std::string host = "127.0.0.1") {
        smtpd::Options o;
        o.host = std::move(host);
        o.certFile = certs_->ServerCert();
        o.keyFile = certs_->ServerKey();
        o.user = "relay-user";
        o.password = "relay-pass";
        return o;
    }
    // The host matters besides the credentials: without TLS the client decides by it whether the
    // password may be sent.
    static Auth login(std::string host = "127.0.0.1") {
        return Auth{"", "relay-user", "relay-pass", host};
    }
    // Tests name only the arguments they care about; the defaults form a valid message from one
    // sender to one recipient.
    static Err send(const smtpd::Server& r, const Auth* auth,
                    std::string from = "alerts@example.com",
                    std::vector<std::string> to = {"ops@example.com"},
                    std::string msg = "Subject: x\r\n\r\nbody\r\n",
                    const Context& ctx = Context()) {
        return SendMail(ctx, r.Host(), std::to_string(r.Port()), auth, from, to, msg);
    }
};
httpmock::CertSet* SMTPIntegration::certs_ = nullptr;

TEST_F(SMTPIntegration, STARTTLSThenAuthThenTheEnvelopeAndTheText) {
    auto r = relay(tlsRelay());
    Auth a = login();
    // Joins the awkward cases in one text: a leading dot, a bare line feed, a line starting with
    // two dots, and a final dot without a line end.
    std::string msg =
        "Subject: dots\r\nTo: a@x\r\n\r\n.leading dot\r\nlone\nline feed\r\n..two\r\n.";
    Err e = send(*r, &a, "alerts@example.com", {"a@example.com", "b@example.com", "c@example.com"},
                 msg);
    ASSERT_FALSE(e) << e.Text();
    auto got = r->WaitMessages(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mailFrom, "alerts@example.com");
    EXPECT_EQ(got[0].rcptTos,
              (std::vector<std::string>{"a@example.com", "b@example.com", "c@example.com"}));
    // The relay has removed the doubled dots again, so the text matches what was sent except that
    // the bare line feed became CRLF and the last line was ended.
    EXPECT_EQ(
        got[0].data,
        "Subject: dots\r\nTo: a@x\r\n\r\n.leading dot\r\nlone\r\nline feed\r\n..two\r\n.\r\n");
    EXPECT_TRUE(got[0].tls);
    EXPECT_EQ(got[0].authUser, "relay-user");
    EXPECT_EQ(got[0].helo, "localhost");
    // The parameter is there because the relay announced 8BITMIME; SMTPUTF8 is absent, so it was
    // not offered.
    EXPECT_EQ(got[0].mailOptions, std::vector<std::string>{"BODY=8BITMIME"});
}

// Uses the same credentials three times and varies only host and TLS, which shows that these two
// decide whether the password is sent.
TEST_F(SMTPIntegration, PlainOverClearTextOnlyToTheLocalHost) {
    smtpd::Options o;
    o.user = "relay-user";
    o.password = "relay-pass";
    // 127.0.0.1 is the local host: PLAIN goes over the clear connection.
    auto local = relay(o);
    Auth a = login("127.0.0.1");
    Err e = send(*local, &a);
    ASSERT_FALSE(e) << e.Text();
    auto got = local->WaitMessages(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].tls);
    EXPECT_EQ(got[0].authUser, "relay-user");

    // 127.0.0.2 is loopback, but not the local host.
    o.host = "127.0.0.2";
    auto other = relay(o);
    a = login("127.0.0.2");
    e = send(*other, &a);
    ASSERT_TRUE(e);
    // This refusal comes from the client itself, before the AUTH command is written, so it carries
    // no reply code.
    EXPECT_EQ(e.Text(), "unencrypted connection");
    EXPECT_TRUE(other->Messages().empty());

    // With STARTTLS there, PLAIN goes over TLS.
    auto secured = relay(tlsRelay("127.0.0.2"));
    e = send(*secured, &a);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_TRUE(secured->WaitMessages(1).at(0).tls);
}

TEST_F(SMTPIntegration, RefusedWhenTheRelayOffersNoAuthentication) {
    smtpd::Options o;
    o.authRequireTLS = true;  // and no STARTTLS: AUTH is never offered
    auto r = relay(o);
    Auth a = login();
    Err e = send(*r, &a);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "smtp: server doesn't support AUTH");
    EXPECT_TRUE(r->Messages().empty());
    // Empty credentials are asked for all the same.
    Auth empty{"", "", "", "127.0.0.1"};
    // A non-null Auth asks for a login even when its fields are empty. Only a null pointer skips
    // that step.
    EXPECT_TRUE(send(*r, &empty));
}

TEST_F(SMTPIntegration, ARelayThatRefusesEHLOGetsHELO) {
    // Without extensions there is nothing to secure the connection with and
    // no AUTH to ask for: the message goes over the plain greeting.
    smtpd::Options o = tlsRelay();
    // A 5xx reply makes the client fall back to HELO. The relay has a certificate and a user, but
    // neither is used, as no extension list was received.
    o.replies["EHLO"] = "502 5.5.2 Error: command not recognized";
    auto r = relay(o);
    Auth a = login();
    Err e = send(*r, &a);
    ASSERT_FALSE(e) << e.Text();
    auto got = r->WaitMessages(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].helo, "localhost");
    EXPECT_FALSE(got[0].tls);
    EXPECT_EQ(got[0].authUser, "");
    EXPECT_TRUE(got[0].mailOptions.empty());

    // A relay that is closing is not greeted again.
    smtpd::Options closing;
    // 421 is not a 5xx code, so the failure is returned without trying HELO.
    closing.replies["EHLO"] = "421 4.3.2 Service not available";
    auto gone = relay(closing);
    e = send(*gone, &a);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "421 4.3.2 Service not available");
    EXPECT_TRUE(gone->Messages().empty());
}

// Each case replaces the relay's answer to one command, in the order the client sends them. The
// failure has to carry the code and the complete text, including the enhanced status such as
// 5.1.1.
TEST_F(SMTPIntegration, RelayRepliesAreKeptWhole) {
    struct Case {
        std::string cmd, reply;
        int code;
    };
    for (auto& c : std::vector<Case>{
             {"AUTH", "454 4.7.0 Temporary authentication failure", 454},
             {"MAIL", "451 4.3.0 Reconfiguration in progress", 451},
             {"RCPT", "550 5.1.1 No such user here", 550},
             {"DATA", "554 5.6.0 Message rejected", 554},
         }) {
        smtpd::Options o = tlsRelay();
        o.replies[c.cmd] = c.reply;
        auto r = relay(o);
        Auth a = login();
        Err e = send(*r, &a);
        ASSERT_TRUE(e) << c.cmd;
        EXPECT_EQ(e.Text(), c.reply);
        auto* f = e.As<Failure>();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->kind(), Kind::Reply);
        EXPECT_EQ(f->code(), c.code);
    }
    // A wrong password: the relay's own refusal.
    auto r = relay(tlsRelay());
    // No canned reply here: the relay compares the password and refuses it on its own.
    Auth wrong{"", "relay-user", "nope", "127.0.0.1"};
    Err e = send(*r, &wrong);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "535 5.7.8 Authentication credentials invalid");
}

TEST_F(SMTPIntegration, RelayCertificateFromAnotherAuthorityIsRefused) {
    smtpd::Options o = tlsRelay();
    // The certificate is signed by an authority outside the roots the suite set up, so
    // verification fails during the handshake and no mail command follows.
    o.certFile = certs_->OtherServerCert();
    o.keyFile = certs_->OtherServerKey();
    auto r = relay(o);
    Auth a = login();
    Err e = send(*r, &a);
    ASSERT_TRUE(e);
    auto* f = e.As<Failure>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind(), Kind::TLS) << e.Text();
    EXPECT_TRUE(r->Messages().empty());
}

TEST_F(SMTPIntegration, SilentRelayEndsWithTheContext) {
    // The listener accepts connections but never sends a greeting, so the client is left waiting
    // in its first read.
    auto silent = httpmock::SilentListener::Start().value();
    std::string port = std::to_string(silent->Port());
    Auth a = login();
    auto [ctx, cancel] = WithTimeout(Context(), 300ms);
    Err e = SendMail(ctx, "127.0.0.1", port, &a, "a@x", {"b@x"}, "m");
    cancel();
    ASSERT_TRUE(e);
    EXPECT_TRUE(IsTimeout(e));
    // IsTimeout also holds for a cancelled context, so the kind is checked separately to tell the
    // two apart.
    EXPECT_EQ(e.As<Failure>()->kind(), Kind::Timeout);
    EXPECT_TRUE(e.Is(DeadlineExceededErr()));

    auto [cctx, ccancel] = WithCancel(Context());
    std::thread t([&, c = ccancel] {
        // The first connection came from the deadline part above. Waiting for the second makes
        // sure that the cancellation meets a connected client and not one that has yet to start.
        silent->WaitAccepted(2);
        c();
    });
    e = SendMail(cctx, "127.0.0.1", port, &a, "a@x", {"b@x"}, "m");
    t.join();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.As<Failure>()->kind(), Kind::Canceled);
    EXPECT_TRUE(e.Is(ContextCanceledErr()));
}

TEST_F(SMTPIntegration, EnvelopeAddressesWithLineBreaksAreNeverSent) {
    auto r = relay(tlsRelay());
    Auth a = login();
    for (auto& [from, to] :
         std::vector<std::pair<std::string, std::string>>{{"a@x\r\nRCPT TO:<evil@x>", "b@x"},
                                                          {"a@x", "b@x>\r\nDATA"},
                                                          {"a@x", std::string("b@x\0y", 5)},
                                                          {"a@x\n", "b@x"}}) {
        // The recipient under test comes second, after a valid one, so the check has to go through
        // the whole list. The case with a NUL needs its explicit length, or the string would end
        // before it.
        Err e = send(*r, &a, from, {"ok@x", to});
        ASSERT_TRUE(e);
        EXPECT_EQ(e.As<Failure>()->kind(), Kind::Address);
    }
    // The address check runs before the connection is made, so not even the valid recipient gets
    // anything.
    EXPECT_TRUE(r->Messages().empty());
}

TEST_F(SMTPIntegration, ConnectionRefusedAndAnEndedContext) {
    // Opening and closing a listener yields a port on which nothing listens, so the connection is
    // refused.
    auto gone = httpmock::SilentListener::Start().value();
    std::string port = std::to_string(gone->Port());
    gone->Close();
    gone.reset();
    Err e = SendMail(Context(), "127.0.0.1", port, nullptr, "a@x", {"b@x"}, "m");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.As<Failure>()->kind(), Kind::Network) << e.Text();

    auto [ctx, cancel] = WithCancel(Context());
    // The context ends before the call. The port would still refuse a connection, so the kind
    // Canceled shows that the context is looked at first.
    cancel();
    e = SendMail(ctx, "127.0.0.1", port, nullptr, "a@x", {"b@x"}, "m");
    EXPECT_EQ(e.As<Failure>()->kind(), Kind::Canceled);
}

}  // namespace
}  // namespace tarnvale::platform::smtp
