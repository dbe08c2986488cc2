/*
 * Turns a named template into the text and HTML parts of a message. Dispatcher::FromTemplate first
 * puts the standard items into the message's data, then reads the .txt and .html files of that
 * name below the template directory and hands each one to its own Renderer. The Renderer replaces
 * tags with data items or with files from the includes directory, and makes a second pass when an
 * include was used. Both "<% %>" and "[% %]" are accepted as marks; the first form is rewritten to
 * the second before rendering. Files that are absent count as empty, while other read failures end
 * the call.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "internal/config/config.h"
#include "internal/email/dispatcher.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"

namespace tarnvale::email {

namespace {

namespace fs = std::filesystem;

// Callers look at err first: after a failed read, content may hold the part that was read before
// it.
struct ReadResult {
    bool missing = false;
    std::string content;
    Err err;
};

// A file's content; a missing file is no failure.
ReadResult readFile(const std::string& path) {
    ReadResult r;
    // c_str() would end at the NUL, and open would then see a shorter name than the one asked for.
    if (path.find('\0') != std::string::npos) {
        r.err = Err::Text("open " + path + ": invalid argument");
        return r;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a name that does not exist counts as missing; a lack of permission, for one, is an
        // error. A directory can be opened this way, and fails at the read below.
        if (errno == ENOENT) {
            r.missing = true;
        } else {
            r.err = Err::Text("open " + path + ": " + std::strerror(errno));
        }
        return r;
    }
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.err = Err::Text("read " + path + ": " + std::strerror(errno));
            break;
        }
        if (n == 0) break;
        r.content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return r;
}

// "<% subject %>" becomes "[% subject %]", so Pass has a single form to look for.
std::string rewriteMarks(std::string s) {
    ReplaceAll(s, "<%", "[%");
    ReplaceAll(s, "%>", "%]");
    return s;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// "o.a" gives "o" and "a". There is at least one key even for an empty tag, so callers may use
// keys[0] unchecked. Blanks are trimmed at the outer ends, not around the dots.
std::vector<std::string> splitKeys(std::string_view tag) {
    std::vector<std::string> keys;
    std::string t = platform::TrimSpace(tag);
    size_t start = 0;
    for (;;) {
        size_t dot = t.find('.', start);
        keys.push_back(t.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return keys;
        start = dot + 1;
    }
}

// Whether path lies below dir, compared element by element (dir itself is
// not below it: its files would be dir's siblings).
bool inside(const fs::path& dir, const fs::path& path) {
    auto d = dir.begin(), p = path.begin();
    for (; d != dir.end(); ++d, ++p) {
        // The step back cancels the loop's ++p, so the empty last element of "a/tpl/" uses up no
        // element of path.
        if (d->empty()) {  // a trailing separator
            --p;
            continue;
        }
        if (p == path.end() || *d != *p) return false;
    }
    // Nothing left means path is dir itself; an empty element is the same with a trailing
    // separator, as cleaning "tpl/sub/.." to "tpl/" leaves it.
    if (p == path.end() || p->empty()) return false;
    // A relative directory leaves ".." in front of a name that climbs out.
    for (; p != path.end(); ++p) {
        if (*p == "..") return false;
    }
    return true;
}

class Renderer {
  public:
    // The data is held by reference, so it must outlive the Renderer.
    Renderer(const nlohmann::json& data, std::string dir, bool html)
        : data_(data), dir_(std::move(dir)), html_(html) {}

    // One pass over t; with includes false, tags naming no data item are
    // dropped and no include is read.
    Result<std::string> Pass(std::string_view t, bool includes) {
        std::string out;
        size_t pos = 0;
        for (size_t open = t.find("[%"); open != std::string_view::npos; open = t.find("[%", pos)) {
            size_t close = t.find("%]", open + 2);
            // An unclosed mark ends the loop with pos still in front of it, so the rest is copied
            // as it stands after the loop.
            if (open + 2 >= t.size() || close == std::string_view::npos) break;
            out.append(t.substr(pos, open - pos));
            std::string_view tagText = t.substr(open + 2, close - open - 2);
            pos = close + 2;
            auto keys = splitKeys(tagText);
            // The first key alone decides between data and include, so a data item hides an
            // include file of the same name.
            if (auto it = data_.find(keys[0]); it != data_.end()) {
                const nlohmann::json* v = &*it;
                // Stands in for a key that an object lacks, which is written as "null". It is
                // static because v keeps a pointer to it beyond the inner loop.
                static const nlohmann::json null;
                for (size_t i = 1; i < keys.size(); i++) {
                    // A value that is no object ignores the keys after it: with s set to "text",
                    // "s.x.y" gives "text".
                    if (!v->is_object()) continue;
                    auto m = v->find(keys[i]);
                    v = m == v->end() ? &null : &*m;
                }
                if (v->is_string()) {
                    out += html_ ? htmlEscape(v->get<std::string>()) : v->get<std::string>();
                } else {
                    // Other kinds are written as JSON and followed by a newline, so the year 2023
                    // gives "2023\n".
                    auto enc = platform::json::Encode(*v, html_);
                    if (!enc) {
                        return platform::Fail(
                            errors::Wrap(enc.error(), errors::ErrEmail,
                                         html_ ? "unable to encode html email request data"
                                               : "unable to encode email request data"));
                    }
                    out += *enc;
                    out += '\n';
                }
                continue;
            }
            if (!includes) continue;
            // An include name stays below the includes directory: one that
            // is absolute or climbs out of it names no include.
            const std::string& name = keys[0];
            // Only the first key names the file: "a.b" looks for a.txt, or a.html in the HTML
            // form.
            const fs::path includesDir = (fs::path(dir_) / "includes").lexically_normal();
            const fs::path file =
                (includesDir / (name + (html_ ? ".html" : ".txt"))).lexically_normal();
            // An absolute name would replace includesDir when joined to it, so it is refused even
            // if it points back into that directory.
            const bool allowed = name.find('\0') == std::string::npos &&
                                 !fs::path(name).has_root_path() && inside(includesDir, file);
            std::string path = file.string();
            ReadResult inc;
            inc.missing = true;
            if (allowed) inc = readFile(path);
            if (inc.err) {
                return platform::Fail(
                    errors::Wrap(inc.err, errors::ErrEmail,
                                 (html_ ? "unable to read email html template include file: "
                                        : "unable to read email template include file: ") +
                                     path));
            }
            // The tag stays in the text, and the second pass drops it if there is one.
            if (inc.missing || inc.content.empty()) {
                out.append(t.substr(open, pos - open));
                continue;
            }
            out += rewriteMarks(inc.content);
            usedInclude_ = true;
        }
        out.append(t.substr(std::min(pos, t.size())));
        return out;
    }

    // Tags within an include are left for the second pass, which fills in data but reads no files.
    // Includes therefore go one level deep, and one that names itself cannot loop.
    Result<std::string> Render(const std::string& text) {
        auto first = Pass(text, true);
        if (!first || !usedInclude_) return first;
        return Pass(*first, false);
    }

  private:
    const nlohmann::json& data_;
    std::string dir_;
    bool html_;
    bool usedInclude_ = false;
};

}  // namespace

Err Dispatcher::FromTemplate(Message* m) {
    if (!m || m->Template.empty()) {
        return errors::New(errors::ErrInvalidRequest, "invalid email request: missing template");
    }
    // Setting items by key needs an object. The items below overwrite entries of the same names
    // and stay set if a later step fails.
    if (!m->Data.is_object()) m->Data = nlohmann::json::object();
    m->Data["subject"] = m->Subject;
    std::time_t now = static_cast<std::time_t>(opts_.Now());
    std::tm local{};
    localtime_r(&now, &local);
    m->Data["year"] = static_cast<double>(local.tm_year + 1900);
    std::string address = config::EmailRoroZAAddress1();
    if (std::string a2 = config::EmailRoroZAAddress2(); !a2.empty()) address += ", " + a2;
    m->Data["address"] = address;
    std::string csz;
    // Each separator belongs to the field before it, so without a state the result is
    // "Springfield, 12345".
    if (std::string city = config::EmailRoroZACity(); !city.empty()) csz += city + ", ";
    if (std::string st = config::EmailRoroZAState(); !st.empty()) csz += st + " ";
    csz += config::EmailRoroZAZipcode();
    m->Data["citystatezip"] = csz;
    m->Data["phone"] = config::EmailRoroZAPhone();

    const fs::path dir = fs::path(config::EmailTemplatePath()).lexically_normal();
    // relative_path drops a leading "/", which would otherwise make the join discard dir; "/sub/x"
    // thus means sub/x below it.
    const fs::path base = (dir / fs::path(m->Template).relative_path()).lexically_normal();
    // A name with NUL, or one that climbs out of the directory, reads no file.
    const bool allowed = m->Template.find('\0') == std::string::npos && inside(dir, base);
    const std::string dirText = config::EmailTemplatePath();

    std::string rendered[2];
    for (int html = 0; html < 2; html++) {
        std::string path = base.string() + (html ? ".html" : ".txt");
        ReadResult file;
        file.missing = true;
        if (allowed) file = readFile(path);
        if (file.err) {
            return errors::Wrap(file.err, errors::ErrEmail,
                                (html ? "unable to read email html template file: "
                                      : "unable to read email template file: ") +
                                    path);
        }
        Renderer r(m->Data, dirText, html != 0);
        auto out = r.Render(rewriteMarks(file.content));
        if (!out) return out.error();
        rendered[html] = std::move(*out);
        // An empty result leaves a part the message already had untouched.
        if (!rendered[html].empty()) m->Parts[html ? "text/html" : "text/plain"] = rendered[html];
    }
    // One non-empty form is enough. Absent and empty files end up here alike.
    if (rendered[0].empty() && rendered[1].empty()) {
        return errors::New(errors::ErrNotFound, "email template not found: " + m->Template);
    }
    return {};
}

}  // namespace tarnvale::email
