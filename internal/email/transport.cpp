/*
 * Sends one e-mail message through the mail API or an SMTP relay and reports the outcome in one
 * shape: a Response with recipient counts, plus an error that is empty on success. The API path
 * builds the body, posts it, decodes the answer and only then judges the HTTP status. A step that
 * fails before that point goes through failed(), which counts the whole message as rejected.
 * Response::AsError then folds the collected entries into a single record. Both Send methods are
 * const and keep their working state in locals.
 */
#include "internal/email/transport.h"


#include "internal/platform/http/http.h"
#include "internal/platform/json.h"
#include "internal/platform/json_fields.h"
#include "internal/platform/smtp/smtp.h"

namespace tarnvale::email {

namespace http = platform::http;

namespace {

// Counts list entries, so an address given twice counts twice.
size_t recipientCount(const Message& m) {
    return m.To.size() + m.CC.size() + m.BCC.size();
}

// The response of a call that failed before the provider's answer counted.
Response failed(Err e, size_t recipients) {
    Response r;
    r.Errors.push_back(std::move(e));
    r.Results = {{"total_rejected_recipients", recipients}, {"total_accepted_recipients", 0}};
    return r;
}

// The answer's body as one JSON value into a Response.
Result<Response> decodeResponse(std::string_view body) {
    auto v = platform::json::ParseFirst(body);
    if (!v) return platform::Fail(v.error());
    Response r;
    // A null body is an empty answer, not a decoding failure, so the HTTP status alone decides:
    // 202 with null succeeds, 500 with null fails without sub-errors.
    if (v->is_null()) return r;
    if (!v->is_object())
        return platform::Fail(Err::Text("json: cannot unmarshal " + std::string(v->type_name()) +
                                        " into a response"));
    if (auto it = v->find("errors"); it != v->end() && !it->is_null()) {
        if (!it->is_array())
            return platform::Fail(Err::Text("json: cannot unmarshal " +
                                            std::string(it->type_name()) +
                                            " into the response's errors"));
        // Entries are kept whatever their JSON type; AsError later skips those it cannot use.
        for (auto& e : *it) r.Errors.emplace_back(e);
    }
    if (auto it = v->find("results"); it != v->end() && !it->is_null()) {
        if (!it->is_object())
            return platform::Fail(Err::Text("json: cannot unmarshal " +
                                            std::string(it->type_name()) +
                                            " into the response's results"));
        r.Results = *it;
    }
    return r;
}

}  // namespace

errors::ErrorPtr Response::AsError() const {
    // Made before the entries are looked at, so the result is non-null even when none is usable.
    // Send relies on this to report a 404 whose body is {}.
    auto r = errors::New(errors::ErrEmail, "unable to send email");
    for (auto& entry : Errors) {
        if (auto* e = std::get_if<Err>(&entry)) {
            if (!*e) continue;
            // A failure that is already a record is added unwrapped and keeps its own message and
            // status.
            if (auto rec = std::dynamic_pointer_cast<const errors::Error>(e->Ptr())) {
                r->Errors.push_back(rec);
            } else {
                r->Errors.push_back(errors::Wrap(*e, errors::ErrEmail, "error sending email"));
            }
            continue;
        }
        const auto& v = std::get<nlohmann::json>(entry);
        if (!v.is_object()) continue;
        auto msg = v.find("message");
        if (msg == v.end() || !msg->is_string()) continue;
        std::string text = msg->get<std::string>();
        if (auto d = v.find("description"); d != v.end() && d->is_string())
            text += ": " + d->get<std::string>();
        auto rec = errors::New(errors::ErrEmail, std::move(text));
        if (auto c = v.find("code"); c != v.end() && c->is_string()) {
            // Code "7001" gives status 7001, set directly and so past the range check in New.
            // "99999999999" does not fit 32 bits, and the record keeps 500.
            if (auto n = platform::json::ParseInt32(c->get_ref<const std::string&>())) {
                rec->Status = *n;
            }
        }
        r->Errors.push_back(rec);
    }
    return r;
}

std::pair<Response, Err> SparkPost::Send(const Context& ctx, const Message& m) const {
    const size_t n = recipientCount(m);
    auto body = m.SparkPost();
    if (!body) {
        Response r = failed(body.error(), n);
        return {r, r.AsError()};
    }
    const auto t =
        Timeout.count() == 0 ? std::chrono::nanoseconds(std::chrono::seconds(30)) : Timeout;
    http::ClientOptions o;
    // One duration is set on five separate options; it is not a total for the whole call.
    o.connectTimeout = o.tlsHandshakeTimeout = o.idleConnTimeout = o.responseHeaderTimeout =
        o.keepAlive = t;
    auto cli = http::NewClient(o);
    if (!cli) {
        Response r = failed(cli.error(), n);
        return {r, r.AsError()};
    }
    auto req = http::NewRequest("POST", Address + "/api/v1/transmissions/", std::move(*body));
    // The lambda runs only when the request could be built. Otherwise the build error takes the
    // place of the answer, so the check below covers both cases.
    Result<http::Response> resp = req ? [&] {
        req->headers = {{"Content-Type", "application/json"}, {"Authorization", APIKey}};
        return (*cli)->Do(ctx, *req);
    }()
                                      : Result<http::Response>(platform::Fail(req.error()));
    if (!resp) {
        Response r = failed(resp.error(), n);
        return {r, r.AsError()};
    }
    // A body that could not be read is reported in the same way as one that could not be decoded.
    Result<Response> decoded = resp->bodyErr ? Result<Response>(platform::Fail(resp->bodyErr))
                                             : decodeResponse(resp->body);
    if (!decoded) {
        Response r = failed(errors::Wrap(decoded.error(), errors::ErrEmail,
                                         "unable to decode email send response body"),
                            n);
        return {r, r.AsError()};
    }
    // Only a 2xx answer took the message: a redirect is not followed, so a
    // 3xx answer delivered nothing either.
    if (resp->status < 200 || resp->status > 299) return {*decoded, decoded->AsError()};
    return {*decoded, {}};
}

std::pair<std::optional<Response>, Err> SMTP::Send(const Context& ctx, const Message& m) const {
    std::vector<std::string> rcpts;
    for (auto* list : {&m.To, &m.CC, &m.BCC}) {
        for (auto& t : *list) rcpts.push_back(ParseAddress(t).Email);
    }
    if (ctx.Done()) return {std::nullopt, errors::Context(ctx)};
    platform::smtp::Auth auth{"", Username, Password, Host};
    auto text = m.Bytes();
    // A message that cannot be rendered never reaches the relay; its error takes the same path as
    // a delivery failure.
    Err e = text ? platform::smtp::SendMail(ctx, Host, Port, &auth, ParseAddress(m.From).Email,
                                            rcpts, *text)
                 : text.error();
    Response r;
    if (e) {
        auto rec = errors::Wrap(e, errors::ErrEmail, "unable to send email message");
        // A relay that stopped answering within the delivery's time.
        if (platform::smtp::IsTimeout(e)) rec->Status = 28;
        r = failed(rec, rcpts.size());
        // Added after failed(), which replaces Results as a whole.
        r.Results["id"] = "smtp";
        return {r, r.AsError()};
    }
    r.Results = {{"id", "smtp"},
                 {"total_rejected_recipients", 0},
                 {"total_accepted_recipients", rcpts.size()}};
    return {r, {}};
}

}  // namespace tarnvale::email
