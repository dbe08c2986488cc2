#include "internal/platform/amqp/amqp.h"

#include <amqp.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/amqp/table.h"
#include "testing/proxy/proxy.h"
#include "testing/rabbitmq/broker.h"
#include "testing/support/silent_listener.h"

namespace tarnvale::platform::amqp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using rabbitmq::Node;
using rabbitmq::UniqueName;

Context bg() { return Context::Background(); }

TEST(AMQPError, TextNamesCodeAndQuotedReason) {
    EXPECT_EQ(Error(404, "NOT_FOUND - no queue 'q'", true).Text(),
              "Exception (404) Reason: \"NOT_FOUND - no queue 'q'\"");
    EXPECT_EQ(ErrClosed().Text(), "Exception (504) Reason: \"channel/connection is not open\"");
}

TEST(AMQPTable, PropertiesAndHeadersAreCopied) {
    amqp_table_entry_t inner[1];
    inner[0].key = amqp_cstring_bytes("n");
    inner[0].value.kind = AMQP_FIELD_KIND_I64;
    inner[0].value.value.i64 = -7;
    amqp_field_value_t arr[2];
    arr[0].kind = AMQP_FIELD_KIND_UTF8;
    arr[0].value.bytes = amqp_cstring_bytes("x");
    arr[1].kind = AMQP_FIELD_KIND_BOOLEAN;
    arr[1].value.boolean = 1;
    amqp_table_entry_t e[5];
    e[0].key = amqp_cstring_bytes("s");
    e[0].value.kind = AMQP_FIELD_KIND_UTF8;
    e[0].value.value.bytes = amqp_cstring_bytes("text");
    e[1].key = amqp_cstring_bytes("b");
    e[1].value.kind = AMQP_FIELD_KIND_BYTES;
    e[1].value.value.bytes = amqp_cstring_bytes("hi!");
    e[2].key = amqp_cstring_bytes("t");
    e[2].value.kind = AMQP_FIELD_KIND_TIMESTAMP;
    e[2].value.value.u64 = 1700000000;
    e[3].key = amqp_cstring_bytes("tab");
    e[3].value.kind = AMQP_FIELD_KIND_TABLE;
    e[3].value.value.table = amqp_table_t{1, inner};
    e[4].key = amqp_cstring_bytes("a");
    e[4].value.kind = AMQP_FIELD_KIND_ARRAY;
    e[4].value.value.array = amqp_array_t{2, arr};

    amqp_basic_properties_t p{};
    p._flags = AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_CONTENT_TYPE_FLAG |
               AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_TIMESTAMP_FLAG | AMQP_BASIC_APP_ID_FLAG;
    p.headers = amqp_table_t{5, e};
    p.content_type = amqp_cstring_bytes("application/json");
    p.delivery_mode = 2;
    p.timestamp = 86400;
    p.app_id = amqp_cstring_bytes("app");
    p.message_id = amqp_cstring_bytes("not flagged");

    Properties out;
    detail::CopyProperties(p, out);
    EXPECT_EQ(out.Headers.dump(),
              R"({"a":["x",true],"b":"aGkh","s":"text","t":"2023-11-14T22:13:20Z","tab":{"n":-7}})");
    EXPECT_EQ(out.ContentType, "application/json");
    EXPECT_EQ(out.DeliveryMode, 2);
    EXPECT_EQ(out.Timestamp, 86400);
    EXPECT_EQ(out.AppId, "app");
    EXPECT_EQ(out.MessageId, "");

    Properties none;
    amqp_basic_properties_t empty{};
    detail::CopyProperties(empty, none);
    EXPECT_TRUE(none.Headers.is_null());
    EXPECT_FALSE(none.Timestamp.has_value());
    EXPECT_EQ(FormatTimestamp(none.Timestamp), "0001-01-01T00:00:00Z");
}

TEST(AMQPDial, UnreachableAndBadURLFailWithoutPassword) {
    struct Case {
        std::string url;
        std::string want;
    };
    std::vector<Case> cases = {
        {"amqp://u:s3cr3t-pw@127.0.0.1:1/", "dial tcp 127.0.0.1:1: connection refused"},
        {"amqp://u:s3cr3t-pw@no-such-host.invalid:5672/", "dial tcp: lookup no-such-host.invalid"},
        {"amqp://u:s3cr3t-pw@h:notaport/", "invalid AMQP URL"},
        {"amqps://u:s3cr3t-pw@127.0.0.1:1/", "amqps URLs are not supported"},
    };
    for (const auto& c : cases) {
        auto r = Dial(bg(), c.url);
        ASSERT_FALSE(r.has_value()) << c.url;
        EXPECT_THAT(r.error().Text(), HasSubstr(c.want)) << c.url;
        EXPECT_THAT(r.error().Text(), Not(HasSubstr("s3cr3t"))) << c.url;
    }
}

// A broker that takes the connection and says nothing holds a dial only
// until the dial's context ends, not for the handshake's own limit (30 s):
// the connection is let go at once.
TEST(AMQPDial, SilentBrokerHoldsTheDialOnlyUntilItsContextEnds) {
    testsupport::SilentListener silent;
    ASSERT_TRUE(silent.Ok());
    const std::string url = "amqp://u:p@" + silent.Address() + "/";
    struct Case {
        std::string name;
        bool cancel;  // cancelled from another thread, else a deadline
        std::string_view want;
    } cases[] = {
        {"cancelled", true, kContextCanceled},
        {"deadline", false, kDeadlineExceeded},
    };
    for (const auto& c : cases) {
        auto [ctx, cancel] = c.cancel ? WithCancel(bg()) : WithTimeout(bg(), 300ms);
        std::thread canceller;
        if (c.cancel) {
            canceller = std::thread([cancel = cancel] {
                std::this_thread::sleep_for(300ms);
                cancel();
            });
        }
        auto start = std::chrono::steady_clock::now();
        auto r = Dial(ctx, url);
        auto took = std::chrono::steady_clock::now() - start;
        if (canceller.joinable()) canceller.join();
        cancel();
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_THAT(r.error().Text(), HasSubstr(std::string(c.want))) << c.name;
        EXPECT_LT(took, 10s) << c.name;
    }
    EXPECT_EQ(silent.Accepted(), 2);
    for (int i = 0; i < 200 && silent.ClosedByPeer() < 2; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(silent.ClosedByPeer(), 2);
}

// ---- against the shared broker ----

class AMQPIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = Dial(bg(), rabbitmq::URL());
        ASSERT_TRUE(c.has_value()) << c.error().Text();
        conn_ = *c;
        auto ch = conn_->OpenChannel(bg());
        ASSERT_TRUE(ch.has_value()) << ch.error().Text();
        ch_ = *ch;
        name_ = UniqueName("amqp-test");
    }
    void TearDown() override {
        if (conn_) conn_->Close();
    }

    // A durable direct exchange and a queue bound to it with the key "k".
    void declare(bool noWait) {
        ASSERT_FALSE(ch_->ExchangeDeclare(bg(), name_, "direct", false, true, false, noWait));
        auto q = ch_->QueueDeclare(bg(), name_, false, true, false, noWait);
        ASSERT_TRUE(q.has_value()) << q.error().Text();
        EXPECT_EQ(q->Name, name_);
        ASSERT_FALSE(ch_->QueueBind(bg(), name_, "k", name_, noWait));
    }

    Delivery next(DeliveryQueue& q) {
        auto [ctx, cancel] = WithTimeout(bg(), 10s);
        Delivery d;
        EXPECT_EQ(q.Next(ctx, d), Recv::Item);
        cancel();
        return d;
    }

    uint32_t depth() {
        auto q = ch_->QueueDeclare(bg(), name_, false, true, false, false);
        EXPECT_TRUE(q.has_value());
        return q ? q->Messages : 0;
    }

    // A connection with one channel through a fault proxy of the test's own.
    struct Proxied {
        std::unique_ptr<proxy::Proxy> proxy;
        std::shared_ptr<Connection> conn;
        std::shared_ptr<Channel> ch;
    };
    Proxied throughProxy(const DialOptions& opts = {}) {
        Proxied px;
        auto p = proxy::New("127.0.0.1", Node::Shared().Port());
        if (!p) {
            ADD_FAILURE() << p.error().Text();
            return px;
        }
        px.proxy = std::move(*p);
        auto c = Dial(bg(), "amqp://tarnvale:tarnvale-test@" + px.proxy->Address() + "/", opts);
        if (!c) {
            ADD_FAILURE() << c.error().Text();
            return px;
        }
        px.conn = *c;
        auto ch = px.conn->OpenChannel(bg());
        if (!ch) {
            ADD_FAILURE() << ch.error().Text();
            return px;
        }
        px.ch = *ch;
        return px;
    }

    // Publishes bodies of the size to the key until one is not written
    // within a second (the socket's buffers are full); false when all of
    // count were.
    bool publishUntilStuck(Channel& ch, const std::string& key, size_t size, int count) {
        const std::string body(size, 'x');
        for (int i = 0; i < count; ++i) {
            auto [ctx, cancel] = WithTimeout(bg(), 1s);
            Err e = ch.Publish(ctx, name_, key, false, false, {"", body});
            cancel();
            if (e) return true;
        }
        return false;
    }

    std::shared_ptr<Connection> conn_;
    std::shared_ptr<Channel> ch_;
    std::string name_;
};

TEST_F(AMQPIntegration, RoundTripCarriesContentTypeIdentifiersAndBody) {
    for (bool noWait : {false, true}) {
        SCOPED_TRACE(noWait);
        name_ = UniqueName("amqp-rt");
        declare(noWait);
        auto q = ch_->Consume(bg(), name_, "tag-" + name_, false, false, false, noWait);
        ASSERT_TRUE(q.has_value()) << q.error().Text();
        ASSERT_FALSE(ch_->Publish(bg(), name_, "k", true, false,
                                  Publishing{"application/json", R"({"a":1})"}));
        Delivery d = next(*q->Deliveries);
        EXPECT_EQ(d.Body, R"({"a":1})");
        EXPECT_EQ(d.ContentType, "application/json");
        EXPECT_EQ(d.DeliveryMode, 0);
        EXPECT_EQ(d.Priority, 0);
        EXPECT_TRUE(d.Headers.is_null());
        EXPECT_FALSE(d.Timestamp.has_value());
        EXPECT_EQ(d.MessageId, "");
        EXPECT_EQ(d.ConsumerTag, "tag-" + name_);
        EXPECT_EQ(q->Tag, "tag-" + name_);
        EXPECT_EQ(d.Exchange, name_);
        EXPECT_EQ(d.RoutingKey, "k");
        EXPECT_FALSE(d.Redelivered);
        EXPECT_EQ(d.AppId, "");
        EXPECT_FALSE(d.Ack(false));

        // The identifiers, when given, travel beside the body.
        ASSERT_FALSE(ch_->Publish(bg(), name_, "k", true, false,
                                  Publishing{"application/json", "{}", "publisher-7", "1234"}));
        Delivery ids = next(*q->Deliveries);
        EXPECT_EQ(ids.Body, "{}");
        EXPECT_EQ(ids.ContentType, "application/json");
        EXPECT_EQ(ids.AppId, "publisher-7");
        EXPECT_EQ(ids.MessageId, "1234");
        EXPECT_TRUE(ids.Headers.is_null());
        EXPECT_FALSE(ids.Ack(false));
    }
}

TEST_F(AMQPIntegration, AckAndRejectSettleDeliveries) {
    declare(false);
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(ch_->Publish(bg(), name_, "k", false, false, Publishing{"", std::to_string(i)}));
    }
    auto q = ch_->Consume(bg(), name_, "", false, false, false, false);
    ASSERT_TRUE(q.has_value());
    EXPECT_FALSE(next(*q->Deliveries).Ack(false));
    EXPECT_FALSE(next(*q->Deliveries).Reject(false));
    Delivery third = next(*q->Deliveries);
    ASSERT_EQ(third.Body, "2");
    EXPECT_FALSE(third.Reject(true));
    Delivery again = next(*q->Deliveries);
    EXPECT_EQ(again.Body, "2");
    EXPECT_TRUE(again.Redelivered);
    EXPECT_FALSE(again.Ack(false));
    ASSERT_FALSE(ch_->Cancel(bg(), again.ConsumerTag, false));
    EXPECT_TRUE(q->Deliveries->Closed());
    EXPECT_EQ(depth(), 0u);

    Delivery orphan;
    EXPECT_EQ(orphan.Ack(false).Text(), "delivery not initialized");
}

// With a prefetch count the broker holds back what exceeds it until a
// delivery is settled; the rest stays ready in the queue.
TEST_F(AMQPIntegration, PrefetchCountBoundsUnsettledDeliveries) {
    declare(false);
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(ch_->Publish(bg(), name_, "k", false, false, Publishing{"", std::to_string(i)}));
    }
    ASSERT_FALSE(ch_->Qos(bg(), 2));
    auto q = ch_->Consume(bg(), name_, "", false, false, false, false);
    ASSERT_TRUE(q.has_value());
    Delivery first = next(*q->Deliveries);
    Delivery second = next(*q->Deliveries);
    auto nothingMore = [&] {
        auto [ctx, cancel] = WithTimeout(bg(), 300ms);
        Delivery d;
        Recv got = q->Deliveries->Next(ctx, d);
        cancel();
        return got == Recv::Done;
    };
    EXPECT_TRUE(nothingMore());
    EXPECT_EQ(depth(), 3u);
    ASSERT_FALSE(first.Ack(false));
    EXPECT_EQ(next(*q->Deliveries).Body, "2");
    EXPECT_TRUE(nothingMore());
    EXPECT_EQ(depth(), 2u);

    ASSERT_FALSE(ch_->Close());
    EXPECT_EQ(ch_->Qos(bg(), 2), ErrClosed());
}

TEST_F(AMQPIntegration, AsyncSettlementReportsOnce) {
    declare(false);
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(ch_->Publish(bg(), name_, "k", false, false, Publishing{"", std::to_string(i)}));
    }
    auto q = ch_->Consume(bg(), name_, "", false, false, false, false);
    ASSERT_TRUE(q.has_value());
    Delivery first = next(*q->Deliveries);
    Delivery second = next(*q->Deliveries);

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> results;
    auto done = [&](Err e) {
        std::lock_guard lk(mu);
        results.push_back(e ? e.Text() : "ok");
        cv.notify_all();
    };
    first.AckAsync(false, done);
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return results.size() == 1; }));
    }
    // On a closed channel the result comes at once, on the calling thread.
    ASSERT_FALSE(ch_->Close());
    second.RejectAsync(false, done);
    std::lock_guard lk(mu);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], "ok");
    EXPECT_EQ(results[1], ErrClosed().Text());
}

TEST_F(AMQPIntegration, UnroutableMandatoryMessageIsReturned) {
    declare(false);
    auto returns = std::make_shared<ReturnQueue>();
    ch_->NotifyReturn(returns);
    ASSERT_FALSE(ch_->Publish(bg(), name_, "nobody", true, false,
                              Publishing{"application/json", "lost"}));
    auto [ctx, cancel] = WithTimeout(bg(), 10s);
    Return r;
    ASSERT_EQ(returns->Next(ctx, r), Recv::Item);
    cancel();
    EXPECT_EQ(r.ReplyCode, 312);
    EXPECT_EQ(r.ReplyText, "NO_ROUTE");
    EXPECT_EQ(r.Exchange, name_);
    EXPECT_EQ(r.RoutingKey, "nobody");
    EXPECT_EQ(r.ContentType, "application/json");
    EXPECT_EQ(r.Body, "lost");
}

TEST_F(AMQPIntegration, ChannelExceptionClosesOnlyTheChannel) {
    declare(false);
    // Declaring the same exchange with another kind is refused with 406.
    Err e = ch_->ExchangeDeclare(bg(), name_, "fanout", false, true, false, false);
    ASSERT_TRUE(e);
    const auto* ae = e.As<Error>();
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->Code, 406);
    EXPECT_TRUE(ae->Server);
    EXPECT_TRUE(ch_->IsClosed());
    EXPECT_FALSE(conn_->IsClosed());
    EXPECT_THAT(ch_->Publish(bg(), name_, "k", false, false, {}).Text(), HasSubstr("406"));
    EXPECT_TRUE(ch_->Close());

    // With no-wait the refusal only closes the channel afterwards.
    auto ch2 = conn_->OpenChannel(bg());
    ASSERT_TRUE(ch2.has_value());
    EXPECT_FALSE((*ch2)->ExchangeDeclare(bg(), name_, "fanout", false, true, false, true));
    auto q = (*ch2)->QueueDeclare(bg(), name_, false, true, false, false);
    ASSERT_FALSE(q.has_value());
    EXPECT_THAT(q.error().Text(), HasSubstr("406"));
    EXPECT_TRUE((*ch2)->IsClosed());
}

TEST_F(AMQPIntegration, ConsumingAMissingQueueFails) {
    auto q = ch_->Consume(bg(), name_ + "-missing", "", false, false, false, false);
    ASSERT_FALSE(q.has_value());
    EXPECT_THAT(q.error().Text(), HasSubstr("Exception (404)"));
}

TEST_F(AMQPIntegration, ManyPublishersBesideAnIdleConsumer) {
    declare(false);
    // An idle consumer on the same connection must not hold publishes up.
    auto idle = ch_->QueueDeclare(bg(), name_ + "-idle", false, true, false, false);
    ASSERT_TRUE(idle.has_value());
    auto idleQ = ch_->Consume(bg(), idle->Name, "", false, false, false, false);
    ASSERT_TRUE(idleQ.has_value());
    auto q = ch_->Consume(bg(), name_, "", true, false, false, false);
    ASSERT_TRUE(q.has_value());

    constexpr int kThreads = 8, kEach = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string body = std::to_string(t) + "/" + std::to_string(i);
                if (ch_->Publish(bg(), name_, "k", false, false, Publishing{"text/plain", body})) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures, 0);
    std::set<std::string> got;
    for (int i = 0; i < kThreads * kEach; ++i) got.insert(next(*q->Deliveries).Body);
    EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
}

// A reader waiting for its consumer's next delivery reads the connection
// itself. Whatever else the connection carries meanwhile must still arrive:
// the answers to calls, the deliveries of another consumer read by another
// thread, in order; and once the reader stops waiting, the connection's own
// thread must take the socket back.
TEST_F(AMQPIntegration, AWaitingReaderServesTheWholeConnection) {
    declare(false);
    const std::string other = name_ + "-b";
    ASSERT_TRUE(ch_->QueueDeclare(bg(), other, false, true, false, false).has_value());
    ASSERT_FALSE(ch_->QueueBind(bg(), other, "kb", name_, false));
    auto qa = ch_->Consume(bg(), name_, "", true, false, false, false);
    auto qb = ch_->Consume(bg(), other, "", true, false, false, false);
    ASSERT_TRUE(qa.has_value() && qb.has_value());

    constexpr int kEach = 200;
    auto readUntil = [](DeliveryQueue& q, const std::string& last) {
        auto [ctx, cancel] = WithTimeout(bg(), 30s);
        std::vector<std::string> got;
        Delivery d;
        while (q.Next(ctx, d) == Recv::Item) {
            got.push_back(d.Body);
            if (d.Body == last) break;
        }
        cancel();
        return got;
    };
    auto numbered = [](int n, const std::string& last) {
        std::vector<std::string> v;
        for (int i = 0; i < n; ++i) v.push_back(std::to_string(i));
        v.push_back(last);
        return v;
    };
    auto reader = std::async(std::launch::async, [&] { return readUntil(*qa->Deliveries, "end"); });
    for (int i = 0; i < 20; ++i) {
        auto info = ch_->QueueDeclare(bg(), other, false, true, false, false);
        ASSERT_TRUE(info.has_value()) << info.error().Text();
    }
    for (int i = 0; i < kEach; ++i) {
        ASSERT_FALSE(ch_->Publish(bg(), name_, "kb", false, false, {"", std::to_string(i)}));
    }
    ASSERT_FALSE(ch_->Publish(bg(), name_, "kb", false, false, {"", "end"}));
    EXPECT_EQ(readUntil(*qb->Deliveries, "end"), numbered(kEach, "end"));
    for (int i = 0; i < kEach; ++i) {
        ASSERT_FALSE(ch_->Publish(bg(), name_, "k", false, false, {"", std::to_string(i)}));
    }
    ASSERT_FALSE(ch_->Publish(bg(), name_, "k", false, false, {"", "end"}));
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(reader.get(), numbered(kEach, "end"));

    // Nobody waits in Next now.
    ASSERT_FALSE(ch_->Publish(bg(), name_, "k", false, false, {"", "queued"}));
    auto info = ch_->QueueDeclare(bg(), other, false, true, false, false);
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_EQ(next(*qa->Deliveries).Body, "queued");

    // A waiting reader leaves when its context ends.
    auto [ctx, cancel] = WithCancel(bg());
    auto waiting = std::async(std::launch::async, [&, ctx = ctx] {
        Delivery d;
        return qa->Deliveries->Next(ctx, d);
    });
    std::this_thread::sleep_for(50ms);
    cancel();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), Recv::Done);
}

// Closing the connection while readers wait in Next, reading the socket
// themselves, ends their waits and the close itself.
TEST_F(AMQPIntegration, CloseEndsReadersWaitingForDeliveries) {
    declare(false);
    auto q = ch_->Consume(bg(), name_, "", false, false, false, false);
    ASSERT_TRUE(q.has_value());
    std::vector<std::future<Recv>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(std::async(std::launch::async, [&] {
            auto [ctx, cancel] = WithTimeout(bg(), 60s);
            Delivery d;
            Recv r = q->Deliveries->Next(ctx, d);
            cancel();
            return r;
        }));
    }
    std::this_thread::sleep_for(50ms);
    auto closed = std::async(std::launch::async, [&] { return conn_->Close(); });
    ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(closed.get());
    for (auto& r : readers) {
        ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(r.get(), Recv::Closed);
    }
}

TEST_F(AMQPIntegration, PublishOnlyConnectionOutlivesMissedHeartbeats) {
    declare(false);
    DialOptions opts;
    opts.Heartbeat = 1s;
    auto c = Dial(bg(), rabbitmq::URL(), opts);
    ASSERT_TRUE(c.has_value());
    auto ch = (*c)->OpenChannel(bg());
    ASSERT_TRUE(ch.has_value());
    // The broker drops a connection after two silent heartbeat intervals.
    std::this_thread::sleep_for(4s);
    EXPECT_FALSE((*c)->IsClosed());
    ASSERT_FALSE((*ch)->Publish(bg(), name_, "k", false, false, Publishing{"", "alive"}));
    EXPECT_FALSE((*c)->Close());
    EXPECT_EQ(depth(), 1u);
}

TEST_F(AMQPIntegration, BrokerClosingTheConnectionEndsEverything) {
    declare(false);
    auto q = ch_->Consume(bg(), name_, "", false, false, false, false);
    ASSERT_TRUE(q.has_value());
    ASSERT_FALSE(Node::Shared().CloseConnection(conn_->LocalPort()));
    auto [ctx, cancel] = WithTimeout(bg(), 10s);
    Delivery d;
    EXPECT_EQ(q->Deliveries->Next(ctx, d), Recv::Closed);
    cancel();
    EXPECT_TRUE(conn_->IsClosed());
    EXPECT_TRUE(ch_->IsClosed());
    Err e = ch_->Publish(bg(), name_, "k", false, false, {});
    EXPECT_THAT(e.Text(), HasSubstr("Exception (320)"));
    EXPECT_EQ(conn_->Close(), ErrClosed());
}

TEST_F(AMQPIntegration, BrokerCancelClosesTheConsumer) {
    declare(false);
    auto q = ch_->Consume(bg(), name_, "", false, false, false, false);
    ASSERT_TRUE(q.has_value());
    ASSERT_FALSE(Node::Shared().DeleteQueue(name_));
    auto [ctx, cancel] = WithTimeout(bg(), 10s);
    Delivery d;
    EXPECT_EQ(q->Deliveries->Next(ctx, d), Recv::Closed);
    cancel();
    EXPECT_FALSE(ch_->IsClosed());
}

TEST_F(AMQPIntegration, CloseTwiceAndUseAfterClose) {
    EXPECT_FALSE(ch_->Close());
    EXPECT_TRUE(ch_->IsClosed());
    EXPECT_EQ(ch_->Close(), ErrClosed());
    EXPECT_FALSE(conn_->Close());
    EXPECT_TRUE(conn_->IsClosed());
    EXPECT_EQ(conn_->Close(), ErrClosed());
    EXPECT_FALSE(conn_->OpenChannel(bg()).has_value());
}

TEST_F(AMQPIntegration, WrongPasswordIsRefusedWithoutEchoingIt) {
    std::string url = rabbitmq::URL();
    url.replace(url.find("tarnvale-test"), 13, "wr%40ng-pass");
    auto c = Dial(bg(), url);
    ASSERT_FALSE(c.has_value());
    EXPECT_THAT(c.error().Text(), HasSubstr("Exception (403)"));
    EXPECT_THAT(c.error().Text(), Not(HasSubstr("ng-pass")));
}

TEST_F(AMQPIntegration, WaitsEndWithTheContextOnAStalledBroker) {
    auto p = proxy::New("127.0.0.1", Node::Shared().Port());
    ASSERT_TRUE(p.has_value());
    std::string url = "amqp://tarnvale:tarnvale-test@" + (*p)->Address() + "/";
    auto c = Dial(bg(), url);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto ch = (*c)->OpenChannel(bg());
    ASSERT_TRUE(ch.has_value());
    (*p)->Stall(true);

    auto [ctx, cancel] = WithTimeout(bg(), 500ms);
    auto start = Clock::now();
    Err e = (*ch)->ExchangeDeclare(ctx, name_, "direct", false, true, false, false);
    EXPECT_TRUE(e.Is(DeadlineExceededErr())) << e.Text();
    EXPECT_LT(Clock::now() - start, 5s);
    cancel();

    // A dial through a stalled proxy ends with its context as well.
    auto [ctx2, cancel2] = WithTimeout(bg(), 500ms);
    start = Clock::now();
    auto c2 = Dial(ctx2, url);
    ASSERT_FALSE(c2.has_value());
    EXPECT_TRUE(c2.error().Is(DeadlineExceededErr())) << c2.error().Text();
    EXPECT_LT(Clock::now() - start, 5s);
    cancel2();

    (*p)->Stall(false);
    EXPECT_FALSE((*c)->Close());
}

// A broker that takes no more bytes leaves the I/O thread inside a write.
// Closing must still end: the connection is cut once the close goes
// unanswered, and whatever waited on the thread fails.
TEST_F(AMQPIntegration, CloseEndsWhileAWriteIsStuck) {
    Proxied px = throughProxy();
    ASSERT_TRUE(px.ch);
    px.proxy->Stall(true);

    ASSERT_TRUE(publishUntilStuck(*px.ch, "k", 1 << 20, 256));
    std::promise<Err> settled;
    auto acked = settled.get_future();
    px.ch->AckAsync(1, false, [&](Err e) { settled.set_value(e); });

    auto closed = std::async(std::launch::async, [&] { return px.conn->Close(); });
    bool ended = closed.wait_for(60s) == std::future_status::ready;
    px.proxy->Stall(false);  // frees a Close that waits for the broker, so that the test ends
    EXPECT_TRUE(ended) << "Close waited for the stalled broker";
    closed.get();
    EXPECT_TRUE(px.conn->IsClosed());
    EXPECT_TRUE(px.ch->IsClosed());
    ASSERT_EQ(acked.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(acked.get());
}

// Small messages are mostly written by their callers, and larger ones while
// the socket has room for them. Once a stalled broker lets the socket's
// buffers fill, a caller must not sit in a write it cannot leave: the
// publish that no longer fits ends with its context.
TEST_F(AMQPIntegration, PublishesToAStalledBrokerEndWithTheirContext) {
    // The exchange exists: a publish to a missing one closes the channel.
    declare(false);
    for (size_t size : {size_t{4096}, size_t{48} << 10}) {
        SCOPED_TRACE(size);
        Proxied px = throughProxy();
        ASSERT_TRUE(px.ch);
        ASSERT_FALSE(px.ch->Publish(bg(), name_, "k", false, false, {"", "before"}));
        px.proxy->Stall(true);
        auto publishing = std::async(std::launch::async, [&]() -> Err {
            const std::string body(size, 'x');
            for (int i = 0; i < 100000; ++i) {
                auto [ctx, cancel] = WithTimeout(bg(), 1s);
                Err e = px.ch->Publish(ctx, name_, "k", false, false, {"", body});
                cancel();
                if (e) return e;
            }
            return Err::Text("every publish was written");
        });
        bool ended = publishing.wait_for(60s) == std::future_status::ready;
        px.proxy->Stall(false);  // frees a caller stuck in a write, so that the test ends
        ASSERT_TRUE(ended) << "a publish sat in a write past its context";
        Err e = publishing.get();
        EXPECT_TRUE(e.Is(DeadlineExceededErr())) << e.Text();
        EXPECT_FALSE(px.conn->Close());
    }
}

// A broker whose flow control stops reading a publishing connection still
// sends it deliveries. The connection must go on reading them while its
// writes wait for the socket, rather than sit inside a write the broker does
// not take; once the broker reads again, what waited is written.
TEST_F(AMQPIntegration, DeliveriesArriveWhileTheBrokerTakesNoWrites) {
    declare(false);
    // The library gives up a blocked write once the broker's heartbeats are
    // overdue (twice the interval); a long interval keeps that escape out of
    // the test's wait.
    DialOptions opts;
    opts.Heartbeat = 120s;
    Proxied px = throughProxy(opts);
    ASSERT_TRUE(px.ch);
    auto q = px.ch->Consume(bg(), name_, "", false, false, false, false);
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    px.proxy->StallUpstream(true);

    // To a key that routes nowhere.
    ASSERT_TRUE(publishUntilStuck(*px.ch, "nowhere", 4096, 100000));

    constexpr int kDeliveries = 50;
    for (int i = 0; i < kDeliveries; ++i) {
        ASSERT_FALSE(ch_->Publish(bg(), name_, "k", false, false, {"", std::to_string(i)}));
    }
    auto readAll = [&](const std::string& last) {
        auto [ctx, cancel] = WithTimeout(bg(), 30s);
        std::vector<std::string> got;
        Delivery d;
        while (q->Deliveries->Next(ctx, d) == Recv::Item) {
            got.push_back(d.Body);
            if (d.Body == last) break;
        }
        cancel();
        return got;
    };
    std::vector<std::string> got = readAll(std::to_string(kDeliveries - 1));
    px.proxy->StallUpstream(false);
    ASSERT_EQ(got.size(), static_cast<size_t>(kDeliveries))
        << "deliveries waited behind a write that the broker did not take";
    for (int i = 0; i < kDeliveries; ++i) EXPECT_EQ(got[i], std::to_string(i));

    ASSERT_FALSE(px.ch->Publish(bg(), name_, "k", false, false, {"", "after"}));
    EXPECT_EQ(readAll("after"), std::vector<std::string>{"after"});
    EXPECT_FALSE(px.conn->Close());
}

// A cut connection, and a broker that goes silent without closing the socket
// (a lost network, given up after missed heartbeats): either way the
// consumer's stream closes, so that its owner can dial again.
TEST_F(AMQPIntegration, TransportFaultsEndTheConnection) {
    struct Case {
        std::string name;
        std::function<void(proxy::Proxy&)> fault;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"cut", [](proxy::Proxy& p) { p.Cut(); }, "Exception (501)"},
        {"silent", [](proxy::Proxy& p) { p.Stall(true); }, "heartbeat timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        name_ = UniqueName("amqp-fault");
        DialOptions opts;
        opts.Heartbeat = 1s;
        Proxied px = throughProxy(opts);
        ASSERT_TRUE(px.ch);
        auto q = px.ch->QueueDeclare(bg(), name_, false, true, false, false);
        ASSERT_TRUE(q.has_value());
        auto dq = px.ch->Consume(bg(), name_, "", false, false, false, false);
        ASSERT_TRUE(dq.has_value());
        c.fault(*px.proxy);
        auto [ctx, cancel] = WithTimeout(bg(), 30s);
        Delivery d;
        EXPECT_EQ(dq->Deliveries->Next(ctx, d), Recv::Closed);
        cancel();
        EXPECT_TRUE(px.conn->IsClosed());
        EXPECT_THAT(px.ch->Publish(bg(), name_, "k", false, false, {}).Text(),
                    HasSubstr(c.reason));
    }
}

}  // namespace
}  // namespace tarnvale::platform::amqp
