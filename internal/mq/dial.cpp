/*
 * Adapts the platform's AMQP connection and channel to the two abstract classes the client works
 * with, and opens both for a URL. DefaultDial dials, opens one channel on the new connection and
 * hands the two back wrapped in a Dialed. A call on a wrapper goes straight to the library object
 * behind it, with arguments and result unchanged, so the wrappers hold no state of their own
 * beyond that pointer.
 */
#include "internal/mq/mq.h"

namespace tarnvale::mq {

namespace {

namespace amqp = platform::amqp;

class connection final : public amqpConnection {
public:
    explicit connection(std::shared_ptr<amqp::Connection> c) : c_(std::move(c)) {}
    Err Close() override { return c_->Close(); }
    bool IsClosed() const override { return c_->IsClosed(); }

private:
    // Shared ownership keeps the library's connection alive as long as this wrapper. It must not
    // be null, since the methods dereference it unchecked.
    std::shared_ptr<amqp::Connection> c_;
};

class channel final : public amqpChannel {
public:
    explicit channel(std::shared_ptr<amqp::Channel> c) : c_(std::move(c)) {}
    Err Close() override { return c_->Close(); }
    errors::Result<amqp::Consumer> Consume(const Context& ctx, const std::string& queue,
                                           const std::string& consumer, bool autoAck,
                                           bool exclusive, bool noLocal, bool noWait) override {
        return c_->Consume(ctx, queue, consumer, autoAck, exclusive, noLocal, noWait);
    }
    Err Cancel(const Context& ctx, const std::string& consumer, bool noWait) override {
        return c_->Cancel(ctx, consumer, noWait);
    }
    Err Qos(const Context& ctx, uint16_t prefetchCount) override {
        return c_->Qos(ctx, prefetchCount);
    }
    Err ExchangeDeclare(const Context& ctx, const std::string& name, const std::string& kind,
                        bool durable, bool autoDelete, bool internal, bool noWait) override {
        return c_->ExchangeDeclare(ctx, name, kind, durable, autoDelete, internal, noWait);
    }
    bool IsClosed() const override { return c_->IsClosed(); }
    void NotifyReturn(std::shared_ptr<ReturnStream> q) override { c_->NotifyReturn(std::move(q)); }
    Err PublishWithContext(const Context& ctx, const std::string& exchange, const std::string& key,
                           bool mandatory, bool immediate, amqp::Publishing msg) override {
        // msg is this call's own copy, so moving it on spares copying the body here.
        return c_->Publish(ctx, exchange, key, mandatory, immediate, std::move(msg));
    }
    Err QueueBind(const Context& ctx, const std::string& name, const std::string& key,
                  const std::string& exchange, bool noWait) override {
        return c_->QueueBind(ctx, name, key, exchange, noWait);
    }
    errors::Result<amqp::QueueInfo> QueueDeclare(const Context& ctx, const std::string& name,
                                                 bool durable, bool autoDelete, bool exclusive,
                                                 bool noWait) override {
        return c_->QueueDeclare(ctx, name, durable, autoDelete, exclusive, noWait);
    }

private:
    std::shared_ptr<amqp::Channel> c_;
};

}  // namespace

errors::Result<Dialed> DefaultDial(const Context& ctx, const std::string& url, Duration heartbeat) {
    amqp::DialOptions opts;
    // Only the heartbeat is set; the other dial options keep their defaults.
    opts.Heartbeat = heartbeat;
    auto c = amqp::Dial(ctx, url, opts);
    if (!c) {
        return errors::Fail(errors::Wrap(c.error(), errors::ErrMQ, "unable to connect to message queue"));
    }
    auto ch = (*c)->OpenChannel(ctx);
    // The connection is already open at this point and the caller will never receive it, so it is
    // closed here. The result of that Close is dropped: the caller gets the reason the channel
    // failed.
    if (!ch) {
        (*c)->Close();
        return errors::Fail(
            errors::Wrap(ch.error(), errors::ErrMQ, "unable to open message queue channel"));
    }
    // Filled by position: the connection first, then the channel.
    return Dialed{std::make_shared<connection>(*c), std::make_shared<channel>(*ch)};
}

}  // namespace tarnvale::mq
