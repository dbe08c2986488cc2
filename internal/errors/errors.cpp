/*
 * Creates, wraps, queries and serialises the service's error records. New fills in a record, and
 * Wrap builds on it to chain an inner failure, turning a platform failure into a small record of
 * its own. Context picks the code for an ended context and goes through Wrap. Text and JSON both
 * end in WriteJSON, which calls itself for nested records, while Unwrap exposes the same chain to
 * code that looks for a particular failure.
 */
#include "internal/errors/errors.h"

#include <unistd.h>

#include <chrono>
#include <climits>

#include "internal/platform/json.h"

namespace tarnvale::errors {

namespace {

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Removes template arguments: "Pub<std::string>" -> "Pub".
std::string stripTemplateArgs(std::string_view s) {
    // Handles nesting by depth: "Map<A<B>>::Get" becomes "Map::Get".
    std::string out;
    int depth = 0;
    for (char c : s) {
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            if (depth > 0) --depth;
        } else if (depth == 0) {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string HostName() {
    // Zero-filled and one byte longer than the size passed on, so the name is terminated even if
    // it was cut short.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::string ProcName(const std::source_location& loc) {
    std::string_view f = loc.function_name();
    // Cuts the list of template arguments that GCC appends. For example, "void
    // tarnvale::mq::Pub<T>::Send(int) [with T = long]" ends up as "mq.Pub.Send".
    if (size_t w = f.find(" [with "); w != std::string_view::npos) f = f.substr(0, w);
    // The parameter list: the first "(" outside template arguments that does
    // not belong to the name "operator()".
    size_t open = std::string_view::npos;
    int depth = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        char c = f[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            if (depth > 0) --depth;
        } else if (c == '(' && depth == 0) {
            // Testing i first keeps i - 8 from wrapping below zero. The extra increment together
            // with the loop's own steps over both characters of "()".
            if (i >= 8 && f.substr(i - 8, 8) == "operator" && f.substr(i, 2) == "()") {
                ++i;
                continue;
            }
            open = i;
            break;
        }
    }
    if (open == std::string_view::npos) return std::string(f);
    // The name starts after the last blank outside template arguments.
    size_t start = 0;
    depth = 0;
    // Runs backwards, so ">" opens a nesting level and "<" closes it. The test comes before the
    // decrement, which lets the unsigned index stop at 0. Without a blank, as for a constructor,
    // start stays 0.
    for (size_t i = open; i-- > 0;) {
        char c = f[i];
        if (c == '>') {
            ++depth;
        } else if (c == '<') {
            if (depth > 0) --depth;
        } else if (c == ' ' && depth == 0) {
            start = i + 1;
            break;
        }
    }
    std::string name = stripTemplateArgs(f.substr(start, open - start));
    std::string out;
    size_t pos = 0;
    bool first = true;
    while (pos <= name.size()) {
        size_t sep = name.find("::", pos);
        std::string part = name.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos);
        // "tarnvale" is dropped only as the first part, an anonymous namespace at any position.
        if (!(first && part == "tarnvale") && part != "{anonymous}") {
            if (!out.empty()) out += '.';
            out += part;
        }
        first = false;
        if (sep == std::string::npos) break;
        pos = sep + 2;
    }
    // A lambda is named after the parameter list of its enclosing function, hence the search from
    // open. Nested lambdas still add just one ".func".
    if (f.find("::<lambda", open) != std::string_view::npos) out += ".func";
    return out;
}

ErrorPtr New(const Code& code, std::string msg, std::source_location loc) {
    auto e = std::make_shared<Error>();
    e->Name = std::string(code.Name);
    // The range is checked only here; a Status set later, such as 28 by the SMTP transport, is
    // kept as it is.
    e->Status = (code.Status >= 200 && code.Status <= 511) ? code.Status : 500;
    e->Msg = std::move(msg);
    e->Proc = ProcName(loc);
    e->Svr = HostName();
    e->Time = nowSeconds();
    return e;
}

ErrorPtr Wrap(const Err& inner, const Code& code, std::string msg, std::source_location loc) {
    // Passes loc on so that Proc names the caller of Wrap and not Wrap itself.
    ErrorPtr e = New(code, std::move(msg), loc);
    if (!inner) return e;
    if (auto rec = std::dynamic_pointer_cast<const Error>(inner.Ptr())) {
        e->Inner = rec;
        // The inner record's code wins over the one passed in: a ContextTimeout record wrapped
        // with ErrEmail is still named ContextTimeout. Message, procedure and server remain the
        // new record's own.
        e->Name = rec->Name;
        e->Status = rec->Status;
        e->Time = rec->Time;
        return e;
    }
    // Name and status stay empty, so only the message is written as JSON. Platform keeps the
    // original failure within reach of Unwrap.
    auto p = std::make_shared<Error>();
    p->Msg = inner.Text();
    p->Platform = inner;
    e->Inner = std::move(p);
    return e;
}

ErrorPtr Context(const platform::Context& ctx, std::source_location loc) {
    Err why = ctx.Err();
    if (!why) return nullptr;
    if (why.Is(platform::ContextCanceledErr())) {
        return Wrap(why, ErrContextCanceled, "context canceled", loc);
    }
    if (why.Is(platform::DeadlineExceededErr())) {
        return Wrap(why, ErrContextTimeout, "context timeout exceeded", loc);
    }
    return Wrap(why, ErrContextTerminated, "context terminated", loc);
}

bool ErrorHas(const Err& err, std::string_view text) {
    if (!err) return false;
    // For a record this searches its JSON, nested records included, so a text with quotes or "<"
    // must be given in escaped form.
    return err.Text().find(text) != std::string::npos;
}

bool Has(const Err& err, const Code& code) {
    const Error* e = AsRecord(err);
    // The name alone is not enough: ErrWebhook and ErrWebhookLimit share one and differ only in
    // status, 500 against 429.
    return e && e->Name == code.Name && e->Status == code.Status;
}

const Error* AsRecord(const Err& err) { return err.As<Error>(); }

Err Requeued(const Err& err) {
    const Error* e = dynamic_cast<const Error*>(err.Get());
    if (!e) return err;
    // Records may be shared, so the flag goes on a copy. The copy is shallow and points to the
    // same inner records.
    auto copy = std::make_shared<Error>(*e);
    copy->Requeue = true;
    return copy;
}

bool WantsRequeue(const Err& err) {
    // Looks at the outermost failure only; a flag on an inner record does not count.
    const Error* e = dynamic_cast<const Error*>(err.Get());
    return e && e->Requeue;
}

void Error::WriteJSON(std::string& out, bool escapeHTML) const {
    platform::json::Writer w(out, escapeHTML);
    w.BeginObject();
    if (!Name.empty()) w.Key("code").String(Name);
    if (Status != 0) w.Key("status").Int(Status);
    if (!Msg.empty()) w.Key("message").String(Msg);
    if (!Proc.empty()) w.Key("procedure").String(Proc);
    if (!Svr.empty()) w.Key("server").String(Svr);
    if (Time != 0) w.Key("time").Int(Time);
    if (Inner) {
        w.Key("error");
        // The nested record is written by its own writer into a separate string and then inserted
        // as finished JSON.
        std::string inner;
        Inner->WriteJSON(inner, escapeHTML);
        w.Raw(inner);
    }
    if (!Errors.empty()) {
        w.Key("errors").BeginArray();
        for (const auto& sub : Errors) {
            // An empty pointer is written as null, so the other entries keep their positions.
            if (!sub) {
                w.Null();
                continue;
            }
            std::string s;
            sub->WriteJSON(s, escapeHTML);
            w.Raw(s);
        }
        w.EndArray();
    }
    w.EndObject();
}

std::string Error::JSON(bool escapeHTML) const {
    std::string out;
    WriteJSON(out, escapeHTML);
    return out;
}

std::string Error::Text() const { return JSON(true); }

Err Error::Unwrap() const {
    // An inner record made by Wrap has Platform but no Inner, so the chain runs from the outer
    // record to the inner one and on to the platform failure. The entries of Errors are not part
    // of it.
    if (Platform) return Platform;
    if (Inner) return Err(Inner);
    return {};
}

}  // namespace tarnvale::errors
