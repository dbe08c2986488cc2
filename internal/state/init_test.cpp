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
#include "internal/state/contact_group.h"
#include "internal/state/control_message.h"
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
    EXPECT_FALSE(ds.state->IsLock(locked));
    EXPECT_EQ(ds.state->GetLock(bg).value(), request::ContextLock(locked).value());
    // What the steps set goes out before the lock is given back.
    ASSERT_FALSE(ds.state->Unlock(locked).second);
    auto keys = publishedKeys(before);
    for (const char* k : {"lock_init", "lock", "accounts", "contact_groups", "contacts", "rulesets",
                          "maintenances", "account_maintenance", "acks", "case_acks",
                          "sms_providers", "timers", "timer/100/events", "errors"}) {
        EXPECT_TRUE(has(keys, k)) << k;
    }
    // Keys this instance holds no file of are not sent.
    EXPECT_FALSE(has(keys, "sms_log"));
    EXPECT_FALSE(has(keys, "notification_attempts"));
    auto bodies = ds.all->Bodies();
    ASSERT_GT(bodies.size(), before);
    for (size_t i = before; i < bodies.size(); ++i) {
        auto d = DecodeMessage(bodies[i]);
        ASSERT_TRUE(d) << bodies[i];
        EXPECT_EQ(d->contains("unlock"), i + 1 == bodies.size()) << bodies[i];
    }
}

// The parked contacts go out with the groups as this instance holds them,
// as the empty set when it holds none; a copy that does not decode is left
// out and reported, and the groups go out all the same.
TEST_F(InitIntegration, ParkedContactsGoWithTheGroups) {
    const std::string parked =
        R"({"user":{"6":{"sms":{"contact_id":6,"contact_type":"user","contact_method":"sms","contact_info":"+6"}}}})";
    struct Case {
        const char* name;
        std::string held;  // "" for no file
        std::string sent;  // "" for not sent
        std::string err;   // the sub-error, "" for none
    };
    const Case cases[] = {
        {"none held", "", "{}", ""},
        {"held", parked, parked, ""},
        {"undecodable", R"({"user":[]})", "", "unable to decode contacts shared state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(ds.Dir() + "/contacts");
        if (!c.held.empty()) ds.WriteFile("contacts", c.held);
        const size_t before = ds.all->Bodies().size();
        Err e = ds.state->Init(bg);
        if (c.err.empty()) {
            EXPECT_FALSE(e) << e.Text();
        } else {
            const errors::Error* rec = errors::AsRecord(e);
            ASSERT_TRUE(rec);
            ASSERT_EQ(rec->Errors.size(), 1u);
            EXPECT_EQ(rec->Errors[0]->Msg, c.err);
        }
        std::optional<StateData> groups;
        auto bodies = ds.all->Bodies();
        for (size_t i = before; i < bodies.size(); ++i) {
            auto d = DecodeMessage(bodies[i]);
            if (d && d->count("contact_groups")) groups = *d;
        }
        ASSERT_TRUE(groups);
        const std::string* sent = groups->Raw("contacts");
        EXPECT_EQ(sent ? *sent : "", c.sent);
    }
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

// Starts instance n of the cluster name; with consumeFirst it runs Init for
// each initialise request that it takes from "first".
BrokerInstance startInstance(const std::string& name, int n, bool consumeFirst) {
    BrokerInstance in;
    in.ds = std::make_unique<statetest::DatabaseState>("state_init_broker");
    in.ds->StartWithoutWorker(true);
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
}

std::string clusterName() {
    return "tarnvale-init-" + std::to_string(getpid()) + "-" +
           std::to_string(std::random_device()() % 100000);
}

void stopInstances(std::initializer_list<BrokerInstance*> instances) {
    for (auto* in : instances) {
        in->all->Close();
        in->first->Close();
        in->ds->Stop();
    }
}

TEST(InitBrokerIntegration, ASecondInstanceCatchesUpAfterItsInitialiseRequest) {
    ASSERT_NE(std::getenv("TARNVALE_TEST_AMQP_HOST"), nullptr);
    const std::string name = clusterName();
    BrokerInstance a = startInstance(name, 0, true);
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

    BrokerInstance b = startInstance(name, 1, false);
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
    stopInstances({&b, &a});
}

// A contact parked on the first instance reaches a second one through the
// initialisation it asks for, so that its later "group_contact" message
// puts the contact into the group with its information, on both.
TEST(InitBrokerIntegration, ParkedContactsReachAnInstanceThatJoinsLater) {
    ASSERT_NE(std::getenv("TARNVALE_TEST_AMQP_HOST"), nullptr);
    const std::string name = clusterName();
    BrokerInstance a = startInstance(name, 0, true);
    ASSERT_TRUE(a.all && a.first);
    a.ds->Exec("INSERT INTO accounts VALUES (1, 'One', 'UTC', 'one', 'active')");
    a.ds->Exec("INSERT INTO users VALUES (5, 'five@example.com', true)");
    a.ds->Exec("INSERT INTO contact_groups VALUES (11, 1, 60, NULL, 'null', NULL, true)");
    a.ds->Exec("INSERT INTO contact_group_users VALUES (11, 5, 'email', true)");
    auto update = [](State& s, std::string_view text) {
        auto msg = ControlMessage::Decode(text);
        EXPECT_TRUE(msg) << text;
        auto [ctx, cancel] = platform::WithTimeout(bg, std::chrono::seconds(60));
        Err e = msg ? s.Update(ctx, *msg) : Err::Text("undecodable");
        cancel();
        return e;
    };

    // A initialises itself, the cluster's first, and parks a contact that
    // no group holds.
    ASSERT_FALSE(a.ds->state->ReqInit(bg));
    ASSERT_TRUE(Eventually([&] { return a.ds->File("contacts") == "{}"; }));
    ASSERT_FALSE(update(*a.ds->state,
                        R"({"msg_target":"contact","action":"add","contact_type":"user",)"
                        R"("contact_id":6,"contact_method":"sms","contact_info":"+6"})"));
    ASSERT_TRUE(Eventually([&] { return a.ds->File("contacts").find("+6") != std::string::npos; }));

    // B joins; A takes its request and sends it the parked contact.
    BrokerInstance b = startInstance(name, 1, false);
    ASSERT_TRUE(b.all && b.first);
    ASSERT_FALSE(b.ds->state->ReqInit(bg));
    ASSERT_TRUE(Eventually([&] {
        return b.ds->File("contact_group/11").find("five@example.com") != std::string::npos &&
               b.ds->File("contacts") == a.ds->File("contacts");
    }));

    // B places it; the group gets its information on both, and it leaves
    // the parking on both.
    ASSERT_FALSE(update(*b.ds->state,
                        R"({"msg_target":"group_contact","contact_group_id":11,"action":"add",)"
                        R"("contact_type":"user","contact_id":6,"contact_method":"sms"})"));
    for (BrokerInstance* in : {&a, &b}) {
        ASSERT_TRUE(Eventually([&] { return in->ds->File("contacts") == "{}"; }))
            << in->ds->File("contacts");
        auto g = DecodeContactGroup(in->ds->File("contact_group/11"));
        ASSERT_TRUE(g);
        ASSERT_EQ(g->Contacts.size(), 2u);
        EXPECT_EQ(g->Contacts[1], (Contact{6, "user", "sms", "+6"}));
    }
    stopInstances({&b, &a});
}

}  // namespace
}  // namespace tarnvale::state
