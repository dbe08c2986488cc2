// The records that the service writes to the database, and that wait in the
// shared state while the database refuses them: notification attempts, the
// alerts and delivery errors of an attempt, service errors and SMS sends;
// and the SMS providers loaded from the database.
//
// Each record's JSON form writes its members in field order, leaving out
// those marked so; maps keyed by an identifier write the identifiers in
// decimal, in byte order of that text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/state/alert.h"
#include "internal/state/control_message.h"

namespace tarnvale::state {

// One notification that formatting made for a contact group.
struct NotificationAttempt {
    // "notification_attempt_id", left out when 0: 0 before the first write,
    // the database's identifier after it, a temporary negative identifier
    // while the attempt waits.
    int32_t NotificationAttemptID = 0;
    int32_t ContactGroupID = 0;  // "contact_group_id"
    int64_t SentOn = 0;          // "sent_on", Unix seconds
    // "alerts", null when there is none; kept in the shared state only.
    std::vector<Alert> Alerts;

    friend bool operator==(const NotificationAttempt&, const NotificationAttempt&) = default;
};

// One alert of an attempt; only rule type "opensearch" is written.
struct NotificationAlert {
    int32_t NotificationAttemptID = 0;  // "notification_attempt_id", left out when 0
    std::string AlertID;                // "alert_id"
    std::string RuleType;               // "rule_type"

    friend bool operator==(const NotificationAlert&, const NotificationAlert&) = default;
};

// One delivery error of an attempt.
struct NotificationError {
    int32_t NotificationAttemptID = 0;        // "notification_attempt_id", left out when 0
    std::string Error;                        // "error"
    std::string ContactInfo;                  // "contact_info": address, number or URL
    std::optional<std::string> ResponseCode;  // "response_code", left out when absent

    friend bool operator==(const NotificationError&, const NotificationError&) = default;
};

// One service error recorded for the operators (not the error record of
// package errors).
struct Error {
    // "generated_by": "tarnvale-format", "tarnvale-email", "tarnvale-sms" or
    // "tarnvale-http".
    std::string GeneratedBy;
    std::string Error;              // "error": the error's text
    int64_t OccurredOn = 0;         // "occurred_on", Unix seconds
    int32_t Severity = 0;           // "severity": 5 for statuses 200-499, else 1
    std::optional<int64_t> SentOn;  // "sent_on", left out when absent

    friend bool operator==(const struct Error&, const struct Error&) = default;
};

// One SMS sent.
struct SMSLog {
    int32_t SMSLogID = 0;                 // "sms_log_id", left out when 0
    int32_t AccountID = 0;                // "account_id"
    int32_t ContactID = 0;                // "contact_id"
    std::string ContactType;              // "contact_type": "user" or "custom"
    std::string PhoneNumber;              // "phone_number"
    int64_t SentOn = 0;                   // "sent_on", Unix seconds
    std::optional<std::string> Rate;      // "rate", left out when absent
    std::optional<std::string> Provider;  // "sms_provider", left out when absent

    friend bool operator==(const SMSLog&, const SMSLog&) = default;
};

// One SMS provider; its settings are read with the control-message getters.
struct SMSProvider {
    std::string Provider;                    // "sms_provider"
    std::optional<std::string> Description;  // "description", left out when absent
    bool Active = false;                     // "active"
    int32_t Ordering = 0;                    // "ordering": lowest is tried first
    ControlMessage Info;                     // "info", left out when empty

    friend bool operator==(const SMSProvider&, const SMSProvider&) = default;
};

// The waiting records, each the whole value of one state key, keyed by
// attempt identifier: "notification_attempts", "notification_alerts",
// "notification_errors".
using NotificationAttempts = std::map<int32_t, NotificationAttempt>;
using NotificationAlerts = std::map<int32_t, std::vector<NotificationAlert>>;
using NotificationErrors = std::map<int32_t, std::vector<NotificationError>>;
// "errors", "sms_log" and "sms_providers" (keyed by provider name).
using Errors = std::vector<Error>;
using SMSLogs = std::vector<SMSLog>;
using SMSProviders = std::map<std::string, SMSProvider>;

// JSON forms (HTML escaping off unless asked for). Encoding fails only for
// alert numbers that JSON cannot hold.
Result<std::string> EncodeJSON(const NotificationAttempt& v, bool escapeHTML = false);
Result<std::string> EncodeJSON(const NotificationAlert& v, bool escapeHTML = false);
Result<std::string> EncodeJSON(const NotificationError& v, bool escapeHTML = false);
Result<std::string> EncodeJSON(const Error& v, bool escapeHTML = false);
Result<std::string> EncodeJSON(const SMSLog& v, bool escapeHTML = false);
Result<std::string> EncodeJSON(const SMSProvider& v, bool escapeHTML = false);
Result<std::string> EncodeJSON(const NotificationAttempts& v, bool escapeHTML = false);
Result<std::string> EncodeJSON(const NotificationAlerts& v, bool escapeHTML = false);
Result<std::string> EncodeJSON(const NotificationErrors& v, bool escapeHTML = false);
Result<std::string> EncodeJSON(const Errors& v, bool escapeHTML = false);
Result<std::string> EncodeJSON(const SMSLogs& v, bool escapeHTML = false);
Result<std::string> EncodeJSON(const SMSProviders& v, bool escapeHTML = false);

// Decoders of the same forms. Missing members keep their zero values, null
// counts as missing, and a null entry of a map or list is skipped; a member
// of the wrong kind, or an integer out of its field's range, fails.
Result<NotificationAttempt> DecodeNotificationAttempt(std::string_view text);
Result<NotificationAlert> DecodeNotificationAlert(std::string_view text);
Result<NotificationError> DecodeNotificationError(std::string_view text);
Result<Error> DecodeError(std::string_view text);
Result<SMSLog> DecodeSMSLog(std::string_view text);
Result<SMSProvider> DecodeSMSProvider(std::string_view text);
Result<NotificationAttempts> DecodeNotificationAttempts(std::string_view text);
Result<NotificationAlerts> DecodeNotificationAlerts(std::string_view text);
Result<NotificationErrors> DecodeNotificationErrors(std::string_view text);
Result<Errors> DecodeErrors(std::string_view text);
Result<SMSLogs> DecodeSMSLogs(std::string_view text);
Result<SMSProviders> DecodeSMSProviders(std::string_view text);

}  // namespace tarnvale::state
