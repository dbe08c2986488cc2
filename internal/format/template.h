// Contact-group templates: macros in braces and conditional blocks between
// percent signs, expanded once per alert, with summaries written once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/format/macro_values.h"
#include "internal/format/texts.h"
#include "internal/state/alert.h"
#include "internal/state/contact_group.h"

namespace tarnvale::format {

// The template with its conditional blocks ("%(macro op text)shown%") and
// then its macros ("{name}") expanded for the case c (nullptr in the
// summaries). Never fails: markup that cannot be expanded stays as written.
// Without a formatted message or counters the template comes back unchanged.
//
// A block's line: blanks, tabs and carriage returns after the closing "%"
// that lead to a line feed, and that line feed, belong to the block. A shown
// block gives its text, plus a line feed when its line ended in one and the
// text does not; a hidden block gives nothing, so it leaves no empty line;
// a block left as written keeps its line as it was.
std::string replaceMacros(std::string_view tmpl, const FormattedMessage* fm, const Counts* counts,
                          const state::Alert* c);

// Whether formats holds at least one of the five templates (an empty one
// counts).
bool hasTemplates(const state::AlertFormats* formats);

// Replaces the texts of fm, which holds the built-in texts, by the
// templates' expansions over the alerts; sets the lead case's fields anew.
// The short text is cut to limit bytes (0: no cut).
void applyTemplates(FormattedMessage& fm, const state::Alerts& alerts,
                    const state::AlertFormats& formats, int64_t maxCaseDetails, uint64_t limit);

}  // namespace tarnvale::format
