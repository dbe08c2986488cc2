// The timer records that formatting keeps in the shared state: the set of
// due times, the automatic clears, and for each due time the events and the
// messages held until then ("timer/<second>/events" and
// "timer/<second>/aggregator").
#pragma once

#include <cstdint>
#include <list>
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

// An encoded aggregator taken apart into one raw text per contact group, so
// that one group's entry changes without the others being decoded or encoded
// again: a window shared by many groups is filed into once per message.
// Split reads only the object's layout and its keys, not the entries; for
// entries as EncodeAggregator wrote them, Text gives the bytes that
// EncodeAggregator would write for the changed aggregator.
class RawAggregator {
  public:
    // Fails for text that is not one object whose member names are distinct
    // 32-bit decimals.
    static Result<RawAggregator> Split(std::string text);

    bool Contains(int32_t group) const { return entries_.contains(group); }
    // Every entry's group and raw text, in order of group.
    std::vector<std::pair<int32_t, std::string_view>> Entries() const;
    // The group's entry decoded; nullopt when it is null or not there.
    Result<std::optional<AggregateMessage>> Get(int32_t group) const;
    void Erase(int32_t group) { entries_.erase(group); }
    // Stores m under its contact group, replacing an entry there.
    Err Put(const AggregateMessage& m);
    // Whether every entry is null (or there is none).
    bool Empty() const;
    // The due time of the first entry that is not null, in order of group
    // identifier (the one SetAggregator stores under); 0 when there is none.
    Result<int64_t> DueTime() const;
    std::string Text() const;

    RawAggregator(RawAggregator&&) = default;
    RawAggregator& operator=(RawAggregator&&) = default;
    RawAggregator(const RawAggregator&) = delete;
    RawAggregator& operator=(const RawAggregator&) = delete;

  private:
    RawAggregator() = default;
    // An entry's text: a part of text_, or a text that Put stored.
    struct slice {
        size_t off = 0, len = 0;
        const std::string* put = nullptr;
    };
    std::string_view view(const slice& s) const;

    std::string text_;
    std::list<std::string> put_;  // list nodes stay where they are when the aggregator moves
    std::map<int32_t, slice> entries_;
};

// Null gives the empty value; a member of the wrong kind, or a key that is
// not a decimal of its width, fails.
Result<Timers> DecodeTimers(std::string_view text);
Result<Clears> DecodeClears(std::string_view text);
Result<Events> DecodeEvents(std::string_view text);
Result<Aggregator> DecodeAggregator(std::string_view text);

}  // namespace tarnvale::state
