// Small fixtures shared by the formatting tests: alerts from JSON, an
// account, text settings and a ruleset source that knows no ruleset.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "internal/errors/errors.h"
#include "internal/format/texts.h"

namespace tarnvale::format::testutil {

inline state::Alert alertOf(const std::string& json) {
    auto a = state::Alert::Decode(json);
    EXPECT_TRUE(a.has_value()) << json;
    return a ? *a : state::Alert();
}

// "null" gives an absent entry.
inline state::Alerts alertsOf(std::initializer_list<const char*> jsons) {
    state::Alerts out;
    for (const char* j : jsons) out.push_back(alertOf(j));
    return out;
}

inline state::Account acme() {
    state::Account a;
    a.AccountID = 7;
    a.AccountName = "Acme";
    a.AccountTimezone = "UTC";
    a.AccountURL = "acme";
    return a;
}

inline TextSettings settings(int64_t maxCases = 30) {
    TextSettings s;
    s.WebProtocol = "https";
    s.WebDomain = "login.example";
    s.WebQ8Domain = "dash.example";
    s.MaxCaseDetails = maxCases;
    return s;
}

inline platform::Err rulesetNotFound() {
    return errors::New(errors::ErrNotFound, "ruleset shared state data not found");
}

inline RulesetLookup noRulesets() {
    return [](const Context&, int32_t) -> platform::Result<state::Ruleset> {
        return platform::Fail(rulesetNotFound());
    };
}

}  // namespace tarnvale::format::testutil
