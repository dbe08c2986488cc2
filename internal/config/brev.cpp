/*
 * Turns configuration text into a map from keys to texts, lists or tables, accepting irregular
 * input as it comes. Scanner makes one token of a run of blanks and one of any other character,
 * and Parser joins their literals back into words. Parse works statement by statement and hands
 * over to readList or readTable at an opening bracket or brace. They all draw on one token stream,
 * so what a helper consumes is gone for its caller.
 */
#include "internal/config/brev.h"

#include "internal/config/local_file.h"
#include "internal/platform/utf8.h"

namespace tarnvale::config {

namespace {

bool isWhitespace(int32_t ch) {
    return ch == ' ' || ch == '\t';
}

void appendRune(std::string& out, int32_t ch) {
    platform::utf8::Append(out, static_cast<uint32_t>(ch));
}

}  // namespace

int32_t Scanner::read() {
    if (pos_ >= in_.size()) {
        // With last_ at 0, an unread after the end of input moves nothing.
        last_ = 0;
        return -1;
    }
    auto r = platform::utf8::Decode(in_.substr(pos_));
    // One byte is passed when nothing decodes, so pos_ still advances and the scan comes to an
    // end.
    if (r.size == 0) r = {0xFFFD, 1};
    pos_ += r.size;
    last_ = r.size;
    return static_cast<int32_t>(r.cp);
}

Lexeme Scanner::scanWhitespace() {
    std::string run;
    appendRune(run, read());
    for (;;) {
        int32_t ch = read();
        // The end of input and a NUL both end the run; a NUL is consumed.
        if (ch <= 0) break;
        if (!isWhitespace(ch)) {
            unread();
            break;
        }
        appendRune(run, ch);
    }
    return {Token::WS, std::move(run)};
}

Lexeme Scanner::Scan() {
    int32_t ch = read();
    if (isWhitespace(ch)) {
        unread();
        return scanWhitespace();
    }
    Token tok = Token::ILLEGAL;
    switch (ch) {
        case -1:
            return {Token::EndOfFile, "", true};
        case 0:
            // A NUL gives the same token as the end but leaves exhausted false, which lets
            // readList carry on past it.
            return {Token::EndOfFile, "", false};
        case '\n':
        case '\r':
            tok = Token::NEWLINE;
            break;
        case '=':
            tok = Token::EQ;
            break;
        case '[':
            tok = Token::OB;
            break;
        case ']':
            tok = Token::CB;
            break;
        case '{':
            tok = Token::OCB;
            break;
        case '}':
            tok = Token::CCB;
            break;
        case '#':
        case ';':
            tok = Token::COMMENT;
            break;
        case ',':
            tok = Token::COMMA;
            break;
        case '"':
            tok = Token::QUOTE;
            break;
        case ':':
            tok = Token::COLON;
            break;
        default:
            break;
    }
    Lexeme l{tok, {}};
    appendRune(l.lit, ch);
    return l;
}

Lexeme Parser::scan() {
    if (n_ != 0) {
        n_ = 0;
        return buf_;
    }
    buf_ = s_.Scan();
    return buf_;
}

Lexeme Parser::scanIgnoreWhitespace() {
    Lexeme l = scan();
    // A run of blanks is one token, so one more scan passes it.
    if (l.tok == Token::WS) l = scan();
    return l;
}

void Parser::readList(BrevList& list) {
    for (;;) {
        if (scan().tok != Token::WS) {
            unscan();
            break;
        }
    }
    std::string item;
    // Blanks separate items, while commas, quotes and line breaks stay in their text: "[a, b]"
    // gives "a," and "b". No blank follows the last item, so it is stored after the loop.
    for (;;) {
        Lexeme l = scan();
        if (l.tok == Token::WS) {
            list.push_back(std::move(item));
            item.clear();
            continue;
        }
        if (l.tok == Token::CB) break;
        // The end of input ends the list; a NUL adds nothing.
        if (l.tok == Token::EndOfFile && l.exhausted) break;
        item += l.lit;
    }
    if (!item.empty()) list.push_back(std::move(item));
}

void Parser::readTable(BrevTable& table) {
    std::string name, value;
    bool inValue = false;
    for (;;) {
        Lexeme l = scanIgnoreWhitespace();
        if (l.tok == Token::QUOTE) continue;
        // A line break (or a NUL, or the end) ends the table without storing
        // the pending pair, and is consumed by it.
        if (l.tok == Token::NEWLINE || l.tok == Token::EndOfFile) return;
        // Only the first colon divides a pair: "{a: x:y, b: z}" gives "x:y" for a and "z" for b. A
        // closing brace met before the colon joins the name and does not end the table.
        if (!inValue) {
            if (l.tok == Token::COLON) {
                inValue = true;
            } else {
                name += l.lit;
            }
            continue;
        }
        if (l.tok == Token::COMMA || l.tok == Token::CCB) {
            table[name] = value;
            if (l.tok == Token::CCB) return;
            name.clear();
            value.clear();
            inValue = false;
            continue;
        }
        value += l.lit;
    }
}

ConfigMap Parser::Parse() {
    ConfigMap m;
    for (;;) {
        Lexeme first = scanIgnoreWhitespace();
        if (first.tok == Token::EndOfFile) return m;
        if (first.tok == Token::NEWLINE) continue;
        if (first.tok == Token::COMMENT) {
            for (;;) {
                Token t = scan().tok;
                if (t == Token::NEWLINE) break;
                if (t == Token::EndOfFile) return m;
            }
            continue;
        }

        // Blanks vanish from keys; line breaks before the "=" stay in them.
        std::string key = first.lit;
        // A line without "=" therefore runs into the next: "foo", a line break and "bar = 1" make
        // one key of both lines.
        for (;;) {
            Lexeme l = scanIgnoreWhitespace();
            if (l.tok == Token::EQ || l.tok == Token::EndOfFile) break;
            key += l.lit;
        }

        std::string text;
        BrevList list;
        BrevTable table;
        bool hasList = false, hasTable = false;
        // Blanks vanish here too, so "a b" is stored as "ab", and a "#" within a value is plain
        // text. When a line break ends a table, readTable has consumed it, so this loop goes on
        // into the next line.
        for (;;) {
            Lexeme l = scanIgnoreWhitespace();
            if (l.tok == Token::EndOfFile || l.tok == Token::NEWLINE) break;
            if (l.tok == Token::OB) {
                readList(list);
                hasList = true;
            } else if (l.tok == Token::OCB) {
                readTable(table);
                hasTable = true;
            } else {
                text += l.lit;
            }
        }
        // One kind is stored per statement: a list wins over a table, and either wins over loose
        // text beside it. A repeated key keeps its last value.
        if (hasList) {
            m[key] = std::move(list);
        } else if (hasTable) {
            m[key] = std::move(table);
        } else {
            m[key] = std::move(text);
        }
    }
}

ConfigMap ParseBrev(std::string_view text) {
    return Parser(text).Parse();
}

platform::Result<ConfigMap> ParseFile(const std::string& path) {
    auto content = readFile(path, true);
    if (!content) return platform::Fail(content.error());
    return ParseBrev(*content);
}

}  // namespace tarnvale::config
