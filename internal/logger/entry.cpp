/*
 * Turns the arguments of a log call into an entry, and an entry into its text line, its JSON text
 * or a JSON value. In the log, NewUntimedEntry runs on the calling thread and keeps only the
 * moment; a writer thread then calls MakeTime, AppendTo and, for entries it publishes, TraceField
 * and JSON. MakeTime has to come before the output methods, because they read the Time text and
 * not TimeAt. Fields arrive either in Data or already rendered in DataText, and DataText is looked
 * at first.
 */
#include "internal/logger/entry.h"

#include <fmt/format.h>

#include "internal/errors/errors.h"
#include "internal/platform/json.h"

namespace tarnvale::logger {

using platform::Err;

// Log::Emit compares this result with the log's threshold before it builds the entry, and
// NewUntimedEntry stores the same result. An error-level call with a 404 record becomes a warning,
// so a log that stops at errors drops it.
Level EntryLevel(Level level, const Err& err) {
    if (level != LvlError && level != LvlWarn) return level;
    const errors::Error* rec = errors::AsRecord(err);
    if (!rec) return level;
    return rec->Status >= 500 ? LvlError : LvlWarn;
}

namespace {

// The civil date of a count of days since 1970-01-01 (proleptic Gregorian),
// without the C library's time-zone lock.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Years start on 1 March here, which puts the leap day last. For 1970-01-01, z becomes 719468,
    // era 4, doe 135080, yoe 369, doy 306 and mp 10, giving day 1, month 1 and year 369 + 1600 + 1
    // = 1970.
    z += 719468;
    // Integer division truncates toward zero, so a negative z is shifted first to round down; this
    // keeps doe within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// Writes exactly n characters, filled from the right with leading zeros. Higher digits of a larger
// v are dropped, so the value must fit.
void digits(char* p, unsigned v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

}  // namespace

std::string FormatTime(WallTime t) {
    using namespace std::chrono;
    const int64_t us = duration_cast<microseconds>(t.time_since_epoch()).count();
    int64_t secs = us / 1000000;
    int64_t frac = us % 1000000;
    // Half a second before 1970 gives secs 0 and frac -500000; borrowing makes that second -1 and
    // frac 500000. The days below borrow the same way.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    // The template below has room for four year digits and no sign, so other years go through fmt.
    if (y < 0 || y > 9999) {
        return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}", y, m, d, rem / 3600,
                           rem / 60 % 60, rem % 60, frac);
    }
    std::string out = "0000-00-00T00:00:00.000000";
    digits(&out[0], static_cast<unsigned>(y), 4);
    digits(&out[5], m, 2);
    digits(&out[8], d, 2);
    digits(&out[11], static_cast<unsigned>(rem / 3600), 2);
    digits(&out[14], static_cast<unsigned>(rem / 60 % 60), 2);
    digits(&out[17], static_cast<unsigned>(rem % 60), 2);
    digits(&out[20], static_cast<unsigned>(frac), 6);
    return out;
}

std::string LevelName(Level level) {
    static constexpr const char* names[] = {"NONE ", "FATAL", "ERROR", "WARN ", "INFO ", "DEBUG"};
    return level < std::size(names) ? names[level] : "     ";
}

Entry NewEntry(Level level, unsigned type, std::string service, std::string message, Err err,
               Fields fields, bool publish, WallTime now) {
    Entry e = NewUntimedEntry(level, type, std::move(service), std::move(message), std::move(err),
                              std::move(fields), publish, now);
    e.MakeTime();
    return e;
}

void Entry::MakeTime() {
    // A second call changes nothing, since the first one clears TimeAt.
    if (!TimeAt) return;
    Time = FormatTime(*TimeAt);
    TimeAt.reset();
}

Entry NewUntimedEntry(Level level, unsigned type, std::string service, std::string message,
                      Err err, Fields fields, bool publish, WallTime now) {
    Entry e;
    e.Publish = publish;
    e.Type = type;
    e.Level = level;
    e.TimeAt = now;
    e.Service = std::move(service);
    e.Message = std::move(message);
    e.Data = std::move(fields);
    if (const errors::Error* rec = errors::AsRecord(err)) {
        // A copy, so that a caller who goes on appending sub-errors to its
        // record does not race with the writer task.
        e.Error = Err(std::make_shared<errors::Error>(*rec));
        // Reads err again, which is why this branch copies the record instead of moving err.
        e.Level = EntryLevel(level, err);
    } else {
        e.Error = std::move(err);
    }
    return e;
}

std::string Entry::String() const {
    std::string s;
    AppendTo(s);
    return s;
}

void Entry::AppendTo(std::string& out) const {
    out += Time;
    out += " [";
    out += LevelName(Level);
    out += "] ";
    out += Service;
    out += ": ";
    out += Message;
    if (Error) {
        out += ' ';
        out += Error.Text();
    }
    if (!DataText.empty()) {
        out += ' ';
        out += DataText;
        return;
    }
    if (Data.empty()) return;
    out += ' ';
    // The buffer may already hold earlier lines of a batch, so a failure cuts back to this
    // position instead of clearing it. The cut takes the blank before the object too, as the
    // failure text brings its own.
    const size_t mark = out.size();
    platform::json::Writer w(out, false);
    w.BeginObject();
    for (const auto& [k, v] : Data) w.Key(k).Value(v);
    w.EndObject();
    if (w.Failed()) {
        // Nothing of an object that could not be written.
        out.resize(mark - 1);
        out += " LOG ERROR ";
        out += w.Error().Text();
    }
}

platform::Result<std::string> Entry::JSON() const {
    std::string out;
    platform::json::Writer w(out, false);
    w.BeginObject();
    if (Level != 0) w.Key("level").Uint(Level);
    if (!Time.empty()) w.Key("time").String(Time);
    if (!Service.empty()) w.Key("service").String(Service);
    if (!Message.empty()) w.Key("message").String(Message);
    if (Error) {
        // A platform failure carries no data of its own beyond its text.
        const errors::Error* rec = errors::AsRecord(Error);
        w.Key("error").Raw(rec ? rec->JSON(false) : "{}");
    }
    if (!DataText.empty()) {
        w.Key("data").Raw(DataText);
    } else if (!Data.empty()) {
        w.Key("data").BeginObject();
        for (const auto& [k, v] : Data) w.Key(k).Value(v);
        w.EndObject();
    }
    w.EndObject();
    if (w.Failed()) return platform::Fail(w.Error());
    return out;
}

nlohmann::ordered_json Entry::Value() const {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    // An ordered_json keeps insertion order, so the members follow the order JSON writes them in.
    if (Level != 0) v["level"] = Level;
    if (!Time.empty()) v["time"] = Time;
    if (!Service.empty()) v["service"] = Service;
    if (!Message.empty()) v["message"] = Message;
    if (Error) {
        const errors::Error* rec = errors::AsRecord(Error);
        // With exceptions turned off, text that does not parse yields a discarded value instead of
        // a throw.
        v["error"] = rec ? nlohmann::ordered_json::parse(rec->JSON(false), nullptr, false)
                         : nlohmann::ordered_json::object();
    }
    if (!DataText.empty()) {
        v["data"] = nlohmann::ordered_json::parse(DataText, nullptr, false);
    } else if (!Data.empty()) {
        nlohmann::ordered_json data = nlohmann::ordered_json::object();
        for (const auto& [k, val] : Data) data[k] = val;
        v["data"] = std::move(data);
    }
    return v;
}

std::optional<std::string> Entry::TraceField() const {
    if (!DataText.empty()) {
        // An unset identifier means it was not kept, so the text is parsed; a kept but empty one
        // means there is none, and parsing is skipped.
        if (!DataTextTraceID) {
            auto v = nlohmann::ordered_json::parse(DataText, nullptr, false);
            auto it = v.is_object() ? v.find("trace_id") : v.end();
            if (it == v.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        }
        if (DataTextTraceID->empty()) return std::nullopt;
        return DataTextTraceID;
    }
    auto it = Data.find("trace_id");
    if (it == Data.end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
}

}  // namespace tarnvale::logger
