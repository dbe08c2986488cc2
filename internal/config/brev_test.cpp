/*
 * Checks how text in the maker's format becomes a ConfigMap, at three depths: the tokens of
 * Scanner, the maps of ParseBrev and the file access of ParseFile. The map cases are mostly
 * one-line inputs whose whole result is turned into text by dump, so a key too many fails just
 * like a wrong value. Many of them pin down odd results of broken input, which a change to the
 * parser has to keep.
 */
#include "internal/config/brev.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnvale::config {
namespace {

using namespace std::string_literals;

// A readable form of a map: key=text, key=[item|item], key={name:value|...}.
std::string dump(const ConfigMap& m) {
    std::string out;
    // Entries come out in key order, not in file order: "x = 1" followed by "lonely" is shown as
    // "lonely=''; x='1'".
    for (const auto& [k, v] : m) {
        if (!out.empty()) out += "; ";
        out += k + "=";
        if (const auto* s = std::get_if<std::string>(&v)) {
            out += "'" + *s + "'";
        } else if (const auto* l = std::get_if<BrevList>(&v)) {
            out += "[";
            for (size_t i = 0; i < l->size(); ++i) out += (i ? "|" : "") + (*l)[i];
            out += "]";
        } else {
            out += "{";
            bool first = true;
            // Whatever is neither a text nor a list is taken for a table; std::get would throw for
            // a further kind of value, which then needs its own branch.
            for (const auto& [n, x] : std::get<BrevTable>(v)) {
                out += (first ? "" : "|") + n + ":" + x;
                first = false;
            }
            out += "}";
        }
    }
    return out;
}

// A table pair is stored at "," or "}". In "t = {a:1,b:2" the line break comes first, so b:2 is
// lost, and the search for the end of the statement then eats the line "next = x" before "last =
// y" is read normally.
TEST(BrevFormat, WorkedExamples) {
    struct Case {
        const char* name;
        // A std::string, not a char pointer, because the inputs with a NUL would otherwise end at
        // it.
        std::string in;
        std::string want;
    } cases[] = {
        {"key and word", "MQ::host   =   broker1\n", "MQ::host='broker1'"},
        {"two words run together", "Email::noreply_user_name = Brevanto Alerts\n",
         "Email::noreply_user_name='BrevantoAlerts'"},
        {"quotes are kept", "k = \"quoted text\"\n", "k='\"quotedtext\"'"},
        {"second = stays in the value", "a = b = c\n", "a='b=c'"},
        {"# after a value is text", "a = b # c\n", "a='b#c'"},
        {"comment lines", "  # x = 1\n; y = 2\n#\nz = 3\n", "z='3'"},
        {"list of words", "l = [a b c]\n", "l=[a|b|c]"},
        {"commas stay in items", "l = [a, b, c]\n", "l=[a,|b,|c]"},
        {"blanks inside brackets", "l = [  a\tb  ]\n", "l=[a|b]"},
        {"empty list", "l = []\n", "l=[]"},
        {"lists add up", "l = [a] [b c]\n", "l=[a|b|c]"},
        {"table", "t = {a:1,b:2}\n", "t={a:1|b:2}"},
        {"table drops quotes, keeps later colons", "t = {\"a\" : \"1\", b:x:y}\n", "t={a:1|b:x:y}"},
        {"table without } drops the pending pair and swallows a line",
         "t = {a:1,b:2\nnext = x\nlast = y\n", "last='y'; t={a:1}"},
        {"empty table swallows the next line", "t = {}\nnext = x\nlast = y\n", "last='y'; t={}"},
        {"} after , closes only at the line break", "t = {a:1,}\nnext = x\nlast = y\n",
         "last='y'; t={a:1}"},
        {"a word alone joins the next line's key", "word\nkey = value\n", "word\nkey='value'"},
        {"later statement replaces", "k = 1\nk = 2", "k='2'"},
        {"CR LF", "a = 1\r\nb = 2\r\n", "a='1'; b='2'"},
        {"file ends inside a list", "l = [a b", "l=[a|b]"},
        {"file ends inside a key", "x = 1\nlonely", "lonely=''; x='1'"},
        {"= begins a key", "=x = y\n", "=x='y'"},
        {"colons are key characters", "DB::dsn = [dbi:Pg:dbname=b;host=h;port=1]\n",
         "DB::dsn=[dbi:Pg:dbname=b;host=h;port=1]"},
        {"list item keeps a line break", "l = [a\nb]\n", "l=[a\nb]"},
        {"list wins over table and text", "k = x {a:b} [c]\n", "k=[c]"},
        // Invalid UTF-8: each bad byte is U+FFFD; valid characters stay.
        {"invalid UTF-8", "k\xff = v\xfe\xe2\x82\n\xc3\xa9 = \xc3\xa9\n",
         "k\xef\xbf\xbd='v\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd'; \xc3\xa9='\xc3\xa9'"},
        // NUL reads as the end of input but is consumed.
        {"NUL at a statement's start ends parsing", "a = 1\n\0b = 2\n"s, "a='1'"},
        {"NUL in a comment ends parsing", "# c\0\nb = 2\n"s, ""},
        {"NUL in a key starts the value", "ke\0= v\n"s, "ke='=v'"},
        {"NUL in a value ends it like a line break", "a = x\0y = z\n"s, "a='x'; y='z'"},
        {"NUL in a list adds nothing", "l = [a\0b c]\n"s, "l=[ab|c]"},
        {"NUL ends a table like a line break", "t = {a:1,b:2\0c = 3\nd = 4\n"s, "d='4'; t={a:1}"},
        {"NUL after blanks", "a = x \0y\n"s, "a='xy'"},
        {"empty input", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump(ParseBrev(c.in)), c.want) << c.name;
    }
}

// A run of blanks is one WS token, but other characters come one by one as ILLEGAL, a bad byte
// already replaced by U+FFFD. Scanning past the end keeps giving EndOfFile.
TEST(BrevFormat, ScannerTokens) {
    Scanner s(" \t=x\xff\n");
    struct Want {
        Token tok;
        std::string lit;
    } want[] = {{Token::WS, " \t"},     {Token::EQ, "="},
                {Token::ILLEGAL, "x"},  {Token::ILLEGAL, "\xef\xbf\xbd"},
                {Token::NEWLINE, "\n"}, {Token::EndOfFile, ""},
                {Token::EndOfFile, ""}};
    for (const auto& w : want) {
        Lexeme l = s.Scan();
        EXPECT_EQ(l.tok, w.tok);
        EXPECT_EQ(l.lit, w.lit);
    }
}

// The failure text has the form "open", path, reason. Trouble after the opening is not reported,
// so a caller cannot tell an unreadable file from an empty one.
TEST(BrevFormat, ParseFileFailsOnlyToOpen) {
    auto missing = ParseFile("/nonexistent-dir/brevanto.conf");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(),
              "open /nonexistent-dir/brevanto.conf: no such file or directory");
    // A directory opens but cannot be read: an empty map.
    auto dir = ParseFile("/");
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(dir->empty());
}

}  // namespace
}  // namespace tarnvale::config
