// The values of template macros: alert values, words for rule and
// windowing codes, the stream tags of an alert's signature, and counters
// over the alerts of a message.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/format/texts.h"
#include "internal/platform/error.h"
#include "internal/state/alert.h"

namespace tarnvale::format {

// Counters over the present alerts of one message: "alert_count" or
// "recovery_count", "sev_<priority>_count" and
// "sev_<priority>_alert_count" or "sev_<priority>_recovery_count", the
// priority as its "priority" text.
using Counts = std::map<std::string, int64_t, std::less<>>;

Counts buildCounts(const state::Alerts& alerts);

// The value of the macro name (compared ignoring letter case) for the case c
// (nullptr in the summaries, where only the message macros exist). Fails
// with InvalidValue "macro not found" for a name that is no macro, and with
// the parser's or the decoder's error when "tags" or "tag:" cannot read the
// alert's signature or the category.
platform::Result<std::string> getMacroValue(std::string_view name, const FormattedMessage& fm,
                                            const Counts& counts, const state::Alert* c);

// As getMacroValue, without making an error record for an unknown name.
platform::Result<std::string> macroValue(std::string_view name, const FormattedMessage& fm,
                                         const Counts& counts, const state::Alert* c);

// s with every character that is not a letter, mark, number, punctuation,
// symbol or U+0020, and every invalid UTF-8 byte, replaced by U+FFFD.
std::string printable(std::string_view s);

// s under Unicode simple case folding (invalid bytes as U+FFFD).
std::string foldCase(std::string_view s);

// Whether a and b are equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);

// s without Unicode white space at its ends.
std::string_view trimSpace(std::string_view s);

}  // namespace tarnvale::format
