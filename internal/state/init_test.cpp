// The instance identifier, the initialise request and the initialisation;
// the last against a real database and, for a second instance that catches
// up, a real broker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/errors/errors.h"
#include "internal/mq/mq.h"
#include "internal/request/request.h"
#include "internal/state/records_test_support.h"
#include "internal/state/state.h"
#include "internal/state/test_support.h"
#include "testing/support/capture_log.h"

namespace tarnvale::state {
namespace {

using statetest::Eventually;
using statetest::Message;

const Context bg;

// A publisher that keeps the messages it is given.
class CaptureMQ final : public MQClient {
  public:
    Err Pub(const Context&, const mq::Message& msg) override {
        std::lock_guard lk(mu_);
        if (fail_) return fail_;
        msgs_.push_back(msg);
        return {};
    }
    void FailWith(Err e) {
        std::lock_guard lk(mu_);
        fail_ = std::move(e);
    }
    std::vector<mq::Message> Messages() {
        std::lock_guard lk(mu_);
        return msgs_;
    }

  private:
    std::mutex mu_;
    std::vector<mq::Message> msgs_;
    Err fail_;
};

class InstanceTest : public ::testing::Test {
  protected:
    std::shared_ptr<State> stateAt(const std::string& path) {
        Options o;
        o.FlushWorker = false;
        auto s = NewState(path, std::make_shared<statetest::NoDB>(), log, o);
        EXPECT_TRUE(s);
        return s ? *s : nullptr;
    }
    std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    statetest::TempDir dir;
    std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
};

TEST_F(InstanceTest, IdentifierIsMadeOnceAndKept) {
    const std::string path = dir.Path() + "/a/b";  // created with its ancestors
    auto s = stateAt(path);
    auto id = s->InstanceID(bg);
    ASSERT_TRUE(id) << id.error().Text();
    // A version-4 UUID in its text form.
    ASSERT_EQ(id->size(), 36u);
    for (size_t i = 0; i < id->size(); ++i) {
        const char c = (*id)[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(c, '-') << *id;
        } else {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
        }
    }
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    EXPECT_EQ(read(path + "/instance_id"), *id);
    EXPECT_EQ(s->InstanceID(bg).value(), *id);
    struct stat st {};
    ASSERT_EQ(stat((path + "/instance_id").c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0666 & ~[] {
            mode_t m = umask(0);
            umask(m);
            return m;
        }());
}

TEST_F(InstanceTest, WhateverTheFileHoldsIsTheIdentifierAndAnEmptyFileIsReplaced) {
    auto s = stateAt(dir.Path());
    std::ofstream(dir.Path() + "/instance_id") << "host-7\n";
    EXPECT_EQ(s->InstanceID(bg).value(), "host-7\n");
    std::ofstream(dir.Path() + "/instance_id", std::ios::trunc).close();
    auto id = s->InstanceID(bg);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ(read(dir.Path() + "/instance_id"), *id);
}

TEST_F(InstanceTest, IdentifierFailures) {
    // The state directory cannot be made below a file.
    std::ofstream(dir.Path() + "/file") << "x";
    auto blocked = stateAt(dir.Path() + "/file/state")->InstanceID(bg);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(errors::Has(blocked.error(), errors::ErrState));
    EXPECT_EQ(Message(blocked.error()), "unable to create shared state directory");
    // An identifier file that cannot be read.
    std::filesystem::create_directory(dir.Path() + "/instance_id");
    auto unreadable = stateAt(dir.Path())->InstanceID(bg);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(Message(unreadable.error()), "unable to read shared state instance_id");
    EXPECT_EQ(log->WithMsg("unable to read shared state instance_id").size(), 1u);
}

TEST_F(InstanceTest, InitialiseRequest) {
    auto s = stateAt(dir.Path());
    Err e = s->ReqInit(bg);
    EXPECT_TRUE(errors::Has(e, errors::ErrUnimplemented));
    EXPECT_EQ(Message(e), "unable to request shared state initialization");

    auto first = std::make_shared<CaptureMQ>();
    s->AddQueue("first", first);
    ASSERT_FALSE(s->ReqInit(bg));
    auto msgs = first->Messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].Body, "{\"initialize\":true}\n");
    EXPECT_TRUE(msgs[0].Mandatory);
    EXPECT_FALSE(msgs[0].Immediate);
    EXPECT_EQ(msgs[0].ContentType, "application/json");
    // Nothing is applied locally and no lock is asked for.
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/lock"));

    first->FailWith(Err::Text("broker down"));
    e = s->ReqInit(bg);
    EXPECT_EQ(Message(e), "unable to publish shared state initialization request");
    auto entries = log->WithMsg("unable to publish shared state initialization request");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].fields.contains("data"));
}

// ---- Init against a database ----

class InitIntegration : public ::testing::Test {
  protected:
    void SetUp() override {
        ds.StartWithoutWorker();
        ASSERT_TRUE(ds.state);
        ds.Exec("INSERT INTO accounts VALUES (1, 'One', 'UTC', 'one', 'active')");
        ds.Exec("INSERT INTO sms_providers (sms_provider, ordering) VALUES ('twilio', 1)");
    }
    // Keys of every published state message, one set per message.
    std::vector<std::string> publishedKeys(size_t from = 0) {
        std::vector<std::string> keys;
        auto bodies = ds.all->Bodies();
        for (size_t i = from; i < bodies.size(); ++i) {
            auto d = DecodeMessage(bodies[i]);
            if (!d) continue;
            for (const auto& [k, v] : *d) keys.push_back(k);
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    bool has(const std::vector<std::string>& keys, const std::string& k) {
        return std::find(keys.begin(), keys.end(), k) != keys.end();
    }

    statetest::DatabaseState ds{"state_init"};
};

TEST_F(InitIntegration, UnderAHeldLockRunsEveryStepAndKeepsTheLock) {
    auto [locked, err] = ds.state->Lock(bg);
    ASSERT_FALSE(err);
    StateData waiting;
    waiting.SetEncoded("errors", EncodeJSON(Errors{{"g", "e", 1, 1, {}}}));
    waiting.SetEncoded("timers", std::string(R"({"100":{}})"));
    waiting.SetEncoded("timer/100/events", std::string(R"([{"ts":100,"type":"clear_alerts"}])"));
    ASSERT_FALSE(ds.state->Write(locked, waiting));
    const size_t before = ds.all->Bodies().size();

    ASSERT_FALSE(ds.state->Init(locked));
    auto keys = publishedKeys(before);
    for (const char* k : {"lock_init", "lock", "accounts", "contact_groups", "rulesets",
                          "maintenances", "account_maintenance", "acks", "case_acks",
                          "sms_providers", "timers", "timer/100/events", "errors"}) {
        EXPECT_TRUE(has(keys, k)) << k;
    }
    // Keys this instance holds no file of are not sent.
    EXPECT_FALSE(has(keys, "sms_log"));
    EXPECT_FALSE(has(keys, "notification_attempts"));
    EXPECT_FALSE(has(keys, "unlock"));
    EXPECT_FALSE(ds.state->IsLock(locked));
    EXPECT_EQ(ds.state->GetLock(bg).value(), request::ContextLock(locked).value());
}

TEST_F(InitIntegration, WithoutALockTakesOneAndReleasesItAlsoWhenStepsFail) {
    ds.Refuse("scheduled_maintenance");
    ds.Refuse("sms_providers");
    Err e = ds.state->Init(bg);
    ASSERT_TRUE(errors::Has(e, errors::ErrState));
    const errors::Error* rec = errors::AsRecord(e);
    EXPECT_EQ(rec->Msg, "unable to initialize shared state");
    ASSERT_EQ(rec->Errors.size(), 2u);
    std::vector<std::string> subs{rec->Errors[0]->Msg, rec->Errors[1]->Msg};
    std::sort(subs.begin(), subs.end());
    EXPECT_EQ(subs, (std::vector<std::string>{"unable to query maintenance information",
                                              "unable to query sms providers information"}));
    // The other steps published all the same, and the lock is free again.
    auto keys = publishedKeys();
    EXPECT_TRUE(has(keys, "accounts"));
    EXPECT_FALSE(has(keys, "maintenances"));
    EXPECT_TRUE(has(keys, "unlock"));
    EXPECT_EQ(ds.state->GetLock(bg).value(), "");
}

TEST_F(InitIntegration, ALockThatCannotBeHadLoadsNothing) {
    auto [held, err] = ds.state->Lock(bg);
    ASSERT_FALSE(err);
    const size_t before = ds.all->Bodies().size();
    auto [ctx, cancel] = platform::WithTimeout(bg, std::chrono::milliseconds(200));
    Err e = ds.state->Init(ctx);
    cancel();
    EXPECT_EQ(Message(e), "unable to lock shared state");
    EXPECT_EQ(ds.log->WithMsg("unable to lock shared state for initialization").size(), 1u);
    for (const auto& k : publishedKeys(before)) EXPECT_TRUE(k == "lock" || k == "unlock") << k;
}

// ---- A second instance catches up (real broker and database) ----

// One instance as the host wires it: its own "all" queue bound to the
// cluster's key, applied in order of arrival, and a "first" queue shared by
// the cluster whose initialise requests run Init.
struct BrokerInstance {
    std::unique_ptr<statetest::DatabaseState> ds;
    std::shared_ptr<mq::Client> all, first;
};

std::shared_ptr<mq::Client> client(const std::string& exchange, const std::string& queue,
                                   const std::string& key, std::shared_ptr<logger::Logger> log) {
    auto cfg = std::make_shared<mq::Config>();
    cfg->Host = std::getenv("TARNVALE_TEST_AMQP_HOST");
    cfg->User = "tarnvale";
    cfg->Password = "tarnvale-test";
    cfg->MaxWorkers = 8;
    cfg->Timeout = std::chrono::seconds(30);
    cfg->ReconnectDelay = std::chrono::milliseconds(200);
    cfg->Exchange = exchange;
    cfg->ExchangeType = "direct";
    cfg->Queue = queue;
    cfg->Durable = true;
    cfg->AutoDelete = true;
    cfg->BindingKey = key;
    auto c = mq::NewClient(cfg, log, nullptr);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
}

TEST(InitBrokerIntegration, ASecondInstanceCatchesUpAfterItsInitialiseRequest) {
    ASSERT_NE(std::getenv("TARNVALE_TEST_AMQP_HOST"), nullptr);
    const std::string name = "tarnvale-init-" + std::to_string(getpid()) + "-" +
                             std::to_string(std::random_device()() % 100000);
    auto start = [&](int n, bool consumeFirst) {
        BrokerInstance in;
        in.ds = std::make_unique<statetest::DatabaseState>("state_init_broker");
        in.ds->StartWithoutWorker();
        auto state = in.ds->state;
        in.all = client(name, name + ".all." + std::to_string(n), name + ".all", in.ds->log);
        in.first = client(name, name + ".first", name + ".first", in.ds->log);
        if (!in.all || !in.first) return in;
        state->AddQueue("all", MQClientFrom(in.all));
        state->AddQueue("first", MQClientFrom(in.first));
        std::weak_ptr<State> weak = state;
        auto allSub = std::make_shared<mq::SubOptions>();
        allSub->ConsumerTag = name + ".all." + std::to_string(n);
        allSub->InOrder = true;
        allSub->Handler = [weak](const Context& c, const mq::Delivery& d) -> Err {
            auto s = weak.lock();
            if (!s) return {};
            auto data = DecodeMessage(d.Body);
            if (!data) return data.error();
            return s->Write(WithOrigin(c, OriginFrom(d.AppId, d.MessageId)), *data);
        };
        EXPECT_FALSE(in.all->Sub(bg, allSub.get()));
        if (consumeFirst) {
            auto firstSub = std::make_shared<mq::SubOptions>();
            firstSub->ConsumerTag = name + ".first." + std::to_string(n);
            firstSub->Handler = [weak](const Context&, const mq::Delivery&) -> Err {
                if (auto s = weak.lock()) s->Go([s] { s->Init(bg); });
                return {};
            };
            EXPECT_FALSE(in.first->Sub(bg, firstSub.get()));
        }
        return in;
    };

    BrokerInstance a = start(0, true);
    ASSERT_TRUE(a.all && a.first);
    a.ds->Exec("INSERT INTO accounts VALUES (1, 'One', 'UTC', 'one', 'active')");
    // A publishes a waiting record before B exists.
    {
        auto [locked, err] = a.ds->state->Lock(bg);
        ASSERT_FALSE(err) << err.Text();
        StateData d;
        d.SetEncoded("errors", EncodeJSON(Errors{{"g", "waiting", 1, 1, {}}}));
        ASSERT_FALSE(a.ds->state->Set(locked, d));
        a.ds->state->Unlock(locked);
    }
    ASSERT_TRUE(
        Eventually([&] { return a.ds->File("errors").find("waiting") != std::string::npos; }));

    BrokerInstance b = start(1, false);
    ASSERT_TRUE(b.all && b.first);
    EXPECT_EQ(b.ds->File("errors"), "");
    ASSERT_FALSE(b.ds->state->ReqInit(bg));
    // A takes the request, and its initialisation reaches B.
    ASSERT_TRUE(Eventually([&] {
        return b.ds->File("errors").find("waiting") != std::string::npos &&
               b.ds->File("accounts").find("One") != std::string::npos &&
               b.ds->File("sms_providers") == "{}";
    }));
    EXPECT_EQ(b.ds->File("errors"), a.ds->File("errors"));

    for (auto* in : {&b, &a}) {
        in->all->Close();
        in->first->Close();
        in->ds->Stop();
    }
}

}  // namespace
}  // namespace tarnvale::state
