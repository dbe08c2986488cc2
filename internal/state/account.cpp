/*
 * Moves accounts between database rows, JSON text and the shared state, where the whole set lives
 * under one key. Initialisation reads the active rows, encodes them as one object and publishes it
 * with a single Set. A control message later takes the lock, reads that object back, changes one
 * entry and writes the whole object again. Encoders and decoders spell the member names
 * separately, so a renamed member has to change on both sides.
 */
#include "internal/state/account.h"

#include "internal/state/control_message.h"
#include "internal/state/entity_json.h"
#include "internal/state/entity_ops.h"
#include "internal/state/state.h"

namespace tarnvale::state {

namespace {

using detail::Json;
using platform::Err;

void write(platform::json::Writer& w, const Account& a) {
    w.BeginObject();
    w.Key("account_id").Int(a.AccountID);
    w.Key("account_name").String(a.AccountName);
    w.Key("account_timezone").String(a.AccountTimezone);
    w.Key("account_url").String(a.AccountURL);
    w.EndObject();
}

// Dispatches on the member name. A name that matches none of the four returns an empty Err, so
// text carrying additional members still decodes.
Err read(const Json& v, std::string_view what, Account& a) {
    return detail::ReadObject(v, what, [&](const std::string& k, const Json& m) -> Err {
        if (k == "account_id") return detail::ReadField(m, "account.account_id", a.AccountID);
        if (k == "account_name") return detail::ReadField(m, "account.account_name", a.AccountName);
        if (k == "account_timezone") {
            return detail::ReadField(m, "account.account_timezone", a.AccountTimezone);
        }
        if (k == "account_url") return detail::ReadField(m, "account.account_url", a.AccountURL);
        return {};
    });
}

Err readAll(const Json& v, std::string_view what, Accounts& out) {
    return detail::ReadIDMap(v, what, out, read);
}

}  // namespace

std::string EncodeAccount(const Account& a) {
    std::string out;
    platform::json::Writer w(out, false);
    write(w, a);
    return out;
}

std::string EncodeAccounts(const Accounts& all) {
    std::string out;
    platform::json::Writer w(out, false);
    w.BeginObject();
    for (const auto& [name, a] : detail::ByKeyText(all)) {
        w.Key(name);
        write(w, *a);
    }
    w.EndObject();
    return out;
}

platform::Result<Account> DecodeAccount(std::string_view json) {
    return detail::DecodeText<Account>(json, "account", read);
}

platform::Result<Accounts> DecodeAccounts(std::string_view json) {
    return detail::DecodeText<Accounts>(json, "accounts", readAll);
}

Result<Accounts> StateData::GetAccounts() const {
    return detail::GetKey<Accounts>(*this, kKeyAccounts, "accounts shared state data not found",
                                    "unable to decode accounts shared state", DecodeAccounts);
}

namespace {

constexpr std::string_view kAccountsQuery =
    "SELECT account_id, account_name, account_timezone, account_url "
    "FROM accounts WHERE status = $1";

}  // namespace

Result<Accounts> loadAccounts(State& s, const Context& ctx) {
    Accounts out;
    Err e = detail::LoadRows(
        s, ctx, kAccountsQuery, {"active"},
        {"unable to query accounts information", "unable to scan accounts row",
         "unable to retrieve accounts information", "unable to close account rows"},
        [&](sqldb::SQLRows& rows) -> Err {
            Account a;
            // Columns and pointers are matched by position, so this list has to keep the order of
            // the SELECT list in kAccountsQuery.
            if (Err e =
                    rows.Scan({&a.AccountID, &a.AccountName, &a.AccountTimezone, &a.AccountURL})) {
                return e;
            }
            // Should two rows carry the same identifier, the later one replaces the earlier.
            out[a.AccountID] = std::move(a);
            return {};
        });
    if (e) return platform::Fail(e);
    return out;
}

// Failures are both logged and returned. A failed load returns before Set, so it never publishes
// an empty set in place of the accounts.
Err initAccounts(State& s, const Context& ctx) {
    auto accounts = loadAccounts(s, ctx);
    if (!accounts) {
        s.Log()->Write(ctx, logger::LvlError, accounts.error(), {},
                       "unable to initialize accounts shared state");
        return accounts.error();
    }
    StateData data;
    Err e = detail::SetKey(data, std::string(kKeyAccounts), EncodeAccounts(*accounts));
    if (!e) e = s.Set(ctx, data);
    if (e) {
        s.Log()->Write(ctx, logger::LvlError, e, {},
                       "unable to initialize accounts shared state queue");
    }
    return e;
}

Err updateAccounts(State& s, const Context& ctx, const ControlMessage& msg) {
    // An absent or unreadable identifier becomes 0 and is refused before the lock is taken, which
    // rules out 0 as the identifier of an account in a message.
    const int32_t id = msg.GetInt32("account_id").value_or(0);
    if (id == 0)
        return detail::Invalid(s, ctx, "invalid accounts shared state control message", msg);
    return detail::WithLock(
        s, ctx, msg, "unable to lock shared state to update accounts",
        [&](const Context& c) -> Err {
            // Filled by the callback below while the data is fetched, so it is meaningful only
            // after data has been checked.
            Accounts accounts;
            auto data = detail::GetInitialized(s, c, std::string(kKeyAccounts),
                                               "unable to get accounts shared state data to update",
                                               msg, [&](const StateData& d) -> Err {
                                                   auto got = d.GetAccounts();
                                                   if (!got) return got.error();
                                                   accounts = std::move(*got);
                                                   return {};
                                               });
            if (!data) return data.error();
            // Indexing adds an empty account when the identifier is new. A message with account_id
            // 7 and only a name therefore leaves time zone and URL empty for a new account, while
            // an existing account 7 keeps the ones it has.
            Account& a = accounts[id];
            a.AccountID = id;
            if (auto v = msg.GetString("account_name")) a.AccountName = *v;
            if (auto v = msg.GetString("account_timezone")) a.AccountTimezone = *v;
            if (auto v = msg.GetString("account_url")) a.AccountURL = *v;
            // The complete set goes back into the data just read, and Set runs only when SetKey
            // succeeded. The write uses c, the context handed in with the lock, not the outer ctx.
            Err e = detail::SetKey(*data, std::string(kKeyAccounts), EncodeAccounts(accounts));
            if (!e) e = s.Set(c, *data);
            return detail::Step(s, c, e, "unable to update accounts shared state", msg);
        });
}

}  // namespace tarnvale::state
