/*
 * Runs Dispatcher::FromTemplate on real files in a temporary directory and compares the parts it
 * leaves in the message. The fixture points the template path setting at the "tpl" directory and
 * fixes the clock; tests write files with file and render them with render. Other files are placed
 * outside "tpl" to show that neither template names nor include names reach them. The settings and
 * the working directory belong to the whole process, so they are reset or moved back after use.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "internal/config/config.h"
#include "internal/email/dispatcher.h"
#include "internal/email/test_support.h"
#include "testing/httpmock/certs.h"

namespace tarnvale::email {
namespace {

class EmailTemplate : public ::testing::Test {
  protected:
    void SetUp() override {
        // Settings left by an earlier test would otherwise show up in the address, phone and path
        // items; TearDown resets them again for the tests that follow.
        config::ResetForTest();
        config::Set("brevanto/service/tarnvale/email/template_path", root.Path() + "/tpl");
        Options o;
        o.Now = [] { return int64_t(1700000000); };  // November 2023
        d = NewDispatcher(std::make_shared<emailtest::NullState>(), nullptr, o).value();
    }
    void TearDown() override { config::ResetForTest(); }

    std::string file(const std::string& rel, const std::string& content) {
        return root.Write("tpl/" + rel, content);
    }
    // With err given, the outcome is handed to the caller unjudged; without it, a failure is
    // recorded here. The message is returned in both cases, so that tests can see what a failed
    // call left in it. The subject contains characters that HTML escaping changes.
    Message render(const std::string& name, Err* err = nullptr) {
        Message m;
        m.Subject = "Disk <full> & \"hot\"";
        m.Template = name;
        Err e = d->FromTemplate(&m);
        if (err) {
            *err = e;
        } else {
            EXPECT_FALSE(e) << e.Text();
        }
        return m;
    }

    httpmock::TempDir root;
    std::shared_ptr<Dispatcher> d;
};

TEST_F(EmailTemplate, DataItemsAndTagForms) {
    config::Set("brevanto/roroza/address1", "1 Main St");
    config::Set("brevanto/roroza/address2", "Suite 2");
    config::Set("brevanto/roroza/city", "Springfield");
    config::Set("brevanto/roroza/zipcode", "12345");
    config::Set("brevanto/roroza/phone", "555-0100");
    // The tags cover both marks, no blanks, several blanks and a tab. No state is set, so the city
    // is followed directly by the zip code.
    file("t.txt",
         "[%subject%]|<% subject %>|[%  subject\t%]|[% year %]|[% address %]|[% citystatezip %]|[% "
         "phone %]");
    Message m = render("t");
    // The year is worked out with the same local time conversion as in the code under test, so the
    // check does not rest on the time zone. It is a number, hence the newline after it in the
    // expected text.
    std::tm tm{};
    std::time_t t = 1700000000;
    localtime_r(&t, &tm);
    std::string year = std::to_string(tm.tm_year + 1900);
    EXPECT_EQ(m.Parts.at("text/plain"),
              "Disk <full> & \"hot\"|Disk <full> & \"hot\"|Disk <full> & \"hot\"|" + year +
                  "\n|1 Main St, Suite 2|Springfield, 12345|555-0100");
    EXPECT_FALSE(m.Parts.contains("text/html"));
    EXPECT_EQ(m.Data["subject"], "Disk <full> & \"hot\"");
    EXPECT_EQ(m.Data["year"], tm.tm_year + 1900);
}

TEST_F(EmailTemplate, DottedKeysAndValueKinds) {
    // Missing keys give null, and keys below a string are ignored, so "s.x.y" gives the value of
    // s.
    file("t.txt", "[% o.a %]|[% o.missing %]|[% s.x.y %]|[% o.n %]|[% o.l %]|[% o.h %]");
    file("t.html", "[% o.h %]|[% subject %]|[% o.hs %]");
    Message m;
    m.Template = "t";
    m.Subject = "a<b & 'c'";
    m.Data = nlohmann::json::parse(
        R"({"o":{"a":"A","n":2,"l":[1,"x"],"h":{"k":"<&>"},"hs":"<&>"},"s":"text"})");
    ASSERT_FALSE(d->FromTemplate(&m));
    EXPECT_EQ(m.Parts.at("text/plain"), "A|null\n|text|2\n|[1,\"x\"]\n|{\"k\":\"<&>\"}\n");
    EXPECT_EQ(m.Parts.at("text/html"),
              "{\"k\":\"\\u003c\\u0026\\u003e\"}\n|a&lt;b &amp; &#39;c&#39;|&lt;&amp;&gt;");
}

TEST_F(EmailTemplate, IncludesAndTheSecondPass) {
    // For inc.txt the first pass inserts this text with its three tags unexpanded. The second
    // fills in the subject and drops the other two, leaving two blanks before the bar. footer is
    // dropped here because the second pass reads no files, yet gives FOOT where inc.txt names it
    // directly.
    file("includes/header.txt", "HEAD [% subject %] [% footer %] [% nothing %]");
    file("includes/footer.txt", "FOOT");
    file("includes/empty.txt", "");
    // An unknown tag stays while no include is used...
    file("plain.txt", "a [% unknown %] b [% empty %]");
    EXPECT_EQ(render("plain").Parts.at("text/plain"), "a [% unknown %] b [% empty %]");
    // ...and is dropped by the second pass once one is.
    file("inc.txt", "<% header %>|[% unknown %]|[%footer%]");
    EXPECT_EQ(render("inc").Parts.at("text/plain"), "HEAD Disk <full> & \"hot\"  ||FOOT");
}

TEST_F(EmailTemplate, IncludeNamesStayInTheIncludesDirectory) {
    // Files that names below would reach if they were read.
    root.Write("secret.txt", "SECRET");
    file("includes/sub/part.txt", "PART");
    struct Case {
        std::string tag, want;
    };
    // The extension is left off because the renderer adds ".txt", which would make this the path
    // of the file written above.
    const std::string abs = root.Path() + "/secret";
    // A refused tag stays in the text with its blanks as written, but its marks are already
    // rewritten, so "<%" comes back as "[%".
    const Case cases[] = {
        {"[% sub/part %]", "PART"},
        {"[% " + abs + " %]", "[% " + abs + " %]"},
        {"<%" + abs + "%>", "[%" + abs + "%]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        file("t.txt", "<" + c.tag + ">");
        EXPECT_EQ(render("t").Parts.at("text/plain"), "<" + c.want + ">");
    }
}

TEST_F(EmailTemplate, UnclosedMarks) {
    file("a.txt", "x [% subject %] y [% never closed");
    EXPECT_EQ(render("a").Parts.at("text/plain"), "x Disk <full> & \"hot\" y [% never closed");
    // Here nothing at all follows the opening mark, the shortest unclosed tag.
    file("b.txt", "ends with [%");
    EXPECT_EQ(render("b").Parts.at("text/plain"), "ends with [%");
}

TEST_F(EmailTemplate, OnlyTheHTMLFile) {
    file("h.html", "<p>[% subject %]</p>");
    Message m = render("h");
    EXPECT_EQ(m.Parts.size(), 1u);
    EXPECT_EQ(m.Parts.at("text/html"), "<p>Disk &lt;full&gt; &amp; &#34;hot&#34;</p>");
}

TEST_F(EmailTemplate, NamesThatFindNoTemplate) {
    // A file outside the template directory that the names below point at.
    root.Write("secret.txt", "SECRET");
    root.Write("tpl.txt", "SIBLING");
    file("empty.txt", "");
    file("sub/x.txt", "inside");
    struct Case {
        std::string name;
        std::string code;
    };
    // The explicit length 9 carries the NUL into the name; built from the bare literal, the string
    // would end at "sub/x".
    for (auto& c :
         std::vector<Case>{{"missing", "NotFound"},
                           {"empty", "NotFound"},
                           {"../secret", "NotFound"},
                           {"sub/../../secret", "NotFound"},
                           {"sub/..", "NotFound"},  // the directory itself: its sibling files
                           {".", "NotFound"},
                           {std::string("sub/x\0.txt", 9), "NotFound"},
                           {"", "InvalidRequest"}}) {
        Err e;
        Message m = render(c.name, &e);
        ASSERT_TRUE(e) << c.name;
        auto* r = errors::AsRecord(e);
        EXPECT_EQ(r->Name, c.code) << c.name;
        if (c.code == "NotFound") {
            // The message quotes the name as it was given, not the cleaned path.
            EXPECT_EQ(r->Msg, "email template not found: " + c.name);
        }
        EXPECT_TRUE(m.Parts.empty()) << c.name;
    }
    EXPECT_EQ(errors::AsRecord([&] {
                  Err e;
                  render("", &e);
                  return e;
              }())
                  ->Msg,
              "invalid email request: missing template");
    EXPECT_TRUE(errors::Has(d->FromTemplate(nullptr), errors::ErrInvalidRequest));
    // A relative template directory: a name still cannot climb out of it.
    ::chdir(root.Path().c_str());
    // The path is now relative to the working directory just set. "tpl/../secret" is cleaned to
    // "secret", which no longer starts with "tpl" and is refused for that.
    config::Set("brevanto/service/tarnvale/email/template_path", "tpl");
    Err rel;
    render("../secret", &rel);
    EXPECT_TRUE(errors::Has(rel, errors::ErrNotFound)) << rel.Text();
    EXPECT_EQ(render("sub/x").Parts.at("text/plain"), "inside");
    // An empty directory has no elements to compare, so "../secret" is refused for its leading
    // ".." alone.
    config::Set("brevanto/service/tarnvale/email/template_path", "");
    render("../secret", &rel);
    EXPECT_TRUE(errors::Has(rel, errors::ErrNotFound)) << rel.Text();
    ::chdir("/");
    config::Set("brevanto/service/tarnvale/email/template_path", root.Path() + "/tpl");
    // Cleaning keeps a name that stays inside.
    EXPECT_EQ(render("sub/./../sub//x").Parts.at("text/plain"), "inside");
    // The leading slash does not make the name absolute; it is taken as sub/x below the template
    // directory.
    EXPECT_EQ(render("/sub/x").Parts.at("text/plain"), "inside");
}

TEST_F(EmailTemplate, UnreadableFilesFailTheCall) {
    // A directory where a file should be cannot be read.
    ::mkdir((root.Path() + "/tpl").c_str(), 0755);
    ::mkdir((root.Path() + "/tpl/dir.txt").c_str(), 0755);
    // Opening a directory for reading succeeds and the read then fails, so this works even for a
    // user whom file permissions would not stop.
    Err e;
    render("dir", &e);
    ASSERT_TRUE(e);
    // Msg names the path but not the system's reason, which stays with the wrapped error.
    EXPECT_EQ(errors::AsRecord(e)->Msg,
              "unable to read email template file: " + root.Path() + "/tpl/dir.txt");

    // No data item is called broken, so the tag is looked up as an include and meets the directory
    // made below.
    file("x.txt", "[% broken %]");
    ::mkdir((root.Path() + "/tpl/includes").c_str(), 0755);
    ::mkdir((root.Path() + "/tpl/includes/broken.txt").c_str(), 0755);
    Message m = render("x", &e);
    ASSERT_TRUE(e);
    EXPECT_EQ(errors::AsRecord(e)->Msg, "unable to read email template include file: " +
                                            root.Path() + "/tpl/includes/broken.txt");
    // The data items stay set.
    EXPECT_TRUE(m.Data.contains("year"));
}

}  // namespace
}  // namespace tarnvale::email
