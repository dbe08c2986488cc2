// Fixtures of the formatting tests: the real shared state on a temporary
// directory (loop-back "all" queue), with the database inserts answered
// here, capturing publishers for the delivery queues, and an account with
// its contact groups.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/errors/errors.h"
#include "internal/format/dispatcher.h"
#include "internal/format/texts.h"
#include "internal/mq/mq.h"
#include "internal/platform/json.h"
#include "internal/request/request.h"
#include "internal/state/ruleset.h"
#include "internal/state/test_support.h"
#include "testing/support/capture_log.h"

namespace tarnvale::format {

using platform::Context;
using state::statetest::NewLoopbackState;
using state::statetest::TempDir;

// The real state, with the calls that tests count or that need a database
// answered here.
class CountingState final : public StateAccessor {
  public:
    // Calls not answered here go to s, so tests that share s with the dispatcher see the same
    // stored data as it does.
    explicit CountingState(std::shared_ptr<StateAccessor> s) : s_(std::move(s)) {}
    void Close() override { s_->Close(); }
    // Counts the read before deciding whether to refuse it, so a refused read shows up in Gets
    // too. The inner block frees mu_ before the real read, so a slow read doesn't hold up the
    // other recorders.
    Result<state::StateData> Get(const Context& ctx, const std::string& key) override {
        {
            std::lock_guard lk(mu_);
            ++gets_[key];
            // erase returns 1 only when the key was marked, so the mark is used up by this read
            // and the next one goes through. Marking a key twice before a read still fails only
            // one read, since the marks are a set.
            if (failGetOnce_.erase(key)) return platform::Fail(Err::Text("read refused: " + key));
        }
        return s_->Get(ctx, key);
    }
    Result<state::Error> InsertError(const Context&, state::Error rec) override {
        std::lock_guard lk(mu_);
        errors_.push_back(rec);
        return rec;
    }
    // The hook runs before mu_ is taken, so it may call the getters below; mu_ is not recursive
    // and would otherwise deadlock. failAlerts has no effect while realInserts is set.
    Result<state::NotificationAlert> InsertNotificationAlert(const Context& ctx,
                                                             state::NotificationAlert r) override {
        if (onAlert) onAlert(ctx);
        // The real insert is evaluated as an argument, before kept takes mu_. That is why this
        // return must stay above the lock_guard.
        if (realInserts) return kept(s_->InsertNotificationAlert(ctx, r), alerts_);
        std::lock_guard lk(mu_);
        if (failAlerts) return platform::Fail(Err::Text("alert insert refused"));
        alerts_.push_back(r);
        return r;
    }
    Result<state::NotificationAttempt> InsertNotificationAttempt(
        const Context& ctx, state::NotificationAttempt r) override {
        if (onAttempt) onAttempt(ctx);
        if (realInserts) return kept(s_->InsertNotificationAttempt(ctx, r), attempts_);
        std::lock_guard lk(mu_);
        if (failAttempts) return platform::Fail(Err::Text("attempt insert refused"));
        // Rows answered here get rising ids from nextID_, shared with the batch insert, so no two
        // of them have the same id. With realInserts the id is whatever the state returned.
        r.NotificationAttemptID = nextID_++;
        attempts_.push_back(r);
        return r;
    }
    Result<std::vector<state::NotificationAttempt>> InsertNotificationAttempts(
        const Context& ctx, std::vector<state::NotificationAttempt> rs) override {
        // Counts calls, not rows, and counts a refused call as well.
        ++batches;
        if (realInserts) {
            auto w = s_->InsertNotificationAttempts(ctx, std::move(rs));
            if (w) {
                std::lock_guard lk(mu_);
                // rs was moved into the state, so the rows are taken from its result, and only
                // when the insert succeeded.
                attempts_.insert(attempts_.end(), w->begin(), w->end());
            }
            return w;
        }
        if (onAttempt) onAttempt(ctx);
        std::lock_guard lk(mu_);
        // Refuses before the first row is stored, so a failed batch leaves nothing in attempts_
        // and uses no ids.
        if (failAttempts) return platform::Fail(Err::Text("attempt insert refused"));
        // Iterates by reference so that the ids land in rs itself, which is returned: on a fresh
        // fixture a batch of two comes back as 100 and 101, and a following single insert gets
        // 102.
        for (auto& r : rs) {
            r.NotificationAttemptID = nextID_++;
            attempts_.push_back(r);
        }
        return rs;
    }
    Result<state::NotificationError> InsertNotificationError(
        const Context& ctx, state::NotificationError rec) override {
        std::lock_guard lk(mu_);
        notificationErrors_.push_back(rec);
        // One entry per notification error, at the same index as in notificationErrors_. IsLock
        // gives an empty error when the context holds the lock, hence the negation.
        heldLock_.push_back(!s_->IsLock(ctx));
        return rec;
    }
    Err IsLock(const Context& ctx) override { return s_->IsLock(ctx); }
    // locks counts tries, including those that fail. With lockErr set, the caller gets its own
    // context back and the real lock is never touched. afterLock runs while the state lock is
    // held, and only after a real success.
    std::pair<Context, Err> Lock(const Context& ctx) override {
        ++locks;
        if (lockErr) return {ctx, lockErr};
        auto r = s_->Lock(ctx);
        if (afterLock && !r.second) afterLock();
        return r;
    }
    Err Set(const Context& ctx, const state::StateData& d) override {
        ++sets;
        return s_->Set(ctx, d);
    }
    std::pair<Context, Err> Unlock(const Context& ctx) override {
        ++unlocks;
        auto r = s_->Unlock(ctx);
        // The real lock is already released here, so a test of a failing Unlock doesn't block
        // later lockers. A real failure takes precedence over unlockErr.
        if (unlockErr && !r.second) r.second = unlockErr;
        return r;
    }
    Err Write(const Context& ctx, const state::StateData& d) override { return s_->Write(ctx, d); }
    // The window's entry as the real state gives it, unless the test makes
    // every window be read whole.
    Result<std::optional<state::WindowEntry>> GetWindowEntry(const Context& ctx, int64_t second,
                                                             int32_t group) override {
        // A successful result holding no entry, which is different from an error.
        if (wholeWindows) return std::optional<state::WindowEntry>();
        return s_->GetWindowEntry(ctx, second, group);
    }
    Err SetWindowEntry(const Context& ctx, int64_t second, int32_t group,
                       const state::AggregateMessage* m) override {
        ++windowSets;
        return s_->SetWindowEntry(ctx, second, group, m);
    }

    // This and the following getters return copies made under mu_, so a test can look at them
    // while dispatcher threads still append.
    std::vector<state::NotificationError> NotificationErrors() {
        std::lock_guard lk(mu_);
        return notificationErrors_;
    }
    std::vector<state::Error> Errors() {
        std::lock_guard lk(mu_);
        return errors_;
    }
    std::vector<bool> HeldLock() {
        std::lock_guard lk(mu_);
        return heldLock_;
    }
    std::vector<state::NotificationAttempt> Attempts() {
        std::lock_guard lk(mu_);
        return attempts_;
    }
    std::vector<state::NotificationAlert> AlertRows() {
        std::lock_guard lk(mu_);
        return alerts_;
    }
    // How often key was read.
    int Gets(const std::string& key) {
        std::lock_guard lk(mu_);
        // A key that was never read gives 0, because operator[] adds a zero entry.
        return gets_[key];
    }
    // The next read of key fails.
    void FailGetOnce(const std::string& key) {
        std::lock_guard lk(mu_);
        failGetOnce_.insert(key);
    }
    // Atomic because they are changed without mu_, possibly from several threads, and read
    // directly by tests.
    std::atomic<int> locks{0}, unlocks{0}, sets{0}, windowSets{0}, batches{0};
    std::atomic<bool> wholeWindows{false};
    // Neither error is guarded by mu_ or atomic, nor are the hooks below; set them before work
    // starts on other threads.
    Err lockErr;  // when set, Lock fails with it at once
    Err unlockErr;  // when set, Unlock releases and then fails with it
    std::atomic<bool> failAttempts{false}, failAlerts{false};
    // Runs once a Lock has succeeded, before it returns.
    std::function<void()> afterLock;
    // Runs at the start of every attempt insert (a slow database), and of
    // every alert row.
    std::function<void(const Context&)> onAttempt, onAlert;
    // The attempts and alert rows go to the shared state, which writes them
    // to its database or keeps them waiting.
    std::atomic<bool> realInserts{false};

  private:
    // A record the state wrote (or keeps waiting), counted.
    template <class T>
    Result<T> kept(Result<T> written, std::vector<T>& list) {
        // Stores only successful results and hands back the result unchanged, failures included.
        // The caller must not hold mu_.
        std::lock_guard lk(mu_);
        if (written) list.push_back(*written);
        return written;
    }

    std::shared_ptr<StateAccessor> s_;
    std::mutex mu_;
    std::vector<state::NotificationError> notificationErrors_;
    std::vector<state::Error> errors_;
    std::vector<bool> heldLock_;
    std::vector<state::NotificationAttempt> attempts_;
    std::vector<state::NotificationAlert> alerts_;
    std::map<std::string, int> gets_;
    std::set<std::string> failGetOnce_;
    int32_t nextID_ = 100;
};

// Records what is published in place of a broker. The mutex lets several dispatcher threads
// publish to one queue while the test reads.
class CapturePub final : public MQClient {
  public:
    Err Pub(const Context& ctx, const mq::Message& m) override {
        std::lock_guard lk(mu_);
        // A context without a lock value and one with an empty value both count as not holding the
        // lock. The entry is made before the failure check, so UnderLock can be longer than Msgs
        // when publishes were refused.
        underLock_.push_back(!request::ContextLock(ctx).value_or(std::string()).empty());
        if (fail_) return fail_;
        msgs_.push_back(m);
        return {};
    }
    // For each publish, whether its context held the lock.
    std::vector<bool> UnderLock() {
        std::lock_guard lk(mu_);
        return underLock_;
    }
    std::vector<mq::Message> Msgs() {
        std::lock_guard lk(mu_);
        return msgs_;
    }
    // The error stays in force for each later publish until replaced; passing an empty Err makes
    // publishing succeed again.
    void FailWith(Err e) {
        std::lock_guard lk(mu_);
        fail_ = std::move(e);
    }

  private:
    std::mutex mu_;
    std::vector<mq::Message> msgs_;
    std::vector<bool> underLock_;
    Err fail_;
};

// A publisher that takes a while (a slow broker), failing when its context
// ends first.
class SlowPub final : public MQClient {
  public:
    SlowPub(std::shared_ptr<MQClient> inner, platform::Duration wait)
        : inner_(std::move(inner)), wait_(wait) {}
    Err Pub(const Context& ctx, const mq::Message& m) override {
        // WaitFor returns true when the context ended during the wait. The inner publisher is then
        // not called, so it records nothing for this message.
        if (ctx.WaitFor(wait_)) return ctx.Err();
        return inner_->Pub(ctx, m);
    }

  private:
    std::shared_ptr<MQClient> inner_;
    platform::Duration wait_;
};

// Starts no real timer and always succeeds. Each call is kept as three ids, in the order message's
// group, account, group, so a test can check that the message and the group passed with it agree.
class FakeTimers final : public AggregationTimers {
  public:
    Err Aggregate(const Context&, Message& msg, const state::Account& a,
                  const state::ContactGroup& g) override {
        calls.push_back({msg.ContactGroupID, a.AccountID, g.ContactGroupID});
        return {};
    }
    void Close() override { closed = true; }
    std::vector<std::array<int32_t, 3>> calls;
    bool closed = false;
};

// Type is fixed to "user"; only the id, delivery method and address text vary between tests.
inline state::Contact contact(int32_t id, std::string method, std::string info) {
    state::Contact c;
    c.ID = id;
    c.Type = "user";
    c.Method = std::move(method);
    c.Info = std::move(info);
    return c;
}

class FormatFixture : public ::testing::Test {
  protected:
    // The dispatcher's timers: fakes that record what they are given.
    virtual TimersFactory Factory() {
        // Each dispatcher made with this factory gets the same timers_ object, so the test can
        // inspect it directly. The lambda holds the fixture's pointer and must not be called after
        // the fixture is gone.
        return [this](auto, Dispatcher*) {
            return Result<std::shared_ptr<AggregationTimers>>(timers_);
        };
    }

    // The shared state of the test: by default one whose every database
    // query fails.
    virtual state::statetest::Loopback MakeState() { return NewLoopbackState(dir_.Path()); }

    void SetUp() override {
        // Called from SetUp rather than a constructor, so that a derived fixture's override is the
        // one that runs.
        lb_ = MakeState();
        ASSERT_TRUE(lb_.state);
        // Only the dispatcher goes through the counting wrapper. Put and Texts use lb_.state
        // directly, so their locks and writes don't show in the counters.
        counting_ = std::make_shared<CountingState>(StateAccessorFrom(lb_.state));
        auto d = NewDispatcher(counting_, log_, Factory());
        ASSERT_TRUE(d.has_value()) << d.error().Text();
        d_ = *d;
        for (const char* q : {"email", "sms", "webhook", "pagerduty", "slack", "HTTP"}) {
            // The fixture keeps the same pointer it registers, which is how Bodies later finds
            // what the dispatcher sent to a queue.
            pubs_[q] = std::make_shared<CapturePub>();
            d_->AddQueue(q, pubs_[q]);
        }
        state::Account acct;
        acct.AccountID = 5;
        acct.AccountName = "Acme & Co";
        acct.AccountURL = "acme";
        state::Ruleset rs;
        rs.EventCriteriaID = 3;
        rs.Link = "http://rules/3";
        state::ContactGroup other;
        other.ContactGroupID = 10;
        other.AccountID = 6;
        // Group 10 belongs to account 6, not to account 5 of the messages. Group 9 is listed as
        // known, but its record is stored only when a test calls Group.
        Put({{"accounts", state::EncodeAccounts({{5, acct}})},
             {"contact_groups", state::EncodeIDSet({9, 10})},
             {state::ContactGroupKey(10), state::EncodeContactGroup(other)},
             {state::RulesetKey(3), state::EncodeRuleset(rs)}});
        account_ = acct;
    }

    // Writes the pairs in one Set under the state lock. The ASSERTs end only this function, so the
    // calling test goes on after a failure.
    void Put(const std::vector<std::pair<std::string, std::string>>& kv) {
        auto [lctx, err] = lb_.state->Lock(Context::Background());
        ASSERT_FALSE(err) << err.Text();
        state::StateData data;
        Err e;
        for (const auto& [k, v] : kv) {
            // Keeps the first encoding error; the remaining pairs and the Set are then skipped, so
            // nothing is half written.
            if (!e) e = data.SetEncoded(k, v);
        }
        if (!e) e = lb_.state->Set(lctx, data);
        // Released before the assertion below, which returns early and would leave the state
        // locked.
        lb_.state->Unlock(lctx);
        ASSERT_FALSE(e) << e.Text();
    }

    // Uses the group and account ids that Msg puts in its messages, and stores the group as well
    // as returning it.
    state::ContactGroup Group(std::vector<state::Contact> contacts, int32_t window = 60) {
        state::ContactGroup g;
        g.ContactGroupID = 9;
        g.AccountID = 5;
        g.AggregationWindow = window;
        g.Contacts = std::move(contacts);
        Put({{state::ContactGroupKey(9), state::EncodeContactGroup(g)}});
        return g;
    }

    // The default alert names rule 3, which SetUp stored with a link, and its display name has
    // characters that HTML escaping changes. alerts is pasted in as it is, so it must be a valid
    // JSON array.
    Message Msg(int32_t attempt, std::string alerts = R"([{"alert_id":77,"case_id":"77",
        "priority":2,"display_name":"cpu <high>","event_criteria_id":3,"target":"h1",
        "metric_name":"cpu","value":91.5}])") {
        auto m = Message::UnmarshalJSON(std::string(R"({"account_id":5,"contact_group_id":9,)") +
                                        "\"notification_attempt_id\":" + std::to_string(attempt) +
                                        ",\"alerts\":" + alerts + "}");
        // Two layers are checked: the result, for text that can't be parsed, and the optional
        // inside it, for text that gives no message.
        EXPECT_TRUE(m.has_value() && m->has_value());
        return **m;
    }

    // The texts the builders would get for this message, from a copy.
    FormattedMessage Texts(const Message& m, uint64_t limit) {
        // The formatter gets a pointer to the alerts, so it works on a copy and the caller's
        // message stays as it was.
        Message copy = m;
        auto [lctx, err] = lb_.state->Lock(Context::Background());
        EXPECT_FALSE(err);
        auto t = getFormattedMessage(lctx, TextSettings::FromConfig(), RulesetsFrom(*lb_.state),
                                     &copy.Alerts, account_, nullptr, limit);
        lb_.state->Unlock(lctx);
        EXPECT_TRUE(t.has_value());
        // On failure the expectation above is reported and the test goes on with empty texts.
        return t.value_or(FormattedMessage{});
    }

    std::vector<std::string> Bodies(const char* q) {
        std::vector<std::string> out;
        // q must be one of the queues registered in SetUp; for another name operator[] would add a
        // null publisher.
        for (const auto& m : pubs_[q]->Msgs()) {
            EXPECT_TRUE(m.Mandatory);
            EXPECT_FALSE(m.Immediate);
            EXPECT_EQ(m.ContentType, "application/json");
            out.push_back(m.Body);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the directory goes last, after the fixture has
    // let go of the dispatcher and the state that uses it.
    TempDir dir_;
    state::statetest::Loopback lb_;
    std::shared_ptr<testsupport::CaptureLog> log_ = std::make_shared<testsupport::CaptureLog>();
    std::shared_ptr<CountingState> counting_;
    std::shared_ptr<FakeTimers> timers_ = std::make_shared<FakeTimers>();
    std::shared_ptr<Dispatcher> d_;
    std::map<std::string, std::shared_ptr<CapturePub>> pubs_;
    state::Account account_;
};

}  // namespace tarnvale::format
