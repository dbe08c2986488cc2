/*
 * Decodes and validates messages from literal JSON, then drives a dispatcher's Send against a
 * lock-counting state and publishers that keep the bodies they are given. Most cases store a
 * contact group, build a message with an attempt, send it and compare the captured bodies queue by
 * queue. Contact failures do not show in Send's result: background tasks record them, so Close has
 * to come before the recorded failures are read. Bodies, failures and the stored state carry over
 * from one send to the next within a test, which is why table-driven cases compare against running
 * totals or a count taken beforehand.
 */
#include "internal/format/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "internal/errors/errors.h"
#include "internal/format/dispatcher_test_util.h"
#include "internal/format/texts.h"
#include "internal/mq/mq.h"
#include "internal/platform/json.h"
#include "internal/request/request.h"
#include "internal/state/ruleset.h"
#include "internal/state/test_support.h"
#include "testing/support/capture_log.h"

namespace tarnvale::format {
namespace {

using FormatDispatcherTest = FormatFixture;

TEST(FormatMessage, Decoding) {
    struct Case {
        const char* body;
        int32_t account, group, attempt;
        bool aggregated;
        // With nullptr the body must decode and the fields above are compared; otherwise the text
        // must occur in the error and the fields are not looked at.
        const char* error;
    };
    // The rows fix the lenient conversions: keys match whatever their case, digits in a string
    // count as a number, 7.9 is cut to 7, and 4e10, too large for 32 bits, becomes the lowest
    // int32. For send_aggregated a string such as "F" or "0" is false while "no" is true, and a
    // number is true unless zero. The last row has two bad fields and expects the error to name
    // the attempt, which comes first in the body.
    const Case cases[] = {
        {R"({"account_id":"12","contact_group_id":7.9,"alerts":[{}]})", 12, 7, 0, false, nullptr},
        {R"({"Account_ID":12,"CONTACT_GROUP_ID":"-3","Notification_Attempt_Id":"51"})", 12, -3, 51,
         false, nullptr},
        {R"({"account_id":4e10})", -2147483648, 0, 0, false, nullptr},
        {R"({"send_aggregated":"FALSE"})", 0, 0, 0, false, nullptr},
        {R"({"send_aggregated":"F"})", 0, 0, 0, false, nullptr},
        {R"({"send_aggregated":"0"})", 0, 0, 0, false, nullptr},
        {R"({"send_aggregated":""})", 0, 0, 0, true, nullptr},
        {R"({"send_aggregated":"no"})", 0, 0, 0, true, nullptr},
        {R"({"send_aggregated":0})", 0, 0, 0, false, nullptr},
        {R"({"send_aggregated":2.5})", 0, 0, 0, true, nullptr},
        {R"({"send_aggregated":null,"alerts":null})", 0, 0, 0, false, nullptr},
        {R"({"account_id":"12a"})", 0, 0, 0, false, "invalid message account_id: 12a"},
        {R"({"account_id":true})", 0, 0, 0, false, "invalid message account_id: true"},
        {R"({"contact_group_id":{}})", 0, 0, 0, false, "invalid message contact_group_id: map[]"},
        {R"({"send_aggregated":[1]})", 0, 0, 0, false, "invalid message send_aggregated: [1]"},
        {R"({"notification_attempt_id":"x","account_id":"y"})", 0, 0, 0, false,
         "invalid message notification_attempt_id: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto m = Message::UnmarshalJSON(c.body);
        if (c.error) {
            ASSERT_FALSE(m.has_value());
            EXPECT_TRUE(errors::Has(m.error(), errors::ErrInvalidValue));
            EXPECT_TRUE(errors::ErrorHas(m.error(), c.error)) << m.error().Text();
            // A failed decode holds no message, so the field checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(m.has_value()) << m.error().Text();
        // There are two levels: the result says whether decoding worked, the optional inside it
        // whether the body was a message or a JSON null.
        ASSERT_TRUE(m->has_value());
        EXPECT_EQ((*m)->AccountID, c.account);
        EXPECT_EQ((*m)->ContactGroupID, c.group);
        EXPECT_EQ((*m)->NotificationAttemptID, c.attempt);
        EXPECT_EQ((*m)->SendAggregated, c.aggregated);
    }
    // Bodies of the wrong shape, or not JSON at all, fail without the InvalidValue code, which
    // tells them apart from a well-formed message with a bad field value.
    for (const char* bad : {R"({"alerts":{}})", R"({"alerts":[1]})", "[]", "{", "5"}) {
        SCOPED_TRACE(bad);
        auto m = Message::UnmarshalJSON(bad);
        ASSERT_FALSE(m.has_value());
        EXPECT_FALSE(errors::Has(m.error(), errors::ErrInvalidValue)) << m.error().Text();
    }
    // A null body, even with spaces around it, decodes without error to an absent message.
    // Rejecting it is left to Send, which fails on a nullptr message.
    auto null = Message::UnmarshalJSON(" null ");
    ASSERT_TRUE(null.has_value());
    EXPECT_FALSE(null->has_value());
}

TEST(FormatMessage, Validation) {
    // An ASSERT inside the lambda leaves the lambda alone, so one failing body does not keep the
    // later ones from being checked.
    auto check = [](const char* body, const char* want) {
        SCOPED_TRACE(body);
        auto m = Message::UnmarshalJSON(body);
        ASSERT_TRUE(m.has_value() && m->has_value());
        Err e = (*m)->Validate();
        if (!want) {
            EXPECT_FALSE(e) << e.Text();
            return;
        }
        EXPECT_TRUE(errors::Has(e, errors::ErrInvalidValue));
        const errors::Error* r = errors::AsRecord(e);
        ASSERT_TRUE(r);
        // The message is compared whole, so the field name and the offending value are both part
        // of what callers may rely on.
        EXPECT_EQ(r->Msg, want);
    };
    // An aggregated message may come without alerts. The next body shows that a null alert still
    // counts as one: the list has length 1 and is therefore not empty.
    check(R"({"account_id":5,"contact_group_id":9,"send_aggregated":true})", nullptr);
    check(R"({"account_id":5,"contact_group_id":9,"alerts":[null]})", nullptr);
    check(R"({"account_id":5,"contact_group_id":9})",
          "invalid alert notification message: alerts: message contains no alerts");
    // Identifiers must be positive: zero is refused here for the account, and -1 below for the
    // contact group.
    check(R"({"account_id":0,"contact_group_id":9,"alerts":[{}]})",
          "invalid alert notification message: account_id: 0");
    check(R"({"account_id":5,"contact_group_id":-1,"alerts":[{}]})",
          "invalid alert notification message: contact_group_id: -1");
}

TEST_F(FormatDispatcherTest, EachMethodGoesToItsBuilderAndPublisher) {
    // The http contact and the one whose method is "webhook" share a publisher but not a builder,
    // so their two bodies on that queue have different fields.
    Group({contact(1, "email", "a@example.com"), contact(2, "sms", "+15550100"),
           contact(3, "http", R"({"url":"http://hook/x"})"),
           contact(4, "pagerduty", R"({"service_key":"sk","account":"pd"})"),
           contact(5, "slack", "#ops"), contact(6, "HTTP", "x"), contact(7, "webhook", "y")});
    // A nonzero attempt makes Send write to the contacts; with 0 the message would go to the
    // aggregation timers and none of the queues below would fill.
    Message m = Msg(51);
    ASSERT_FALSE(d_->Send(Context::Background(), &m));
    // Close waits for the failure tasks. Without it the check for no recorded failures could pass
    // merely because a task had not finished.
    d_->Close();
    for (const char* q : {"email", "sms", "pagerduty", "slack", "HTTP"}) {
        EXPECT_EQ(Bodies(q).size(), 1u) << q;
    }
    EXPECT_TRUE(counting_->NotificationErrors().empty());
    // Methods are compared exactly: "HTTP" is a method of its own, and
    // "webhook" gets the generic message on the webhook publisher.
    EXPECT_EQ(nlohmann::json::parse(Bodies("HTTP")[0])["contact_info"], "x");
    // The bodies stand in contact order: contact 3 was built first and carries a url, contact 7
    // follows with the generic contact_info.
    auto hooks = Bodies("webhook");
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(hooks[0])["url"], "http://hook/x");
    EXPECT_EQ(nlohmann::json::parse(hooks[1])["contact_info"], "y");
    for (const char* q : {"email", "sms", "webhook", "pagerduty", "slack", "HTTP"}) {
        // Builders run while Send holds the lock but their messages are kept back and published
        // after its release, so a slow queue does not hold up other users of the shared state.
        for (bool held : pubs_[q]->UnderLock()) EXPECT_FALSE(held) << q << ": published under the lock";
    }
}

TEST_F(FormatDispatcherTest, MissingPublishersFailWithTheirTexts) {
    // The text belongs to the builder, not to the method: an http contact is reported as webhook.
    // A method without a builder of its own, here victorops, falls to the generic one, which puts
    // the method's name in the text.
    const std::pair<const char*, const char*> cases[] = {
        {"email", "unable to dispatch email alert notifications"},
        {"sms", "unable to dispatch sms alert notifications"},
        {"http", "unable to dispatch webhook alert notifications"},
        {"pagerduty", "unable to dispatch pagerduty alert notifications"},
        {"victorops", "unable to dispatch alert notifications for contact method: victorops"},
    };
    // Adding a null client removes the name from the dispatcher, so the builders find no publisher
    // there.
    for (const char* q : {"email", "sms", "webhook", "pagerduty"}) d_->AddQueue(q, nullptr);
    std::vector<state::Contact> contacts;
    for (const auto& [method, text] : cases) {
        contacts.push_back(
            contact(static_cast<int32_t>(contacts.size()), method, R"({"url":"http://h/"})"));
    }
    Group(contacts);
    Message m = Msg(51);
    // Send succeeds although none of the five contacts can be served; their failures surface
    // solely as recorded notification errors.
    ASSERT_FALSE(d_->Send(Context::Background(), &m));
    d_->Close();
    // Sets are compared because the failure tasks may record in a different order from that of the
    // contacts.
    std::set<std::string> want, got;
    for (const auto& c : cases) want.insert(c.second);
    for (const auto& f : counting_->NotificationErrors()) {
        // The recorded error is itself JSON text, so its code and message are read back from the
        // parsed record.
        auto rec = nlohmann::json::parse(f.Error);
        EXPECT_EQ(rec["code"], "Unimplemented");
        got.insert(rec["message"].get<std::string>());
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(log_->WithMsg("unable to dispatch alert notification contact method").size(), 1u);
}

TEST_F(FormatDispatcherTest, LockTakenOncePerSendAndNeverUnderAHeldLock) {
    Group({contact(1, "email", "a@example.com")});
    struct Case {
        const char* name;
        int32_t account;
        bool wantErr;
    };
    // Account 8 does not exist, so that send fails while the lock is held. The lock must still be
    // released exactly once on this path.
    for (const Case& c : {Case{"sent", 5, false}, Case{"unknown account", 8, true}}) {
        SCOPED_TRACE(c.name);
        counting_->locks = counting_->unlocks = 0;
        Message m = Msg(51);
        m.AccountID = c.account;
        EXPECT_EQ(static_cast<bool>(d_->Send(Context::Background(), &m)), c.wantErr);
        EXPECT_EQ(counting_->locks, 1);
        EXPECT_EQ(counting_->unlocks, 1);
        // The question is put under a token, "x", that no lock here was taken with; the absence of
        // an error is read as the lock being free.
        EXPECT_FALSE(lb_.state->IsLock(
            platform::WithValue(Context::Background(), request::CtxKeyLock, std::string("x"))))
            << "the lock is released";
    }
    // Here the caller takes the lock and passes Send the context that carries it. Send must then
    // work under that lock, neither taking it again nor releasing it.
    auto [lctx, err] = lb_.state->Lock(Context::Background());
    ASSERT_FALSE(err);
    counting_->locks = counting_->unlocks = 0;
    Message m = Msg(51);
    EXPECT_FALSE(d_->Send(lctx, &m));
    EXPECT_EQ(counting_->locks, 0);
    EXPECT_EQ(counting_->unlocks, 0);
    // Send left the lock to its owner, so the test gives it back itself.
    lb_.state->Unlock(lctx);
}

TEST_F(FormatDispatcherTest, MessageGoesBackToItsQueueOnlyWhenTheLockCameTooLate) {
    Group({contact(1, "email", "a@example.com")});
    Message m = Msg(51);
    // The delivery's time ends while it waits for the lock: nothing was
    // done, and the failure asks for the message to be offered again.
    counting_->lockErr = errors::New(errors::ErrState, "unable to lock shared state");
    // Cancelling before the call stands for a delivery whose time has run out. Together with the
    // failing lock this is the combination that asks for a requeue; the same lock failure under a
    // live context, further down, does not.
    auto [late, cancel] = platform::WithCancel(Context::Background());
    cancel();
    Err e = d_->Send(late, &m);
    ASSERT_TRUE(e);
    EXPECT_TRUE(errors::WantsRequeue(e)) << e.Text();
    // Marking the failure for requeueing keeps the lock's own record, so its message can still be
    // read.
    EXPECT_EQ(errors::AsRecord(e)->Msg, "unable to lock shared state");
    EXPECT_TRUE(Bodies("email").empty());
    // A lock that fails while time is left is final, as is a failure of the
    // work under the lock.
    e = d_->Send(Context::Background(), &m);
    ASSERT_TRUE(e);
    EXPECT_FALSE(errors::WantsRequeue(e));
    // With the lock working again, the unknown account 8 makes the body under the lock fail.
    // Offering that message again would only repeat the failure, so it must not ask for a requeue.
    counting_->lockErr = nullptr;
    m.AccountID = 8;
    e = d_->Send(Context::Background(), &m);
    ASSERT_TRUE(e);
    EXPECT_FALSE(errors::WantsRequeue(e));
}

// A publisher that fails once its context has ended, as the queue client
// does, and notes the lock token each message went out under.
class DeadlinePub final : public MQClient {
  public:
    explicit DeadlinePub(std::shared_ptr<CapturePub> inner) : inner_(std::move(inner)) {}
    Err Pub(const Context& ctx, const mq::Message& m) override {
        // The check comes before the token is noted, so tokens has one entry for each message
        // handed on and none for those refused.
        if (ctx.Done()) return Err::Text("context canceled");
        // A context without a lock token is noted as an empty string, which keeps the list aligned
        // with the messages.
        tokens.push_back(request::ContextLock(ctx).value_or(std::string()));
        // Handing the message on to the fixture's own publisher keeps Bodies working after this
        // one has taken its place in the dispatcher.
        return inner_->Pub(ctx, m);
    }
    std::vector<std::string> tokens;

  private:
    std::shared_ptr<CapturePub> inner_;
};

TEST_F(FormatDispatcherTest, ContactsOfALateLockAreSentInFull) {
    Group({contact(1, "http", R"({"url":"http://hook/a"})"),
           contact(2, "email", "a@example.com")});
    auto hook = std::make_shared<DeadlinePub>(pubs_["webhook"]);
    auto mail = std::make_shared<DeadlinePub>(pubs_["email"]);
    d_->AddQueue("webhook", hook);
    d_->AddQueue("email", mail);
    // The delivery's time runs out just as the lock comes.
    auto [late, cancel] = platform::WithCancel(Context::Background());
    // The hook ends the context after the lock is gained and before the contacts are written. The
    // explicit copy of cancel is there because C++17 does not let a lambda capture a structured
    // binding directly.
    counting_->afterLock = [&, cancel = cancel] { cancel(); };
    Message m = Msg(51);
    // Once the lock is held the work must be finished: publishing with the expired context would
    // make DeadlinePub refuse both messages, and the missing bodies and recorded failures below
    // would show it.
    EXPECT_FALSE(d_->Send(late, &m));
    EXPECT_EQ(Bodies("webhook").size(), 1u);
    EXPECT_EQ(Bodies("email").size(), 1u);
    d_->Close();
    EXPECT_TRUE(counting_->NotificationErrors().empty());
    // Each went out once the lock Send took was released.
    ASSERT_EQ(hook->tokens.size(), 1u);
    ASSERT_EQ(mail->tokens.size(), 1u);
    EXPECT_EQ(hook->tokens[0], "");
    EXPECT_EQ(mail->tokens[0], "");
    // The release has to happen as well although the context has ended; a lock left behind would
    // block the next send.
    EXPECT_EQ(counting_->unlocks, 1);
    EXPECT_FALSE(lb_.state->IsLock(
        platform::WithValue(Context::Background(), request::CtxKeyLock, std::string("x"))));
}

TEST_F(FormatDispatcherTest, MessagesGoOutOnlyWhenTheChangesOfTheirSendDid) {
    Group({contact(1, "email", "a@example.com"), contact(2, "sms", "+1")});
    const struct {
        const char* name;
        // What the release of the lock reports. A requeue mark on it means that the changes made
        // under the lock were lost, and that is what decides whether the kept messages go out.
        Err unlock;
        size_t sent;
    } cases[] = {
        // The release alone failed: what the send changed is out, and so
        // are its messages.
        {"release failed", errors::New(errors::ErrState, "unable to unlock shared state"), 1},
        // Its changes never went out: the send is done again, messages
        // and all, so none goes out now.
        {"changes not published",
         errors::Requeued(errors::New(errors::ErrState, "unable to unlock shared state")), 0},
    };
    // Running total over the cases, since captured bodies are never cleared: 1 after the first
    // case, and still 1 after the second, which sends nothing.
    size_t emails = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        counting_->unlockErr = c.unlock;
        Message m = Msg(51);
        Err e = d_->Send(Context::Background(), &m);
        // A requeue and published messages must exclude each other. Were both to happen, the
        // repeated send would deliver the same notification twice.
        EXPECT_EQ(errors::WantsRequeue(e), c.sent == 0);
        emails += c.sent;
        EXPECT_EQ(Bodies("email").size(), emails);
        EXPECT_EQ(Bodies("sms").size(), emails);
    }
    counting_->unlockErr = nullptr;
    d_->Close();
    // Messages held back for a repeat are not failures of their contacts, so nothing is recorded
    // for them.
    EXPECT_TRUE(counting_->NotificationErrors().empty());
}

TEST_F(FormatDispatcherTest, EachSendReadsTheGroupIndexAsItStandsThen) {
    state::ContactGroup g11;
    g11.ContactGroupID = 11;
    g11.AccountID = 5;
    struct Case {
        const char* index;
        const char* failure;  // nullptr: sent
    };
    // The dispatcher keeps the decoded index and decodes again when the raw text differs. Row 3
    // drops group 11 after row 2 found it, so a stale value would wrongly send. Row 4 does not
    // decode and leaves the kept text and value as they were after row 3; row 5 differs from that
    // text, is decoded afresh and sends.
    const Case cases[] = {
        {R"({"9":{},"10":{}})", "unknown contact group"},
        {R"({"9":{},"10":{},"11":{}})", nullptr},
        {R"({"9":{},"10":{}})", "unknown contact group"},
        {R"({"9":{},"11":[]})", "unable to decode contact groups shared state"},
        {R"({"11":{}})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // Applied as received (an index that does not decode is still
        // written), the group first, which an index without it prunes.
        state::StateData data;
        ASSERT_FALSE(data.SetEncoded(state::ContactGroupKey(11), state::EncodeContactGroup(g11)));
        ASSERT_FALSE(data.SetEncoded("contact_groups", c.index));
        (void)lb_.state->Write(Context::Background(), data);
        Message m = Msg(51);
        m.ContactGroupID = 11;
        Err e = d_->Send(Context::Background(), &m);
        // A null failure means that the index named group 11 at that moment and the message went
        // through.
        if (!c.failure) {
            EXPECT_FALSE(e) << e.Text();
            continue;
        }
        ASSERT_TRUE(errors::AsRecord(e)) << e.Text();
        EXPECT_EQ(errors::AsRecord(e)->Msg, c.failure);
    }
}

TEST_F(FormatDispatcherTest, UnknownAccountsAndGroupsFail) {
    struct Case {
        const char* name;
        int32_t account, group;
        const char* text;
    };
    // In the first two rows the group is a valid one, so the account alone is at fault; an entry
    // that is present but null counts as unknown. In the last two the account is valid. A group
    // owned by another account gets the same text as one that is not indexed.
    const Case cases[] = {
        {"no account", 8, 9, "unknown account"},
        {"null account", 7, 9, "unknown account"},
        {"group not indexed", 5, 11, "unknown contact group"},
        {"group of another account", 5, 10, "unknown contact group"},
    };
    // Group 11's own key exists, but the index does not name it.
    state::ContactGroup g11;
    g11.ContactGroupID = 11;
    g11.AccountID = 5;
    Put({{state::ContactGroupKey(11), state::EncodeContactGroup(g11)},
         {"accounts", R"({"5":)" + state::EncodeAccount(account_) + R"(,"7":null})"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message m = Msg(51);
        m.AccountID = c.account;
        m.ContactGroupID = c.group;
        Err e = d_->Send(Context::Background(), &m);
        EXPECT_TRUE(errors::Has(e, errors::ErrFormat)) << e.Text();
        ASSERT_TRUE(errors::AsRecord(e));
        EXPECT_EQ(errors::AsRecord(e)->Msg, c.text);
    }
    // An absent message, which is what a null body decodes to, is refused with a text of its own.
    Err e = d_->Send(Context::Background(), nullptr);
    ASSERT_TRUE(errors::AsRecord(e));
    EXPECT_EQ(errors::AsRecord(e)->Msg, "invalid alert notification message: null");
}

// Before the first initialisation the state holds no accounts or contact
// groups: the message goes back to its queue instead of being dropped. A
// key that is there but does not decode is a plain failure.
TEST_F(FormatDispatcherTest, WithoutAccountsOrGroupsTheMessageIsOfferedAgain) {
    Group({contact(1, "email", "a@example.com")});
    // Encoded once so that the second row can restore the accounts that the first one deleted.
    const std::string accounts = state::EncodeAccounts({{5, account_}});
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> put;
        bool requeued;
    };
    // The rows build on each other: each puts back what the one before removed, so that a single
    // key is missing or broken at a time. The third restores the group index, leaving the
    // undecodable accounts as the sole cause of failure.
    const Case cases[] = {
        {"no accounts", {{"delete", R"(["accounts"])"}}, true},
        {"no contact groups", {{"accounts", accounts}, {"delete", R"(["contact_groups"])"}}, true},
        {"undecodable accounts",
         {{"contact_groups", state::EncodeIDSet({9, 10})}, {"accounts", "[1]"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put(c.put);
        Message m = Msg(51);
        Err e = d_->Send(Context::Background(), &m);
        ASSERT_TRUE(e);
        EXPECT_EQ(errors::WantsRequeue(e), c.requeued) << e.Text();
    }
    EXPECT_TRUE(Bodies("email").empty());
}

TEST_F(FormatDispatcherTest, WithoutAttemptTheMessageIsAggregated) {
    Group({contact(1, "email", "a@example.com")});
    // Attempt 0 means that no notification attempt exists yet, which is the condition for
    // aggregating instead of sending.
    Message m = Msg(0);
    ASSERT_FALSE(d_->Send(Context::Background(), &m));
    ASSERT_EQ(timers_->calls.size(), 1u);
    // The timers were called once, with the account 5 and the group 9 that the message names, and
    // nothing reached the email queue.
    EXPECT_EQ(timers_->calls[0], (std::array<int32_t, 3>{9, 5, 9}));
    EXPECT_TRUE(Bodies("email").empty());
    d_->Close();
    EXPECT_TRUE(timers_->closed);
}

TEST_F(FormatDispatcherTest, FailedContactsAreRecordedOnlyForPositiveAttempts) {
    // The failure comes from the publisher, after the lock is released, so this also covers the
    // recording of messages that were kept for later publishing.
    pubs_["sms"]->FailWith(errors::New(errors::ErrMQ, "unable to publish"));
    Group({contact(1, "sms", "+1"), contact(2, "sms", "+2"), contact(3, "email", "a@x")});
    Message m = Msg(51);
    ASSERT_FALSE(d_->Send(Context::Background(), &m));
    // The two inserts run in background tasks; reading the failures before Close returns could
    // find fewer than two.
    d_->Close();
    auto failures = counting_->NotificationErrors();
    ASSERT_EQ(failures.size(), 2u);
    std::set<std::string> infos;
    for (const auto& f : failures) {
        infos.insert(f.ContactInfo);
        EXPECT_EQ(f.NotificationAttemptID, 51);
        auto rec = nlohmann::json::parse(f.Error);
        EXPECT_EQ(rec["code"], "MQ") << "the publisher lends its code";
        EXPECT_EQ(rec["message"], "unable to publish alert notification");
    }
    EXPECT_EQ(infos, (std::set<std::string>{"+1", "+2"}));
    for (bool held : counting_->HeldLock()) EXPECT_TRUE(held) << "the insert runs under a lock";
    EXPECT_EQ(Bodies("email").size(), 1u);

    // A negative attempt is nonzero, so the contacts are still written to, but there is no stored
    // attempt to attach a failure to. Both SMS contacts fail again, the count stays at 2, and a
    // warning is logged for each instead.
    Message temp = Msg(-2);
    ASSERT_FALSE(d_->Send(Context::Background(), &temp));
    d_->Close();
    EXPECT_EQ(counting_->NotificationErrors().size(), 2u);
    auto skips = log_->WithMsg(
        "skipping recording notification error to database since no notification_attempt_id "
        "was provided");
    ASSERT_EQ(skips.size(), 2u);
    EXPECT_EQ(skips[0].level, logger::LvlWarn);
    EXPECT_FALSE(skips[0].err);
}

TEST_F(FormatDispatcherTest, EmailAndSMSBodies) {
    Group({contact(1, "email", "ops@example.com"), contact(2, "sms", "+15550100")});
    Message m = Msg(51);
    // The expected texts are made before the send, because the builders add fields to the
    // message's alerts. The long text is unlimited, while the short one is fitted into 156 bytes
    // for SMS.
    FormattedMessage longT = Texts(m, 0), shortT = Texts(m, 156);
    ASSERT_FALSE(d_->Send(Context::Background(), &m));
    auto esc = [](const std::string& s) { return platform::json::Quote(s, true); };
    ASSERT_EQ(Bodies("email").size(), 1u);
    // Whole bodies are compared as text, so the order of the fields and the closing newline are
    // part of the format.
    EXPECT_EQ(Bodies("email")[0],
              "{\"notification_attempt_id\":51,\"msg\":" + esc(longT.LongMessage) +
                  ",\"to\":\"ops@example.com\",\"subject\":" + esc(longT.Subject) +
                  ",\"case_id\":77}\n");
    ASSERT_EQ(Bodies("sms").size(), 1u);
    EXPECT_EQ(Bodies("sms")[0],
              "{\"notification_attempt_id\":51,\"account_id\":5,\"case_id\":77,\"contact_id\":2,"
              "\"contact_type\":\"user\",\"number\":\"+15550100\",\"msg\":" +
                  esc(shortT.ShortMessage) + "}\n");
    EXPECT_LE(shortT.ShortMessage.size(), 156u);
    EXPECT_NE(Bodies("email")[0].find("\\u003chigh\\u003e"), std::string::npos);

    // A case identifier held as a number carries ten decimals as text.
    Message n = Msg(52, R"([{"case_id":77,"priority":1}])");
    // Such a text is not a plain integer, so both bodies carry 0 instead of 77. The alerts of the
    // first message gave 77.
    ASSERT_FALSE(d_->Send(Context::Background(), &n));
    EXPECT_EQ(nlohmann::json::parse(Bodies("email")[1])["case_id"], 0);
    EXPECT_EQ(nlohmann::json::parse(Bodies("sms")[1])["case_id"], 0);
}

TEST_F(FormatDispatcherTest, EachRulesetIsReadOncePerMessage) {
    // The ruleset has no notes, so every contact's texts would read it anew.
    Group({contact(1, "sms", "+1"), contact(2, "email", "a@example.com"),
           contact(3, "slack", "#ops")});
    const std::string key = state::RulesetKey(3);
    struct Case {
        const char* name;
        const char* link;  // the ruleset's link for this message
        bool failFirst;    // the first read (the SMS contact's) fails
        int reads;
        size_t failures;
    };
    // Row 1: the first contact reads the ruleset and the other two reuse it, 1 read. Row 2 changes
    // the link, and one new read shows that nothing is kept between messages. Row 3: the SMS
    // contact's read fails (1), the email contact reads again (2), the Slack contact reuses that,
    // giving 2 reads and 1 failure.
    const Case cases[] = {
        {"one read for three contacts", "http://rules/a", false, 1, 0},
        {"the next message reads it again", "http://rules/b", false, 1, 0},
        {"a failed read is tried again by the next contact", "http://rules/c", true, 2, 1},
    };
    size_t mails = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state::Ruleset rs;
        rs.EventCriteriaID = 3;
        rs.Link = c.link;
        Put({{key, state::EncodeRuleset(rs)}});
        const std::string want = Texts(Msg(51), 0).LongMessage;
        ASSERT_NE(want.find(c.link), std::string::npos);
        // Taken after the expected text was made, so reads done for that text cannot enter the
        // difference.
        const int before = counting_->Gets(key);
        const size_t failedBefore = counting_->NotificationErrors().size();
        if (c.failFirst) counting_->FailGetOnce(key);
        Message m = Msg(51);
        ASSERT_FALSE(d_->Send(Context::Background(), &m));
        d_->Close();
        EXPECT_EQ(counting_->Gets(key) - before, c.reads);
        EXPECT_EQ(counting_->NotificationErrors().size() - failedBefore, c.failures);
        auto mail = Bodies("email");
        // One email is expected from each case, the third included: the failed read costs the SMS
        // contact its message but not those after it.
        ASSERT_EQ(mail.size(), ++mails);
        EXPECT_EQ(nlohmann::json::parse(mail.back())["msg"], want);
        EXPECT_EQ(Bodies("slack").size(), mails);
    }
}

TEST_F(FormatDispatcherTest, WebhookBodiesAndContactInfo) {
    struct Case {
        const char* info;
        const char* method;  // nullptr: the contact fails
        const char* format;
        const char* failure;
    };
    // Method and format default to POST and json and are otherwise sent on as written, "put" and
    // "XML" unchanged. Keys match whatever their case, and text after the closing brace is
    // ignored. A missing URL has its own message, while a value of the wrong type, even in
    // account_id, makes the whole contact info undecodable.
    const Case cases[] = {
        {R"({"url":"http://hook/a"})", "POST", "json", nullptr},
        {R"({"URL":"http://hook/a","method":"put","Format":"XML","alerts":null})", "put", "XML",
         nullptr},
        {R"({"url":"http://hook/a"} and more)", "POST", "json", nullptr},
        {R"({"method":"put"})", nullptr, nullptr, "invalid webhook contact info: missing URL"},
        {"", nullptr, nullptr, "unable to decode webhook contact info"},
        {"null", nullptr, nullptr, "unable to decode webhook contact info"},
        {R"({"url":5})", nullptr, nullptr, "unable to decode webhook contact info"},
        {R"({"url":"http://h/","account_id":"x"})", nullptr, nullptr,
         "unable to decode webhook contact info"},
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        Group({contact(3, "http", c.info)});
        size_t failedBefore = counting_->NotificationErrors().size();
        // The value 1e21 pins the number format: it must leave as 1e+21 and not as a row of
        // digits.
        Message m = Msg(51, R"([{"alert_id":1,"v":1e21}])");
        ASSERT_FALSE(d_->Send(Context::Background(), &m));
        d_->Close();
        if (!c.method) {
            auto failures = counting_->NotificationErrors();
            ASSERT_EQ(failures.size(), failedBefore + 1);
            auto rec = nlohmann::json::parse(failures.back().Error);
            // A decoder's own record lends the failure its code.
            EXPECT_EQ(rec["code"], rec.contains("error") && rec["error"].contains("code")
                                       ? rec["error"]["code"]
                                       : nlohmann::json("Webhook"));
            EXPECT_EQ(rec["message"], c.failure);
            continue;
        }
        auto bodies = Bodies("webhook");
        ASSERT_EQ(bodies.size(), ++sent);
        // The alerts are those of the message, even where the contact info has an alerts key of
        // its own, as in the second row with its null.
        EXPECT_EQ(bodies.back(), std::string("{\"notification_attempt_id\":51,\"alerts\":[{\"alert_"
                                             "id\":1,\"v\":1e+21}],\"account_id\":5,\"account_"
                                             "name\":\"Acme \\u0026 Co\",\"method\":\"") +
                                     c.method + "\",\"format\":\"" + c.format +
                                     "\",\"url\":\"http://hook/a\"}\n");
    }
}

TEST_F(FormatDispatcherTest, WebhookSeesWhatEarlierContactsAddedToTheAlerts) {
    // The email contact stands between two webhooks because building its texts adds the ruleset
    // link and alert URL to the alerts that the contacts share.
    Group({contact(1, "http", R"({"url":"http://hook/a"})"), contact(2, "email", "a@x"),
           contact(3, "http", R"({"url":"http://hook/b"})")});
    Message m = Msg(51);
    ASSERT_FALSE(d_->Send(Context::Background(), &m));
    auto bodies = Bodies("webhook");
    ASSERT_EQ(bodies.size(), 2u);
    // The first body must be encoded when it is built. Publishing comes after all contacts have
    // been written, so encoding at that point would let the email builder's additions slip into
    // it.
    auto first = nlohmann::json::parse(bodies[0])["alerts"][0];
    auto second = nlohmann::json::parse(bodies[1])["alerts"][0];
    EXPECT_FALSE(first.contains("ruleset_link"));
    EXPECT_FALSE(first.contains("alert_url"));
    EXPECT_EQ(second["ruleset_link"], "http://rules/3");
    EXPECT_TRUE(second.contains("alert_url"));
}

TEST_F(FormatDispatcherTest, PagerDutyAndGenericBodies) {
    Group({contact(4, "pagerduty", R"({"service_key":"sk","account":"pd","failover_group":""})"),
           contact(5, "slack", "#ops")});
    // The nonzero cleared_on makes this a resolve event, and 91.5 leaves as text with ten
    // decimals. Unlike in the email and SMS bodies, a numeric case_id of 77 is kept as 77 here.
    Message m = Msg(51, R"([{"case_id":77,"priority":2,"target":"h1","metric_name":"cpu",
        "display_name":"CPU","value":91.5,"cleared_on":1700000000}])");
    FormattedMessage t = Texts(m, 156);
    ASSERT_FALSE(d_->Send(Context::Background(), &m));
    auto esc = [](const std::string& s) { return platform::json::Quote(s, true); };
    ASSERT_EQ(Bodies("pagerduty").size(), 1u);
    // The account field holds the name of the sending account, while the account in the contact
    // info goes out as pagerduty_account. The msg field joins the short and the long text with a
    // blank line between them.
    EXPECT_EQ(
        Bodies("pagerduty")[0],
        "{\"notification_attempt_id\":51,\"host\":\"h1\",\"metric_name\":\"cpu\","
        "\"check_name\":\"CPU\",\"value\":\"91.5000000000\",\"severity\":2,"
        "\"account\":\"Acme \\u0026 Co\",\"event_type\":\"resolve\",\"service_key\":\"sk\","
        "\"msg\":" +
            esc(t.ShortMessage + "\n\n" + t.LongMessage) +
            ",\"case_id\":77,\"case_url\":\"\",\"pagerduty_account\":\"pd\",\"cases\":[77]}\n");
    ASSERT_EQ(Bodies("slack").size(), 1u);
    // An ordered_json keeps the keys as they were written; the plain json type sorts them, and the
    // comparison of their order below would mean nothing.
    auto g = nlohmann::ordered_json::parse(Bodies("slack")[0]);
    std::vector<std::string> keys;
    for (auto& [k, v] : g.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"notification_attempt_id", "alerts", "short_message",
                                              "long_message", "subject", "contact_info",
                                              "contact_group_id", "account_id"}));
    EXPECT_EQ(g["contact_info"], "#ops");
    EXPECT_EQ(g["short_message"], t.ShortMessage);

    // Triggers, a null contact info, and failures of the PagerDuty builder.
    Group({contact(4, "pagerduty", "null")});
    // A cleared_on of 0 counts as not cleared, so the event is a trigger. The case identifier is
    // given as the string "8" and comes out as the number 8.
    Message trig = Msg(51, R"([{"case_id":"8","cleared_on":0}])");
    ASSERT_FALSE(d_->Send(Context::Background(), &trig));
    auto pd = nlohmann::json::parse(Bodies("pagerduty")[1]);
    EXPECT_EQ(pd["event_type"], "trigger");
    EXPECT_EQ(pd["service_key"], "");
    EXPECT_EQ(pd["case_id"], 8);
    EXPECT_FALSE(pd.contains("failover_group"));

    Group({contact(4, "pagerduty", "not json")});
    Message bad = Msg(51);
    ASSERT_FALSE(d_->Send(Context::Background(), &bad));
    Group({contact(4, "pagerduty", "{}")});
    // An aggregated message without alerts passes validation, so it gets as far as the PagerDuty
    // builder, which refuses it by itself.
    Message none = Msg(51, "null");
    none.SendAggregated = true;
    ASSERT_FALSE(d_->Send(Context::Background(), &none));
    d_->Close();
    // The failure tasks record in no fixed order.
    std::set<std::string> messages;
    for (const auto& f : counting_->NotificationErrors()) {
        messages.insert(nlohmann::json::parse(f.Error)["message"].get<std::string>());
    }
    EXPECT_EQ(messages, (std::set<std::string>{"unable to decode pagerduty contact info",
                                               "invalid pagerduty message: alerts: no alerts found"}));
    // Still the two bodies from the earlier sends: neither failing contact published anything.
    EXPECT_EQ(Bodies("pagerduty").size(), 2u);
}

TEST_F(FormatDispatcherTest, RecordErrorSeverity) {
    struct Case {
        Err err;
        int32_t severity;
    };
    // Errors about a bad or missing value get severity 5 and the other kinds 1. An error that is
    // plain text, without a code, falls among the latter.
    const Case cases[] = {
        {errors::New(errors::ErrInvalidValue, "bad"), 5},
        {errors::New(errors::ErrNotFound, "gone"), 5},
        {errors::New(errors::ErrServer, "down"), 1},
        {errors::New(errors::ErrUnimplemented, "no"), 1},
        {Err::Text("plain"), 1},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(d_->RecordError(Context::Background(), c.err));
    }
    auto recs = counting_->Errors();
    ASSERT_EQ(recs.size(), std::size(cases));
    // RecordError inserts before it returns, so the records stand in the order of the calls and
    // can be matched to the cases by index.
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].Severity, cases[i].severity) << i;
        EXPECT_EQ(recs[i].GeneratedBy, "tarnvale-format");
        EXPECT_EQ(recs[i].Error, cases[i].err.Text());
        EXPECT_FALSE(recs[i].SentOn.has_value());
    }
    // Each record takes the lock and releases it once, so both counters equal the number of cases.
    EXPECT_EQ(counting_->locks, static_cast<int>(std::size(cases)));
    EXPECT_EQ(counting_->unlocks, static_cast<int>(std::size(cases)));
}

TEST(FormatDispatcher, NeedsAState) {
    // Both arguments are null, but the failure is about the state alone: a missing log is replaced
    // by NullLog, whereas nothing can stand in for the state.
    auto d = NewDispatcher(nullptr, nullptr);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(errors::Has(d.error(), errors::ErrFormat));
    EXPECT_TRUE(errors::ErrorHas(d.error(), "no shared state accessor"));
}

}  // namespace
}  // namespace tarnvale::format
