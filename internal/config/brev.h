// The maker's configuration-file format: "key = value" statements whose
// values are texts, lists in brackets or tables in braces. The reader is a
// scanner of single-character tokens and a parser with a push-back of one
// token; it rejects nothing, and its behaviour on irregular input is part of
// the format, since a malformed line changes how the next lines are read.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/error.h"

namespace tarnvale::config {

// A value of a maker file: a text, a list of texts or a table of texts.
using BrevList = std::vector<std::string>;
using BrevTable = std::map<std::string, std::string>;
using BrevValue = std::variant<std::string, BrevList, BrevTable>;
using ConfigMap = std::map<std::string, BrevValue>;

enum class Token {
    ILLEGAL = 0,    // any other character
    EndOfFile = 1,  // end of input, a read failure or a NUL character (EOF is a C macro)
    NEWLINE = 2,    // line feed or carriage return
    KEY = 3,        // never produced
    VALUE = 4,      // never produced
    WS = 5,         // a run of blanks and tabs
    EQ = 6,
    OB = 7,
    CB = 8,
    OCB = 9,
    CCB = 10,
    COMMENT = 11,  // "#" or ";"
    COMMA = 12,
    QUOTE = 13,
    COLON = 14,
};

struct Lexeme {
    Token tok = Token::EndOfFile;
    std::string lit;
    // For EndOfFile: whether the input is exhausted (rather than a NUL read).
    bool exhausted = false;
};

class Scanner {
  public:
    explicit Scanner(std::string_view input) : in_(input) {}
    Lexeme Scan();

  private:
    // The next character: a code point, U+FFFD for a byte that is not valid
    // UTF-8, -1 at the end of input.
    int32_t read();
    void unread() { pos_ -= last_; }
    Lexeme scanWhitespace();

    std::string_view in_;
    size_t pos_ = 0;
    size_t last_ = 0;  // size of the last character read
};

class Parser {
  public:
    explicit Parser(std::string_view input) : s_(input) {}
    // Parses until the end of input; never fails.
    ConfigMap Parse();

  private:
    Lexeme scan();
    void unscan() { n_ = 1; }
    Lexeme scanIgnoreWhitespace();
    void readList(BrevList& list);
    void readTable(BrevTable& table);

    Scanner s_;
    Lexeme buf_;  // the last token
    int n_ = 0;   // 1 while buf_ is pushed back
};

// Parses a whole text.
ConfigMap ParseBrev(std::string_view text);

// Reads and parses one file. The only failure is a file that cannot be
// opened; a read failure counts as the end of input.
platform::Result<ConfigMap> ParseFile(const std::string& path);

}  // namespace tarnvale::config
