/*
 * Builds the JSON forms of the client's settings, messages, deliveries and returned messages. The
 * ToJSON overloads fill an ordered_json, which keeps members in the order they are first assigned,
 * so the order of the statements is the order of the output. Deliveries and returned messages
 * share two helpers, one that converts the header table and one that writes the common properties.
 */
#include "internal/mq/mq.h"

namespace tarnvale::mq {

namespace {

namespace amqp = platform::amqp;
using nlohmann::ordered_json;

// The same value as an ordered_json, member by member. Header strings hold
// whatever bytes the broker delivered, so no text form may come in between:
// nlohmann's serializer throws on bytes that are not UTF-8, and our writer
// turns them into U+FFFD only when the log entry is written.
ordered_json headers(const nlohmann::json& h) {
    using T = nlohmann::json::value_t;
    switch (h.type()) {
        case T::object: {
            ordered_json o = ordered_json::object();
            // The source is a plain nlohmann::json, which iterates its keys sorted, so headers
            // given as b, a come out as a, b.
            for (auto it = h.begin(); it != h.end(); ++it) o[it.key()] = headers(*it);
            return o;
        }
        case T::array: {
            ordered_json a = ordered_json::array();
            for (const auto& v : h) a.push_back(headers(v));
            return a;
        }
        case T::string:
            return h.get_ref<const std::string&>();
        case T::boolean:
            return h.get<bool>();
        case T::number_integer:
            return h.get<int64_t>();
        case T::number_unsigned:
            // Kept apart from the signed case: 18446744073709551615 read as int64_t would come out
            // as -1.
            return h.get<uint64_t>();
        case T::number_float:
            return h.get<double>();
        case T::binary:
            return ordered_json::binary(h.get_binary());
        case T::null:
        case T::discarded:
            break;
    }
    // Null ends up here, so a delivery without headers shows "Headers":null.
    return nullptr;
}

// The properties from the delivery mode on, in the order both forms share.
void properties(ordered_json& j, const amqp::Properties& p) {
    j["DeliveryMode"] = p.DeliveryMode;
    j["Priority"] = p.Priority;
    j["CorrelationId"] = p.CorrelationId;
    j["ReplyTo"] = p.ReplyTo;
    j["Expiration"] = p.Expiration;
    j["MessageId"] = p.MessageId;
    // A timestamp of 0 gives "1970-01-01T00:00:00Z", while one never set gives
    // "0001-01-01T00:00:00Z".
    j["Timestamp"] = amqp::FormatTimestamp(p.Timestamp);
    j["Type"] = p.Type;
    j["UserId"] = p.UserId;
    j["AppId"] = p.AppId;
}

}  // namespace

// Members are listed by hand, so a new Config field stays out of the JSON until a line is added
// here.
ordered_json ToJSON(const Config& c) {
    ordered_json j = ordered_json::object();
    j["host"] = c.Host;
    j["max_workers"] = c.MaxWorkers;
    // Durations are written as whole nanoseconds: 30 s becomes 30000000000.
    j["timeout"] = static_cast<int64_t>(c.Timeout.count());
    j["reconnect_delay"] = static_cast<int64_t>(c.ReconnectDelay.count());
    j["exchange"] = c.Exchange;
    j["exchange_type"] = c.ExchangeType;
    j["queue"] = c.Queue;
    j["durable"] = c.Durable;
    j["auto_delete"] = c.AutoDelete;
    j["internal"] = c.Internal;
    j["exclusive"] = c.Exclusive;
    j["no_wait"] = c.NoWait;
    if (!c.BindingKey.empty()) j["binding_key"] = c.BindingKey;
    return j;
}

ordered_json ToJSON(const Message& m) {
    ordered_json j = ordered_json::object();
    // AppId and MessageId are left out along with the body.
    j["Mandatory"] = m.Mandatory;
    j["Immediate"] = m.Immediate;
    j["ContentType"] = m.ContentType;
    return j;
}

ordered_json ToJSON(const SubOptions& o) {
    ordered_json j = ordered_json::object();
    if (!o.ConsumerTag.empty()) j["consumer_tag"] = o.ConsumerTag;
    j["no_ack"] = o.NoAck;
    j["no_local"] = o.NoLocal;
    j["requeue"] = o.Requeue;
    return j;
}

ordered_json ToJSON(const Delivery& d) {
    ordered_json j = ordered_json::object();
    // The acknowledger is a live channel rather than data, so an empty object takes its place.
    j["Acknowledger"] = ordered_json::object();
    j["Headers"] = headers(d.Headers);
    j["ContentType"] = d.ContentType;
    j["ContentEncoding"] = d.ContentEncoding;
    properties(j, d);
    j["ConsumerTag"] = d.ConsumerTag;
    j["MessageCount"] = d.MessageCount;
    j["DeliveryTag"] = d.DeliveryTag;
    j["Redelivered"] = d.Redelivered;
    j["Exchange"] = d.Exchange;
    j["RoutingKey"] = d.RoutingKey;
    j["Body"] = nullptr;
    return j;
}

ordered_json ToJSON(const amqp::Return& r) {
    ordered_json j = ordered_json::object();
    j["ReplyCode"] = r.ReplyCode;
    j["ReplyText"] = r.ReplyText;
    j["Exchange"] = r.Exchange;
    j["RoutingKey"] = r.RoutingKey;
    j["ContentType"] = r.ContentType;
    j["ContentEncoding"] = r.ContentEncoding;
    // Headers follow the content fields here but precede them in a delivery, which is why
    // properties() covers none of the three.
    j["Headers"] = headers(r.Headers);
    properties(j, r);
    // Base64 keeps the exact bytes: a body of the single byte 0xff becomes "/w==", where plain
    // text would be written as U+FFFD.
    j["Body"] = amqp::Base64(r.Body);
    return j;
}

}  // namespace tarnvale::mq
