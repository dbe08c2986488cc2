/*
 * Converts timers, clears, events and aggregators between their typed form and the JSON text
 * stored under shared-state keys, and holds windows of aggregate messages as text. The encoders
 * and decoders mirror each other, and the accessors of StateData put them behind keys built from a
 * due time. RawAggregator cuts an aggregator's text into one slice per group without decoding it;
 * HeldWindows builds on that, so changing one group re-encodes that group alone and the full text
 * is joined when taken. A window has to be loaded before it is searched, changed or taken. State's
 * initialisation reads the records back through the same accessors and sends them out in one Set.
 */
#include "internal/state/timers.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/errors/errors.h"
#include "internal/platform/json.h"
#include "internal/state/record_fields.h"
#include "internal/state/state.h"

namespace tarnvale::state {

namespace {

using detail::Json;
using platform::Fail;
using platform::json::Writer;

// Due times are the member names of the timers object, so they arrive as text and are parsed here.
// out is written on success alone; what names the record in the error.
Err dueTime(const std::string& name, std::string_view what, int64_t& out) {
    auto v = detail::ParseInt64(name);
    if (!v) {
        return detail::DecodeFailure(what,
                                     "invalid due time " + platform::json::Quote(name, false));
    }
    out = *v;
    return {};
}

void writeAlerts(Writer& w, const std::vector<Alert>& alerts) {
    w.BeginArray();
    for (const auto& a : alerts) w.Value(a.Members());
    w.EndArray();
}

// Leaves out a null message and an empty alert list. read accepts both as absent and then keeps
// the defaults of a fresh EventMessage, so the round trip loses nothing.
void write(Writer& w, const EventMessage& e) {
    w.BeginObject();
    w.Key("ts").Int(e.TS);
    w.Key("type").String(e.Type);
    if (!e.Message.IsNull()) w.Key("message").Value(e.Message.Members());
    if (!e.Alerts.empty()) {
        w.Key("alerts");
        writeAlerts(w, e.Alerts);
    }
    w.EndObject();
}

void write(Writer& w, const AggregateMessage& m) {
    w.BeginObject();
    w.Key("ts").Int(m.TS);
    w.Key("contact_group_id").Int(m.ContactGroupID);
    w.Key("account_id").Int(m.AccountID);
    w.Key("alerts");
    // Unlike an event, an aggregate message keeps its "alerts" member when there are none, with
    // null as the value; send_aggregated is the member that is left out, when false.
    if (m.Alerts.empty()) {
        w.Null();
    } else {
        writeAlerts(w, m.Alerts);
    }
    if (m.SendAggregated) w.Key("send_aggregated").Bool(true);
    w.EndObject();
}

// An absent member is no error and leaves out as it was, which is why callers pass a freshly made
// message.
Err readAlerts(const Json& obj, std::vector<Alert>& out) {
    auto it = obj.find("alerts");
    if (it == obj.end()) return {};
    auto alerts = AlertsFromJSON(*it);
    if (!alerts) return alerts.error();
    out = std::move(*alerts);
    return {};
}

// Stops at the first member that fails and may leave e half filled, so a caller must discard e on
// an error, as the decoders here do.
Err read(const Json& j, EventMessage& e) {
    if (Err err = detail::ExpectObject(j, "event")) return err;
    if (Err err = detail::ReadMember(j, "ts", e.TS)) return err;
    if (Err err = detail::ReadMember(j, "type", e.Type)) return err;
    if (auto it = j.find("message"); it != j.end()) {
        auto m = ControlMessage::FromJSON(*it);
        if (!m) return m.error();
        e.Message = std::move(*m);
    }
    return readAlerts(j, e.Alerts);
}

Err read(const Json& j, AggregateMessage& m) {
    if (Err err = detail::ExpectObject(j, "aggregate message")) return err;
    if (Err err = detail::ReadMember(j, "ts", m.TS)) return err;
    if (Err err = detail::ReadMember(j, "contact_group_id", m.ContactGroupID)) return err;
    if (Err err = detail::ReadMember(j, "account_id", m.AccountID)) return err;
    if (Err err = readAlerts(j, m.Alerts)) return err;
    return detail::ReadBoolMember(j, "send_aggregated", m.SendAggregated);
}

}  // namespace

// The keys of one due time share this prefix: for 120 they are "timer/120", "timer/120/events" and
// "timer/120/aggregator".
std::string TimerKey(int64_t ts) {
    return "timer/" + std::to_string(ts);
}
std::string EventsKey(int64_t ts) {
    return TimerKey(ts) + "/events";
}
std::string AggregatorKey(int64_t ts) {
    return TimerKey(ts) + "/aggregator";
}

// Member names are sorted as text, not as numbers, so the due times 9 and 10 give
// {"10":{},"9":{}}. The empty objects carry no data; the name is the whole record.
std::string EncodeTimers(const Timers& v) {
    std::vector<std::string> names;
    names.reserve(v.size());
    for (int64_t ts : v) names.push_back(std::to_string(ts));
    std::sort(names.begin(), names.end());
    std::string out;
    Writer w(out, false);
    w.BeginObject();
    for (const auto& n : names) w.Key(n).BeginObject().EndObject();
    w.EndObject();
    return out;
}

std::string EncodeClears(const Clears& v) {
    std::string out;
    Writer w(out, false);
    w.BeginObject();
    for (const auto& [id, ts] : v) w.Key(id).Int(ts);
    w.EndObject();
    return out;
}

// An empty slot becomes null instead of being skipped, so the positions in the list survive a
// round trip. The writer collects failures, and they are checked once after the list is closed.
Result<std::string> EncodeEvents(const Events& v) {
    std::string out;
    Writer w(out, false);
    w.BeginArray();
    for (const auto& e : v) {
        if (e) {
            write(w, *e);
        } else {
            w.Null();
        }
    }
    w.EndArray();
    if (w.Failed()) return Fail(w.Error());
    return out;
}

Result<std::string> EncodeAggregator(const Aggregator& v) {
    std::string out;
    Writer w(out, false);
    w.BeginObject();
    // Members go out in the order of their key texts. joinMembers has to produce the same order,
    // or a window rebuilt from entry texts would differ from one encoded here. m points to an
    // optional, hence the double dereference below.
    for (const auto& [k, m] : detail::ByKeyText(v)) {
        w.Key(k);
        if (*m) {
            write(w, **m);
        } else {
            w.Null();
        }
    }
    w.EndObject();
    if (w.Failed()) return Fail(w.Error());
    return out;
}

Result<Timers> DecodeTimers(std::string_view text) {
    return detail::DecodeText<Timers>(
        text, "", [](const Json& j, std::string_view, Timers& out) -> Err {
            return detail::ReadObject(j, "timers", [&](const std::string& k, const Json& v) -> Err {
                int64_t ts = 0;
                if (Err e = dueTime(k, "timers", ts)) return e;
                // The value must be an object, but its content is ignored.
                if (Err e = detail::ExpectObject(v, "timers")) return e;
                out.insert(ts);
                return {};
            });
        });
}

Result<Clears> DecodeClears(std::string_view text) {
    return detail::DecodeText<Clears>(
        text, "", [](const Json& j, std::string_view, Clears& out) -> Err {
            return detail::ReadObject(j, "clears", [&](const std::string& k, const Json& v) -> Err {
                int64_t ts = 0;
                if (Err e = detail::ReadField(v, "clears", ts)) return e;
                out[k] = ts;
                return {};
            });
        });
}

// Reverses EncodeEvents: a null element becomes an empty slot, and a text of null gives an empty
// list. The first bad element fails the whole list.
Result<Events> DecodeEvents(std::string_view text) {
    return detail::DecodeText<Events>(
        text, "", [](const Json& j, std::string_view, Events& out) -> Err {
            if (j.is_null()) return {};
            if (!j.is_array()) return detail::DecodeFailure("events", "cannot decode into a list");
            out.reserve(j.size());
            for (const Json& e : j) {
                if (e.is_null()) {
                    out.emplace_back();
                    continue;
                }
                EventMessage m;
                if (Err err = read(e, m)) return err;
                out.emplace_back(std::move(m));
            }
            return {};
        });
}

Result<Aggregator> DecodeAggregator(std::string_view text) {
    return detail::DecodeText<Aggregator>(
        text, "", [](const Json& j, std::string_view, Aggregator& out) -> Err {
            return detail::ReadObject(j, "aggregator",
                                      [&](const std::string& k, const Json& v) -> Err {
                                          auto id = detail::ParseKey(k, "aggregator");
                                          if (!id) return id.error();
                                          // A null member keeps its group in the map with no
                                          // message, which differs from a group that is absent.
                                          if (v.is_null()) {
                                              out[*id] = std::nullopt;
                                              return {};
                                          }
                                          AggregateMessage m;
                                          if (Err err = read(v, m)) return err;
                                          out[*id] = std::move(m);
                                          return {};
                                      });
        });
}

// ---- Raw aggregators ----

namespace {

constexpr size_t npos = std::string_view::npos;

// The first quote or backslash at or after i (s.size() when none), eight
// bytes at a time: a window's bytes are mostly the texts of its alerts.
size_t quoteOrSlash(std::string_view s, size_t i) {
    // The word trick needs the first byte of the text in the lowest bits, which holds on
    // little-endian machines alone. Elsewhere, and for the last seven bytes or fewer, the plain
    // loop below does the search.
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        for (; i + 8 <= s.size(); i += 8) {
            uint64_t w;
            // Copied instead of read through a cast pointer, since i need not be aligned for a
            // 64-bit load.
            std::memcpy(&w, s.data() + i, 8);
            // A byte equal to the quote turns to zero in q, and one equal to the backslash turns
            // to zero in b, so both searches become a search for a zero byte.
            const uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
            // The lowest marked byte is the first zero byte of q or b.
            const uint64_t hit = (((q - ones) & ~q) | ((b - ones) & ~b)) & highs;
            // A mark is the top bit of its byte: with the first quote in the third byte the lowest
            // set bit is 23, and 23 / 8 gives offset 2.
            if (hit) return i + static_cast<size_t>(std::countr_zero(hit) / 8);
        }
    }
    while (i < s.size() && s[i] != '"' && s[i] != '\\') ++i;
    return i;
}

// The end of the string whose opening quote is at i.
size_t skipString(std::string_view s, size_t i) {
    for (++i;;) {
        i = quoteOrSlash(s, i);
        if (i >= s.size()) return npos;
        if (s[i] == '"') return i + 1;
        // Steps over the backslash and the character it escapes, so an escaped quote does not end
        // the string. This can move i past the end of s; quoteOrSlash then returns it unchanged
        // and the size check above gives npos.
        i += 2;
    }
}

// The end of the JSON value that starts at i (npos when it does not end).
size_t skipValue(std::string_view s, size_t i) {
    if (i >= s.size()) return npos;
    if (s[i] == '"') return skipString(s, i);
    // A number, true, false or null runs up to the next comma or closing bracket and is not
    // checked here. If none follows, the result is s.size(), which Split refuses because a closing
    // brace must still come.
    if (s[i] != '{' && s[i] != '[') {
        while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
        return i;
    }
    // Braces and brackets share one depth count, as only the extent of the value is wanted.
    // Strings are skipped whole, so brackets inside alert texts do not count.
    int depth = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
            i = skipString(s, i);
            if (i == npos) return npos;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
        ++i;
    }
    return npos;
}

std::string_view trimmed(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// Takes the compact layout of the encoder: a quote must follow the opening brace or a comma
// directly, and a colon the closing quote. White space around the whole text is allowed; empty
// text, null and {} give no entries. Values are measured, not decoded, so a malformed one may
// surface only in Get.
Result<RawAggregator> RawAggregator::Split(std::string text) {
    RawAggregator r;
    r.text_ = std::move(text);
    const std::string_view all = r.text_;
    const std::string_view s = trimmed(all);
    const size_t base = s.data() - all.data();
    auto bad = [] { return Fail(Err::Text("json: not an encoded aggregator")); };
    if (s.empty() || s == "null") return r;
    if (s.size() < 2 || s.front() != '{' || s.back() != '}') return bad();
    if (s == "{}") return r;
    for (size_t i = 1;;) {
        if (s[i] != '"') return bad();
        const size_t q = s.find('"', i + 1);
        if (q == npos) return bad();
        auto id = detail::ParseKey(s.substr(i + 1, q - i - 1), "aggregator");
        if (!id) return Fail(id.error());
        i = q + 1;
        if (i >= s.size() || s[i] != ':') return bad();
        const size_t end = skipValue(s, ++i);
        // Refuses a value that does not end, one that leaves no room for the closing brace, and an
        // empty one as in {"7":}.
        if (end == npos || end >= s.size() || end == i) return bad();
        // Slices are offsets into text_, not views, because moving the object can move the bytes
        // of a short string. base adds the trimmed white space: with two spaces before {"7":null}
        // the value starts at 5 in s, so the slice is offset 7, length 4. A group that occurs
        // twice is refused.
        if (!r.entries_.emplace(*id, slice{base + i, end - i}).second) return bad();
        i = end;
        if (s[i] == '}') {
            if (i + 1 != s.size()) return bad();
            return r;
        }
        // Guarantees that the next round may read s[i]. A trailing comma is caught there, since a
        // brace is not a quote.
        if (s[i] != ',' || i + 1 >= s.size()) return bad();
        ++i;
    }
}

// The views point into text_, so they must not outlive this object or be used after it is moved.
std::vector<std::pair<int32_t, std::string_view>> RawAggregator::Entries() const {
    std::vector<std::pair<int32_t, std::string_view>> out;
    out.reserve(entries_.size());
    for (const auto& [group, s] : entries_) {
        out.emplace_back(group, std::string_view(text_).substr(s.off, s.len));
    }
    return out;
}

// Decodes the one entry asked for. A missing group and a null entry both give an empty optional,
// so a caller who must tell them apart needs Entries.
Result<std::optional<AggregateMessage>> RawAggregator::Get(int32_t group) const {
    auto it = entries_.find(group);
    if (it == entries_.end()) return std::optional<AggregateMessage>();
    auto j = detail::ParseValue(std::string_view(text_).substr(it->second.off, it->second.len));
    if (!j) return Fail(j.error());
    if (j->is_null()) return std::optional<AggregateMessage>();
    AggregateMessage m;
    if (Err e = read(*j, m)) return Fail(e);
    return std::optional<AggregateMessage>(std::move(m));
}

namespace {

// Whether the decimal text of a sorts before that of b, without writing
// either: the shorter magnitude padded with zeros to the other's length is
// compared, and a text that is the start of the other comes first; "-"
// sorts before every digit.
bool textLess(int32_t a, int32_t b) {
    if ((a < 0) != (b < 0)) return a < 0;
    auto digits = [](uint64_t v) {
        int n = 1;
        while (v >= 10) {
            v /= 10;
            ++n;
        }
        return n;
    };
    // Negated in 64 unsigned bits, so the smallest int32_t has the magnitude 2147483648 without
    // overflow. The width is also needed for the padding: 9 padded to ten digits is 9000000000.
    uint64_t x = a < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(a))
                       : static_cast<uint64_t>(a);
    uint64_t y = b < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(b))
                       : static_cast<uint64_t>(b);
    const int dx = digits(x), dy = digits(y);
    for (int i = dx; i < dy; ++i) x *= 10;
    for (int i = dy; i < dx; ++i) y *= 10;
    // For 10 and 9 the second is padded to 90, so 10 sorts first. For 1 and 10 both become 10, and
    // the digit counts below put 1 first.
    if (x != y) return x < y;
    return dx < dy;
}

}  // namespace

namespace {

// An aggregator's text from its members' groups and entry texts: members in
// the order of their decimal texts, as the encoder writes them.
std::string joinMembers(std::vector<std::pair<int32_t, std::string_view>> members) {
    size_t size = 2;
    // Sixteen covers what surrounds a value: two quotes, a colon, a comma and at most eleven
    // characters of group number.
    for (const auto& m : members) size += m.second.size() + 16;
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return textLess(a.first, b.first); });
    std::string out;
    out.reserve(size + 1);  // and the newline of SetEncoded
    out.push_back('{');
    char key[16];
    for (const auto& [group, value] : members) {
        // The opening brace is already in out, so a size above 1 means that a member came before.
        if (out.size() > 1) out.push_back(',');
        out.push_back('"');
        // The longest int32_t text has eleven characters, so the conversion cannot run out of
        // room. It writes no terminator, hence the append up to the returned pointer.
        out.append(key, std::to_chars(key, key + sizeof key, group).ptr);
        out.append("\":");
        out.append(value);
    }
    out.push_back('}');
    return out;
}

}  // namespace

// ---- HeldWindows ----

bool HeldWindows::Load(const std::string& key, int64_t second, std::string_view text) {
    // Discards a held copy first, along with changes not yet taken, so after a failure the key is
    // not held at all. A copy that DropAll put aside is used up here too, and its entries are
    // reused only if it belongs to the same second.
    windows_.erase(key);
    window before;
    if (auto it = dropped_.find(key); it != dropped_.end()) {
        if (it->second.second == second) before = std::move(it->second);
        dropped_.erase(it);
    }
    auto raw = RawAggregator::Split(std::string(text));
    if (!raw) return false;
    window w;
    w.second = second;
    for (const auto& [group, entry] : raw->Entries()) {
        // The same text as when it was held: decoded and checked then.
        if (auto it = before.entries.find(group);
            it != before.entries.end() && it->second == entry) {
            if (entry != "null") ++w.present;
            w.entries.emplace_hint(w.entries.end(), group, std::move(it->second));
            continue;
        }
        auto m = raw->Get(group);
        // An entry that cannot be decoded, or whose message belongs to another second, makes the
        // whole window unusable. Null entries pass and are kept, but are not counted in present.
        if (!m || (*m && (*m)->TS != second)) return false;
        if (*m) ++w.present;
        // Held compact, as Put writes them: a window's text then goes into a
        // message as it stands.
        auto compact = platform::json::Compact(entry);
        if (!compact) return false;
        w.entries.emplace_hint(w.entries.end(), group, std::move(*compact));
    }
    // A growing use number serves as the clock for eviction. The new window has the highest, so
    // trim picks older unchanged windows before it.
    w.used = ++uses_;
    windows_.insert_or_assign(key, std::move(w));
    trim();
    return true;
}

// The window must be held: at throws otherwise. others tells whether a group besides this one has
// a message: with present at 2 and this group among them, 1 remains and others is true; with
// present at 1 it is false.
Result<WindowEntry> HeldWindows::Find(const std::string& key, int32_t group) const {
    const window& w = windows_.at(key);
    WindowEntry f;
    size_t present = w.present;
    if (auto it = w.entries.find(group); it != w.entries.end() && it->second != "null") {
        auto j = detail::ParseValue(it->second);
        if (!j) return Fail(j.error());
        AggregateMessage m;
        if (Err e = read(*j, m)) return Fail(e);
        f.entry = std::move(m);
        --present;
    }
    f.others = present > 0;
    return f;
}

// A null m removes the group. The window must be held already, as Put does not load it.
Err HeldWindows::Put(const std::string& key, int32_t group, const AggregateMessage* m) {
    window& w = windows_.at(key);
    w.used = ++uses_;
    std::string text;
    if (m) {
        Writer wr(text, false);
        write(wr, *m);
        // Checked before the entries are touched, so a message that cannot be written leaves the
        // old entry and the count in place.
        if (wr.Failed()) return wr.Error();
    }
    auto it = w.entries.find(group);
    if (it != w.entries.end()) {
        // Takes the old message out of the count; the increment further down adds the new one.
        // Replacing a message thus leaves present equal, replacing a null raises it by one and
        // removing a message lowers it by one.
        if (it->second != "null") --w.present;
        if (m) {
            it->second = std::move(text);
        } else {
            w.entries.erase(it);
        }
    } else if (m) {
        w.entries.emplace(group, std::move(text));
    }
    if (m) ++w.present;
    // Keeps the window out of trim's reach until TakeText has handed out its text.
    w.changed = true;
    return {};
}

// Returns copies of the keys, so a caller can go through them with TakeText although that may
// erase windows. The keys still to come stay held, because trim passes over changed windows.
std::vector<std::string> HeldWindows::Changed() const {
    std::vector<std::string> out;
    for (const auto& [key, w] : windows_) {
        if (w.changed) out.push_back(key);
    }
    return out;
}

bool HeldWindows::IsChanged(const std::string& key) const {
    auto it = windows_.find(key);
    return it != windows_.end() && it->second.changed;
}

std::string HeldWindows::TakeText(const std::string& key) {
    window& w = windows_.at(key);
    std::vector<std::pair<int32_t, std::string_view>> members(w.entries.begin(), w.entries.end());
    w.changed = false;
    // Must come before trim: members holds views into w, and w, now marked unchanged, may itself
    // be erased there.
    std::string text = joinMembers(std::move(members));
    trim();
    return text;
}

// Forgets the window outright; unlike DropAll it puts nothing aside for a later Load.
void HeldWindows::Drop(const std::string& key) {
    windows_.erase(key);
}

// Puts the windows aside instead of destroying them, so that a later Load of the same second can
// skip decoding entries whose text is the same. Changes not yet taken are no longer reported by
// Changed. At most keep_ windows stay aside, and the least recently used go first.
void HeldWindows::DropAll() {
    for (auto& [key, w] : windows_) dropped_[key] = std::move(w);
    windows_.clear();
    while (dropped_.size() > keep_) {
        auto oldest = dropped_.begin();
        for (auto it = dropped_.begin(); it != dropped_.end(); ++it) {
            if (it->second.used < oldest->second.used) oldest = it;
        }
        dropped_.erase(oldest);
    }
}

// Limits the unchanged windows to keep_; changed ones are neither counted nor erased, since their
// text is still to be taken. With keep_ at 2, three unchanged windows and one changed, the
// unchanged one with the lowest use number goes.
void HeldWindows::trim() {
    size_t unchanged = 0;
    for (const auto& [key, w] : windows_) unchanged += w.changed ? 0 : 1;
    while (unchanged > keep_) {
        // end() stands for none found yet. The loop runs with at least one unchanged window left,
        // so the scan finds one and erase is not given end().
        auto oldest = windows_.end();
        for (auto it = windows_.begin(); it != windows_.end(); ++it) {
            if (!it->second.changed && (oldest == windows_.end() || it->second.used < oldest->second.used)) {
                oldest = it;
            }
        }
        windows_.erase(oldest);
        --unchanged;
    }
}

// ---- Typed accessors of StateData ----

Result<Timers> StateData::GetTimers() const {
    return detail::DecodeKey<Timers>(*this, "timers", "timers", DecodeTimers);
}

Result<Clears> StateData::GetClears() const {
    return detail::DecodeKey<Clears>(*this, "clears", "clears", DecodeClears);
}

Result<Events> StateData::GetEvents(int64_t ts) const {
    return detail::DecodeKey<Events>(*this, EventsKey(ts), "events", DecodeEvents);
}

Result<Aggregator> StateData::GetAggregator(int64_t ts) const {
    return detail::DecodeKey<Aggregator>(*this, AggregatorKey(ts), "aggregator", DecodeAggregator);
}

// The key comes from the first slot that holds an event; the other events are not compared with
// it. A list without events, or with a first due time of 0, has no usable key and is refused, so
// emptying a stored list takes DeleteEvents.
Err StateData::SetEvents(const Events& events) {
    auto first =
        std::find_if(events.begin(), events.end(), [](const auto& e) { return e.has_value(); });
    if (first == events.end() || (*first)->TS == 0) {
        return errors::New(errors::ErrState, "unable to set empty events state data");
    }
    return SetEncoded(EventsKey((*first)->TS), EncodeEvents(events));
}

// Works as SetEvents does: the first group with a message supplies the due time for the key, and
// an aggregator of nulls alone is refused.
Err StateData::SetAggregator(const Aggregator& aggregator) {
    auto first = std::find_if(aggregator.begin(), aggregator.end(),
                              [](const auto& e) { return e.second.has_value(); });
    if (first == aggregator.end() || first->second->TS == 0) {
        return errors::New(errors::ErrState, "unable to set empty aggregator state data");
    }
    return SetEncoded(AggregatorKey(first->second->TS), EncodeAggregator(aggregator));
}

// Overwrites the record with an empty list instead of deleting its key; DeleteAggregator does the
// same with an empty object.
Err StateData::DeleteEvents(int64_t ts) {
    return SetEncoded(EventsKey(ts), std::string("[]"));
}

Err StateData::DeleteAggregator(int64_t ts) {
    return SetEncoded(AggregatorKey(ts), std::string("{}"));
}

// Names the parent key of the due time, not the events or aggregator key below it.
Err StateData::DeleteTimer(int64_t ts) {
    return Delete(TimerKey(ts));
}

// ---- Initialisation ----

// Sends this instance's timer records to every instance: "timers" as it is
// held here, every non-empty events list and aggregator of its due times,
// and "clears", without which a freshly initialised instance would write the
// pending clears back empty at its first aggregation.
Err State::initTimers(const Context& ctx) {
    using logger::Fields;
    using logger::LvlError;
    // Hands the error back after logging it, so each failing step can log and return in one
    // statement.
    auto logged = [&](const Err& e, const char* msg, Fields fields = {}) {
        log_->Write(ctx, LvlError, e, std::move(fields), msg);
        return e;
    };
    auto got = Get(ctx, "timers");
    if (!got) return logged(got.error(), "unable to initialize timers shared state");
    // The message starts as the timers data just read, and the other records are added to it.
    StateData msg = std::move(*got);
    Timers timers;
    if (auto t = msg.GetTimers()) {
        // When there is no timers record the set stays empty, the loop is skipped and the clears
        // are still sent.
        timers = std::move(*t);
    } else if (!errors::Has(t.error(), errors::ErrNotFound)) {
        return logged(t.error(), "unable to get timers shared state for initialization");
    }
    for (int64_t ts : timers) {
        auto ev = Get(ctx, EventsKey(ts));
        if (!ev)
            return logged(ev.error(), "unable to initialize events shared state", {{"ts", ts}});
        if (auto events = ev->GetEvents(ts)) {
            // A list that SetEvents refuses is left out.
            if (!events->empty()) msg.SetEvents(*events);
        } else if (!errors::Has(events.error(), errors::ErrNotFound)) {
            return logged(events.error(), "unable to get events shared state for initialization");
        }
        auto ag = Get(ctx, AggregatorKey(ts));
        if (!ag) {
            return logged(ag.error(), "unable to initialize aggregator shared state", {{"ts", ts}});
        }
        if (auto agg = ag->GetAggregator(ts)) {
            // As with events, an aggregator that SetAggregator refuses, such as one of nulls
            // alone, is left out.
            if (!agg->empty()) msg.SetAggregator(*agg);
        } else if (!errors::Has(agg.error(), errors::ErrNotFound)) {
            return logged(agg.error(), "unable to get aggregator shared state for initialization");
        }
    }
    auto cl = Get(ctx, "clears");
    if (!cl) return logged(cl.error(), "unable to initialize clears shared state");
    if (auto clears = cl->GetClears()) {
        msg.SetEncoded("clears", EncodeClears(*clears));
    } else if (!errors::Has(clears.error(), errors::ErrNotFound)) {
        return logged(clears.error(), "unable to get clears shared state for initialization");
    }
    // Everything goes out in a single Set. The failures above return before it, so an incomplete
    // collection is not sent.
    if (Err e = Set(ctx, msg))
        return logged(e, "unable to initialize aggregator shared state queue");
    return {};
}

}  // namespace tarnvale::state
