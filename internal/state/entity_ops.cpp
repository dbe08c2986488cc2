/*
 * Reads entity rows from the database and applies control-message changes to the shared state.
 * UpdateOwnedItem shows the full path: it checks the message, takes the cluster lock through
 * WithLock, reads the index and the owner map through GetInitialized, edits them in memory and
 * sends the result with one Set. Failures on that path are logged through LogControl, so the log
 * entry carries the redacted message, and are then returned to the caller. PublishOwnedItems
 * builds the same keys from loaded data without reading the state first.
 */
#include "internal/state/entity_ops.h"

#include "internal/state/control_message.h"
#include "internal/state/redact.h"
#include "internal/state/state.h"
#include "internal/state/with_lock.h"

namespace tarnvale::state::detail {

namespace {

constexpr std::string_view kNotInitialized = "shared state not initialized";

}  // namespace

Err LoadRows(State& s, const Context& ctx, std::string_view query, const sqldb::Args& args,
             const LoadTexts& texts, const std::function<Err(sqldb::SQLRows&)>& row) {
    auto db = s.Database();
    auto rows = db->QueryContext(ctx, query, args);
    if (!rows) return errors::Wrap(rows.error(), errors::ErrDatabase, std::string(texts.query));
    // The first star opens the result, the second the pointer it owns; rows must outlive r.
    sqldb::SQLRows& r = **rows;
    // The lambda turns an early return into a value, so that Close below runs after a cancelled
    // context or a failed row too.
    Err result = [&]() -> Err {
        while (r.Next()) {
            if (Err e = errors::Context(ctx)) return e;
            if (Err e = row(r)) {
                // A record is the row's own verdict (say undecodable formats).
                if (errors::AsRecord(e)) return e;
                return errors::Wrap(e, errors::ErrDatabase, std::string(texts.scan));
            }
        }
        // Next also returns false when the cursor fails; without this check a result cut short
        // would pass as a complete load.
        if (Err e = r.Err()) {
            return errors::Wrap(e, errors::ErrDatabase, std::string(texts.retrieve));
        }
        return {};
    }();
    if (Err e = r.Close()) {
        s.Log()->Write(ctx, logger::LvlError, e, {}, texts.close);
    }
    return result;
}

nlohmann::ordered_json MessageField(const ControlMessage& msg) {
    auto text = msg.JSON(false);
    // A message that does not encode is logged as null, so the failure being reported is still
    // written.
    if (!text) return nullptr;
    return RedactedJSON(*text);
}

void LogControl(State& s, const Context& ctx, const Err& err, std::string_view msg,
                const ControlMessage& m, logger::Fields extra) {
    // Replaces a "data" entry that the caller put into extra.
    extra["data"] = MessageField(m);
    s.Log()->Write(ctx, logger::LvlError, err, std::move(extra), msg);
}

Err Invalid(State& s, const Context& ctx, std::string_view msg, const ControlMessage& m) {
    Err e = errors::New(errors::ErrState, std::string(msg));
    LogControl(s, ctx, e, msg, m);
    return e;
}

Err WithLock(State& s, const Context& ctx, const ControlMessage& m, std::string_view lockMsg,
             const std::function<Err(const Context&)>& body) {
    // Both callbacks take the same arguments, so their order matters: the release failure comes
    // first, the lock failure second.
    return RunLocked(
        s, ctx, body,
        [&](const Context& locked, const Err& uerr) {
            LogControl(s, locked, uerr, "unable to unlock shared state after update", m);
        },
        [&](const Context& c, const Err& lerr) { LogControl(s, c, lerr, lockMsg, m); });
}

platform::Result<StateData> GetInitialized(State& s, const Context& ctx, const std::string& key,
                                           std::string_view failMsg, const ControlMessage& m,
                                           const std::function<Err(const StateData&)>& decode) {
    auto data = s.Get(ctx, key);
    if (!data) {
        LogControl(s, ctx, data.error(), failMsg, m);
        return platform::Fail(data.error());
    }
    // Besides checking the value, decode hands it out: UpdateOwnedItem's lambdas move it into
    // their own locals. The decoder's text goes only into the log as "cause"; the caller gets the
    // fixed refusal.
    if (Err e = decode(*data)) {
        Err refused = errors::New(errors::ErrState, std::string(kNotInitialized));
        LogControl(s, ctx, refused, kNotInitialized, m, {{"name", key}, {"cause", e.Text()}});
        return platform::Fail(refused);
    }
    return data;
}

Err Step(State& s, const Context& ctx, Err err, std::string_view msg, const ControlMessage& m) {
    if (err) LogControl(s, ctx, err, msg, m);
    return err;
}

Err UpdateOwnedItem(State& s, const Context& ctx, const ControlMessage& m, const OwnedItems& o,
                    const std::function<std::string(int32_t id, int32_t owner)>& item) {
    // A missing member becomes 0 and is refused below before the lock is requested, so 0 can never
    // be an item or owner identifier here.
    const int32_t id = m.GetInt32(o.idMember).value_or(0);
    const int32_t owner = m.GetInt32(o.ownerMember).value_or(0);
    const std::string action = m.GetString("action").value_or("");
    if (id == 0 || owner == 0 || action.empty()) return Invalid(s, ctx, o.invalid, m);
    return WithLock(s, ctx, m, o.lock, [&](const Context& c) -> Err {
        IDSet index;
        // This data also becomes the outgoing message; ownersData further down is only decoded.
        auto data = GetInitialized(s, c, o.indexKey, o.getIndex, m, [&](const StateData& d) -> Err {
            auto got = (d.*o.decodeIndex)();
            if (!got) return got.error();
            index = std::move(*got);
            return {};
        });
        if (!data) return data.error();
        if (action != "remove") index.insert(id);
        IDSetMap owners;
        auto ownersData =
            GetInitialized(s, c, o.ownersKey, o.getOwners, m, [&](const StateData& d) -> Err {
                auto got = (d.*o.decodeOwners)();
                if (!got) return got.error();
                owners = std::move(*got);
                return {};
            });
        if (!ownersData) return ownersData.error();

        if (action == "remove") {
            index.erase(id);
            if (auto it = owners.find(owner); it != owners.end()) {
                it->second.erase(id);
                // An owner without items leaves the map: removing item 3 of owner 7 turns {7: {3}}
                // into {}, but {7: {3, 4}} into {7: {4}}.
                if (it->second.empty()) owners.erase(it);
            }
            if (Err e = data->Delete(o.itemKey(id))) return Step(s, c, e, o.remove, m);
        } else {
            // Creates the owner's set on its first item; adding an item already there changes
            // nothing in the sets, but its key is still written again.
            owners[owner].insert(id);
            if (Err e = data->SetEncoded(o.itemKey(id), item(id, owner))) {
                return Step(s, c, e, o.setItem, m);
            }
        }
        if (Err e = data->SetEncoded(o.indexKey, EncodeIDSet(index))) {
            return Step(s, c, e, o.setIndex, m);
        }
        if (Err e = data->SetEncoded(o.ownersKey, EncodeIDSetMap(owners))) {
            return Step(s, c, e, o.setOwners, m);
        }
        // The edits above touch only local values, and a failure among them returns before this
        // Set, so index, owner map and item key are published together or not at all.
        return Step(s, c, s.Set(c, *data), o.update, m);
    });
}

Err PublishOwnedItems(State& s, const Context& ctx, const OwnedItems& o, const IDSet& index,
                      const IDSetMap& owners,
                      const std::vector<std::pair<std::string, std::string>>& items) {
    StateData data;
    Err e = data.SetEncoded(o.indexKey, EncodeIDSet(index));
    if (!e) e = data.SetEncoded(o.ownersKey, EncodeIDSetMap(owners));
    // After a failure the remaining items are skipped and Set is not reached; the first error is
    // returned, unlogged.
    for (const auto& [key, value] : items) {
        if (!e) e = data.SetEncoded(key, value);
    }
    if (!e) e = s.Set(ctx, data);
    return e;
}

}  // namespace tarnvale::state::detail
