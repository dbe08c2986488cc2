/*
 * Turns the properties of a received AMQP message into the program's own record. CopyProperties
 * tests each property's presence flag and copies the present ones, sending headers through table
 * and fieldValue, which call each other to walk nested tables and arrays into JSON. Byte strings
 * and time stamps inside headers go through Base64 and FormatTimestamp, since JSON has no type for
 * either. The functions share no state, and results own copies of the bytes.
 */
#include "internal/platform/amqp/table.h"

#include <openssl/evp.h>

#include <cstdio>
#include <ctime>

namespace tarnvale::platform::amqp {

std::string Base64(std::string_view data) {
    // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
    // The encoder's closing NUL lands on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string FormatTimestamp(std::optional<int64_t> unixSeconds) {
    std::tm tm{};
    std::time_t t = static_cast<std::time_t>(unixSeconds.value_or(0));
    // An absent time and one gmtime_r can't convert both yield the year 1 text; the 0 put in t
    // above is never formatted as 1970.
    if (!unixSeconds || !gmtime_r(&t, &tm)) return "0001-01-01T00:00:00Z";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

namespace detail {

std::string BytesText(const amqp_bytes_t& b) {
    // Copies by length, so embedded zero bytes survive, and an empty value never reads its
    // pointer.
    return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : std::string();
}

namespace {

nlohmann::json fieldValue(const amqp_field_value_t& v);

nlohmann::json table(const amqp_table_t& t) {
    // Starting as an object keeps an empty nested table {} rather than null.
    nlohmann::json out = nlohmann::json::object();
    for (int i = 0; i < t.num_entries; ++i) {
        // A repeated key keeps its last value.
        out[BytesText(t.entries[i].key)] = fieldValue(t.entries[i].value);
    }
    return out;
}

nlohmann::json fieldValue(const amqp_field_value_t& v) {
    switch (v.kind) {
        case AMQP_FIELD_KIND_BOOLEAN: return v.value.boolean != 0;
        case AMQP_FIELD_KIND_I8: return v.value.i8;
        case AMQP_FIELD_KIND_U8: return v.value.u8;
        case AMQP_FIELD_KIND_I16: return v.value.i16;
        case AMQP_FIELD_KIND_U16: return v.value.u16;
        case AMQP_FIELD_KIND_I32: return v.value.i32;
        case AMQP_FIELD_KIND_U32: return v.value.u32;
        case AMQP_FIELD_KIND_I64: return v.value.i64;
        case AMQP_FIELD_KIND_U64: return v.value.u64;
        case AMQP_FIELD_KIND_F32: return v.value.f32;
        case AMQP_FIELD_KIND_F64: return v.value.f64;
        case AMQP_FIELD_KIND_DECIMAL:
            // 12.34 arrives as decimals 2 and value 1234, giving {"Scale": 2, "Value": 1234}, with
            // no rounding through a double.
            return nlohmann::json{{"Scale", v.value.decimal.decimals},
                                  {"Value", v.value.decimal.value}};
        case AMQP_FIELD_KIND_UTF8: return BytesText(v.value.bytes);
        case AMQP_FIELD_KIND_BYTES: return Base64(BytesText(v.value.bytes));
        case AMQP_FIELD_KIND_TIMESTAMP:
            return FormatTimestamp(static_cast<int64_t>(v.value.u64));
        case AMQP_FIELD_KIND_TABLE: return table(v.value.table);
        case AMQP_FIELD_KIND_ARRAY: {
            // An explicit array keeps an empty one [] rather than null.
            nlohmann::json a = nlohmann::json::array();
            for (int i = 0; i < v.value.array.num_entries; ++i) {
                a.push_back(fieldValue(v.value.array.entries[i]));
            }
            return a;
        }
        default: return nullptr;
    }
}

}  // namespace

void CopyProperties(const amqp_basic_properties_t& p, Properties& out) {
    auto has = [&](amqp_flags_t f) { return (p._flags & f) != 0; };
    // Headers is assigned on every call, but the properties below keep their old value in out when
    // their flag is unset.
    out.Headers = has(AMQP_BASIC_HEADERS_FLAG) && p.headers.num_entries > 0
                      ? table(p.headers)
                      : nlohmann::json(nullptr);
    if (has(AMQP_BASIC_CONTENT_TYPE_FLAG)) out.ContentType = BytesText(p.content_type);
    if (has(AMQP_BASIC_CONTENT_ENCODING_FLAG)) out.ContentEncoding = BytesText(p.content_encoding);
    if (has(AMQP_BASIC_DELIVERY_MODE_FLAG)) out.DeliveryMode = p.delivery_mode;
    if (has(AMQP_BASIC_PRIORITY_FLAG)) out.Priority = p.priority;
    if (has(AMQP_BASIC_CORRELATION_ID_FLAG)) out.CorrelationId = BytesText(p.correlation_id);
    if (has(AMQP_BASIC_REPLY_TO_FLAG)) out.ReplyTo = BytesText(p.reply_to);
    if (has(AMQP_BASIC_EXPIRATION_FLAG)) out.Expiration = BytesText(p.expiration);
    if (has(AMQP_BASIC_MESSAGE_ID_FLAG)) out.MessageId = BytesText(p.message_id);
    if (has(AMQP_BASIC_TIMESTAMP_FLAG)) out.Timestamp = static_cast<int64_t>(p.timestamp);
    if (has(AMQP_BASIC_TYPE_FLAG)) out.Type = BytesText(p.type);
    if (has(AMQP_BASIC_USER_ID_FLAG)) out.UserId = BytesText(p.user_id);
    if (has(AMQP_BASIC_APP_ID_FLAG)) out.AppId = BytesText(p.app_id);
}

}  // namespace detail

}  // namespace tarnvale::platform::amqp
