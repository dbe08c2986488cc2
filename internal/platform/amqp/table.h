// Conversions between rabbitmq-c's records and ours.
#pragma once

#include <amqp.h>

#include <string>

#include "internal/platform/amqp/amqp.h"

namespace tarnvale::platform::amqp::detail {

std::string BytesText(const amqp_bytes_t& b);
inline amqp_bytes_t Bytes(const std::string& s) {
    return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// Copies every property that is present; the headers table becomes a JSON
// object (byte strings in base64, time stamps in RFC 3339), or null when the
// message has none.
void CopyProperties(const amqp_basic_properties_t& p, Properties& out);

}  // namespace tarnvale::platform::amqp::detail
