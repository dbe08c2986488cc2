// The service's one error record and its codes.
//
// An error value (Err) is empty, an Error record, or a platform failure known
// by its text. Operations return Result<T> or a bare Err.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/text.h"

namespace tarnvale::errors {

using platform::Err;
using platform::Fail;
using platform::Result;

// A code name with the HTTP status that belongs to it.
struct Code {
    std::string_view Name;
    int64_t Status;
};

inline constexpr Code ErrInvalidValue{"InvalidValue", 400};
inline constexpr Code ErrInvalidRequest{"InvalidRequest", 400};
inline constexpr Code ErrInvalidHeader{"InvalidHeader", 400};
inline constexpr Code ErrNotFound{"NotFound", 404};
inline constexpr Code ErrServer{"Server", 500};
inline constexpr Code ErrContext{"Context", 500};
inline constexpr Code ErrContextCanceled{"ContextCanceled", 499};
inline constexpr Code ErrContextTimeout{"ContextTimeout", 500};
inline constexpr Code ErrContextTerminated{"ContextTerminated", 500};
inline constexpr Code ErrLog{"Log", 500};
inline constexpr Code ErrStats{"Stats", 500};
inline constexpr Code ErrTrace{"Trace", 500};
inline constexpr Code ErrConfiguration{"Configuration", 500};
inline constexpr Code ErrDatabase{"Database", 500};
inline constexpr Code ErrState{"State", 500};
inline constexpr Code ErrVQ{"VQ", 500};
inline constexpr Code ErrMQ{"MQ", 500};
inline constexpr Code ErrFormat{"Formatter", 500};
inline constexpr Code ErrAggregator{"Aggregator", 500};
inline constexpr Code ErrWebhook{"Webhook", 500};
inline constexpr Code ErrWebhookLimit{"Webhook", 429};
inline constexpr Code ErrSMS{"SMS", 500};
inline constexpr Code ErrEmail{"Email", 500};
inline constexpr Code ErrMaintenance{"Maintenance", 503};
inline constexpr Code ErrUnavailable{"Unavailable", 503};
inline constexpr Code ErrDevelopment{"Development", 501};
inline constexpr Code ErrUnimplemented{"Unimplemented", 501};

// The status of a request that its client cancelled.
inline constexpr int64_t StatusCanceled = 499;

class Error;
using ErrorPtr = std::shared_ptr<Error>;

// The error record. Made on the heap by New, Wrap, Validation and Context;
// once returned it is not changed, except that the operations that gather
// several failures append to Errors before they return it, and delivery
// providers set Status directly.
class Error : public platform::Failure {
public:
    std::string Name;    // "code"
    int64_t Status = 0;  // "status"
    std::string Msg;     // "message"
    std::string Proc;    // "procedure"
    std::string Svr;     // "server"
    int64_t Time = 0;    // "time", Unix seconds
    std::shared_ptr<const Error> Inner;               // "error"
    std::vector<std::shared_ptr<const Error>> Errors;  // "errors"
    Err Platform;  // the platform failure an inner record stands for; never written
    // Never written: the operation failed before it did any of its work, for
    // want of time alone, so a queue delivery that failed with this record
    // goes back to its queue to be offered again instead of being dropped.
    bool Requeue = false;

    // The text form: the JSON with "<", ">" and "&" escaped.
    std::string Text() const override;
    // The platform failure this record stands for, else the inner record.
    Err Unwrap() const override;

    // The JSON form, with or without HTML escaping.
    std::string JSON(bool escapeHTML) const;
    // Appends the JSON form through a writer (used by other encoders).
    void WriteJSON(std::string& out, bool escapeHTML) const;

    std::string String() const { return Text(); }
};

// A record with the code's name and status (a status outside 200-511 becomes
// 500), the message, the current time, the host name and, as procedure, the
// function of the caller. Helpers elsewhere that turn other failures into
// records are named ...AsError and pass their own caller's location on.
ErrorPtr New(const Code& code, std::string msg,
             std::source_location loc = std::source_location::current());

// As New, around an inner error: an inner record becomes "error" and lends
// the new record its code, status and time; a platform failure becomes an
// inner record holding only its text. With no inner error it is New.
ErrorPtr Wrap(const Err& inner, const Code& code, std::string msg,
              std::source_location loc = std::source_location::current());

// Code InvalidValue, "invalid <object> <field>: <value>" with the value in
// its default text form.
template <class V>
ErrorPtr Validation(std::string_view object, std::string_view field, const V& value,
                    std::source_location loc = std::source_location::current()) {
    std::string msg = "invalid ";
    msg += object;
    msg += ' ';
    msg += field;
    msg += ": ";
    msg += platform::DefaultText(value);
    return New(ErrInvalidValue, std::move(msg), loc);
}

// Nothing while the context is live; else ContextCanceled "context
// canceled", ContextTimeout "context timeout exceeded" or ContextTerminated
// "context terminated", around the context's own failure.
ErrorPtr Context(const platform::Context& ctx,
                 std::source_location loc = std::source_location::current());

// Whether err is present and its text contains text.
bool ErrorHas(const Err& err, std::string_view text);

// Whether err is a record whose code has the name and status of code.
bool Has(const Err& err, const Code& code);

// The record err holds, or nullptr for a platform failure or no error.
const Error* AsRecord(const Err& err);

// A copy of err's record that asks for its delivery to be offered again
// (Requeue); err itself when it holds no record.
Err Requeued(const Err& err);

// Whether err's own record asks for its delivery to be offered again.
bool WantsRequeue(const Err& err);

// The host name as the operating system reports it; empty when it cannot be
// read.
std::string HostName();

// The function name that a source location names, in the form
// "package.Type.Function" (the namespace below tarnvale first).
std::string ProcName(const std::source_location& loc);

}  // namespace tarnvale::errors
