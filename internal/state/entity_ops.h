// What the loads and the control-message handlers of the entities share:
// reading the rows of one load query, the lock frame of a handler, and the
// log entries that carry the control message. Internal to the package.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/platform/context.h"
#include "internal/sqldb/sqldb.h"
#include "internal/state/ids.h"
#include "internal/state/state_data.h"

namespace tarnvale::state {

class State;
class ControlMessage;

namespace detail {

using platform::Context;
using platform::Err;

// A typed getter of StateData: NotFound notFound when the key is absent,
// State undecodable around the decoder's failure when it does not decode.
template <class T, class F>
platform::Result<T> GetKey(const StateData& d, std::string_view key, std::string_view notFound,
                           std::string_view undecodable, F decode) {
    const std::string* raw = d.Raw(key);
    if (!raw) return platform::Fail(errors::New(errors::ErrNotFound, std::string(notFound)));
    auto v = decode(*raw);
    if (!v) {
        return platform::Fail(errors::Wrap(v.error(), errors::ErrState, std::string(undecodable)));
    }
    return v;
}

// Stores an encoded record under key.
inline Err SetKey(StateData& d, const std::string& key, std::string encoded) {
    return d.SetEncoded(key, std::move(encoded));
}

// The failure texts of one load, each code Database.
struct LoadTexts {
    std::string_view query;     // the query failed
    std::string_view scan;      // a row could not be read
    std::string_view retrieve;  // the row cursor reported a failure at the end
    std::string_view close;     // logged when closing the rows fails
};

// Runs query and hands each row to row (which scans it; a failure there
// is wrapped in the scan text unless it is a record already). Before each row the context is
// checked without waiting. The rows are closed on every way out after the query succeeded; a
// failure to close is only logged.
Err LoadRows(State& s, const Context& ctx, std::string_view query, const sqldb::Args& args,
             const LoadTexts& texts, const std::function<Err(sqldb::SQLRows&)>& row);

// The control message as a log field value, with "contact_info" hidden.
nlohmann::ordered_json MessageField(const ControlMessage& msg);

// Logs err at level 2 under msg with {"data": the control message} and any
// extra fields.
void LogControl(State& s, const Context& ctx, const Err& err, std::string_view msg,
                const ControlMessage& m, logger::Fields extra = {});

// A State error made, logged under its own message with the control message,
// and returned.
Err Invalid(State& s, const Context& ctx, std::string_view msg, const ControlMessage& m);

// Runs body under the cluster lock: with ctx when it holds the lock
// already, else after Lock (logging lockMsg when that fails) and with the
// context Lock gave, releasing it afterwards whatever body returned; a
// failed release is logged and does not change the result.
Err WithLock(State& s, const Context& ctx, const ControlMessage& m, std::string_view lockMsg,
             const std::function<Err(const Context&)>& body);

// Reads key with Get, logging failMsg when that fails. When the key is
// absent or its value does not decode, the message is refused with State
// "shared state not initialized": a change would otherwise publish the whole
// key from nothing and prune every instance's items.
platform::Result<StateData> GetInitialized(State& s, const Context& ctx, const std::string& key,
                                           std::string_view failMsg, const ControlMessage& m,
                                           const std::function<Err(const StateData&)>& decode);

// The end of one step of a handler: a failure is logged under msg with the
// control message and returned unchanged; success passes through.
Err Step(State& s, const Context& ctx, Err err, std::string_view msg, const ControlMessage& m);

// The items that belong to one owner each (acknowledgements to a case,
// maintenance windows to an account): an index of item identifiers, a map
// from owner to its items, and one key per item.
struct OwnedItems {
    std::string_view idMember, ownerMember;  // the control message's members
    std::string indexKey, ownersKey;
    std::string (*itemKey)(int32_t id);
    platform::Result<IDSet> (StateData::*decodeIndex)() const;
    platform::Result<IDSetMap> (StateData::*decodeOwners)() const;
    // Failure texts.
    std::string_view invalid, lock, getIndex, getOwners, remove, setItem, setIndex, setOwners,
        update;
};

// The handler of one change of an owned item: "remove" takes the item out
// of the index and out of the message's owner, and deletes its key; any
// other action puts it into both and stores item(id, owner) under its key.
Err UpdateOwnedItem(State& s, const Context& ctx, const ControlMessage& m, const OwnedItems& o,
                    const std::function<std::string(int32_t id, int32_t owner)>& item);

// Publishes a loaded index, owner map and items (key, encoded value) as one
// state message.
Err PublishOwnedItems(State& s, const Context& ctx, const OwnedItems& o, const IDSet& index,
                      const IDSetMap& owners,
                      const std::vector<std::pair<std::string, std::string>>& items);

}  // namespace detail
}  // namespace tarnvale::state
