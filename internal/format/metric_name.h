// Metric names with tags: a plain name followed by tag sets, each "|ST"
// (stream tags) or "|MT" (measurement tags) and a bracketed, comma-separated
// list of category:value tags whose texts may be quoted, escaped or written
// as b"<base64>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace tarnvale::format {

using platform::Err;
using platform::Result;

struct Tag {
    std::string Category;
    std::string Value;

    friend bool operator==(const Tag&, const Tag&) = default;
};

struct MetricName {
    // The plain name and every tag set in input order, each set written
    // with the opener of its kind; text between sets that forms no
    // separator is left out.
    std::string CanonicalName;
    std::string Name;
    std::vector<Tag> StreamTags;
    std::vector<Tag> MeasurementTags;
};

enum class tagType : unsigned { tagStreamTag = 0, tagMeasurementTag = 1 };

enum class scanToken : int {
    tokenEOF = 0,
    tokenIllegal,
    tokenOB,
    tokenCB,
    tokenOCB,
    tokenCCB,
    tokenColon,
    tokenComma,
    tokenTagCat,
    tokenTagVal,
    tokenMetric,
    tokenStreamTag,
    tokenMeasurementTag,
};

// Reads the input one character at a time: a byte that starts no valid
// UTF-8 sequence reads as U+FFFD, the end reads as U+0000 (as does a NUL in
// the input, after which reading goes on). The character just read can be
// pushed back, once.
class runeReader {
  public:
    explicit runeReader(std::string_view in) : in_(in) {}

    char32_t read();
    void unread();
    // The next n bytes, fewer at the end of the input; nothing is consumed.
    std::string_view peek(size_t n) const { return in_.substr(pos_, n); }

  private:
    std::string_view in_;
    size_t pos_ = 0;
    size_t last_ = 0;  // bytes taken by the last read; 0 once pushed back
};

struct scanResult {
    scanToken tok;
    std::string text;
    std::string canonical;  // tag categories and values only
};

class metricScanner {
  public:
    explicit metricScanner(std::string_view in) : r_(in) {}

    scanResult scan();
    scanResult scanTagSep();
    scanToken peekTagSep();
    scanResult scanMetricName();
    scanResult scanTagName();
    scanResult scanTagValue(tagType t);

  private:
    // The shared loop of scanTagName and scanTagValue.
    scanResult scanTagText(scanToken tok, bool value, char32_t closer);

    runeReader r_;
};

class MetricParser {
  public:
    explicit MetricParser(std::string_view in) : s_(in) {}

    // The parsed name, or the first failure of a tag set.
    Result<MetricName> Parse();

  private:
    Result<std::pair<std::string, std::vector<Tag>>> parseTagSet(tagType t);

    metricScanner s_;
};

// A parser over the bytes of in, which must outlive it.
MetricParser NewMetricParser(std::string_view in);

Result<MetricName> ParseMetricName(std::string_view name);

// A tag text without its quoting: b"<base64>" decoded (standard alphabet,
// padding required, line feeds and carriage returns ignored), then the
// double quotes at both ends stripped when the text begins and ends with
// one. Fails with the decoder's error.
Result<std::string> unquoteTagText(std::string_view text);

// Standard base64 with padding; line feeds and carriage returns are skipped.
Result<std::string> decodeBase64(std::string_view in);

}  // namespace tarnvale::format
