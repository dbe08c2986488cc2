// The e-mail queue message, its decoding, its JSON form for logs, the text
// the relay receives (Bytes) and the mail API's transmission.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace tarnvale::email {

using errors::Err;
using errors::Result;

struct Attachment {
    std::string Name;  // "name": the file name
    std::string Type;  // "type": its MIME type
    std::string Data;  // "data": its content, already base64 text

    friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct Message {
    std::vector<std::string> To;   // "to": addresses or `name <address>`
    std::vector<std::string> CC;   // "cc"
    std::vector<std::string> BCC;  // "bcc"
    // "template": a template stored at the provider (also the campaign
    // name); one holding "mail-templates/" names a legacy file template.
    std::string Template;
    std::string From;                            // "from": replaced by Send
    std::string ReplyTo;                         // "reply_to"
    std::string Subject;                         // "subject"
    std::string Body;                            // "msg": the plain-text body
    std::map<std::string, std::string> Headers;  // "headers"
    std::map<std::string, std::string> Parts;    // "parts": MIME type -> body
    // "data": null when the message has no data map, else an object (its
    // numbers held as doubles, as every JSON number is decoded here).
    nlohmann::json Data;
    std::vector<Attachment> Attachments;  // "attachments"
    int32_t NotificationAttemptID = 0;    // "notification_attempt_id"
    int32_t AccountID = 0;                // "account_id"
    int32_t CaseID = 0;                   // "case_id"; -1 suppresses the notification error
    bool Tracking = false;                // "tracking"

    // The logged form: the keys above in that order, empty fields left out
    // except "to".
    nlohmann::ordered_json JSON() const;

    // The text for the relay, every line ending in CR LF; a multipart text
    // under a fresh random boundary of 60 hexadecimal digits (which fails
    // when the random source does). CR and LF in header lines are written
    // as blanks.
    Result<std::string> Bytes() const;
    std::string BytesWithBoundary(std::string_view boundary) const;

    // The mail API's transmission JSON, followed by a newline.
    Result<std::string> SparkPost() const;
};

// Decodes an e-mail queue message.
Result<Message> DecodeMessage(std::string_view body);

struct Address {
    std::string Email;     // "email"
    std::string Name;      // "name", left out when empty
    std::string HeaderTo;  // "header_to", left out when empty

    friend bool operator==(const Address&, const Address&) = default;
};

// `Name <address>` into its name and address; a text without "<" is the
// address alone, unchanged.
Address ParseAddress(std::string_view text);

// Text helpers of the package: the entries joined by sep, and every
// occurrence of from in s replaced by to.
std::string Join(const std::vector<std::string>& list, std::string_view sep);
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

}  // namespace tarnvale::email
