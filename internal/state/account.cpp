#include "internal/state/account.h"

#include "internal/state/entity_json.h"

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

}  // namespace tarnvale::state
