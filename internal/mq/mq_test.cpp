#include "internal/mq/mq.h"

#include <amqp.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/platform/json.h"
#include "internal/request/request.h"
#include "internal/stats/telemetry.h"
#include "internal/stats/tracer/opentracing.h"
#include "internal/stats/tracer/tracer.h"
#include "testing/proxy/proxy.h"
#include "testing/rabbitmq/broker.h"
#include "testing/support/capture_log.h"
#include "testing/support/silent_listener.h"
#include "testing/support/test_telemetry.h"

namespace tarnvale::mq {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::Clock;
using platform::TimePoint;
using rabbitmq::Node;
using rabbitmq::UniqueName;
using testsupport::CaptureLog;
using testsupport::TagText;
using testsupport::TestTelemetry;

Context bg() { return Context::Background(); }

std::string text(const nlohmann::ordered_json& j) { return platform::json::Encode(j).value(); }

// What a handler saw of one delivery.
struct Seen {
    Delivery d;
    std::string traceID;
    std::optional<TimePoint> deadline;
    TimePoint at;
};

// Collects deliveries and the calls of the error handler.
class Inbox {
public:
    // The handler: records the delivery, then returns what result gives.
    HandlerFunc Handler(std::function<Err(const Context&, const Delivery&)> result = {}) {
        return [this, result](const Context& ctx, const Delivery& d) {
            Seen s{d, request::ContextTraceID(ctx).value_or(""), ctx.Deadline(), Clock::now()};
            {
                std::lock_guard lk(mu_);
                seen_.push_back(std::move(s));
            }
            cv_.notify_all();
            Err r = result ? result(ctx, d) : Err();
            {
                std::lock_guard lk(mu_);
                ++returned_;
            }
            cv_.notify_all();
            return r;
        };
    }
    // Waits for n handler calls to have returned their result: a delivery
    // whose handler is still running at Close stays with the broker.
    bool WaitReturned(size_t n, Duration d = 15s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, d, [&] { return returned_ >= n; });
    }
    ErrorHandlerFunc OnError() {
        return [this](const Context&, const Delivery* d, const Err& e) {
            {
                std::lock_guard lk(mu_);
                errors_.emplace_back(d ? std::optional<Delivery>(*d) : std::nullopt, e);
            }
            cv_.notify_all();
        };
    }
    std::vector<Seen> WaitSeen(size_t n, Duration d = 15s) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, d, [&] { return seen_.size() >= n; });
        return seen_;
    }
    // Waits for a delivery with the body; the first such, if it came.
    std::optional<Seen> WaitBody(const std::string& body, Duration d = 15s) {
        std::unique_lock lk(mu_);
        std::optional<Seen> found;
        cv_.wait_for(lk, d, [&] {
            for (const Seen& s : seen_) {
                if (s.d.Body == body) {
                    found = s;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<std::pair<std::optional<Delivery>, Err>> WaitErrors(size_t n, Duration d = 15s) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, d, [&] { return errors_.size() >= n; });
        return errors_;
    }
    // Waits for n reports that carry no delivery (failed redial attempts);
    // returns those only.
    std::vector<Err> WaitRedialErrors(size_t n, Duration d = 15s) {
        std::unique_lock lk(mu_);
        std::vector<Err> found;
        cv_.wait_for(lk, d, [&] {
            found.clear();
            for (const auto& [del, e] : errors_) {
                if (!del) {
                    found.push_back(e);
                }
            }
            return found.size() >= n;
        });
        return found;
    }
    // Bodies of the deliveries whose settlement was reported as failed.
    std::vector<std::string> FailedSettlements() {
        std::lock_guard lk(mu_);
        std::vector<std::string> bodies;
        for (const auto& [del, e] : errors_) {
            if (del) {
                bodies.push_back(del->Body);
            }
        }
        return bodies;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
    size_t returned_ = 0;
    std::vector<std::pair<std::optional<Delivery>, Err>> errors_;
};

// A latch that handlers wait on.
class Gate {
public:
    void Open() {
        {
            std::lock_guard lk(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, 60s, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

Message jsonMessage(std::string body) { return Message{true, false, "application/json", body}; }

namespace tr = stats::tracer;
namespace ot = stats::tracer::opentracing;

// ---- without a broker ----

// A dial that records the URL and fails, so that NewClient stops there.
struct URLProbe {
    std::string url;
    getChannelFunc Dial() {
        return [this](const Context&, const std::string& u) -> errors::Result<Dialed> {
            url = u;
            return errors::Fail(Err::Text("probe"));
        };
    }
};

TEST(MQClient, ConnectionURLOfTheConfiguredHost) {
    struct Case {
        std::string host;
        std::string want;
    };
    std::vector<Case> cases = {
        {"localhost", "amqp://u:p@localhost:5672"},
        {"localhost:5673", "amqp://u:p@localhost:5673"},
        {"[::1]", "amqp://u:p@[::1]:5672"},
        {"[::1]:5673", "amqp://u:p@[::1]:5673"},
        {"rabbit.example:", "amqp://u:p@rabbit.example:5672"},
        {"h:1/vhost", "amqp://u:p@h:1/vhost"},
    };
    for (const auto& c : cases) {
        URLProbe probe;
        auto cfg = std::make_shared<Config>();
        cfg->Host = c.host;
        cfg->User = "u";
        cfg->Password = "p";
        cfg->getChannel = probe.Dial();
        auto r = NewClient(cfg, nullptr, nullptr);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Text(), "probe") << c.host;  // the dial's failure comes back unchanged
        EXPECT_EQ(probe.url, c.want) << c.host;
    }
}

TEST(MQClient, UserAndPasswordAreEncodedAndDecodeToTheOriginal) {
    URLProbe probe;
    auto cfg = std::make_shared<Config>();
    cfg->Host = "h";
    cfg->User = "a:b@c";
    cfg->Password = ":@/?#% +x";
    cfg->getChannel = probe.Dial();
    ASSERT_FALSE(NewClient(cfg, nullptr, nullptr).has_value());
    EXPECT_EQ(probe.url, "amqp://a%3Ab%40c:%3A%40%2F%3F%23%25%20%2Bx@h:5672");
    std::vector<char> buf(probe.url.begin(), probe.url.end());
    buf.push_back('\0');
    amqp_connection_info ci;
    ASSERT_EQ(amqp_parse_url(buf.data(), &ci), AMQP_STATUS_OK);
    EXPECT_STREQ(ci.user, "a:b@c");
    EXPECT_STREQ(ci.password, ":@/?#% +x");
    EXPECT_STREQ(ci.host, "h");
}

TEST(MQClient, BadHostsFailWithoutThePassword) {
    struct Case {
        std::string host;
        std::string msg;
        std::string inner;
    };
    std::vector<Case> cases = {
        {"ho st", "invalid message queue url: ho st", "invalid character \" \" in host name"},
        {"h:abc", "invalid message queue url: h:abc", "invalid port \":abc\" after host"},
        {"[::1", "invalid message queue url: [::1", "missing ']' in host"},
        {"h%zz", "invalid message queue url: h%zz", "invalid URL escape \"%zz\""},
        {"h\n", "invalid message queue url: h\n", "invalid control character in URL"},
        {"::1", "invalid message queue host: ::1", "too many colons in address"},
    };
    for (const auto& c : cases) {
        URLProbe probe;
        auto cfg = std::make_shared<Config>();
        cfg->Host = c.host;
        cfg->User = "u";
        cfg->Password = "s3cr3t";
        cfg->getChannel = probe.Dial();
        auto r = NewClient(cfg, nullptr, nullptr);
        ASSERT_FALSE(r.has_value()) << c.host;
        const errors::Error* rec = errors::AsRecord(r.error());
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->Name, "MQ");
        EXPECT_EQ(rec->Status, 500);
        EXPECT_EQ(rec->Msg, c.msg);
        ASSERT_NE(rec->Inner, nullptr);
        EXPECT_THAT(rec->Inner->Msg, HasSubstr(c.inner)) << c.host;
        EXPECT_THAT(r.error().Text(), Not(HasSubstr("s3cr3t"))) << c.host;
        EXPECT_EQ(probe.url, "") << c.host;  // nothing was dialled
    }
}

TEST(MQClient, DefaultsAreWrittenIntoTheCallersConfig) {
    auto cfg = std::make_shared<Config>();
    cfg->Host = "127.0.0.1:1";
    ASSERT_FALSE(NewClient(cfg, nullptr, nullptr).has_value());
    EXPECT_EQ(cfg->MaxWorkers, 1u);
    EXPECT_TRUE(static_cast<bool>(cfg->getChannel));
    cfg->MaxWorkers = 7;
    ASSERT_FALSE(NewClient(cfg, nullptr, nullptr).has_value());
    EXPECT_EQ(cfg->MaxWorkers, 7u);
}

TEST(MQClient, JSONForms) {
    Config c;
    c.Host = "mq:5672";
    c.User = "user";
    c.Password = "pw";
    c.MaxWorkers = 8192;
    c.Timeout = 30s;
    c.ReconnectDelay = 1500ms;
    c.Exchange = "ex";
    c.ExchangeType = "topic";
    c.Queue = "q";
    c.Durable = true;
    c.NoWait = true;
    EXPECT_EQ(text(ToJSON(c)),
              R"({"host":"mq:5672","max_workers":8192,"timeout":30000000000,)"
              R"("reconnect_delay":1500000000,"exchange":"ex","exchange_type":"topic","queue":"q",)"
              R"("durable":true,"auto_delete":false,"internal":false,"exclusive":false,)"
              R"("no_wait":true})");
    c.BindingKey = "k";
    EXPECT_THAT(text(ToJSON(c)), HasSubstr(R"("no_wait":true,"binding_key":"k"})"));

    SubOptions o;
    EXPECT_EQ(text(ToJSON(o)), R"({"no_ack":false,"no_local":false,"requeue":false})");
    o.ConsumerTag = "tag";
    o.Requeue = true;
    EXPECT_EQ(text(ToJSON(o)),
              R"({"consumer_tag":"tag","no_ack":false,"no_local":false,"requeue":true})");

    EXPECT_EQ(text(ToJSON(jsonMessage("{}"))),
              R"({"Mandatory":true,"Immediate":false,"ContentType":"application/json"})");

    Delivery d;
    d.Body = "secret body";
    d.ContentType = "application/json";
    d.Headers = nlohmann::json{{"b", 1}, {"a", "x"}};
    d.Timestamp = 0;
    d.DeliveryTag = 42;
    d.Redelivered = true;
    d.Exchange = "ex";
    d.RoutingKey = "k";
    EXPECT_EQ(text(ToJSON(d)),
              R"({"Acknowledger":{},"Headers":{"a":"x","b":1},"ContentType":"application/json",)"
              R"("ContentEncoding":"","DeliveryMode":0,"Priority":0,"CorrelationId":"",)"
              R"("ReplyTo":"","Expiration":"","MessageId":"","Timestamp":"1970-01-01T00:00:00Z",)"
              R"("Type":"","UserId":"","AppId":"","ConsumerTag":"","MessageCount":0,)"
              R"("DeliveryTag":42,"Redelivered":true,"Exchange":"ex","RoutingKey":"k","Body":null})");
    Delivery empty;
    EXPECT_THAT(text(ToJSON(empty)), HasSubstr(R"("Headers":null,)"));
    EXPECT_THAT(text(ToJSON(empty)), HasSubstr(R"("Timestamp":"0001-01-01T00:00:00Z",)"));
}

// Header strings hold whatever bytes arrived. The JSON forms must take them
// as they are (the writer puts U+FFFD for each bad byte), in keys, nested
// tables and arrays as well, and keep every number exact.
nlohmann::json binaryHeaders() {
    return nlohmann::json{
        {"bin", "\xff\xfe"},
        {"k\xc3", 1},
        {"neg", -5},
        {"big", uint64_t{18446744073709551615u}},
        {"nested", {{"a", nlohmann::json::array({"\x80ok", 2.5, true, nullptr})}}},
    };
}
constexpr char kBinaryHeadersJSON[] =
    R"("Headers":{"big":18446744073709551615,"bin":"\ufffd\ufffd","k\ufffd":1,"neg":-5,)"
    R"("nested":{"a":["\ufffdok",2.5,true,null]}})";

TEST(MQClient, JSONFormsTakeHeadersThatAreNotUTF8) {
    Delivery d;
    d.Headers = binaryHeaders();
    platform::amqp::Return r;
    r.Headers = binaryHeaders();
    EXPECT_THAT(text(ToJSON(d)), HasSubstr(kBinaryHeadersJSON));
    EXPECT_THAT(text(ToJSON(r)), HasSubstr(kBinaryHeadersJSON));
}

// A channel whose every answer is scripted, for the paths a broker will not
// take on request.
class FakeChannel final : public amqpChannel {
public:
    Err closeErr, cancelErr, consumeErr, publishErr, qosErr;
    std::shared_ptr<DeliveryStream> stream = std::make_shared<DeliveryStream>();
    std::atomic<bool> closed{false};
    std::atomic<int> cancels{0};

    Err Close() override {
        closed = true;
        return closeErr;
    }
    Err Qos(const Context&, uint16_t prefetchCount) override {
        std::lock_guard lk(mu_);
        calls_.push_back("qos " + std::to_string(prefetchCount));
        return qosErr;
    }
    errors::Result<platform::amqp::Consumer> Consume(const Context& ctx, const std::string&,
                                                     const std::string& tag, bool, bool, bool,
                                                     bool) override {
        {
            std::lock_guard lk(mu_);
            consumed_.push_back(ctx);
            calls_.push_back("consume");
        }
        if (consumeErr) return errors::Fail(consumeErr);
        return platform::amqp::Consumer{stream, tag};
    }
    Err Cancel(const Context&, const std::string&, bool) override {
        ++cancels;
        return cancelErr;
    }
    Err ExchangeDeclare(const Context&, const std::string&, const std::string&, bool, bool, bool,
                        bool) override {
        return {};
    }
    bool IsClosed() const override { return closed; }
    // Where the client takes returned messages from; set by NewClient.
    std::shared_ptr<ReturnStream> returns;
    void NotifyReturn(std::shared_ptr<ReturnStream> q) override { returns = std::move(q); }
    Err PublishWithContext(const Context&, const std::string&, const std::string&, bool, bool,
                           platform::amqp::Publishing) override {
        ++pubs;
        return publishErr;
    }
    std::atomic<int> pubs{0};
    Err QueueBind(const Context&, const std::string&, const std::string&, const std::string&,
                  bool) override {
        return {};
    }
    errors::Result<platform::amqp::QueueInfo> QueueDeclare(const Context&, const std::string& n,
                                                           bool, bool, bool, bool) override {
        return platform::amqp::QueueInfo{n, 0, 0};
    }

    // The contexts that consumers were started with.
    std::vector<Context> Consumed() {
        std::lock_guard lk(mu_);
        return consumed_;
    }
    // The prefetch settings ("qos <count>") and consumer starts ("consume"),
    // in order.
    std::vector<std::string> Calls() {
        std::lock_guard lk(mu_);
        return calls_;
    }

private:
    std::mutex mu_;
    std::vector<Context> consumed_;
    std::vector<std::string> calls_;
};

// Polls until pred holds or the limit passes; pred's last answer.
bool eventually(const std::function<bool()>& pred, Duration limit = 15s) {
    auto until = Clock::now() + limit;
    while (!pred() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return pred();
}

class FakeConnection final : public amqpConnection {
public:
    Err closeErr;
    std::atomic<bool> closed{false};
    Err Close() override {
        closed = true;
        return closeErr;
    }
    bool IsClosed() const override { return closed; }
};

// A dial that hands out a fresh fake channel each time, over one fake
// connection; prepare, when given, sets up each new channel (n: how many
// came before it).
class ChannelPerDial {
public:
    explicit ChannelPerDial(std::function<void(FakeChannel&, size_t n)> prepare = {})
        : prepare_(std::move(prepare)) {}
    getChannelFunc Dial() {
        return [this](const Context&, const std::string&) -> errors::Result<Dialed> {
            auto ch = std::make_shared<FakeChannel>();
            std::lock_guard lk(mu_);
            if (prepare_) prepare_(*ch, channels_.size());
            channels_.push_back(ch);
            return Dialed{conn_, ch};
        };
    }
    std::vector<std::shared_ptr<FakeChannel>> Channels() {
        std::lock_guard lk(mu_);
        return channels_;
    }

private:
    std::function<void(FakeChannel&, size_t)> prepare_;
    std::shared_ptr<FakeConnection> conn_ = std::make_shared<FakeConnection>();
    std::mutex mu_;
    std::vector<std::shared_ptr<FakeChannel>> channels_;
};

TEST(MQClient, CloseGathersEveryFailureInOrder) {
    auto ch = std::make_shared<FakeChannel>();
    auto conn = std::make_shared<FakeConnection>();
    ch->cancelErr = Err::Text("cancel refused");
    ch->closeErr = Err::Text("channel close refused");
    conn->closeErr = Err::Text("connection close refused");
    auto cfg = std::make_shared<Config>();
    cfg->Host = "fake";
    cfg->Timeout = 100ms;
    cfg->getChannel = [&](const Context&, const std::string&) -> errors::Result<Dialed> {
        return Dialed{conn, ch};
    };
    auto c = NewClient(cfg, nullptr, nullptr);
    ASSERT_TRUE(c.has_value());
    SubOptions o;
    o.ConsumerTag = "t";
    o.Handler = [](const Context&, const Delivery&) { return Err(); };
    ASSERT_FALSE((*c)->Sub(bg(), &o));

    Err e = (*c)->Close();
    const errors::Error* rec = errors::AsRecord(e);
    ASSERT_NE(rec, nullptr) << e.Text();
    EXPECT_EQ(rec->Msg, "errors while closing client");
    ASSERT_EQ(rec->Errors.size(), 2u);
    EXPECT_EQ(rec->Errors[0]->Msg, "unable to close channel flow");
    EXPECT_EQ(rec->Errors[0]->Inner->Msg, "cancel refused");
    EXPECT_EQ(rec->Errors[1]->Msg, "errors while closing client");
    ASSERT_EQ(rec->Errors[1]->Errors.size(), 2u);
    EXPECT_EQ(rec->Errors[1]->Errors[0]->Msg, "unable to close channel");
    EXPECT_EQ(rec->Errors[1]->Errors[1]->Msg, "unable to close connection");
    EXPECT_EQ(ch->cancels, 1);
    EXPECT_TRUE(ch->closed);
    EXPECT_TRUE(conn->closed);
}

// The listener turns a returned message into a log entry on its own thread,
// where nothing would catch an exception.
TEST(MQClient, ReturnedMessageWithBinaryHeadersIsLogged) {
    auto ch = std::make_shared<FakeChannel>();
    auto conn = std::make_shared<FakeConnection>();
    auto log = std::make_shared<CaptureLog>();
    auto cfg = std::make_shared<Config>();
    cfg->Host = "fake";
    cfg->getChannel = [&](const Context&, const std::string&) -> errors::Result<Dialed> {
        return Dialed{conn, ch};
    };
    auto c = NewClient(cfg, log, nullptr);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(ch->returns);
    platform::amqp::Return r;
    r.ReplyCode = 312;
    r.ReplyText = "NO_ROUTE";
    r.Headers = binaryHeaders();
    r.Body = "\xff";
    ch->returns->Push(r);

    auto entries = log->WaitFor(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].msg, "unable to publish message to AMQP queue");
    EXPECT_THAT(text(entries[0].fields.at("return")), HasSubstr(kBinaryHeadersJSON));
    EXPECT_THAT(text(entries[0].fields.at("return")), HasSubstr(R"("Body":"/w=="})"));
    EXPECT_EQ(text(entries[0].fields.at("return_body")), R"("\ufffd")");
    EXPECT_FALSE((*c)->Close());
}

TEST(MQClient, FailuresAreCountedAndClosedClientsCountNothing) {
    TestTelemetry tt;
    auto ch = std::make_shared<FakeChannel>();
    auto conn = std::make_shared<FakeConnection>();
    ch->publishErr = Err::Text("write failed");
    ch->consumeErr = Err::Text("refused");
    auto cfg = std::make_shared<Config>();
    cfg->Host = "fake:5672";
    cfg->getChannel = [&](const Context&, const std::string&) -> errors::Result<Dialed> {
        return Dialed{conn, ch};
    };
    auto c = NewClient(cfg, nullptr, tt.Tel);
    ASSERT_TRUE(c.has_value());
    Err e = (*c)->Pub(bg(), jsonMessage("{}"));
    EXPECT_EQ(errors::AsRecord(e)->Msg, "unable to publish to message queue");
    SubOptions o;
    o.Handler = [](const Context&, const Delivery&) { return Err(); };
    EXPECT_TRUE((*c)->Sub(bg(), &o));
    EXPECT_EQ(tt.Count("mq_errors", "amqp", "pub"), 1u);
    EXPECT_EQ(tt.Count("mq_pubs", "amqp", "pub"), 0u);
    EXPECT_EQ(tt.Latencies("amqp", "pub"), 1u);
    EXPECT_EQ(tt.Count("mq_errors", "amqp", "sub"), 1u);
    EXPECT_EQ(tt.Count("mq_subs", "amqp", "sub"), 0u);
    ASSERT_EQ(tt.Spans("pub").size(), 1u);
    EXPECT_EQ(TagText(tt.Spans("pub")[0], "peer.hostname"), "fake:5672");

    ASSERT_FALSE((*c)->Close());
    ch->publishErr = nullptr;
    EXPECT_TRUE((*c)->Pub(bg(), jsonMessage("{}")));
    EXPECT_EQ(tt.Count("mq_errors", "amqp", "pub"), 1u);
    EXPECT_EQ(tt.Count("mq_pubs", "amqp", "pub"), 0u);
    EXPECT_EQ(tt.Latencies("amqp", "pub"), 1u);
}

TEST(MQClient, SubValidatesAndReportsConsumeFailures) {
    auto ch = std::make_shared<FakeChannel>();
    auto conn = std::make_shared<FakeConnection>();
    auto cfg = std::make_shared<Config>();
    cfg->Host = "fake";
    cfg->getChannel = [&](const Context&, const std::string&) -> errors::Result<Dialed> {
        return Dialed{conn, ch};
    };
    auto c = NewClient(cfg, nullptr, nullptr);
    ASSERT_TRUE(c.has_value());
    Err e = (*c)->Sub(bg(), nullptr);
    EXPECT_EQ(errors::AsRecord(e)->Msg, "invalid subscribe options");
    SubOptions o;
    e = (*c)->Sub(bg(), &o);  // no handler
    EXPECT_EQ(errors::AsRecord(e)->Msg, "invalid subscribe options");
    o.Handler = [](const Context&, const Delivery&) { return Err(); };
    // Without its prefetch count no consumer starts.
    ch->qosErr = Err::Text("Exception (540) Reason: \"NOT_IMPLEMENTED\"");
    e = (*c)->Sub(bg(), &o);
    ASSERT_TRUE(errors::Has(e, errors::ErrMQ));
    EXPECT_EQ(errors::AsRecord(e)->Msg, "unable to consume queue");
    EXPECT_THAT(e.Text(), HasSubstr("NOT_IMPLEMENTED"));
    EXPECT_TRUE(ch->Consumed().empty());
    ch->qosErr = nullptr;
    ch->consumeErr = Err::Text("Exception (404) Reason: \"NOT_FOUND\"");
    e = (*c)->Sub(bg(), &o);
    ASSERT_TRUE(errors::Has(e, errors::ErrMQ));
    EXPECT_EQ(errors::AsRecord(e)->Msg, "unable to consume queue");
    EXPECT_THAT(e.Text(), HasSubstr("NOT_FOUND"));
    // No consumer started, so Close asks nothing of the broker.
    EXPECT_FALSE((*c)->Close());
    EXPECT_EQ(ch->cancels, 0);
}

// Every channel gets its prefetch count before its consumer starts, the
// first and each one a redial opens: the worker limit, 0 counting as 1, and
// at most the protocol's 65535.
TEST(MQClient, PrefetchCountIsTheWorkerLimitOnEveryChannel) {
    struct Case {
        uint64_t workers;
        std::string qos;
    };
    for (const Case& tc : {Case{0, "qos 1"}, Case{1, "qos 1"}, Case{8192, "qos 8192"},
                           Case{65535, "qos 65535"}, Case{65536, "qos 65535"},
                           Case{UINT64_MAX, "qos 65535"}}) {
        SCOPED_TRACE(tc.workers);
        ChannelPerDial dials;
        auto cfg = std::make_shared<Config>();
        cfg->Host = "fake";
        cfg->MaxWorkers = tc.workers;
        cfg->Timeout = 5s;
        cfg->getChannel = dials.Dial();
        auto c = NewClient(cfg, nullptr, nullptr);
        ASSERT_TRUE(c.has_value());
        SubOptions o;
        o.Handler = [](const Context&, const Delivery&) { return Err(); };
        ASSERT_FALSE((*c)->Sub(bg(), &o));
        const std::vector<std::string> want{tc.qos, "consume"};
        EXPECT_EQ(dials.Channels().at(0)->Calls(), want);

        dials.Channels().at(0)->stream->Close();
        ASSERT_TRUE(eventually([&] {
            auto chs = dials.Channels();
            return chs.size() == 2 && !chs[1]->Consumed().empty();
        }));
        EXPECT_EQ(dials.Channels().at(1)->Calls(), want);
        EXPECT_FALSE((*c)->Close());
    }
}

// The host repeats a failed Sub every reconnect delay while the broker is
// away: a Sub that started no consumer must let go of its context at once.
// One that started a consumer keeps it across a redial, whose new loop takes
// the subscription over, and lets go when its last loop ends.
TEST(MQClient, SubscriptionsAreHeldOnlyWhileTheirLoopRuns) {
    ChannelPerDial dials([](FakeChannel& ch, size_t n) {
        if (n == 0) ch.consumeErr = Err::Text("Exception (404) Reason: \"NOT_FOUND\"");
    });
    auto dialed = [&] { return dials.Channels(); };
    auto cfg = std::make_shared<Config>();
    cfg->Host = "fake";
    cfg->Timeout = 5s;
    cfg->getChannel = dials.Dial();
    auto c = NewClient(cfg, nullptr, nullptr);
    ASSERT_TRUE(c.has_value());
    auto first = dialed().at(0);
    auto [subCtx, subCancel] = platform::WithCancel(bg());
    Inbox in;
    SubOptions o;
    o.NoAck = true;
    o.Handler = in.Handler();

    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*c)->Sub(subCtx, &o));
    EXPECT_EQ((*c)->Subscriptions(), 0u);
    ASSERT_EQ(first->Consumed().size(), 5u);
    for (const Context& ctx : first->Consumed()) EXPECT_TRUE(ctx.Done());

    first->consumeErr = nullptr;
    ASSERT_FALSE((*c)->Sub(subCtx, &o));
    EXPECT_EQ((*c)->Subscriptions(), 1u);
    EXPECT_FALSE(first->Consumed().back().Done());

    // The broker ends the stream: the client redials and consumes again.
    first->stream->Close();
    ASSERT_TRUE(eventually([&] {
        auto chs = dialed();
        return chs.size() == 2 && chs[1]->Consumed().size() == 1;
    }));
    auto second = dialed().at(1);
    Delivery d;
    d.Body = "after the redial";
    second->stream->Push(std::move(d));
    auto seen = in.WaitSeen(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].d.Body, "after the redial");
    EXPECT_EQ((*c)->Subscriptions(), 1u);
    EXPECT_FALSE(second->Consumed().at(0).Done());

    // The caller ends the subscription: its loop ends and the client lets go.
    subCancel();
    EXPECT_TRUE(eventually([&] { return (*c)->Subscriptions() == 0; }));
    EXPECT_FALSE((*c)->Close());
}

// Runs fn on a thread of its own and waits for it up to the limit. A hang
// leaves the test nothing to go on with: it is reported and the process ends.
void mustFinish(const std::function<void()>& fn, Duration limit, const char* what) {
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread t([&] {
        fn();
        done.set_value();
    });
    if (finished.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "hung: %s\n", what);
        std::abort();
    }
    t.join();
}

// A client over the fake channel; every dial returns the same pair.
std::shared_ptr<Client> fakeClient(std::shared_ptr<FakeChannel> ch, uint64_t workers) {
    auto conn = std::make_shared<FakeConnection>();
    auto cfg = std::make_shared<Config>();
    cfg->Host = "fake";
    cfg->MaxWorkers = workers;
    cfg->Timeout = 5s;
    cfg->getChannel = [conn, ch](const Context&, const std::string&) -> errors::Result<Dialed> {
        return Dialed{conn, ch};
    };
    auto c = NewClient(cfg, nullptr, nullptr);
    return c ? *c : nullptr;
}

// The owner may end a subscription and subscribe again at any time; the
// loop that ends must not hold up the one that starts, nor Pub and Close.
TEST(MQClient, SubAgainRightAfterTheSubscriptionEnds) {
    auto ch = std::make_shared<FakeChannel>();
    auto c = fakeClient(ch, 1);
    ASSERT_TRUE(c);
    SubOptions o;
    o.NoAck = true;
    o.Handler = [](const Context&, const Delivery&) { return Err(); };
    mustFinish(
        [&] {
            for (int i = 0; i < 300; ++i) {
                auto [ctx, cancel] = platform::WithCancel(bg());
                ASSERT_FALSE(c->Sub(ctx, &o));
                cancel();
                ASSERT_FALSE(c->Pub(bg(), jsonMessage("{}")));
            }
            EXPECT_FALSE(c->Close());
        },
        60s, "Sub after the end of a subscription");
}

// Every delivery that has a slot starts at once, whatever the others do: a
// handler that waits for a later delivery of its own client must see it.
TEST(MQClient, DeliveryWithASlotStartsWhileOthersBlock) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto ch = std::make_shared<FakeChannel>();
        auto c = fakeClient(ch, 3);
        ASSERT_TRUE(c);
        Gate gate;
        Inbox in;
        SubOptions o;
        o.NoAck = true;
        o.Handler = in.Handler([&](const Context&, const Delivery& d) {
            if (d.Body == "blocked") gate.Wait();
            return Err();
        });
        ASSERT_FALSE(c->Sub(bg(), &o));
        for (const char* body : {"quick", "quick", "blocked", "quick", "blocked", "target"}) {
            Delivery d;
            d.Body = body;
            ch->stream->Push(std::move(d));
        }
        bool started = in.WaitBody("target", 10s).has_value();
        gate.Open();
        EXPECT_TRUE(started) << "a delivery with a free slot waited for a blocked handler";
        EXPECT_FALSE(c->Close());
    }
}

// A client with no subscription has no delivery loop to redial: a publish
// that finds the connection gone fails and starts a redial in the
// background, one attempt per reconnect delay at most, after which
// publishes go through again. Close ends a redial that waits.
TEST(MQClient, ClientWithoutSubscriptionRedialsWhenAPublishFindsItClosed) {
    struct Case {
        Duration delay;
        int failedDials;  // before the broker is back; -1: never
    };
    for (Case tc : {Case{1h, -1}, Case{10ms, 3}}) {
        SCOPED_TRACE(tc.failedDials);
        auto conn = std::make_shared<FakeConnection>();
        auto lost = std::make_shared<FakeChannel>();
        auto fresh = std::make_shared<FakeChannel>();
        std::atomic<int> dials{0};
        auto cfg = std::make_shared<Config>();
        cfg->Host = "fake";
        cfg->ReconnectDelay = tc.delay;
        cfg->getChannel = [&](const Context&, const std::string&) -> errors::Result<Dialed> {
            int n = dials++;
            if (n == 0) return Dialed{conn, lost};
            if (tc.failedDials < 0 || n <= tc.failedDials) return errors::Fail(Err::Text("refused"));
            return Dialed{std::make_shared<FakeConnection>(), fresh};
        };
        auto c = NewClient(cfg, nullptr, nullptr);
        ASSERT_TRUE(c.has_value());
        lost->closed = true;
        lost->publishErr = platform::amqp::ErrClosed();

        EXPECT_TRUE((*c)->Pub(bg(), jsonMessage("finds it closed")));
        if (tc.failedDials < 0) {
            ASSERT_TRUE(eventually([&] { return dials == 2; }));
            for (int i = 0; i < 20; ++i) EXPECT_TRUE((*c)->Pub(bg(), jsonMessage("meanwhile")));
            EXPECT_EQ(dials, 2);  // the next attempt is an hour away
        } else {
            ASSERT_TRUE(eventually([&] { return !(*c)->Pub(bg(), jsonMessage("back")); }));
            EXPECT_EQ(dials, tc.failedDials + 2);
            EXPECT_GE(fresh->pubs, 1);
        }
        mustFinish([&] { EXPECT_FALSE((*c)->Close()); }, 30s, "Close during a redial");
    }
}

// Each delivery is settled through its acknowledger; one without (as the
// fake channel sends) fails, and that failure reaches the error handler with
// the delivery. With NoAck the client settles nothing, whatever the handler
// returns.
TEST(MQClient, SettlementFollowsNoAck) {
    for (bool noAck : {false, true}) {
        SCOPED_TRACE(noAck);
        auto ch = std::make_shared<FakeChannel>();
        auto conn = std::make_shared<FakeConnection>();
        auto cfg = std::make_shared<Config>();
        cfg->Host = "fake";
        cfg->MaxWorkers = 2;
        cfg->Timeout = 5s;
        cfg->getChannel = [&](const Context&, const std::string&) -> errors::Result<Dialed> {
            return Dialed{conn, ch};
        };
        auto c = NewClient(cfg, nullptr, nullptr);
        ASSERT_TRUE(c.has_value());
        Inbox in;
        SubOptions o;
        o.NoAck = noAck;
        o.Handler = in.Handler([](const Context&, const Delivery& d) {
            return d.Body == "bad" ? Err::Text("handler failed") : Err();
        });
        o.ErrorHandler = in.OnError();
        ASSERT_FALSE((*c)->Sub(bg(), &o));
        for (const char* body : {"good", "bad"}) {
            Delivery d;
            d.Body = body;
            ch->stream->Push(std::move(d));
        }
        ASSERT_EQ(in.WaitSeen(2).size(), 2u);
        // A slot is given back only after the settlement and its error
        // handler.
        auto until = Clock::now() + 15s;
        while ((*c)->Workers() > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
        ASSERT_EQ((*c)->Workers(), 0u);
        auto errs = in.WaitErrors(noAck ? 0 : 2, 0s);
        if (noAck) {
            EXPECT_TRUE(errs.empty());
        } else {
            ASSERT_EQ(errs.size(), 2u);
            std::set<std::string> bodies;
            for (const auto& [d, e] : errs) {
                ASSERT_TRUE(d.has_value());
                bodies.insert(d->Body);
                EXPECT_EQ(e.Text(), "delivery not initialized");
            }
            EXPECT_EQ(bodies, (std::set<std::string>{"good", "bad"}));
        }
        EXPECT_FALSE((*c)->Close());
    }
}

// ---- against the real broker ----

class MQIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = UniqueName("mq-test");
        log_ = std::make_shared<CaptureLog>();
    }

    std::shared_ptr<Config> config(const std::string& host = rabbitmq::Host()) {
        auto c = std::make_shared<Config>();
        c->Host = host;
        c->User = "tarnvale";
        c->Password = "tarnvale-test";
        c->MaxWorkers = 4;
        c->Timeout = 3s;
        c->ReconnectDelay = 200ms;
        c->Exchange = name_;
        c->ExchangeType = "direct";
        c->Queue = name_;
        c->Durable = true;
        c->NoWait = true;
        c->BindingKey = name_ + ".key";
        return c;
    }

    std::shared_ptr<Client> client(std::shared_ptr<Config> cfg) {
        auto c = NewClient(cfg, log_, tel_);
        EXPECT_TRUE(c.has_value()) << c.error().Text();
        return c ? *c : nullptr;
    }

    // Records every connection a config dials, with the default dial.
    void recordDials(Config& cfg, Duration heartbeat = platform::amqp::kDefaultHeartbeat) {
        cfg.getChannel = [this, heartbeat](const Context& ctx, const std::string& url) {
            auto d = DefaultDial(ctx, url, heartbeat);
            std::lock_guard lk(dialMu_);
            if (d) dialed_.push_back(*d);
            return d;
        };
    }

    // Messages ready in the test's queue (unacknowledged ones not counted).
    uint32_t depth(const std::string& url = rabbitmq::URL()) {
        auto c = platform::amqp::Dial(bg(), url);
        if (!c) return 9999;
        auto ch = (*c)->OpenChannel(bg());
        auto q = ch ? (*ch)->QueueDeclare(bg(), name_, true, false, false, false)
                    : errors::Result<platform::amqp::QueueInfo>(errors::Fail(ch.error()));
        (*c)->Close();
        return q ? q->Messages : 9999;
    }

    SubOptions options(Inbox& in, std::function<Err(const Context&, const Delivery&)> r = {}) {
        SubOptions o;
        o.ConsumerTag = "tag-" + name_;
        o.Handler = in.Handler(std::move(r));
        o.ErrorHandler = in.OnError();
        return o;
    }

    std::string name_;
    std::shared_ptr<CaptureLog> log_;
    std::shared_ptr<stats::Telemetry> tel_;
    std::mutex dialMu_;
    std::vector<Dialed> dialed_;
};

TEST_F(MQIntegration, RoundTripWithTheHandlersContext) {
    TestTelemetry tt;
    tel_ = tt.Tel;
    Inbox in;
    std::atomic<int> withSpan{0};
    auto cfg = config();
    cfg->Timeout = 5s;
    auto c = client(cfg);
    ASSERT_TRUE(c);
    SubOptions o = options(in, [&](const Context& ctx, const Delivery&) {
        auto sp = std::dynamic_pointer_cast<tr::Span>(ot::SpanFromContext(ctx));
        if (sp && sp->Operation() == "sub") ++withSpan;
        return Err();
    });
    ASSERT_FALSE(c->Sub(bg(), &o));
    // The second publish runs inside a span of the caller's.
    auto parent = tt.Tel->Tracer->StartSpan("caller");
    ASSERT_FALSE(c->Pub(bg(), jsonMessage(R"({"n":1})")));
    Message second = jsonMessage(R"({"n":2})");
    second.AppId = "publisher-1";
    second.MessageId = "2";
    ASSERT_FALSE(c->Pub(ot::ContextWithSpan(bg(), parent), second));

    auto seen = in.WaitSeen(2);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.d.ContentType, "application/json");
        EXPECT_EQ(s.d.DeliveryMode, 0);
        EXPECT_EQ(s.d.Priority, 0);
        EXPECT_TRUE(s.d.Headers.is_null());
        EXPECT_EQ(s.d.Exchange, name_);
        EXPECT_EQ(s.d.RoutingKey, name_ + ".key");
        EXPECT_EQ(s.d.ConsumerTag, "tag-" + name_);
        // The identifiers given travel with their message only.
        const bool withIDs = s.d.Body == R"({"n":2})";
        EXPECT_EQ(s.d.AppId, withIDs ? "publisher-1" : "");
        EXPECT_EQ(s.d.MessageId, withIDs ? "2" : "");
        // A fresh version-4 UUID per delivery.
        ASSERT_EQ(s.traceID.size(), 36u) << s.traceID;
        EXPECT_EQ(s.traceID[14], '4');
        EXPECT_NE(std::string("89ab").find(s.traceID[19]), std::string::npos);
        ASSERT_TRUE(s.deadline.has_value());
        EXPECT_LE(*s.deadline - s.at, 5s);
        EXPECT_GT(*s.deadline - s.at, 4s);
    }
    // Up to four run at once, so the order of the handlers is open.
    EXPECT_EQ((std::set<std::string>{seen[0].d.Body, seen[1].d.Body}),
              (std::set<std::string>{R"({"n":1})", R"({"n":2})"}));
    EXPECT_NE(seen[0].traceID, seen[1].traceID);
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(depth(), 0u);

    EXPECT_EQ(withSpan, 2);
    auto pubs = tt.Spans("pub");
    auto subs = tt.Spans("sub");
    ASSERT_EQ(pubs.size(), 2u);
    ASSERT_EQ(subs.size(), 2u);
    for (const auto& sp : {pubs[0], pubs[1], subs[0], subs[1]}) {
        EXPECT_EQ(TagText(sp, "span.kind"), "client");
        EXPECT_EQ(TagText(sp, "peer.service"), "amqp");
        EXPECT_EQ(TagText(sp, "peer.hostname"), rabbitmq::Host());
    }
    EXPECT_EQ(pubs[0].ParentSpanID, 0);
    EXPECT_EQ(pubs[1].ParentSpanID, tr::AsSpanContext(parent->Context())->SpanID);
    EXPECT_EQ(pubs[1].Context.TraceID, tr::AsSpanContext(parent->Context())->TraceID);
    EXPECT_EQ(tt.Count("mq_pubs", "amqp", "pub"), 2u);
    EXPECT_EQ(tt.Count("mq_subs", "amqp", "sub"), 1u);
    EXPECT_EQ(tt.Count("mq_dels", "amqp", "sub"), 2u);
    EXPECT_EQ(tt.Count("mq_errors", "amqp", "pub") + tt.Count("mq_errors", "amqp", "sub"), 0u);
    EXPECT_EQ(tt.Latencies("amqp", "pub"), 2u);
    EXPECT_EQ(tt.Latencies("amqp", "sub"), 2u);
}

TEST_F(MQIntegration, ReturnedMessageIsLogged) {
    auto c = client(config());
    ASSERT_TRUE(c);
    // Without its queue the routing key reaches nobody.
    ASSERT_FALSE(Node::Shared().DeleteQueue(name_));
    ASSERT_FALSE(c->Pub(bg(), jsonMessage(R"({"lost":true})")));
    auto entries = log_->WaitFor(1);
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.level, logger::LvlError);
    EXPECT_EQ(e.msg, "unable to publish message to AMQP queue");
    EXPECT_FALSE(e.err);
    ASSERT_EQ(e.fields.size(), 3u);
    EXPECT_EQ(text(e.fields.at("procedure")), R"("pub")");
    EXPECT_EQ(text(e.fields.at("return_body")), R"("{\"lost\":true}")");
    EXPECT_EQ(text(e.fields.at("return")),
              R"({"ReplyCode":312,"ReplyText":"NO_ROUTE","Exchange":")" + name_ +
                  R"(","RoutingKey":")" + name_ +
                  R"(.key","ContentType":"application/json","ContentEncoding":"","Headers":null,)"
                  R"("DeliveryMode":0,"Priority":0,"CorrelationId":"","ReplyTo":"","Expiration":"",)"
                  R"("MessageId":"","Timestamp":"0001-01-01T00:00:00Z","Type":"","UserId":"",)"
                  R"("AppId":"","Body":"eyJsb3N0Ijp0cnVlfQ=="})");
    EXPECT_FALSE(c->Close());
}

TEST_F(MQIntegration, AckOnSuccessRejectWithoutRequeueOnFailure) {
    Inbox in;
    auto c = client(config());
    ASSERT_TRUE(c);
    SubOptions o = options(in, [](const Context&, const Delivery& d) {
        return d.Body == "bad" ? Err::Text("handler failed") : Err();
    });
    ASSERT_FALSE(c->Sub(bg(), &o));
    ASSERT_FALSE(c->Pub(bg(), jsonMessage("ok")));
    ASSERT_FALSE(c->Pub(bg(), jsonMessage("bad")));
    ASSERT_EQ(in.WaitSeen(2).size(), 2u);
    ASSERT_TRUE(in.WaitReturned(2));
    // Unsettled deliveries would return to the queue when the channel closes.
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(depth(), 0u);
    EXPECT_EQ(in.WaitSeen(3, 1s).size(), 2u);
    EXPECT_TRUE(in.WaitErrors(1, 0s).empty());  // a handler's error never reaches it
}

TEST_F(MQIntegration, FailureAskingForRequeueIsOfferedAgain) {
    Inbox in;
    std::atomic<int> calls{0};
    auto c = client(config());
    ASSERT_TRUE(c);
    // The first offer fails for want of time, the second succeeds; a plain
    // failure of the same record is dropped as before.
    SubOptions o = options(in, [&](const Context&, const Delivery& d) -> Err {
        Err late = errors::New(errors::ErrState, "unable to lock shared state");
        if (d.Body == "late" && ++calls == 1) return errors::Requeued(late);
        if (d.Body == "bad") return late;
        return Err();
    });
    ASSERT_FALSE(c->Sub(bg(), &o));
    ASSERT_FALSE(c->Pub(bg(), jsonMessage("late")));
    auto seen = in.WaitSeen(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].d.Body, "late");
    EXPECT_TRUE(seen[1].d.Redelivered);
    ASSERT_FALSE(c->Pub(bg(), jsonMessage("bad")));
    ASSERT_EQ(in.WaitSeen(3).size(), 3u);
    ASSERT_TRUE(in.WaitReturned(3));
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(depth(), 0u);
    EXPECT_EQ(in.WaitSeen(4, 1s).size(), 3u);
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(MQIntegration, FailedAckGoesToTheErrorHandler) {
    Inbox in;
    Gate gate;
    std::atomic<int> calls{0};
    auto c = client(config());
    ASSERT_TRUE(c);
    SubOptions o = options(in, [&](const Context&, const Delivery&) {
        if (++calls == 1) gate.Wait();
        return Err();
    });
    ASSERT_FALSE(c->Sub(bg(), &o));
    ASSERT_FALSE(c->Pub(bg(), jsonMessage("held")));
    ASSERT_EQ(in.WaitSeen(1).size(), 1u);
    ASSERT_FALSE(Node::Shared().CloseConsumerConnection(name_));
    gate.Open();

    auto errs = in.WaitErrors(1);
    ASSERT_EQ(errs.size(), 1u);
    ASSERT_TRUE(errs[0].first.has_value());
    EXPECT_EQ(errs[0].first->Body, "held");
    EXPECT_THAT(errs[0].second.Text(), HasSubstr("Exception (320)"));
    // The client dialled again and the broker offers the message once more.
    auto seen = in.WaitSeen(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].d.Body, "held");
    EXPECT_TRUE(seen[1].d.Redelivered);
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(depth(), 0u);
}

// Tracks how many handlers run at once.
struct Concurrency {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    int peak = 0;
    std::vector<std::string> order;

    // Holds each handler until target handlers run together (or a time
    // limit passes), so that a limit below target shows as a lower peak.
    Err Enter(const Delivery& d, int target) {
        std::unique_lock lk(mu);
        order.push_back(d.Body);
        peak = std::max(peak, ++running);
        cv.notify_all();
        cv.wait_for(lk, 3s, [&] { return running >= target; });
        lk.unlock();
        std::this_thread::sleep_for(20ms);
        lk.lock();
        --running;
        return {};
    }
};

TEST_F(MQIntegration, MaxWorkersBoundsDeliveriesAtOnce) {
    for (uint64_t limit : {1u, 3u}) {
        SCOPED_TRACE(limit);
        name_ = UniqueName("mq-workers");
        Concurrency cc;
        Inbox in;
        auto cfg = config();
        cfg->MaxWorkers = limit;
        auto c = client(cfg);
        ASSERT_TRUE(c);
        constexpr int kMessages = 9;
        for (int i = 0; i < kMessages; ++i) ASSERT_FALSE(c->Pub(bg(), jsonMessage(std::to_string(i))));
        SubOptions o = options(in, [&](const Context&, const Delivery& d) {
            return cc.Enter(d, static_cast<int>(limit));
        });
        ASSERT_FALSE(c->Sub(bg(), &o));
        ASSERT_EQ(in.WaitSeen(kMessages, 60s).size(), static_cast<size_t>(kMessages));
        EXPECT_FALSE(c->Close());
        std::lock_guard lk(cc.mu);
        EXPECT_EQ(cc.peak, static_cast<int>(limit));
        if (limit == 1) {
            EXPECT_THAT(cc.order, ::testing::ElementsAre("0", "1", "2", "3", "4", "5", "6", "7", "8"));
        }
    }
}

// A deep queue and slow handlers: the broker sends no more deliveries ahead
// than the worker limit, so the rest stays ready in the queue instead of
// waiting in the process; the same holds for the channel a redial opens.
TEST_F(MQIntegration, DeliveriesHeldAreBoundedByTheWorkersAlsoAfterARedial) {
    constexpr int kMessages = 60, kWorkers = 3;
    Inbox in;
    Gate gate;
    auto cfg = config();
    cfg->MaxWorkers = kWorkers;
    cfg->Timeout = 1s;  // how long the redial waits for the handlers it leaves behind
    auto c = client(cfg);
    ASSERT_TRUE(c);
    for (int i = 0; i < kMessages; ++i) ASSERT_FALSE(c->Pub(bg(), jsonMessage(std::to_string(i))));
    SubOptions o = options(in, [&](const Context&, const Delivery&) {
        gate.Wait();
        return Err();
    });
    // Messages the broker has handed to the client and not yet seen settled,
    // sampled a few times while the handlers wait.
    auto heldByTheClient = [&] {
        std::set<uint32_t> held;
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(200ms);
            held.insert(kMessages - depth());
        }
        return held;
    };
    ASSERT_FALSE(c->Sub(bg(), &o));
    ASSERT_EQ(in.WaitSeen(kWorkers).size(), static_cast<size_t>(kWorkers));
    EXPECT_EQ(heldByTheClient(), std::set<uint32_t>{kWorkers});

    // The handlers of the lost channel still wait; the new channel's
    // deliveries start beside them, and again no more than the limit.
    ASSERT_FALSE(Node::Shared().CloseConsumerConnection(name_));
    ASSERT_EQ(in.WaitSeen(2 * kWorkers, 30s).size(), static_cast<size_t>(2 * kWorkers));
    EXPECT_EQ(heldByTheClient(), std::set<uint32_t>{kWorkers});

    gate.Open();
    // The first three come again, their settlement lost with the channel.
    auto seen = in.WaitSeen(kMessages + kWorkers, 60s);
    std::set<std::string> bodies;
    for (const auto& s : seen) bodies.insert(s.d.Body);
    EXPECT_EQ(bodies.size(), static_cast<size_t>(kMessages));
    EXPECT_EQ(in.FailedSettlements().size(), static_cast<size_t>(kWorkers));
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(depth(), 0u);
}

// Sets state/lock_retry_delay, the longest a delivery waits for a free slot,
// for the life of the object.
class RetryDelay {
public:
    explicit RetryDelay(const char* d) { ::tarnvale::config::Set(kKey, d); }
    ~RetryDelay() { ::tarnvale::config::ResetForTest(); }

private:
    static constexpr char kKey[] = "brevanto/service/tarnvale/state/lock_retry_delay";
};

// A slot that frees goes to the waiting delivery at once: with a retry delay
// of an hour, polling alone would not hand over a single one in time.
TEST_F(MQIntegration, FreedSlotWakesTheWaitingDelivery) {
    RetryDelay delay("1h");
    for (bool inOrder : {false, true}) {
        SCOPED_TRACE(inOrder);
        name_ = UniqueName("mq-wake");
        Inbox in;
        auto cfg = config();
        cfg->MaxWorkers = 1;
        auto c = client(cfg);
        ASSERT_TRUE(c);
        for (int i = 0; i < 5; ++i) ASSERT_FALSE(c->Pub(bg(), jsonMessage(std::to_string(i))));
        SubOptions o = options(in);
        o.InOrder = inOrder;
        ASSERT_FALSE(c->Sub(bg(), &o));
        EXPECT_EQ(in.WaitSeen(5, 30s).size(), 5u);
        EXPECT_FALSE(c->Close());
        EXPECT_EQ(depth(), 0u);
    }
}

// In order: one handler at a time, in the order of publication, however many
// slots are free; successes acknowledged and failures rejected as usual.
TEST_F(MQIntegration, InOrderHandsDeliveriesOverOneAfterAnother) {
    Inbox in;
    auto cfg = config();
    cfg->MaxWorkers = 8;
    auto c = client(cfg);
    ASSERT_TRUE(c);
    constexpr int kMessages = 20;
    std::vector<std::string> want;
    for (int i = 0; i < kMessages; ++i) {
        want.push_back(std::to_string(i));
        ASSERT_FALSE(c->Pub(bg(), jsonMessage(want.back())));
    }
    std::atomic<int> running{0}, peak{0};
    std::mutex mu;
    std::vector<std::string> order;
    SubOptions o = options(in, [&](const Context&, const Delivery& d) {
        int now = ++running;
        peak = std::max(peak.load(), now);
        {
            std::lock_guard lk(mu);
            order.push_back(d.Body);
        }
        // Time for a second handler to start beside this one, were it let.
        std::this_thread::sleep_for(5ms);
        --running;
        return d.Body == "7" ? Err::Text("handler failed") : Err();
    });
    o.InOrder = true;
    ASSERT_FALSE(c->Sub(bg(), &o));
    ASSERT_EQ(in.WaitSeen(kMessages, 60s).size(), static_cast<size_t>(kMessages));
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(peak, 1);
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(order, want);
    }
    EXPECT_EQ(depth(), 0u);  // the failure was rejected, the rest acknowledged
    EXPECT_TRUE(in.WaitErrors(1, 0s).empty());
}

// Deliveries keep coming while the same client publishes without pause: its
// connection reads what the broker sends between the writes, not only when no
// write waits. The pace of deliveries depends on the cores that serve the
// publishing threads and the broker, so it is measured against a reference
// under the same load at the same time: a second consumer whose queue is fed
// by as many threads through a client of its own. Both consumers run alike;
// only the first one's connection carries its publishes too.
//
// Under such a flood the broker holds back deliveries for a while: to both
// consumers, or only to the one whose channel also carries publishes, with
// nothing waiting in that client's socket. Such pauses pass, so the client
// need only reach its count before the reference has handled many times as
// many; a client that stops reading while it publishes never does. A run in
// which the broker delivered too little to either side to tell is repeated.
TEST_F(MQIntegration, DeliveriesFlowWhileTheClientPublishes) {
    constexpr int kWanted = 1000, kPublishers = 4, kAttempts = 3;
    // The reference's count at which the client counts as starved: many
    // times what the reference was seen to get while the broker held back
    // the client's deliveries alone (a few thousand).
    constexpr int kStarved = 10 * kWanted;
    // The publishes of both sides together before a run gives up: enough
    // for the reference to reach kStarved at a tenth of its publishes.
    constexpr int kPublishLimit = 2 * 10 * kStarved;
    struct side {
        std::atomic<int> handled{0}, published{0};  // outlive the clients' handlers
        std::string name;
        std::shared_ptr<Client> consumer, publisher;
    };
    for (int attempt = 1;; ++attempt) {
        side self, ref;
        std::atomic<int> total{0};
        std::atomic<bool> failed{false};
        std::mutex failMu;
        std::string failure;
        auto done = [&] {
            return self.handled >= kWanted || ref.handled >= kStarved || total >= kPublishLimit ||
                   failed;
        };
        for (side* s : {&self, &ref}) {
            s->name = name_ = UniqueName("mq-flow");
            auto cfg = config();
            // A prefetch window that holds what the client must take, so
            // that the run measures its reading while it writes. A smaller
            // one would measure how long its acknowledgements wait behind
            // its own publishes at the broker, which under such a flood
            // takes seconds.
            cfg->MaxWorkers = 2 * kWanted;
            s->consumer = client(cfg);
            ASSERT_TRUE(s->consumer);
            s->publisher = s == &self ? s->consumer : client(config());
            ASSERT_TRUE(s->publisher);
            SubOptions o;
            o.ConsumerTag = "tag-" + s->name;
            o.Handler = [s](const Context&, const Delivery&) {
                ++s->handled;
                return Err();
            };
            ASSERT_FALSE(s->consumer->Sub(bg(), &o));
        }
        std::vector<std::thread> pubs;
        for (side* s : {&self, &ref}) {
            for (int i = 0; i < kPublishers; ++i) {
                pubs.emplace_back([&, s] {
                    while (!done()) {
                        if (Err e = s->publisher->Pub(bg(), jsonMessage("{}"))) {
                            std::lock_guard lk(failMu);
                            if (!failed.exchange(true)) failure = e.Text();
                            break;
                        }
                        ++s->published;
                        ++total;
                    }
                });
            }
        }
        for (auto& t : pubs) t.join();
        EXPECT_FALSE(failed) << "a publish failed: " << failure;
        int own = self.handled, reference = ref.handled;
        std::string report = "attempt " + std::to_string(attempt) + ": handled " +
                             std::to_string(own) + " of " + std::to_string(self.published) +
                             " published through the consumer, " + std::to_string(reference) +
                             " of " + std::to_string(ref.published) +
                             " published through another client";
        for (side* s : {&self, &ref}) {
            Err e = s->consumer->Close();
            EXPECT_FALSE(e) << e.Text();
            if (s->publisher != s->consumer) {
                e = s->publisher->Close();
                EXPECT_FALSE(e) << e.Text();
            }
            Node::Shared().DeleteQueue(s->name);
        }
        if (own >= kWanted || failed) break;
        ASSERT_LT(reference, kStarved) << "the client starved: " << report;
        ASSERT_LT(attempt, kAttempts) << "the broker delivered too little to tell: " << report;
    }
}

TEST_F(MQIntegration, PublishOnlyClientOutlivesItsHeartbeat) {
    auto cfg = config();
    recordDials(*cfg, 1s);
    auto c = client(cfg);
    ASSERT_TRUE(c);
    // Three heartbeat intervals without traffic; the broker gives up after two.
    std::this_thread::sleep_for(3500ms);
    {
        std::lock_guard lk(dialMu_);
        ASSERT_EQ(dialed_.size(), 1u);
        EXPECT_FALSE(dialed_[0].conn->IsClosed());
    }
    ASSERT_FALSE(c->Pub(bg(), jsonMessage("still here")));
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(depth(), 1u);
}

TEST_F(MQIntegration, CloseLetsRunningDeliveriesFinishAndAcknowledges) {
    Inbox in;
    std::atomic<int> sawCancel{0};
    auto c = client(config());
    ASSERT_TRUE(c);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(c->Pub(bg(), jsonMessage(std::to_string(i))));
    SubOptions o = options(in, [&](const Context& ctx, const Delivery&) {
        // Work that goes on a little after Close ends the context.
        ctx.WaitFor(10s);
        if (ctx.Done()) ++sawCancel;
        std::this_thread::sleep_for(300ms);
        return Err();
    });
    ASSERT_FALSE(c->Sub(bg(), &o));
    ASSERT_EQ(in.WaitSeen(3).size(), 3u);
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(sawCancel, 3);  // Close ended their contexts before Timeout
    EXPECT_EQ(c->Workers(), 0u);
    EXPECT_EQ(depth(), 0u);

    // Afterwards the client refuses everything.
    Err again = c->Close();
    EXPECT_EQ(errors::AsRecord(again)->Msg,
              "unable to close client: close or reconnect in progress");
    Err sub = c->Sub(bg(), &o);
    EXPECT_EQ(errors::AsRecord(sub)->Msg, "unable to subscribe: client close in progress");
    Err pub = c->Pub(bg(), jsonMessage("late"));
    EXPECT_EQ(errors::AsRecord(pub)->Msg, "unable to publish: client close in progress");
}

// A stop must not lose the message in hand: a handler that fails because
// its subscription ended leaves the delivery to the broker, which offers it
// to the next consumer.
TEST_F(MQIntegration, DeliveryFailingAtTheStopIsOfferedAgain) {
    for (bool cancelFirst : {false, true}) {
        SCOPED_TRACE(cancelFirst);
        name_ = UniqueName("mq-stop");
        Inbox in;
        auto c = client(config());
        ASSERT_TRUE(c);
        auto [subCtx, subCancel] = platform::WithCancel(bg());
        SubOptions o = options(in, [](const Context& ctx, const Delivery&) {
            ctx.WaitFor(30s);
            return ctx.Err();
        });
        ASSERT_FALSE(c->Sub(subCtx, &o));
        ASSERT_FALSE(c->Pub(bg(), jsonMessage("in hand")));
        ASSERT_EQ(in.WaitSeen(1).size(), 1u);
        if (cancelFirst) subCancel();  // as the host does before it closes
        EXPECT_FALSE(c->Close());
        subCancel();

        Inbox next;
        auto again = client(config());
        ASSERT_TRUE(again);
        SubOptions no = options(next);
        ASSERT_FALSE(again->Sub(bg(), &no));
        auto seen = next.WaitBody("in hand");
        ASSERT_TRUE(seen.has_value());
        EXPECT_TRUE(seen->d.Redelivered);
        EXPECT_FALSE(again->Close());
        EXPECT_EQ(depth(), 0u);
        EXPECT_TRUE(in.WaitErrors(1, 0s).empty());
    }
}

TEST_F(MQIntegration, CloseGivesUpOnDeliveriesOutlastingTheTimeout) {
    Inbox in;
    Gate gate;
    auto cfg = config();
    cfg->Timeout = 1s;
    recordDials(*cfg);
    auto c = client(cfg);
    ASSERT_TRUE(c);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(c->Pub(bg(), jsonMessage(std::to_string(i))));
    SubOptions o = options(in, [&](const Context&, const Delivery&) {
        gate.Wait();
        return Err();
    });
    ASSERT_FALSE(c->Sub(bg(), &o));
    ASSERT_EQ(in.WaitSeen(3).size(), 3u);
    auto start = Clock::now();
    Err e = c->Close();
    auto took = Clock::now() - start;
    const errors::Error* rec = errors::AsRecord(e);
    ASSERT_NE(rec, nullptr) << e.Text();
    EXPECT_EQ(rec->Msg, "errors while closing client");
    ASSERT_EQ(rec->Errors.size(), 1u);
    EXPECT_EQ(rec->Errors[0]->Msg, "timeout waiting for 3 workers to complete");
    // It waited Timeout plus 1 s, and not for the handlers, which the gate
    // holds for a minute.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 30s);
    {
        std::lock_guard lk(dialMu_);
        ASSERT_EQ(dialed_.size(), 1u);
        EXPECT_TRUE(dialed_[0].chn->IsClosed());
        EXPECT_TRUE(dialed_[0].conn->IsClosed());
    }
    // The late acknowledgements fail and reach the error handler; the
    // messages are back in the queue.
    gate.Open();
    EXPECT_EQ(in.WaitErrors(3).size(), 3u);
    EXPECT_EQ(depth(), 3u);
}

TEST_F(MQIntegration, FailedDeclarationLeavesNothingOpen) {
    // The queue exists as non-durable; declaring it durable is refused.
    {
        auto cfg = config();
        cfg->Durable = false;
        cfg->AutoDelete = false;
        auto c = client(cfg);
        ASSERT_TRUE(c);
        EXPECT_FALSE(c->Close());
    }
    auto cfg = config();
    cfg->Exchange = name_ + "-other";
    cfg->NoWait = false;
    recordDials(*cfg);
    auto c = NewClient(cfg, log_, nullptr);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(errors::AsRecord(c.error())->Msg, "unable to declare queue");
    EXPECT_THAT(c.error().Text(), HasSubstr("PRECONDITION_FAILED"));
    std::lock_guard lk(dialMu_);
    ASSERT_EQ(dialed_.size(), 1u);
    EXPECT_TRUE(dialed_[0].conn->IsClosed());
}

TEST_F(MQIntegration, ReservedCharactersInThePasswordConnect) {
    std::string user = UniqueName("odd-user");
    std::string password = ":@/?#%[] x+y";
    ASSERT_EQ(Node::Shared().Ctl({"add_user", user, password}).status, 0);
    ASSERT_EQ(Node::Shared().Ctl({"set_permissions", "-p", "/", user, ".*", ".*", ".*"}).status, 0);
    auto cfg = config();
    cfg->User = user;
    cfg->Password = password;
    Inbox in;
    auto c = client(cfg);
    ASSERT_TRUE(c);
    SubOptions o = options(in);
    ASSERT_FALSE(c->Sub(bg(), &o));
    ASSERT_FALSE(c->Pub(bg(), jsonMessage("odd")));
    EXPECT_EQ(in.WaitSeen(1).size(), 1u);
    EXPECT_FALSE(c->Close());
    Node::Shared().Ctl({"delete_user", user});
}

TEST_F(MQIntegration, UnreachableBrokerFailsWithoutThePassword) {
    struct Case {
        std::string host;
        std::string password;
        std::string inner;
    };
    std::vector<Case> cases = {
        {"127.0.0.1:1", "s3cr3t-pw", "dial tcp 127.0.0.1:1: connection refused"},
        {rabbitmq::Host(), "s3cr3t-pw", "Exception (403)"},
    };
    for (const auto& c : cases) {
        auto cfg = config(c.host);
        cfg->Password = c.password;
        auto r = NewClient(cfg, log_, nullptr);
        ASSERT_FALSE(r.has_value());
        const errors::Error* rec = errors::AsRecord(r.error());
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->Name, "MQ");
        EXPECT_EQ(rec->Msg, "unable to connect to message queue");
        EXPECT_THAT(rec->Inner->Msg, HasSubstr(c.inner));
        EXPECT_THAT(r.error().Text(), Not(HasSubstr("s3cr3t")));
    }
    EXPECT_THAT(log_->AllText(), Not(HasSubstr("s3cr3t")));
}

// A client made under a context that ends while its broker hangs in the
// handshake gives up then, not after the handshake's own limit (30 s).
TEST(MQClient, NewClientEndsWithItsContextAtASilentBroker) {
    testsupport::SilentListener silent;
    ASSERT_TRUE(silent.Ok());
    auto cfg = std::make_shared<Config>();
    cfg->Host = silent.Address();
    cfg->Queue = "q";
    auto [ctx, cancel] = platform::WithCancel(bg());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = NewClient(ctx, cfg, nullptr, nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r.has_value());
    const errors::Error* rec = errors::AsRecord(r.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Msg, "unable to connect to message queue");
    EXPECT_THAT(r.error().Text(), HasSubstr("context canceled"));
    EXPECT_LT(took, 10s);
    EXPECT_EQ(silent.Accepted(), 1);
}

// The three ways a broker ends a delivery stream; each redial must end in a
// consumer with the same tag, with every failed attempt reported and a
// publish that waits meanwhile and then succeeds.
class MQRedialIntegration : public MQIntegration {
protected:
    struct Outage {
        std::function<void()> begin;  // ends the stream and keeps the broker away
        std::function<void()> end;    // lets the broker back
        bool failsMeanwhile;          // redial attempts fail until end
    };

    void run(const std::string& host, Outage out) {
        Inbox in;
        auto cfg = config(host);
        cfg->ReconnectDelay = 300ms;
        auto c = client(cfg);
        ASSERT_TRUE(c);
        SubOptions o = options(in);
        ASSERT_FALSE(c->Sub(bg(), &o));
        ASSERT_FALSE(c->Pub(bg(), jsonMessage("before")));
        ASSERT_EQ(in.WaitSeen(1).size(), 1u);

        out.begin();
        std::atomic<bool> pubDone{false};
        std::atomic<TimePoint> endAt{TimePoint::max()};
        Err pubErr;
        TimePoint pubAt;
        std::thread pub;
        if (out.failsMeanwhile) {
            // Two failed attempts: the client is redialling under its lock.
            auto errs = in.WaitRedialErrors(2, 30s);
            ASSERT_GE(errs.size(), 2u);
            for (const auto& e : errs) {
                EXPECT_TRUE(errors::Has(e, errors::ErrMQ)) << e.Text();
            }
            pub = std::thread([&] {
                auto [ctx, cancel] = platform::WithTimeout(bg(), 60s);
                pubErr = c->Pub(ctx, jsonMessage("during"));
                pubAt = Clock::now();
                pubDone = true;
                cancel();
            });
            std::this_thread::sleep_for(500ms);
            EXPECT_FALSE(pubDone) << "Pub went ahead during the redial";
            endAt = Clock::now();
            out.end();
            pub.join();
            EXPECT_FALSE(pubErr) << pubErr.Text();
            EXPECT_GE(pubAt, endAt.load());
        } else {
            // The client may not have seen the close yet, and a publish on
            // the lost channel fails: publish until one goes through.
            out.end();
            auto until = Clock::now() + 20s;
            while (c->Pub(bg(), jsonMessage("during")) && Clock::now() < until) {
                std::this_thread::sleep_for(100ms);
            }
        }
        // Whatever was published meanwhile reaches the new consumer. A cut
        // can also lose the acknowledgement of "before", which the broker
        // then delivers again, in any order with "during".
        auto during = in.WaitBody("during", 30s);
        ASSERT_TRUE(during.has_value());
        EXPECT_EQ(during->d.ConsumerTag, "tag-" + name_);
        EXPECT_FALSE(c->Close());
        // The only settlement the outage may cost is that of "before".
        for (const auto& body : in.FailedSettlements()) {
            EXPECT_EQ(body, "before");
        }
    }
};

TEST_F(MQRedialIntegration, AfterTheBrokerClosesTheConnection) {
    run(rabbitmq::Host(), Outage{[&] {
                                     ASSERT_FALSE(Node::Shared().CloseConsumerConnection(name_));
                                 },
                                 [] {}, false});
}

TEST_F(MQRedialIntegration, AfterABrokerRestart) {
    Node node("mq-restart", 5681, 25681, 4381);
    ASSERT_FALSE(node.Start());
    run(node.Host(), Outage{[&] { ASSERT_FALSE(node.StopApp()); },
                            [&] { ASSERT_FALSE(node.StartApp()); }, true});
}

TEST_F(MQRedialIntegration, AfterAProxyCut) {
    auto p = proxy::New("127.0.0.1", Node::Shared().Port());
    ASSERT_TRUE(p.has_value());
    auto& px = **p;
    run(px.Address(), Outage{[&] {
                                 px.Refuse(true);
                                 px.Cut();
                             },
                             [&] { px.Refuse(false); }, true});
}

// While the client redials, Close and Sub wait for the redial instead of
// failing; cancelling the subscription's context ends the redial, and Close
// then goes ahead.
TEST_F(MQRedialIntegration, CloseAndSubWaitForTheRedial) {
    auto p = proxy::New("127.0.0.1", Node::Shared().Port());
    ASSERT_TRUE(p.has_value());
    auto& px = **p;
    Inbox in;
    auto cfg = config(px.Address());
    cfg->ReconnectDelay = 300ms;
    auto c = client(cfg);
    ASSERT_TRUE(c);
    auto [subCtx, subCancel] = platform::WithCancel(bg());
    SubOptions o = options(in);
    ASSERT_FALSE(c->Sub(subCtx, &o));
    px.Refuse(true);
    px.Cut();
    // Two failed attempts: the client is redialling under its lock.
    ASSERT_GE(in.WaitRedialErrors(2, 30s).size(), 2u);

    auto [waitCtx, waitCancel] = platform::WithTimeout(bg(), 1s);
    SubOptions other = options(in);
    other.ConsumerTag += "-other";
    Err sub = c->Sub(waitCtx, &other);
    waitCancel();
    ASSERT_TRUE(sub);
    EXPECT_EQ(errors::AsRecord(sub)->Msg, "unable to consume queue");
    EXPECT_THAT(sub.Text(), HasSubstr("deadline exceeded"));

    std::atomic<bool> closeDone{false};
    Err closeErr;
    std::thread closer([&] {
        closeErr = c->Close();
        closeDone = true;
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(closeDone) << "Close went ahead during the redial";
    subCancel();
    closer.join();
    EXPECT_FALSE(closeErr) << closeErr.Text();
    Err pub = c->Pub(bg(), jsonMessage("late"));
    EXPECT_EQ(errors::AsRecord(pub)->Msg, "unable to publish: client close in progress");
}

// Without a subscription (the "nosub" queues) a broker that goes away and
// comes back costs the publishes meanwhile, not those afterwards.
TEST_F(MQRedialIntegration, ClientWithoutSubscriptionPublishesAgainAfterAnOutage) {
    auto p = proxy::New("127.0.0.1", Node::Shared().Port());
    ASSERT_TRUE(p.has_value());
    auto& px = **p;
    auto cfg = config(px.Address());
    cfg->ReconnectDelay = 100ms;
    auto c = client(cfg);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Pub(bg(), jsonMessage("before")));
    // The cut must not take the declarations and "before" with it.
    ASSERT_TRUE(eventually([&] { return depth() == 1; }));
    px.Refuse(true);
    px.Cut();
    // Publishes until one has the wanted outcome; whether it did.
    auto pubUntil = [&](const char* body, bool fail) {
        for (auto until = Clock::now() + 30s; Clock::now() < until;) {
            if (static_cast<bool>(c->Pub(bg(), jsonMessage(body))) == fail) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    };
    // The client may not have seen the cut yet.
    ASSERT_TRUE(pubUntil("lost", true));
    px.Refuse(false);
    ASSERT_TRUE(pubUntil("after", false));
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(depth(), 2u);  // "before" and the first "after"
}

TEST_F(MQRedialIntegration, AfterTheQueueIsDeleted) {
    // The client never declares its queue again: every consume fails until
    // the queue is back.
    auto recreate = [&] {
        auto c = platform::amqp::Dial(bg(), rabbitmq::URL());
        ASSERT_TRUE(c.has_value());
        auto ch = (*c)->OpenChannel(bg());
        ASSERT_TRUE(ch.has_value());
        ASSERT_TRUE((*ch)->QueueDeclare(bg(), name_, true, false, false, false).has_value());
        ASSERT_FALSE((*ch)->QueueBind(bg(), name_, name_ + ".key", name_, false));
        (*c)->Close();
    };
    run(rabbitmq::Host(),
        Outage{[&] { ASSERT_FALSE(Node::Shared().DeleteQueue(name_)); }, recreate, true});
}

}  // namespace
}  // namespace tarnvale::mq
