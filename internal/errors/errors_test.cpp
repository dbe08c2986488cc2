/*
 * Checks how error records are created, wrapped, written as JSON and searched. The tests build
 * records with New, Wrap and Validation, then look at them both through their fields and through
 * their text, which asJSON parses back. Wrapped chains are followed by Unwrap as well as by the
 * searches Has, ErrorHas, Is and Find. Later tests turn ended contexts into records, check which
 * function a record names as its origin, and mark records for requeueing. Each test builds its own
 * values, so their order does not matter.
 */
#include "internal/errors/errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tarnvale::errors {
namespace {

using namespace std::chrono_literals;

nlohmann::json asJSON(const Err& e) { return nlohmann::json::parse(e.Text()); }

TEST(ErrorsNew, StatusOutsideRangeBecomes500) {
    struct Case {
        int64_t in, want;
    };
    // Both ends of the range are inclusive: 200 and 511 are kept, while their neighbours 199 and
    // 512 become 500.
    const Case cases[] = {{0, 500}, {199, 500}, {200, 200}, {404, 404}, {511, 511}, {512, 500}, {-1, 500}};
    for (const Case& c : cases) {
        EXPECT_EQ(New(Code{"X", c.in}, "m")->Status, c.want) << c.in;
    }
}

TEST(ErrorsNew, RecordFields) {
    ErrorPtr e = New(ErrNotFound, "unknown account");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(e->Name, "NotFound");
    EXPECT_EQ(e->Status, 404);
    EXPECT_EQ(e->Svr, host);
    EXPECT_NEAR(static_cast<double>(e->Time), static_cast<double>(time(nullptr)), 5);
    // GoogleTest turns a TEST into a class named suite_test_Test with a TestBody method, so
    // renaming this test changes the expected text.
    EXPECT_EQ(e->Proc, "errors.ErrorsNew_RecordFields_Test.TestBody");
    nlohmann::json j = asJSON(e);
    EXPECT_FALSE(j.contains("error"));
    EXPECT_FALSE(j.contains("errors"));
    // keys in the record's field order
    std::string text = e->Text();
    EXPECT_EQ(text.find("{\"code\":\"NotFound\",\"status\":404,\"message\":\"unknown account\","
                        "\"procedure\":"),
              0u)
        << text;
}

TEST(ErrorsNew, EmptyMembersAreLeftOut) {
    Error e;
    e.Msg = "only";
    EXPECT_EQ(e.Text(), R"({"message":"only"})");
}

TEST(ErrorsWrap, RecordLendsCodeStatusAndTime) {
    ErrorPtr inner = New(ErrMQ, "unable to publish");
    // A time that New would not set, so finding it in the outer record proves that it was taken
    // from the inner one.
    inner->Time = 12345;
    // ErrFormat gives way here: the record inside brings its own code, MQ with status 500, and
    // that wins.
    ErrorPtr outer = Wrap(inner, ErrFormat, "unable to send");
    EXPECT_EQ(outer->Name, "MQ");
    EXPECT_EQ(outer->Status, 500);
    EXPECT_EQ(outer->Time, 12345);
    EXPECT_EQ(outer->Msg, "unable to send");
    EXPECT_EQ(outer->Inner, inner);
    ErrorPtr notFound = Wrap(New(ErrNotFound, "template missing"), ErrFormat, "x");
    EXPECT_EQ(notFound->Status, 404);
    EXPECT_TRUE(Has(notFound, ErrNotFound));
    EXPECT_TRUE(ErrorHas(notFound, "template missing"));
}

TEST(ErrorsWrap, PlatformFailureBecomesMessageOnlyRecord) {
    // A text failure is not a record and has no code to lend, so here the code given to Wrap,
    // ErrDatabase, is used.
    Err boom = Err::Text("boom");
    ErrorPtr e = Wrap(boom, ErrDatabase, "unable to query");
    EXPECT_EQ(asJSON(e)["error"], nlohmann::json::parse(R"({"message":"boom"})"));
    EXPECT_EQ(e->Name, "Database");
    // Unwrap walks from the record to its inner record and on to the failure.
    Err inner = Err(e).Unwrap();
    ASSERT_TRUE(AsRecord(inner));
    EXPECT_EQ(inner.Unwrap(), boom);
    EXPECT_TRUE(Err(e).Is(boom));
    EXPECT_NE(Err(e).Find<platform::TextFailure>(), nullptr);
}

TEST(ErrorsWrap, NoInnerIsNew) {
    // Wrapping an empty error still yields a record, not null, so callers have to test for failure
    // before they wrap.
    ErrorPtr e = Wrap(Err(), ErrState, "m");
    EXPECT_EQ(e->Inner, nullptr);
    EXPECT_EQ(e->Name, "State");
}

TEST(ErrorsText, EscapesHTMLCharacters) {
    ErrorPtr e = New(ErrInvalidValue, "a<b>&c");
    EXPECT_NE(e->Text().find(R"("message":"a\u003cb\u003e\u0026c")"), std::string::npos);
    EXPECT_NE(e->JSON(false).find(R"("message":"a<b>&c")"), std::string::npos);
    EXPECT_EQ(e->Msg, "a<b>&c");
}

TEST(ErrorsText, SubErrors) {
    ErrorPtr all = New(ErrState, "unable to write shared state");
    // Errors holds failures side by side, unlike the single chain of Inner; ErrorHas has to enter
    // the second one and then its inner record to find the disk text.
    all->Errors.push_back(New(ErrState, "first"));
    all->Errors.push_back(Wrap(Err::Text("disk full"), ErrState, "second"));
    nlohmann::json j = asJSON(all);
    ASSERT_EQ(j["errors"].size(), 2u);
    EXPECT_EQ(j["errors"][1]["error"]["message"], "disk full");
    EXPECT_TRUE(ErrorHas(all, "disk full"));
}

TEST(ErrorsHas, TextAndCode) {
    // An empty search text matches an error that exists, but not the absence of one.
    EXPECT_FALSE(ErrorHas(Err(), ""));
    EXPECT_TRUE(ErrorHas(Err::Text("x"), ""));
    EXPECT_TRUE(ErrorHas(Wrap(New(ErrMQ, "client close in progress"), ErrState, "lock"),
                         "client close in progress"));
    EXPECT_FALSE(Has(Err(), ErrMQ));
    EXPECT_FALSE(Has(Err::Text("MQ"), ErrMQ));
    EXPECT_TRUE(Has(New(ErrWebhookLimit, "busy"), ErrWebhookLimit));
    EXPECT_FALSE(Has(New(ErrWebhookLimit, "busy"), ErrWebhook));  // same name, other status
    ErrorPtr direct = New(ErrSMS, "x");
    direct->Status = 28;  // providers set statuses outside the HTTP range directly
    // Has compares the status along with the name, so a record named SMS with status 28 is not
    // taken for ErrSMS.
    EXPECT_FALSE(Has(direct, ErrSMS));
}

TEST(ErrorsValidation, Message) {
    ErrorPtr e = Validation("message", "account_id", std::string("12a"));
    EXPECT_EQ(e->Name, "InvalidValue");
    EXPECT_EQ(e->Status, 400);
    EXPECT_EQ(e->Msg, "invalid message account_id: 12a");
    EXPECT_EQ(Validation("message", "account_id", nlohmann::json(true))->Msg,
              "invalid message account_id: true");
    EXPECT_EQ(Validation("alert", "id", nlohmann::json())->Msg, "invalid alert id: <nil>");
    EXPECT_EQ(Validation("contact", "id", 42)->Msg, "invalid contact id: 42");
    // Validation passes its caller's location on, so the record names this test and not Validation
    // itself.
    EXPECT_EQ(e->Proc, "errors.ErrorsValidation_Message_Test.TestBody");
}

TEST(ErrorsContext, Endings) {
    EXPECT_EQ(Context(platform::Context::Background()), nullptr);

    auto [canceled, cancel] = platform::WithCancel(platform::Context::Background());
    EXPECT_EQ(Context(canceled), nullptr);
    cancel();
    ErrorPtr c = Context(canceled);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Name, "ContextCanceled");
    EXPECT_EQ(c->Status, 499);
    EXPECT_EQ(c->Msg, "context canceled");
    EXPECT_EQ(c->Inner->Msg, "context canceled");

    auto [timed, tc] = platform::WithTimeout(platform::Context::Background(), 1ms);
    timed.WaitFor(10s);
    ErrorPtr t = Context(timed);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Name, "ContextTimeout");
    EXPECT_EQ(t->Status, 500);
    EXPECT_EQ(t->Msg, "context timeout exceeded");
    EXPECT_EQ(t->Inner->Msg, "context deadline exceeded");
}

namespace helpers {
// Helpers named ...AsError pass their caller's location on.
ErrorPtr DecodeAsError(std::source_location loc = std::source_location::current()) {
    // The default argument is evaluated where DecodeAsError is called, and handing loc on makes
    // New record that caller; without it the record would name this helper.
    return New(ErrInvalidValue, "bad", loc);
}
ErrorPtr caller() { return DecodeAsError(); }
struct Widget {
    ErrorPtr Fail() {
        auto f = [] { return New(ErrServer, "x"); };
        return f();
    }
};
}  // namespace helpers

TEST(ErrorsProc, NamesTheCallingFunction) {
    EXPECT_EQ(helpers::caller()->Proc, "errors.helpers.caller");
    EXPECT_EQ(helpers::Widget().Fail()->Proc, "errors.helpers.Widget.Fail.func");
}

TEST(ErrorsRequeue, CopyAsksForRequeueAndKeepsTheRecord) {
    Err plain = New(ErrState, "unable to lock shared state");
    EXPECT_FALSE(WantsRequeue(plain));
    Err again = Requeued(plain);
    EXPECT_TRUE(WantsRequeue(again));
    EXPECT_FALSE(WantsRequeue(plain)) << "the original is left as it was";
    EXPECT_EQ(again.Text(), plain.Text());
    // Only the outer record counts: a wrapper may have done work of its own.
    EXPECT_FALSE(WantsRequeue(Wrap(again, ErrFormat, "unable to send")));
    Err text = Err::Text("platform failure");
    // A text failure is no record and cannot carry the mark, so asking to requeue it has no
    // effect.
    EXPECT_FALSE(WantsRequeue(Requeued(text)));
    EXPECT_FALSE(WantsRequeue(Err()));
}

}  // namespace
}  // namespace tarnvale::errors
