/*
 * Checks how queue messages are decoded and written out again, mostly by comparing exact texts.
 * The tests pass JSON through DecodeMessage with one of two helpers, decode for texts that must
 * succeed and failure for those that must not, and then look at the fields, the logged form, the
 * mail API's transmission or the relay text. Multipart relay text is compared whole under a fixed
 * boundary, and under random ones where their form matters. One test takes OpenSSL's random source
 * away for a block; that source is shared by the whole process, so it has to be put back before
 * the next use.
 */
#include "internal/email/message.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

namespace tarnvale::email {
namespace {

// A failed decoding is recorded with EXPECT, not ASSERT, and an empty Message is returned, so the
// calling test goes on and its own comparisons then run on default fields.
Message decode(std::string_view body) {
    auto m = DecodeMessage(body);
    EXPECT_TRUE(m) << body << ": " << (m ? "" : m.error().Text());
    return m ? *m : Message{};
}

// The reverse of decode: an unexpected success gives "", so a caller's search for a message in the
// result fails as well.
std::string failure(std::string_view body) {
    auto m = DecodeMessage(body);
    EXPECT_FALSE(m) << body;
    return m ? "" : m.error().Text();
}

TEST(EmailMessage, RecipientForms) {
    EXPECT_EQ(decode(R"({"to":"a@x"})").To, std::vector<std::string>{"a@x"});
    EXPECT_EQ(decode(R"({"to":["a@x","B <b@x>"]})").To,
              (std::vector<std::string>{"a@x", "B <b@x>"}));
    EXPECT_TRUE(decode(R"({"to":[]})").To.empty());
    EXPECT_TRUE(decode(R"({"to":null,"cc":null})").To.empty());
    EXPECT_EQ(decode(R"({"cc":"c@x","bcc":["d@x"]})").BCC, std::vector<std::string>{"d@x"});
    struct Case {
        std::string body, key;
    };
    // The quote searched for in front of "invalid message" pins the start of the quoted message
    // inside the error text, so nothing may be put before it. The key in the message has to be the
    // one that held the bad value.
    for (auto& c : std::vector<Case>{
             {R"({"to":["a@x",1]})", "to"}, {R"({"cc":5})", "cc"}, {R"({"bcc":{"a":1}})", "bcc"}}) {
        std::string e = failure(c.body);
        EXPECT_NE(e.find("\"invalid message " + c.key + ": "), std::string::npos) << e;
        EXPECT_NE(e.find("\"InvalidValue\""), std::string::npos) << e;
    }
    // The rejected list is shown in brackets with blanks between its entries, not as JSON.
    EXPECT_NE(failure(R"({"to":["a@x",1]})").find("invalid message to: [a@x 1]"),
              std::string::npos);
}

TEST(EmailMessage, IdentifierForms) {
    struct Case {
        std::string value;
        int32_t want;
    };
    // Numbers lose their fraction towards zero, so 12.9 gives 12 and -3.7 gives -3, not -4.
    // Strings may carry one sign, and the last two cases are the ends of the int32_t range.
    for (auto& c : std::vector<Case>{{"\"12\"", 12},
                                     {"12.9", 12},
                                     {"\"-1\"", -1},
                                     {"-3.7", -3},
                                     {"null", 0},
                                     {"\"+7\"", 7},
                                     {"\"2147483647\"", 2147483647},
                                     {"\"-2147483648\"", -2147483648}}) {
        // The value is spliced in as raw JSON, which is why string cases bring their own quotes.
        // The same value goes to the three identifiers because they share one set of rules.
        Message m = decode(R"({"case_id":)" + c.value + R"(,"notification_attempt_id":)" + c.value +
                           R"(,"account_id":)" + c.value + "}");
        EXPECT_EQ(m.CaseID, c.want) << c.value;
        EXPECT_EQ(m.NotificationAttemptID, c.want) << c.value;
        EXPECT_EQ(m.AccountID, c.want) << c.value;
    }
    struct Bad {
        std::string body, text;
    };
    // 2147483648 is one more than int32_t can hold and has to fail instead of wrapping round. A
    // leading blank is not trimmed either: it is kept in the message, hence the two blanks after
    // the colon.
    for (auto& c :
         std::vector<Bad>{{R"({"case_id":"12a"})", "invalid message case_id: 12a"},
                          {R"({"case_id":"2147483648"})", "invalid message case_id: 2147483648"},
                          {R"({"case_id":" 1"})", "invalid message case_id:  1"},
                          {R"({"case_id":"+-7"})", "invalid message case_id: +-7"},
                          {R"({"case_id":true})", "invalid message case_id: true"},
                          {R"({"account_id":[1]})", "invalid message account_id: [1]"}}) {
        EXPECT_NE(failure(c.body).find(c.text), std::string::npos)
            << c.body << " " << failure(c.body);
    }
    // The order of examination: identifiers, then recipients, then tracking.
    std::string e =
        failure(R"({"tracking":{},"to":5,"case_id":"x","notification_attempt_id":"y"})");
    // case_id stands earlier in the text and is bad too, so the order comes from the decoder and
    // not from the position of the keys.
    EXPECT_NE(e.find("notification_attempt_id: y"), std::string::npos) << e;
    // Again bcc comes first in the text, but cc is the one reported.
    e = failure(R"({"tracking":{},"bcc":5,"cc":6})");
    EXPECT_NE(e.find("invalid message cc: 6"), std::string::npos) << e;
}

TEST(EmailMessage, TrackingForms) {
    struct Case {
        std::string value;
        bool want;
    };
    // Among the strings, "FALSE", "f", "F" and "0" turn tracking off, while "no" and even the
    // empty string turn it on. A number counts as true unless it is zero, without being cut to an
    // integer first: 0.5 is true.
    for (auto& c : std::vector<Case>{{"true", true},
                                     {"false", false},
                                     {"\"FALSE\"", false},
                                     {"\"f\"", false},
                                     {"\"F\"", false},
                                     {"\"0\"", false},
                                     {"\"no\"", true},
                                     {"\"true\"", true},
                                     {"\"\"", true},
                                     {"0", false},
                                     {"0.5", true},
                                     {"null", false}}) {
        EXPECT_EQ(decode(R"({"tracking":)" + c.value + "}").Tracking, c.want) << c.value;
    }
    // An empty object appears in the message as map[], not as {}.
    EXPECT_NE(failure(R"({"tracking":{}})").find("invalid message tracking: map[]"),
              std::string::npos);
}

TEST(EmailMessage, PlainFieldsKeysAndDecoderErrors) {
    // The keys differ in case on purpose. They match regardless of it, and of the three spellings
    // of subject the last one in the text wins, even over an earlier exact-looking one. A null
    // header value becomes an empty string and a null attachment an empty Attachment, so neither
    // entry is lost.
    Message m = decode(
        R"({"SUBJECT":"upper","Subject":"exact","subject":"last?","msg":"body","Template":"t",
        "headers":{"X-A":"1","X-N":null},"parts":{"text/html":"<b>"},"data":{"n":1,"o":{"k":[2]}},
        "attachments":[{"NAME":"a.txt","type":"text/plain","data":"eA=="},null],"unknown":5,"from":"ignored"})");
    EXPECT_EQ(m.Subject, "last?");
    EXPECT_EQ(m.Body, "body");
    EXPECT_EQ(m.Template, "t");
    EXPECT_EQ(m.Headers, (std::map<std::string, std::string>{{"X-A", "1"}, {"X-N", ""}}));
    EXPECT_EQ(m.Parts.at("text/html"), "<b>");
    // The 1 was written without a fraction but is still held as a double.
    EXPECT_TRUE(m.Data["n"].is_number_float());
    EXPECT_EQ(m.Attachments, (std::vector<Attachment>{{"a.txt", "text/plain", "eA=="}, {}}));
    // Without a data map the field is null and not an empty object; code that writes the message
    // out can tell the two apart.
    EXPECT_TRUE(decode("{}").Data.is_null());
    EXPECT_TRUE(decode("null").To.empty());

    // These texts fail without the InvalidValue code that bad recipients, identifiers and tracking
    // values carry. They cover wrong types in plain fields, top-level values that are no object, a
    // text cut short and extra text after a complete object.
    for (auto body :
         {R"({"subject":5})", R"({"headers":{"a":1}})", R"({"data":[1]})", R"({"attachments":{}})",
          R"({"attachments":[{"name":1}]})", "[1]", "\"text\"", "{", R"({"to":"a"} x)"}) {
        std::string e = failure(body);
        EXPECT_EQ(e.find("InvalidValue"), std::string::npos) << body << ": " << e;
    }
}

TEST(EmailMessage, LoggedFormLeavesOutEmptyFieldsButTo) {
    Message m;
    EXPECT_EQ(m.JSON().dump(), R"({"to":[]})");
    // The keys inside data come out sorted, a before b, because Data is a plain nlohmann::json,
    // while the outer object keeps the order in which its keys were added. The doubles are printed
    // as 1.0 and 2.0, and the string "-1" has become a number.
    m = decode(R"({"to":"a@x","subject":"s","case_id":"-1","tracking":true,"data":{"b":2,"a":1}})");
    EXPECT_EQ(
        m.JSON().dump(),
        R"({"to":["a@x"],"subject":"s","data":{"a":1.0,"b":2.0},"case_id":-1,"tracking":true})");
}

TEST(EmailMessage, ParseAddress) {
    struct Case {
        std::string in;
        Address want;
    };
    // The name ends at the first "<", and the angle brackets at both ends of the rest are
    // stripped, however many there are. So "A <b> c>" gives "b> c", keeping the inner one. Blanks
    // are trimmed around a name, but a text without "<" keeps its own.
    for (auto& c : std::vector<Case>{{"ops@x.com", {"ops@x.com", "", ""}},
                                     {"  Ops Team  <ops@x.com>", {"ops@x.com", "Ops Team", ""}},
                                     {"<ops@x.com>", {"ops@x.com", "", ""}},
                                     {"A <<ops@x.com>>", {"ops@x.com", "A", ""}},
                                     {"A <b> c>", {"b> c", "A", ""}},
                                     {" plain ", {" plain ", "", ""}},
                                     {"", {"", "", ""}}}) {
        EXPECT_EQ(ParseAddress(c.in), c.want) << c.in;
    }
}

TEST(EmailMessage, TransmissionJSON) {
    struct Case {
        std::string body;
        std::string want;
    };
    std::vector<Case> cases = {
        {R"({"to":["Ann <ann@x.com>","bob@x.com"],"cc":["Cy <cy@x.com>","dee@x.com"],"bcc":"eve@x.com",
            "from":"\"Alerts\" <no@x.com>","subject":"a < b & c","msg":"body <&>","tracking":true,
            "headers":{"Return-Path":"r@x"}})",
         R"({"content":{"from":"\"Alerts\" <no@x.com>","headers":{"CC":"Cy <cy@x.com>,dee@x.com","Return-Path":"r@x"},)"
         R"("subject":"a < b & c","text":"body <&>"},"options":{"click_tracking":true,"open_tracking":true,"transactional":true},)"
         R"("recipients":[{"address":{"email":"ann@x.com","name":"Ann"}},{"address":{"email":"bob@x.com"}},)"
         R"({"address":{"email":"cy@x.com","name":"Cy","header_to":"ann@x.com"}},{"address":{"email":"dee@x.com","header_to":"ann@x.com"}},)"
         R"({"address":{"email":"eve@x.com","header_to":"ann@x.com"}}]})"},
        // A template and a subject: campaign and subject, no template_id.
        {R"({"template":"weekly","subject":"S","from":"f@x","msg":"plain","parts":{"text/plain":"P","text/html":"<h>",
            "text/x-amp-html":"amp","text/calendar":"cal"},"data":{"z":1,"a":{"y":[1.5,"t"]}},
            "attachments":[{"name":"n.txt","type":"text/plain","data":"eA=="}]})",
         R"({"campaign_id":"weekly","content":{"amp_html":"amp","attachments":[{"name":"n.txt","type":"text/plain","data":"eA=="}],)"
         R"("from":"f@x","html":"<h>","subject":"S","text":"P"},"options":{"click_tracking":false,"open_tracking":false,)"
         R"("transactional":true},"recipients":[],"substitution_data":{"a":{"y":[1.5,"t"]},"z":1}})"},
        // A template without a subject needs neither subject nor sender.
        {R"({"template":"weekly","data":{},"cc":["c@x"],"bcc":["<>"]})",
         R"({"campaign_id":"weekly","content":{"headers":{"CC":"c@x"},"template_id":"weekly"},"options":{"click_tracking":false,)"
         R"("open_tracking":false,"transactional":true},"recipients":[{"address":{"email":"c@x"}},{"address":{"email":""}}],)"
         R"("substitution_data":{}})"},
    };
    for (auto& c : cases) {
        Message m = decode(c.body);
        auto j = m.SparkPost();
        ASSERT_TRUE(j) << j.error().Text();
        EXPECT_EQ(*j, c.want + "\n");
    }
    // The message's own headers are not changed by the CC header.
    Message m = decode(R"({"cc":"c@x","subject":"s","from":"f"})");
    ASSERT_TRUE(m.SparkPost());
    EXPECT_TRUE(m.Headers.empty());

    struct Bad {
        std::string body, msg;
    };
    // With both fields absent, as in "{}", the subject is the one reported, so it is checked
    // before the sender.
    for (auto& c : std::vector<Bad>{{R"({"from":"f"})", "invalid email message: missing subject"},
                                    {R"({"subject":"s"})", "invalid email message: missing from"},
                                    {"{}", "invalid email message: missing subject"}}) {
        auto j = decode(c.body).SparkPost();
        ASSERT_FALSE(j);
        auto* r = errors::AsRecord(j.error());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->Msg, c.msg);
        EXPECT_EQ(r->Name, "Email");
    }
}

// While it lives OpenSSL's random source gives no bytes (through the
// replaceable method that OpenSSL 3 keeps for this only as deprecated).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class FailingRandom {
  public:
    FailingRandom() {
        saved_ = RAND_get_rand_method();
        // The whole method table is copied and one entry replaced, so the other operations keep
        // working as before.
        method_ = *saved_;
        // A return value of 0 is how OpenSSL's bytes function reports failure.
        method_.bytes = [](unsigned char*, int) { return 0; };
        RAND_set_rand_method(&method_);
    }
    // Restoring in the destructor also covers a failed ASSERT, which returns from the test early
    // and would otherwise leave later tests without random bytes.
    ~FailingRandom() { RAND_set_rand_method(saved_); }

  private:
    const RAND_METHOD* saved_;
    // OpenSSL keeps the pointer to this table rather than a copy, so the object must live for as
    // long as the method is set.
    RAND_METHOD method_;
};
#pragma GCC diagnostic pop

TEST(EmailMessage, BytesSinglePart) {
    Message m =
        decode(R"({"to":["A <a@x>","b@x"],"cc":["c@x","d@x"],"reply_to":"r@x","subject":"Hi",
        "msg":"line1\r\nline2","headers":{"Return-Path":"bounce@x","X-MSYS-API":"{}"}})");
    // The message's own headers follow Reply-To in key order and stand before MIME-Version. The CR
    // LF already in the body is not doubled.
    EXPECT_EQ(m.Bytes().value(),
              "Subject: Hi\r\nTo: A <a@x>,b@x\r\nCC: c@x,d@x\r\nReply-To: r@x\r\nReturn-Path: "
              "bounce@x\r\n"
              "X-MSYS-API: {}\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Disposition: inline\r\n\r\nline1\r\nline2\r\n");
    // No recipients, no body: the To line stays, the text ends after MIME-Version.
    EXPECT_EQ(Message{}.Bytes().value(), "Subject: \r\nTo: \r\nMIME-Version: 1.0\r\n");
}

TEST(EmailMessage, BytesMultipart) {
    Message m = decode(R"({"to":"a@x","subject":"S","msg":"body","parts":{"text/html":"<p>"},
        "attachments":[{"name":"r.csv","type":"text/csv","data":"YSxi"}]})");
    // A fixed boundary makes the whole text comparable. The plain body comes first, then the other
    // parts, then the attachments, whose data is copied unchanged as it is base64 already. The
    // last delimiter has "--" at its end too.
    const std::string b(60, 'f');
    EXPECT_EQ(
        m.BytesWithBoundary(b),
        "Subject: S\r\nTo: a@x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=" +
            b + "\r\n\r\n--" + b +
            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: "
            "inline\r\n\r\nbody\r\n"
            "--" +
            b +
            "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Disposition: "
            "inline\r\n\r\n<p>\r\n"
            "--" +
            b +
            "\r\nContent-Type: text/csv\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=r.csv\r\n\r\nYSxi\r\n--" +
            b + "--\r\n");
    // A fresh boundary of 60 lower-case hexadecimal digits each time.
    auto boundary = [](const std::string& text) {
        // "boundary=" has 9 characters, so the value starts at p + 9 and runs to the end of its
        // header line.
        size_t p = text.find("boundary=");
        size_t e = text.find("\r\n", p);
        std::string got = p == std::string::npos ? "" : text.substr(p + 9, e - p - 9);
        EXPECT_EQ(got.size(), 60u) << got;
        EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos) << got;
        EXPECT_NE(text.find("--" + got + "--\r\n"), std::string::npos);
        return got;
    };
    // Sixty hexadecimal digits are 240 random bits, so two equal boundaries by chance need not be
    // reckoned with.
    EXPECT_NE(boundary(m.Bytes().value()), boundary(m.Bytes().value()));

    // Without random bytes no boundary is made up: the text fails, while a
    // single-part text, which needs none, is still written.
    {
        FailingRandom failing;
        auto text = m.Bytes();
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().Text(), "unable to make a MIME boundary: no random bytes");
        Message plain;
        plain.Body = "b";
        EXPECT_TRUE(plain.Bytes().has_value());
    }
    // The block above has ended and the destructor has put the random source back, so the same
    // message can be written again.
    EXPECT_TRUE(m.Bytes().has_value());
}

TEST(EmailMessage, LineBreaksInHeaderLinesBecomeBlanks) {
    Message m;
    // Each CR and each LF becomes one blank, so a CR LF pair leaves two and the four characters in
    // ReplyTo leave four. The fields are set directly here, with breaks in a header's name and a
    // part's type as well as in values.
    m.Subject = "Disk full\r\nBcc: victim@x";
    m.To = {"a@x\nX-Evil: 1"};
    m.CC = {"c@x\r"};
    m.ReplyTo = "r@x\r\n\r\nbody";
    m.Headers = {{"X-A", "v\r\nX-B: 2"}, {"X-C\r\nX-D", "w"}};
    m.Parts = {{"text/html\r\nX-E: 3", "<p>"}};
    std::string text = m.BytesWithBoundary("b");
    EXPECT_NE(text.find("Subject: Disk full  Bcc: victim@x\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("To: a@x X-Evil: 1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Reply-To: r@x    body\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X-A: v  X-B: 2\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X-C  X-D: w\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Content-Type: text/html  X-E: 3; charset=utf-8\r\n"), std::string::npos)
        << text;
    // Every header line of the text is one of ours.
    std::string head = text.substr(0, text.find("\r\n\r\n"));
    // The head ends at the first empty line, so it holds the message's own headers; the part's
    // Content-Type line lies after it and is covered by the check above.
    for (auto bad : {"\r\nBcc:", "\r\nX-Evil:", "\r\nX-B:", "\r\nX-D:", "\r\nX-E:"})
        EXPECT_EQ(head.find(bad), std::string::npos) << bad;
}

}  // namespace
}  // namespace tarnvale::email
