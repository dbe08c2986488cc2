/*
 * Delivers a message by posting a URL-encoded form to one of three SMS services. One shared class
 * does the work, and a constant entry per service supplies the form, the URL and the rules that
 * differ. Send normalises the number, builds the body once, then loops over attempts until an
 * answer counts as success, an error is final or the attempts run out. The client is built once
 * with the provider, while URL, credentials and retry settings are read during Send. Logged bodies
 * are encoded from a form without the password field.
 */
#include "internal/sms/provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/delivery/client_cert.h"
#include "internal/platform/json_fields.h"

namespace tarnvale::sms {

namespace http = platform::http;
using logger::Fields;
using logger::LvlError;
using logger::LvlWarn;

// Send and validateNumber branch on these values and not on the provider's class, so a new service
// needs an entry here and a constructor that passes it on.
struct ProviderKind {
    std::string_view name;  // "twilio", ...
    bool twilio;            // basic authentication, its own number rule
    bool matrix;            // status lines in every answer; 4xx tried again
    // A function and not a text, so each Send reads the URL setting afresh.
    std::string (*url)();
    // The form with and without the password.
    http::FormFields (*form)(const std::string& number, const std::string& text);
    // Must equal the key used in the form, since Send removes that key before it encodes the body
    // for the log.
    std::string_view passwordField;  // "" when the form holds none
};

namespace {

// Holds no secret; the account and token travel as basic authentication, set in Send.
http::FormFields twilioForm(const std::string& number, const std::string& text) {
    return {{"Body", {text}}, {"From", {config::SMSTwilioPhoneNumber()}}, {"To", {number}}};
}
http::FormFields bulkSMSForm(const std::string& number, const std::string& text) {
    return {{"message", {text}},
            {"msisdn", {number}},
            {"password", {config::SMSBulkSMSPassword()}},
            {"username", {config::SMSBulkSMSUsername()}}};
}
http::FormFields matrixForm(const std::string& number, const std::string& text) {
    return {{"password", {config::SMSSMSMatrixPassword()}},
            {"phone", {number}},
            {"txt", {text}},
            {"username", {config::SMSSMSMatrixUsername()}}};
}

// These entries live as long as the program, which matters because each provider keeps only a
// reference to its own.
const ProviderKind kTwilio{"twilio", true, false, config::SMSTwilioURL, twilioForm, ""};
const ProviderKind kBulkSMS{"bulksms", false, false, config::SMSBulkSMSURL, bulkSMSForm,
                            "password"};
const ProviderKind kMatrix{"smsmatrix", false, true, config::SMSSMSMatrixURL, matrixForm,
                           "password"};

// Returns a view into s, so the text behind it must stay alive. Text of nothing but white space
// gives an empty view.
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The status and failure text of an SMSMatrix answer: its "STATUSCODE" and
// "STATUSTXT" lines where present (the last line of a name winning).
void matrixStatus(const std::string& text, int64_t& status, std::string& failure) {
    // Keys and values are views into text, which is not changed while the map exists.
    std::map<std::string_view, std::string_view> lines;
    std::string_view rest = text;
    while (true) {
        size_t nl = rest.find('\n');
        // On the last line nl is npos, so substr takes everything that is left.
        std::string_view line = rest.substr(0, nl);
        size_t eq = line.find('=');
        // Only the first "=" splits the line, so "STATUSTXT=a=b" yields "a=b". Assignment
        // overwrites an earlier line of the same name.
        if (eq != std::string_view::npos) lines[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (auto it = lines.find("STATUSCODE"); it != lines.end()) {
        if (auto code = platform::json::ParseInt32(it->second)) status = *code;
    }
    auto t = lines.find("STATUSTXT");
    // Without a STATUSTXT line the whole answer serves as the failure text, so "no such page" is
    // reported as it came.
    failure = t != lines.end() ? std::string(t->second) : text;
}

}  // namespace

Result<std::shared_ptr<HTTPClient>> NewHTTPClient() {
    // One setting bounds each phase separately as well as the request as a whole.
    platform::Duration t = config::SMSClientTimeout();
    http::ClientOptions o;
    o.timeout = t;
    o.connectTimeout = t;
    o.keepAlive = t;
    o.idleConnTimeout = t;
    o.tlsHandshakeTimeout = t;
    o.expectContinueTimeout = t;
    o.http2 = true;

    if (Err e = delivery::LoadClientCertificate(o, config::SMSClientCertificatePath(),
                                               config::SMSClientLocalCert(),
                                               config::SMSClientLocalKey(), config::SMSClientCACert(),
                                               errors::ErrSMS, "SMS")) {
        return platform::Fail(e);
    }
    auto cli = http::NewClient(std::move(o));
    if (!cli) {
        return platform::Fail(errors::Wrap(cli.error(), errors::ErrSMS, "unable to create SMS client"));
    }
    return std::shared_ptr<HTTPClient>(
        std::make_shared<http::ClientOf<HTTPClient>>(std::move(*cli)));
}

// A null client is accepted here; Send then reports it as not initialized.
FormProvider::FormProvider(const ProviderKind& kind, std::shared_ptr<logger::Logger> log,
                           std::shared_ptr<HTTPClient> cli, state::ControlMessage info)
    : kind_(kind), log_(logger::OrNull(std::move(log))), cli_(std::move(cli)), info_(std::move(info)) {}

TwilioProvider::TwilioProvider(std::shared_ptr<logger::Logger> log, std::shared_ptr<HTTPClient> cli,
                               state::ControlMessage info)
    : FormProvider(kTwilio, std::move(log), std::move(cli), std::move(info)) {}
BulkSMSProvider::BulkSMSProvider(std::shared_ptr<logger::Logger> log,
                                 std::shared_ptr<HTTPClient> cli, state::ControlMessage info)
    : FormProvider(kBulkSMS, std::move(log), std::move(cli), std::move(info)) {}
SMSMatrixProvider::SMSMatrixProvider(std::shared_ptr<logger::Logger> log,
                                     std::shared_ptr<HTTPClient> cli, state::ControlMessage info)
    : FormProvider(kMatrix, std::move(log), std::move(cli), std::move(info)) {}

namespace {
template <class P>
Result<std::shared_ptr<P>> newProvider(std::shared_ptr<logger::Logger> log,
                                       state::ControlMessage info) {
    // The client comes first, so a failure to load certificates returns before any provider
    // exists.
    auto cli = NewHTTPClient();
    if (!cli) return platform::Fail(cli.error());
    return std::make_shared<P>(std::move(log), std::move(*cli), std::move(info));
}
}  // namespace

Result<std::shared_ptr<TwilioProvider>> NewTwilioProvider(std::shared_ptr<logger::Logger> log,
                                                          state::ControlMessage info) {
    return newProvider<TwilioProvider>(std::move(log), std::move(info));
}
Result<std::shared_ptr<BulkSMSProvider>> NewBulkSMSProvider(std::shared_ptr<logger::Logger> log,
                                                            state::ControlMessage info) {
    return newProvider<BulkSMSProvider>(std::move(log), std::move(info));
}
Result<std::shared_ptr<SMSMatrixProvider>> NewSMSMatrixProvider(
    std::shared_ptr<logger::Logger> log, state::ControlMessage info) {
    return newProvider<SMSMatrixProvider>(std::move(log), std::move(info));
}

std::shared_ptr<logger::Logger> FormProvider::Log() const {
    // The returned copy shares ownership, so the caller can go on using the logger after the lock
    // is released.
    std::shared_lock lk(mu_);
    return log_;
}

std::shared_ptr<HTTPClient> FormProvider::Client() const {
    std::shared_lock lk(mu_);
    return cli_;
}

std::optional<nlohmann::json> FormProvider::Info(std::string_view key) const {
    std::shared_lock lk(mu_);
    const nlohmann::json* v = info_.Find(key);
    if (!v) return std::nullopt;
    // Copied while the lock is held, so the result does not depend on info_ afterwards.
    return *v;
}

// Keeps digits only, then settles the leading 1. "(555) 123-4567" becomes 1 plus ten digits,
// eleven in all, and keeps the 1. "+1 555 123 4567" would have twelve, so the added 1 is dropped
// again and 15551234567 remains.
Result<std::string> FormProvider::validateNumber(std::string_view number) const {
    std::string digits = "1";  // the leading 1 that ten digits may need
    for (char c : number) {
        if (c >= '0' && c <= '9') digits += c;
    }
    // Ten digits that begin with 354 lose the added 1 as well: 3541234567 stays as it is, and
    // Twilio's rule below then refuses it for having ten digits.
    if (digits.size() != 11 || digits.starts_with("1354")) digits.erase(0, 1);
    if (kind_.twilio) {
        // Either condition is enough: 41234567890 passes by its length, 123456789012 by its
        // leading 1.
        if (digits.size() == 11 || digits.starts_with("1")) return digits;
        return platform::Fail(errors::New(errors::ErrInvalidValue,
                                          "invalid number: " + std::string(number) +
                                              ", must be a valid US or Canada phone number"));
    }
    // Runs after the added 1 is gone, so 01144123456789 becomes 44123456789. A bare "011" leaves
    // an empty number, which is not refused here.
    if (digits.starts_with("011")) digits.erase(0, 3);
    return digits;
}

// Returns an empty Err on success. The checks run in a fixed order, client, message, number, and
// none of these early refusals is logged.
Err FormProvider::Send(const Context& ctx, const Message* msg) {
    // Held for the whole call, so every attempt uses the same client.
    auto cli = Client();
    if (!cli) return errors::New(errors::ErrSMS, std::string(kind_.name) + " client not initialized");
    if (!msg) return errors::New(errors::ErrInvalidValue, "invalid message: null");
    auto number = validateNumber(msg->Number);
    if (!number) return number.error();
    auto log = Log();
    const std::string name(kind_.name);

    // URL and body are made once, so each attempt posts the same bytes.
    const std::string url = kind_.url();
    http::FormFields form = kind_.form(*number, msg->Text);
    const std::string body = http::EncodeForm(form);
    // Must come after body is encoded and before logBody is, or the password would be missing from
    // the request or present in the log.
    if (!kind_.passwordField.empty()) form.erase(std::string(kind_.passwordField));
    const std::string logBody = http::EncodeForm(form);
    const std::string logURL = http::LogURL(url);

    // Counts attempts, not retries: a setting of 2 gives 3, and 0 or a negative value such as -5
    // gives 1.
    int64_t left = std::max<int64_t>(config::SMSClientRetries(), 0) + 1;
    platform::Duration sleep = config::SMSClientRetrySleep();

    int64_t responseCode = 0;
    std::string responseBody;
    // Captures by reference, so each entry shows responseCode and responseBody as they stand when
    // it is written.
    auto fields = [&](bool withResponse) {
        Fields f{{"provider", name},
                 {"message", msg->LogForm()},
                 {"method", "POST"},
                 {"url", logURL},
                 {"body", logBody}};
        if (withResponse) {
            f["response_code"] = responseCode;
            f["response_body"] = responseBody;
        }
        return f;
    };
    // The single exit for errors inside the loop: it copies the error's status into the logged
    // response code and writes the final entry.
    auto failed = [&](errors::ErrorPtr e) -> Err {
        responseCode = e->Status;
        log->Write(ctx, LvlError, e, fields(true), "unable to send SMS message");
        return e;
    };

    // Only an answer from the service leads to another round. A request that cannot be built or
    // sent returns at once, whatever attempts remain.
    for (;;) {
        auto req = http::NewRequest("POST", url, body);
        if (!req) {
            log->Write(ctx, LvlError, req.error(), fields(false), "unable to create SMS message request");
            auto e = errors::Wrap(req.error(), errors::ErrSMS,
                                  "unable to create " + name + " SMS message request");
            e->Status = 2;
            return failed(e);
        }
        req->headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        if (kind_.twilio) {
            req->basicAuth = {{config::SMSTwilioAccountSID(), config::SMSTwilioAuthToken()}};
        }
        // SMSMatrix can report a failure inside a 200 answer, so its body is always read; for the
        // others the body matters only outside 200 to 299.
        if (kind_.matrix) {
            req->readBody = [](int) { return true; };
        } else {
            req->readBody = [](int s) { return s < 200 || s > 299; };
        }
        auto resp = cli->Do(ctx, *req);
        if (!resp) {
            auto e = errors::Wrap(resp.error(), errors::ErrSMS, "unable to send " + name + " SMS message");
            // Keeps 28 apart from other transport failures, which all become 1.
            e->Status = http::StatusClass(resp.error()) == 28 ? 28 : 1;
            return failed(e);
        }
        left--;
        std::string text;
        if (resp->bodyRead || resp->bodyErr) {
            text = resp->bodyErr ? "unable to read response body: " + resp->bodyErr.Text() : resp->body;
        }
        errors::ErrorPtr e;
        if (kind_.matrix) {
            // Starts from the HTTP status, which a STATUSCODE line may override in both
            // directions: 200 with STATUSCODE=500 fails, and 500 with STATUSCODE=0 succeeds.
            int64_t status = resp->status;
            std::string failure;
            matrixStatus(text, status, failure);
            if (status < 400) return nullptr;
            e = errors::New(errors::ErrSMS,
                            fmt::format("unable to send smsmatrix SMS message: {} : {}, phone: {}, case: {}",
                                        status, failure, msg->Number, msg->CaseID));
            e->Status = status;
        } else {
            if (resp->status >= 200 && resp->status <= 299) return nullptr;
            e = errors::New(errors::ErrSMS,
                            fmt::format("unable to send {} SMS message: {}, phone: {}, case: {}", name,
                                        resp->StatusLine(), msg->Number, msg->CaseID));
            e->Status = resp->status;
            // A 4xx answer is final here, so the check below returns the error without a further
            // attempt.
            if (resp->status >= 400 && resp->status <= 499) left = 0;
        }
        responseBody = std::move(text);
        if (left <= 0) return failed(e);
        // Set before the warning, because fields(true) reads it.
        responseCode = e->Status;
        log->Write(ctx, LvlWarn, e, fields(true),
                   "unable to send SMS message, retrying (" + std::to_string(left) +
                       " attempts remaining)");
        // An ended context ends the wait; the next attempt then fails at once.
        ctx.WaitFor(sleep);
    }
}

}  // namespace tarnvale::sms
