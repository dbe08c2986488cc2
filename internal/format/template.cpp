/*
 * Expands message templates and fills a formatted message from a list of alerts. A template goes
 * through two passes: %(condition)text% blocks are resolved first, then {name} macros in what
 * remains, so macros in hidden text are never looked up and values put in by macros are never read
 * as blocks. applyTemplates runs this for the summaries and then case by case, setting message
 * fields on the way that later expansions receive.
 */
#include "internal/format/template.h"

#include <array>
#include <charconv>
#include <optional>
#include <system_error>

namespace tarnvale::format {

namespace {

// from_chars takes no leading plus, so one is removed here; "+-5" must then be refused, or it
// would read as -5. The whole text has to be a number: "5x" gives nothing.
std::optional<double> parseNumber(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The operators in the order they are looked for.
constexpr std::array<std::string_view, 8> kOperators = {
    "!=", "<>", "==", ">=", "<=", ">", "<", "="};

// What a block turns into: its shown text (possibly empty) when its
// condition holds, nothing when it does not; a block that is no readable
// condition stays as written.
struct Outcome {
    bool readable = false;
    bool shown = false;
    std::string_view text;
};

Outcome evalBlock(std::string_view content, const FormattedMessage& fm, const Counts& counts,
                  const state::Alert* c) {
    if (!content.starts_with('(')) return {};
    size_t close = content.find(')', 1);
    if (close == std::string_view::npos || close < 2) return {};
    std::string_view cond = content.substr(1, close - 1);
    std::string_view shown = content.substr(close + 1);

    std::string_view op;
    size_t at = std::string_view::npos;
    // List order decides, not position: "n>=5" must match ">=" before ">", otherwise it would
    // split into "n" and "=5".
    for (std::string_view o : kOperators) {
        at = cond.find(o);
        if (at != std::string_view::npos) {
            op = o;
            break;
        }
    }
    if (op.empty()) return {};
    std::string_view left = trimSpace(cond.substr(0, at));
    std::string_view right = trimSpace(cond.substr(at + op.size()));

    auto value = macroValue(left, fm, counts, c);
    if (!value) return {};

    bool holds = false;
    if (op == "=" || op == "==") {
        holds = equalFold(*value, right);
    } else if (op == "!=" || op == "<>") {
        holds = !equalFold(*value, right);
    } else {
        auto l = parseNumber(*value);
        auto r = parseNumber(right);
        // An ordering needs two numbers; without them the block counts as unreadable, not as
        // false, and stays in the output.
        if (!l || !r) return {};
        if (op == "<") holds = *l < *r;
        if (op == ">") holds = *l > *r;
        if (op == "<=") holds = *l <= *r;
        if (op == ">=") holds = *l >= *r;
    }
    return {true, holds, shown};
}

std::string expandBlocks(std::string_view t, const FormattedMessage& fm, const Counts& counts,
                         const state::Alert* c) {
    std::string out;
    out.reserve(t.size());
    size_t pos = 0;
    for (;;) {
        size_t s = t.find('%', pos);
        size_t e = s == std::string_view::npos ? s : t.find('%', s + 1);
        if (e == std::string_view::npos) {
            out.append(t.substr(pos));
            return out;
        }
        out.append(t.substr(pos, s - pos));

        // The block's line end: trailing blanks up to and including a line feed.
        size_t after = e + 1;
        // A block that comes last on its line owns the line end, so hiding it leaves no blank
        // line. With n at 3 the lines a, %(n>5)b%, c become a, c; with n at 9 they become a, b, c.
        size_t lf = t.find_first_not_of(" \t\r", after);
        bool ownsLine = lf != std::string_view::npos && t[lf] == '\n';
        size_t end = ownsLine ? lf + 1 : after;

        Outcome o = evalBlock(t.substr(s + 1, e - s - 1), fm, counts, c);
        if (!o.readable) {
            out.append(t.substr(s, end - s));
        } else if (o.shown) {
            out.append(o.text);
            if (ownsLine && !o.text.ends_with('\n')) out += '\n';
        }
        // Goes on behind the closing percent sign, which therefore never opens the next block,
        // even when this one was unreadable.
        pos = end;
    }
}

std::string expandMacros(std::string_view t, const FormattedMessage& fm, const Counts& counts,
                         const state::Alert* c) {
    std::string out;
    out.reserve(t.size());
    size_t pos = 0;
    for (;;) {
        size_t b = t.find('{', pos);
        size_t e = (b == std::string_view::npos || b + 1 >= t.size()) ? std::string_view::npos
                                                                      : t.find('}', b + 1);
        if (e == std::string_view::npos) {
            out.append(t.substr(pos));
            return out;
        }
        out.append(t.substr(pos, b - pos));
        // The value goes straight to the output and is not scanned again, so braces inside it
        // stay.
        auto value = macroValue(trimSpace(t.substr(b + 1, e - b - 1)), fm, counts, c);
        if (value) {
            out.append(*value);
        } else {
            out.append(t.substr(b, e - b + 1));
        }
        pos = e + 1;
    }
}

}  // namespace

std::string replaceMacros(std::string_view tmpl, const FormattedMessage* fm, const Counts* counts,
                          const state::Alert* c) {
    if (!fm || !counts) return std::string(tmpl);
    return expandMacros(expandBlocks(tmpl, *fm, *counts, c), *fm, *counts, c);
}

bool hasTemplates(const state::AlertFormats* f) {
    return f && (f->LongMessage || f->LongSubject || f->LongSummary || f->ShortMessage ||
                 f->ShortSummary);
}

void applyTemplates(FormattedMessage& fm, const state::Alerts& alerts,
                    const state::AlertFormats& formats, int64_t maxCaseDetails, uint64_t limit) {
    const Counts counts = buildCounts(alerts);
    const std::vector<const state::Alert*> cases = orderedCases(alerts);

    std::string lt, st;
    if (formats.LongSummary) {
        lt += replaceMacros(*formats.LongSummary, &fm, &counts, nullptr);
        lt += '\n';
    }
    if (formats.ShortSummary) {
        st += replaceMacros(*formats.ShortSummary, &fm, &counts, nullptr);
        st += '\n';
    }

    // An empty CheckName marks that the header fields are still to be filled. If a case yields an
    // empty name, the next case overwrites them.
    fm.CheckName.clear();
    size_t written = 0;
    for (const state::Alert* c : cases) {
        if (fm.CheckName.empty()) {
            fm.CaseID = c->GetString("case_id").value_or(std::string());
            fm.Severity = c->GetString("priority").value_or(std::string());
            fm.CheckName = checkName(*c);
            fm.AlertType = alertType(*c);
            if (formats.LongSubject) {
                fm.Subject = replaceMacros(*formats.LongSubject, &fm, &counts, c);
            }
        }
        if (formats.LongMessage) {
            lt += replaceMacros(*formats.LongMessage, &fm, &counts, c);
            lt += '\n';
        }
        if (formats.ShortMessage) {
            st += replaceMacros(*formats.ShortMessage, &fm, &counts, c);
            st += '\n';
        }
        ++written;
        // Checked after writing, so one case is handled even with maxCaseDetails at 0. The limit
        // counts bytes of the short text, but reaching it ends both texts. With 5 cases and
        // maxCaseDetails at 2, the tail says 3 more.
        if (static_cast<int64_t>(written) >= maxCaseDetails || (limit != 0 && st.size() >= limit)) {
            break;
        }
    }
    if (written < cases.size()) {
        std::string tail = std::to_string(cases.size() - written) + " more not shown\n";
        lt += tail;
        st += tail;
    }
    // Comes after the tail, which therefore counts towards the limit and may be cut; the long text
    // keeps its length.
    if (limit != 0 && st.size() > limit) st.resize(limit);
    fm.LongMessage = std::move(lt);
    fm.ShortMessage = std::move(st);
}

}  // namespace tarnvale::format
