// Accounts of the alerting system as the shared state keeps them: the whole
// set under the key "accounts".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace tarnvale::state {

class State;
class ControlMessage;

inline constexpr std::string_view kKeyAccounts = "accounts";

struct Account {
    int32_t AccountID = 0;        // "account_id"
    std::string AccountName;      // "account_name"
    std::string AccountTimezone;  // "account_timezone"
    std::string AccountURL;       // "account_url": the short name links are built from

    friend bool operator==(const Account&, const Account&) = default;
};

// By account identifier; JSON: an object keyed by the identifiers in decimal.
using Accounts = std::map<int32_t, Account>;

// Every member is always written, in field order.
std::string EncodeAccount(const Account& a);
std::string EncodeAccounts(const Accounts& a);
platform::Result<Account> DecodeAccount(std::string_view json);
platform::Result<Accounts> DecodeAccounts(std::string_view json);

// The active accounts of the database.
platform::Result<Accounts> loadAccounts(State& s, const platform::Context& ctx);
// Loads the accounts and publishes the whole set under "accounts"; run by
// Init under its lock.
platform::Err initAccounts(State& s, const platform::Context& ctx);
// The handler of control messages for "account": adds an account or changes
// its name, time zone or short name.
platform::Err updateAccounts(State& s, const platform::Context& ctx, const ControlMessage& msg);

}  // namespace tarnvale::state
