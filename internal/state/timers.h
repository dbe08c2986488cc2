// The timer records that formatting keeps in the shared state: the set of
// due times, the automatic clears, and for each due time the events and the
// messages held until then ("timer/<second>/events" and
// "timer/<second>/aggregator").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/state/alert.h"
#include "internal/state/control_message.h"

namespace tarnvale::state {

// "timers": the due times (Unix seconds) that have records.
using Timers = std::set<int64_t>;
// "clears": alert identifier -> Unix second of its automatic clear.
using Clears = std::map<std::string, int64_t>;

// One event due at a time.
struct EventMessage {
    int64_t TS = 0;             // "ts", Unix seconds
    std::string Type;           // "type": formatting writes "clear_alerts"
    ControlMessage Message;     // "message", left out when missing
    std::vector<Alert> Alerts;  // "alerts", left out when empty

    friend bool operator==(const EventMessage&, const EventMessage&) = default;
};

// The events of one due time; a member may be null (nullopt), as a list
// from another instance may hold one.
using Events = std::vector<std::optional<EventMessage>>;

// The alerts held for one contact group until a due time.
struct AggregateMessage {
    int64_t TS = 0;               // "ts", Unix seconds
    int32_t ContactGroupID = 0;   // "contact_group_id"
    int32_t AccountID = 0;        // "account_id"
    std::vector<Alert> Alerts;    // "alerts", null when none
    bool SendAggregated = false;  // "send_aggregated", left out when false

    friend bool operator==(const AggregateMessage&, const AggregateMessage&) = default;
};

// Contact group identifier -> its held message; an entry may be null.
using Aggregator = std::map<int32_t, std::optional<AggregateMessage>>;

// The state keys of one due time: "timer/<ts>", "timer/<ts>/events" and
// "timer/<ts>/aggregator".
std::string TimerKey(int64_t ts);
std::string EventsKey(int64_t ts);
std::string AggregatorKey(int64_t ts);

// JSON forms (HTML escaping off). Timers and aggregators write their keys
// in byte order of the decimal text.
std::string EncodeTimers(const Timers& v);
std::string EncodeClears(const Clears& v);
Result<std::string> EncodeEvents(const Events& v);
Result<std::string> EncodeAggregator(const Aggregator& v);

// An encoded aggregator taken apart into one raw text per contact group.
// Split reads only the object's layout and its keys, not the entries.
class RawAggregator {
  public:
    // Fails for text that is not one object whose member names are distinct
    // 32-bit decimals.
    static Result<RawAggregator> Split(std::string text);

    // Every entry's group and raw text, in order of group.
    std::vector<std::pair<int32_t, std::string_view>> Entries() const;
    // The group's entry decoded; nullopt when it is null or not there.
    Result<std::optional<AggregateMessage>> Get(int32_t group) const;

  private:
    RawAggregator() = default;
    struct slice {
        size_t off = 0, len = 0;
    };

    std::string text_;
    std::map<int32_t, slice> entries_;
};

// One contact group's entry of a window's aggregator (none when it is null
// or not there), and whether another group's entry holds a message.
struct WindowEntry {
    std::optional<AggregateMessage> entry;
    bool others = false;
};

// The aggregators of the windows being filed into, each held as the texts
// of its entries: filing one contact group's message then reads and writes
// that group's entry alone, however much the window holds, and the whole
// text is written only when it is needed (once per lease). Not safe for
// concurrent use: the shared state holds it under its lock.
class HeldWindows {
  public:
    // At most this many windows that hold no change are kept.
    explicit HeldWindows(size_t keepUnchanged = 4) : keep_(keepUnchanged) {}

    // Takes text, the value of the aggregator of second (key), apart;
    // false, holding nothing, when it is not laid out as the encoder writes
    // it, when an entry does not decode or when an entry holds a message of
    // another second (the key its setter would store the window under would
    // then not be key).
    bool Load(const std::string& key, int64_t second, std::string_view text);
    bool Holds(const std::string& key) const { return windows_.contains(key); }
    // The group's entry decoded (none when it is null or not there), and
    // whether another group's entry holds a message. key must be held.
    Result<WindowEntry> Find(const std::string& key, int32_t group) const;
    // Stores m as the entry of group, m's second being the window's; a null
    // m takes the group's entry out. key must be held.
    Err Put(const std::string& key, int32_t group, const AggregateMessage* m);
    // The windows changed since their text was last taken.
    std::vector<std::string> Changed() const;
    bool IsChanged(const std::string& key) const;
    // The window's text as the encoder writes it, without the newline: valid
    // and compact JSON, whatever white space the loaded text had. It counts
    // as unchanged from then on.
    std::string TakeText(const std::string& key);
    void Drop(const std::string& key);
    void DropAll();

  private:
    struct window {
        std::map<int32_t, std::string> entries;  // group -> its entry's text
        size_t present = 0;                      // entries that are not null
        bool changed = false;
        uint64_t used = 0;
        int64_t second = 0;
    };
    // Keeps at most keep_ unchanged windows, dropping the least recently used.
    void trim();

    size_t keep_;
    uint64_t uses_ = 0;
    std::map<std::string, window> windows_;
    // The entries of the windows that DropAll dropped (at most keep_): the
    // next Load of one takes over each entry whose text it finds unchanged
    // instead of decoding it again. Another instance's timers drop every
    // window here, each time it files, while it changes a few entries.
    std::map<std::string, window> dropped_;
};

// Null gives the empty value; a member of the wrong kind, or a key that is
// not a decimal of its width, fails.
Result<Timers> DecodeTimers(std::string_view text);
Result<Clears> DecodeClears(std::string_view text);
Result<Events> DecodeEvents(std::string_view text);
Result<Aggregator> DecodeAggregator(std::string_view text);

}  // namespace tarnvale::state
