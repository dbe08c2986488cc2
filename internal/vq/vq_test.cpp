/*
 * Runs the real client against an in-process broker and checks both ends: what the broker's state
 * recorded and what the client logged. The fixture starts a broker for each test, and start()
 * connects a client whose log is captured. Because the client works in its own threads, tests wait
 * for a broker state before they assert, and drain() flushes the queue where the final state
 * matters. The last test swaps the captured log for a real one and adds a tracer, to follow log
 * entries and spans through to their decoded payloads.
 */
#include "internal/vq/vq.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/logger/test_support.h"
#include "internal/request/request.h"
#include "internal/stats/tracer/recorder.h"
#include "internal/stats/tracer/zipkincore/zipkincore_types.h"
#include "testing/support/capture_log.h"
#include "testing/vqbroker/broker.h"

namespace tarnvale::vq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vqbroker::AuthMode;
using vqbroker::Broker;
using testsupport::CaptureLog;
using vqbroker::State;

// An upper limit for a wait, not a delay: a wait ends as soon as its condition holds.
constexpr auto kWait = 20s;
// The first slash ends the user name, and what follows names the queue. The settings test below
// expects the second slash to reach the broker as a zero byte.
constexpr std::string_view kDefaultSender = "tarnvale//mem:drop,private,backlog=4096";

class PublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto b = Broker::Start();
        ASSERT_TRUE(b.has_value()) << b.error().Text();
        broker = std::move(*b);
    }
    void TearDown() override {
        // The client goes first, while the broker is still up, so its destructor can write out
        // what is queued. The settings are reset last so that one test's values do not reach the
        // next.
        client.reset();
        broker->Close();
        config::ResetForTest();
    }

    Config cfg() const {
        return Config{.Host = "127.0.0.1",
                      .Sender = std::string(kDefaultSender),
                      .Password = "pw-secret",
                      .Exchange = "alerts",
                      .Program = "prefix:",
                      .Port = broker->Port()};
    }
    std::shared_ptr<Client> start(std::optional<Config> c, Handler h = nullptr) {
        // Kept in the fixture so that TearDown destroys the client even when a test stops at a
        // failed assertion.
        client = NewClient(std::move(c), log, std::move(h), govq::Options{.Jitter = 0ms});
        return client;
    }
    bool waitBroker(const std::function<bool(const State&)>& pred) {
        return broker->Wait(pred, kWait);
    }
    void drain() {
        auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 10s);
        // Writes out what is queued and joins the client's threads. The broker may still be
        // reading afterwards, so some tests wait on its state once more.
        client->Stop(ctx);
        cancel();
    }

    std::unique_ptr<Broker> broker;
    std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
    std::shared_ptr<Client> client;
};

// An empty host is tried both ways, given in a Config and left unset in the settings. Neither may
// log or open a connection.
TEST_F(PublisherTest, NoHostNoClient) {
    Config c = cfg();
    c.Host.clear();
    EXPECT_EQ(start(c), nullptr);
    config::ResetForTest();
    EXPECT_EQ(start(std::nullopt), nullptr) << "vq/host is empty by default";
    EXPECT_THAT(log->Entries(), IsEmpty());
    EXPECT_EQ(broker->Snapshot().commandConns, 0u);
}

TEST_F(PublisherTest, ReadsTheSettingsAndBindsWithTheDefaultProgram) {
    config::Set("brevanto/service/tarnvale/vq/host", "127.0.0.1");
    config::Set("brevanto/service/tarnvale/vq/port", std::to_string(broker->Port()));
    config::Set("brevanto/service/tarnvale/vq/exchange", "alerts");
    config::Set("brevanto/service/tarnvale/vq/password", "pw-secret");
    // Sender and program are not set above, so the values expected for them below are the
    // defaults.
    ASSERT_NE(start(std::nullopt), nullptr);
    ASSERT_TRUE(waitBroker([](const State& s) { return s.binds.size() == 1; }));
    State s = broker->Snapshot();
    ASSERT_EQ(s.auths.size(), 1u);
    EXPECT_EQ(s.auths[0].user, "tarnvale");
    // One zero byte and 29 characters make 30. The length is given because a plain C string would
    // end at the leading zero.
    EXPECT_EQ(s.auths[0].queue, std::string("\0mem:drop,private,backlog=4096", 30));
    EXPECT_EQ(s.auths[0].pass, "pw-secret");
    // The flag AuthHook passes as govq::VQ_BIND_TRANS, as the broker receives it.
    EXPECT_EQ(s.binds[0].flags, 0x0100);
    EXPECT_EQ(s.binds[0].exchange, "alerts");
    EXPECT_EQ(s.binds[0].program, "prefix:");
}

TEST_F(PublisherTest, EmptyUserGivesNoClientAfterTwoEntries) {
    Config c = cfg();
    // Nothing stands before the first slash, so the user name is empty. Creds does not report
    // this; Connect does, which is why the second entry speaks of connecting and not of
    // credentials.
    c.Sender = "/q/mem";
    EXPECT_EQ(start(c), nullptr);
    auto entries = log->Entries();
    ASSERT_EQ(entries.size(), 2u);

    // Connect calls ErrorLogHook before it returns, so this entry precedes the one NewClient
    // writes. It goes through LogErrorf and is therefore not for publishing, while NewClient uses
    // the plain Write.
    EXPECT_EQ(entries[0].msg, "vq: error received from vq");
    EXPECT_FALSE(entries[0].publish);
    const errors::Error* rec = errors::AsRecord(entries[0].err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Name, "VQ");
    EXPECT_EQ(rec->Msg, "Creds must be called before Connect");
    EXPECT_EQ(entries[0].fields.at("operation"), "ErrorLogHook");

    EXPECT_EQ(entries[1].msg, "unable to connect to vq server");
    EXPECT_TRUE(entries[1].publish);
    EXPECT_EQ(entries[1].err.Text(), "Creds must be called before Connect");
    EXPECT_EQ(entries[1].fields.at("operation"), "vq");
    for (const CaptureLog::Entry& e : entries) {
        EXPECT_EQ(e.level, logger::LvlError);
        EXPECT_EQ(e.fields.at("host"), "127.0.0.1");
        EXPECT_EQ(e.fields.at("port"), broker->Port()) << "a number";
        EXPECT_EQ(e.fields.at("sender"), "/q/mem");
        // Exactly operation, host, port and sender; a fifth field would show that something was
        // added to the log, such as the password.
        EXPECT_EQ(e.fields.size(), 4u) << "no password field";
    }
    EXPECT_EQ(broker->Snapshot().commandConns, 0u);
}

TEST_F(PublisherTest, BindsAfterEveryAuthenticationAndCloseWithdrawsOnce) {
    Config c = cfg();
    // Longer than the 127 bytes a name may have, so both the bind and the unbind must arrive cut
    // to the same 127 characters.
    const std::string longExchange(200, 'x');
    c.Exchange = longExchange;
    // The first binding gets route 9 and the one after the reconnect gets 10, which tells the two
    // apart.
    broker->SetNextRoute(9);
    ASSERT_NE(start(c), nullptr);
    ASSERT_TRUE(waitBroker([](const State& s) { return s.binds.size() == 1; }));
    // The broker has recorded the bind, but its answer may not have reached BindHook yet, so the
    // route is polled for up to 2000 times 5 ms, or 10 seconds.
    for (int i = 0; i < 2000 && client->Route() != 9; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(client->Route(), 9u);

    // A new connection binds anew and takes the new route identifier.
    broker->DropCommand();
    ASSERT_TRUE(waitBroker([](const State& s) { return s.binds.size() == 2; }));
    for (int i = 0; i < 2000 && client->Route() != 10; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(client->Route(), 10u);

    client->Close();
    EXPECT_EQ(client->Route(), 0u);
    // Route is already 0, so this call must queue nothing; the single unbind checked below proves
    // it.
    client->Close();
    // An empty Err converts to false, so this expects success: Close withdraws the binding but
    // leaves the connection usable.
    EXPECT_FALSE(client->Pub(platform::Context::Background(), "e", "r", "after close"));
    drain();
    ASSERT_TRUE(waitBroker([](const State& s) { return s.unbinds.size() == 1; }));
    ASSERT_TRUE(waitBroker([](const State& s) { return s.messageCount == 1; }));
    State s = broker->Snapshot();
    for (const auto& b : s.binds) {
        EXPECT_EQ(b.exchange, std::string(127, 'x'));
        EXPECT_EQ(b.flags, 0x0100);
        EXPECT_EQ(b.program, "prefix:");
    }
    ASSERT_EQ(s.unbinds.size(), 1u);
    // The route of the second connection; withdrawing 9 would name a binding that ended with the
    // first.
    EXPECT_EQ(s.unbinds[0].routeId, 10u);
    EXPECT_EQ(s.unbinds[0].exchange, std::string(127, 'x'));
}

TEST_F(PublisherTest, EmptyProgramBindsNothing) {
    Config c = cfg();
    c.Program.clear();
    ASSERT_NE(start(c), nullptr);
    // The heartbeat request is queued right after the bind would have been.
    ASSERT_TRUE(waitBroker([](const State& s) { return s.Count("hbreq") == 1; }));
    // With no binding the route is still 0, so Close adds no unbind and the heartbeat request
    // remains the only command.
    client->Close();
    drain();
    EXPECT_THAT(broker->Snapshot().commands, ElementsAre("hbreq 1000"));
}

TEST_F(PublisherTest, FullQueueFailsPubAndKeepsWhatWaits) {
    // While authentication is refused no message leaves the queue, so it fills to an exact count.
    broker->SetAuth(AuthMode::Refuse);
    ASSERT_NE(start(cfg()), nullptr);
    // The context is not consulted: a cancelled one still queues.
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    cancel();
    for (size_t i = 0; i < govq::kQueueMax; ++i) {
        // Payloads are the numbers 0 to kQueueMax - 1, which lets the end of the test check both
        // order and completeness.
        ASSERT_FALSE(client->Pub(ctx, "logging", "r", std::to_string(i))) << i;
    }
    // One more than the queue holds: it must fail at once and displace nothing already waiting.
    platform::Err err = client->Pub(ctx, "logging", "r", "refused");
    EXPECT_TRUE(errors::Has(err, errors::ErrVQ));
    ASSERT_NE(errors::AsRecord(err), nullptr);
    EXPECT_EQ(errors::AsRecord(err)->Msg, "unable to publish messages to vq");

    // The client keeps retrying by itself, so accepting now is enough for the waiting messages to
    // be delivered.
    broker->SetAuth(AuthMode::Accept);
    ASSERT_TRUE(waitBroker([](const State& s) { return s.messages.size() == govq::kQueueMax; }));
    State s = broker->Snapshot();
    for (size_t i = 0; i < govq::kQueueMax; ++i) ASSERT_EQ(s.messages[i].payload, std::to_string(i));
}

// One refusal reaches the client through two hooks, AuthHook first and ErrorLogHook second, and
// each writes its own entry.
TEST_F(PublisherTest, RefusedAuthenticationIsLoggedTwiceAndNeverPublished) {
    broker->SetAuth(AuthMode::Refuse);
    ASSERT_NE(start(cfg()), nullptr);
    auto entries = log->WaitFor(2);
    // At least two, because further attempts may have been refused and logged in the meantime. The
    // first two are checked in detail and the loop covers them all.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].msg, "vq: unable to authenticate with vq");
    EXPECT_EQ(entries[0].fields.at("operation"), "AuthHook");
    const errors::Error* rec = errors::AsRecord(entries[0].err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Name, "VQ");
    EXPECT_TRUE(errors::ErrorHas(entries[0].err, "auth:proto_error"));
    EXPECT_EQ(entries[1].msg, "vq: error received from vq");
    EXPECT_EQ(entries[1].fields.at("operation"), "ErrorLogHook");
    EXPECT_EQ(errors::AsRecord(entries[1].err)->Msg, "auth:proto_error");
    for (const CaptureLog::Entry& e : entries) {
        EXPECT_FALSE(e.publish);
        EXPECT_EQ(e.level, logger::LvlError);
        EXPECT_EQ(e.fields.size(), 4u);
        EXPECT_EQ(e.err.Text().find("pw-secret"), std::string::npos);
    }
}

TEST_F(PublisherTest, InboundMessagesReachTheHandler) {
    // Shared with the handler, which may outlive this scope by a little.
    struct Got {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::pair<Message, bool>> msgs;
    };
    auto got = std::make_shared<Got>();
    ASSERT_NE(start(cfg(),
                    [got](const platform::Context& ctx, const Message& m) {
                        {
                            std::lock_guard lk(got->mu);
                            // Done is read during the call, since MessageHook cancels the context
                            // as soon as the handler returns. The message is copied because the
                            // reference is only valid until then.
                            got->msgs.emplace_back(m, ctx.Done());
                        }
                        got->cv.notify_all();
                    }),
              nullptr);
    // Waits for the data connection before the broker is asked to send a message.
    ASSERT_TRUE(waitBroker([](const State& s) { return s.dataConns == 1; }));
    vqbroker::Msg m;
    m.exchange = "alerts";
    m.route = "r.1";
    m.sender = "other";
    m.payload = "inbound";
    ASSERT_FALSE(broker->SendMessage(m));
    std::unique_lock lk(got->mu);
    // The predicate also covers a message that arrived before the wait began, when the
    // notification has already passed.
    ASSERT_TRUE(got->cv.wait_for(lk, kWait, [&] { return got->msgs.size() == 1; }));
    const auto& [msg, done] = got->msgs[0];
    EXPECT_EQ(msg.Exchange.View(), "alerts");
    EXPECT_EQ(msg.Route.View(), "r.1");
    EXPECT_EQ(msg.Sender.View(), "other");
    EXPECT_EQ(msg.Payload, "inbound");
    EXPECT_FALSE(done) << "the handler's context is live while it runs";
}

// The client as the error log's and the span recorder's publisher.
TEST_F(PublisherTest, LogEntriesAndSpansArriveDecoded) {
    auto out = std::make_shared<logger::testing::CaptureOutput>();
    logger::Options logOpts;
    logOpts.stderrOut = out;
    std::shared_ptr<logger::Log> elog = logger::NewFromSettings(logger::Settings{}, logOpts);
    // The client logs its own failures to the same log; they stay off vq.
    broker->SetAuth(AuthMode::Refuse);
    // Calls NewClient directly because start() would hand it the captured log instead of elog.
    client = NewClient(cfg(), elog, nullptr, govq::Options{.Jitter = 0ms});
    ASSERT_NE(client, nullptr);
    // The client needs the log when it is built, so the log can only be given its publisher
    // afterwards.
    elog->SetVQ(client);
    auto recorder = stats::tracer::NewVQRecorderWorkers(elog, client, 1);
    stats::tracer::Options tracerOpts;
    tracerOpts.Recorder = recorder;
    tracerOpts.Service = "tarnvale";
    auto tracer = stats::tracer::NewWithOptions(tracerOpts);
    // Two attempts under refusal give the client failures of its own to log before any message can
    // be delivered.
    ASSERT_TRUE(waitBroker([](const State& s) { return s.auths.size() >= 2; }));
    broker->SetAuth(AuthMode::Accept);
    ASSERT_TRUE(waitBroker([](const State& s) { return s.dataConns == 1; }));

    platform::Context ctx =
        request::WithValue(platform::Context::Background(), request::CtxKeyTraceID, "trace-42");
    // The trace value in the context becomes the last part of the route checked below.
    elog->Writef(ctx, logger::LvlError, platform::Err::Text("smtp refused"), {},
                 "unable to deliver {}", 7);
    auto span = tracer->StartSpan("notify");
    span->Finish();
    int64_t traceID = stats::tracer::AsSpanContext(span->Context())->TraceID;

    // Waits for at least two messages, while the later check demands exactly two, so a surplus one
    // is reported as a failure.
    ASSERT_TRUE(waitBroker([](const State& s) { return s.messages.size() >= 2; }));
    recorder->Close();
    elog->SetVQ(nullptr);
    elog->Close();
    State s = broker->Snapshot();
    ASSERT_EQ(s.messages.size(), 2u) << "nothing the client logged itself was published";
    const vqbroker::Msg* logMsg = nullptr;
    const vqbroker::Msg* spanMsg = nullptr;
    // The log and the recorder publish independently, so arrival order is not fixed. The
    // conditional yields one of the two pointers as the target of the assignment, chosen by the
    // route's prefix.
    for (const auto& m : s.messages) (m.route.starts_with("logs.") ? logMsg : spanMsg) = &m;
    ASSERT_NE(logMsg, nullptr);
    ASSERT_NE(spanMsg, nullptr);

    EXPECT_EQ(logMsg->exchange, "logging");
    EXPECT_EQ(logMsg->route, "logs.tarnvale.trace-42");
    auto entry = nlohmann::json::parse(logMsg->payload);
    EXPECT_EQ(entry.at("message"), "unable to deliver 7");

    EXPECT_EQ(spanMsg->exchange, "logging");
    EXPECT_EQ(spanMsg->route, "zipkin.thrift." + stats::tracer::FormatID(traceID));
    // The buffer reads the payload in place without owning it, so s must outlive buf. The casts
    // only satisfy the constructor, which takes a non-const byte pointer; nothing is written
    // through it.
    auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(spanMsg->payload.data())),
        static_cast<uint32_t>(spanMsg->payload.size()));
    apache::thrift::protocol::TBinaryProtocol proto(buf);
    stats::tracer::zipkincore::Span z;
    // Decodes with the same binary protocol EncodeSpan uses, so a payload in another format would
    // fail here or give wrong fields.
    z.read(&proto);
    EXPECT_EQ(z.name, "notify");
    EXPECT_EQ(z.trace_id, traceID);

    // Shows that the failures really were logged, so the count of two messages above is not met
    // merely because there was nothing to publish.
    EXPECT_NE(out->Text().find("unable to authenticate with vq"), std::string::npos)
        << "the client's own entries went to the log output";
}

}  // namespace
}  // namespace tarnvale::vq
