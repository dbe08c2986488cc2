/*
 * Turns a JSON body into a Message and renders a Message back as JSON, as MIME text or as the JSON
 * request for SparkPost. DecodeMessage matches member names to a field table, keeps the last value
 * for a field, then hands each value to a decoder for its type; the first failure ends the decode.
 * The renderers are const and read the same fields without calling one another, except that Bytes
 * picks a boundary and leaves the writing to BytesWithBoundary. Address text stays unparsed in the
 * Message until SparkPost splits it with ParseAddress.
 */
#include "internal/email/message.h"

#include <openssl/rand.h>

#include <cctype>
#include <functional>
#include <optional>

#include "internal/delivery/identifier.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"

namespace tarnvale::email {

namespace json = platform::json;

namespace {

// The member of names that key stands for: an exact match first, then one
// without regard to case.
std::optional<size_t> matchKey(std::string_view key, const std::vector<std::string_view>& names) {
    for (size_t i = 0; i < names.size(); i++) {
        if (names[i] == key) return i;
    }
    for (size_t i = 0; i < names.size(); i++) {
        if (platform::EqualFoldASCII(names[i], key)) return i;
    }
    return std::nullopt;
}

std::string kindOf(const nlohmann::json& v) {
    if (v.is_string()) return "string";
    if (v.is_number()) return "number";
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
}

// Reports the kind of the value and not its content, so a number sent for the subject reads:
// cannot unmarshal number into field "subject" of type string.
Err typeError(const nlohmann::json& v, std::string_view key, std::string_view type) {
    return Err::Text("json: cannot unmarshal " + kindOf(v) + " into field \"" + std::string(key) +
                     "\" of type " + std::string(type));
}

// Every number of v as a double, as a JSON decoder into untyped values gives.
void numbersAsDoubles(nlohmann::json& v) {
    // Integers lose exactness beyond 2^53, the range in which a double holds each whole number.
    if (v.is_number()) {
        v = v.get<double>();
    } else if (v.is_structured()) {
        for (auto& e : v) numbersAsDoubles(e);
    }
}

// Null counts as success and leaves out as it was, so a null member acts like an absent one.
Err decodeText(const nlohmann::json& v, std::string_view key, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return typeError(v, key, "string");
    out = v.get<std::string>();
    return {};
}

// Fills a local map and moves it over only at the end, so a bad member leaves out untouched. A
// null member is kept with empty text, and an error names the outer key, not the member's own.
Err decodeTextMap(const nlohmann::json& v, std::string_view key,
                  std::map<std::string, std::string>& out) {
    if (v.is_null()) return {};
    if (!v.is_object()) return typeError(v, key, "map[string]string");
    std::map<std::string, std::string> m;
    for (auto& [k, e] : v.items()) {
        if (!e.is_null() && !e.is_string()) return typeError(e, key, "string");
        m[k] = e.is_string() ? e.get<std::string>() : "";
    }
    out = std::move(m);
    return {};
}

Err decodeAttachments(const nlohmann::json& v, std::vector<Attachment>& out) {
    if (v.is_null()) return {};
    if (!v.is_array()) return typeError(v, "attachments", "[]Attachment");
    // The order here is tied to the index tests that choose dst below.
    static const std::vector<std::string_view> names = {"name", "type", "data"};
    std::vector<Attachment> list;
    for (auto& e : v) {
        Attachment a;
        // A null element still adds an attachment, with its three texts empty.
        if (!e.is_null()) {
            if (!e.is_object()) return typeError(e, "attachments", "Attachment");
            // nlohmann::json walks an object in sorted key order, and capitals sort before small
            // letters. Given both "NAME" and "name", the small one comes last and wins, wherever
            // it stood in the body.
            for (auto& [k, f] : e.items()) {
                auto i = matchKey(k, names);
                if (!i) continue;
                std::string* dst = *i == 0 ? &a.Name : *i == 1 ? &a.Type : &a.Data;
                if (Err err = decodeText(f, names[*i], *dst)) return err;
            }
        }
        list.push_back(std::move(a));
    }
    out = std::move(list);
    return {};
}

// Accepts null, one string or an array of strings. A single string becomes one entry and is not
// split at commas. Null empties the list, but a null inside an array is an error, and that error
// carries the whole value rather than the bad element.
Err decodeRecipients(const nlohmann::json& v, std::string_view key, std::vector<std::string>& out) {
    if (v.is_null()) {
        out.clear();
        return {};
    }
    if (v.is_string()) {
        out = {v.get<std::string>()};
        return {};
    }
    if (v.is_array()) {
        std::vector<std::string> list;
        for (auto& e : v) {
            if (!e.is_string()) return errors::Validation("message", key, v);
            list.push_back(e.get<std::string>());
        }
        out = std::move(list);
        return {};
    }
    return errors::Validation("message", key, v);
}

// Numbers are true unless zero, so 0.5 is true. Strings are true unless they are "false" or "f" in
// either case, or exactly "0"; "no" and the empty string therefore turn tracking on.
Err decodeTracking(const nlohmann::json& v, bool& out) {
    if (v.is_null()) return {};
    if (v.is_boolean()) {
        out = v.get<bool>();
    } else if (v.is_number()) {
        out = v.get<double>() != 0;
    } else if (v.is_string()) {
        auto s = v.get<std::string>();
        out = !(platform::EqualFoldASCII(s, "false") || platform::EqualFoldASCII(s, "f") ||
                s == "0");
    } else {
        return errors::Validation("message", "tracking", v);
    }
    return {};
}

// The keys of the message, in field order.
enum Field {
    // The values index both fieldNames() and the raw vector in DecodeMessage, so a new field needs
    // its name at the same position there and must stay above kFieldCount.
    kTo,
    kCC,
    kBCC,
    kTemplate,
    kFrom,
    kReplyTo,
    kSubject,
    kMsg,
    kHeaders,
    kParts,
    kData,
    kAttachments,
    kAttemptID,
    kAccountID,
    kCaseID,
    kTracking,
    kFieldCount
};
const std::vector<std::string_view>& fieldNames() {
    static const std::vector<std::string_view> names = {"to",
                                                        "cc",
                                                        "bcc",
                                                        "template",
                                                        "from",
                                                        "reply_to",
                                                        "subject",
                                                        "msg",
                                                        "headers",
                                                        "parts",
                                                        "data",
                                                        "attachments",
                                                        "notification_attempt_id",
                                                        "account_id",
                                                        "case_id",
                                                        "tracking"};
    return names;
}

// A header line's content on one line: CR and LF become blanks.
std::string oneLine(std::string_view s) {
    // Without this a value such as "Hi\r\nX: 1" would start a header line of its own. It becomes
    // "Hi  X: 1", with two blanks, since each of the two characters is replaced.
    std::string out(s);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

// Writes one recipient as an object holding an "address" object. The caller must have an array
// open in w; both objects opened here are closed again.
void writeAddress(json::Writer& w, const Address& a) {
    w.BeginObject().Key("address").BeginObject().Key("email").String(a.Email);
    if (!a.Name.empty()) w.Key("name").String(a.Name);
    if (!a.HeaderTo.empty()) w.Key("header_to").String(a.HeaderTo);
    w.EndObject().EndObject();
}

}  // namespace

std::string Join(const std::vector<std::string>& list, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < list.size(); i++) {
        if (i) out += sep;
        out += list[i];
    }
    return out;
}

// Searching resumes after the inserted text, so to may contain from: "a" to "aa" turns "aba" into
// "aabaa". The from text must not be empty, because find would match at each position and the loop
// would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
}

// Fails on a body that doesn't parse, isn't an object or null, or has a field of the wrong type.
// Missing recipients, subject or sender are no error here.
Result<Message> DecodeMessage(std::string_view body) {
    auto whole = json::Parse(body);
    if (!whole) return platform::Fail(whole.error());
    if (!whole->is_object() && !whole->is_null())
        return platform::Fail(typeError(*whole, "message", "Message"));
    // The parsed object has its keys sorted and one value for each, so body order and repeated
    // keys have to come from this split.
    auto members = json::SplitObject(body);
    if (!members) return platform::Fail(members.error());
    // The last member that stands for a field wins.
    std::vector<std::optional<nlohmann::json>> raw(kFieldCount);
    std::vector<int> order;  // fields in the order their last member came
    for (auto& [k, text] : *members) {
        // Spelling gives no priority between members: in {"to":"a","TO":"b"} the later "b" is
        // used.
        auto f = matchKey(k, fieldNames());
        if (!f) continue;
        auto v = json::Parse(text);
        if (!v) return platform::Fail(v.error());
        // A later null also replaces an earlier value, so a subject followed by a null subject
        // ends up unset.
        raw[*f] = std::move(*v);
        // Moves a repeated field to the end: subject, from, subject gives the order from, subject.
        // This decides which of several bad fields is reported.
        std::erase(order, static_cast<int>(*f));
        order.push_back(static_cast<int>(*f));
    }
    Message m;
    const nlohmann::json null;
    // Lets an absent field be decoded as null. It returns a reference, so raw and null must
    // outlive its use.
    auto val = [&](Field f) -> const nlohmann::json& { return raw[f] ? *raw[f] : null; };
    // The plain fields first, as a JSON decoder meets them.
    for (int f : order) {
        // Safe to dereference, as order holds only fields whose raw entry was set.
        const nlohmann::json& v = *raw[f];
        std::string_view key = fieldNames()[f];
        Err e;
        switch (f) {
            case kTemplate:
                e = decodeText(v, key, m.Template);
                break;
            case kFrom:
                e = decodeText(v, key, m.From);
                break;
            case kReplyTo:
                e = decodeText(v, key, m.ReplyTo);
                break;
            case kSubject:
                e = decodeText(v, key, m.Subject);
                break;
            case kMsg:
                e = decodeText(v, key, m.Body);
                break;
            case kHeaders:
                e = decodeTextMap(v, key, m.Headers);
                break;
            case kParts:
                e = decodeTextMap(v, key, m.Parts);
                break;
            case kData:
                if (!v.is_null() && !v.is_object()) {
                    e = typeError(v, key, "map[string]interface{}");
                } else {
                    // Null is stored as null rather than as an empty object, which is why the
                    // renderers test is_object() first.
                    m.Data = v;
                    numbersAsDoubles(m.Data);
                }
                break;
            case kAttachments:
                e = decodeAttachments(v, m.Attachments);
                break;
            // Recipients, identifiers and tracking wait until after the loop. For
            // {"to":5,"subject":5} the error is therefore about the subject, though "to" came
            // first.
            default:
                break;
        }
        if (e) return platform::Fail(e);
    }
    // The optional itself is passed, not val(f), so an absent identifier stays distinct from a
    // null one.
    for (auto [f, dst] : {std::pair{kAttemptID, &m.NotificationAttemptID},
                          std::pair{kAccountID, &m.AccountID}, std::pair{kCaseID, &m.CaseID}}) {
        if (Err e = delivery::DecodeIdentifier(raw[f], fieldNames()[f], *dst)) {
            return platform::Fail(e);
        }
    }
    for (auto [f, dst] : {std::pair{kTo, &m.To}, std::pair{kCC, &m.CC}, std::pair{kBCC, &m.BCC}}) {
        if (Err e = decodeRecipients(val(f), fieldNames()[f], *dst)) return platform::Fail(e);
    }
    if (Err e = decodeTracking(val(kTracking), m.Tracking)) return platform::Fail(e);
    return m;
}

// Writes "to" even when the list is empty; the other members appear only when they are non-empty,
// nonzero or true. The ordered type keeps them in the order they are added.
nlohmann::ordered_json Message::JSON() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["to"] = To;
    if (!CC.empty()) j["cc"] = CC;
    if (!BCC.empty()) j["bcc"] = BCC;
    for (auto [k, v] : {std::pair{"template", &Template}, std::pair{"from", &From},
                        std::pair{"reply_to", &ReplyTo}, std::pair{"subject", &Subject},
                        std::pair{"msg", &Body}}) {
        if (!v->empty()) j[k] = *v;
    }
    if (!Headers.empty()) j["headers"] = Headers;
    if (!Parts.empty()) j["parts"] = Parts;
    // Goes through text to turn the sorted json type into the ordered one.
    if (Data.is_object() && !Data.empty()) j["data"] = nlohmann::ordered_json::parse(Data.dump());
    if (!Attachments.empty()) {
        auto list = nlohmann::ordered_json::array();
        // Each inner list is a string and a value, which nlohmann takes as the members of an
        // object rather than as nested arrays.
        for (auto& a : Attachments)
            list.push_back({{"name", a.Name}, {"type", a.Type}, {"data", a.Data}});
        j["attachments"] = list;
    }
    if (NotificationAttemptID != 0) j["notification_attempt_id"] = NotificationAttemptID;
    if (AccountID != 0) j["account_id"] = AccountID;
    if (CaseID != 0) j["case_id"] = CaseID;
    if (Tracking) j["tracking"] = true;
    return j;
}

// "Ann <box>" gives the name "Ann" and the email "box". With no '<' the whole text is the email,
// untrimmed. HeaderTo stays empty for the caller to set.
Address ParseAddress(std::string_view text) {
    size_t lt = text.find('<');
    if (lt == std::string_view::npos) return Address{std::string(text), "", ""};
    Address a;
    a.Name = platform::TrimSpace(text.substr(0, lt));
    // Starts at the bracket, then sheds brackets from both ends, so "<<box>>" also gives "box" and
    // "<>" gives an empty email.
    std::string_view rest = text.substr(lt);
    while (!rest.empty() && (rest.front() == '<' || rest.front() == '>')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '<' || rest.back() == '>')) rest.remove_suffix(1);
    a.Email = std::string(rest);
    return a;
}

Result<std::string> Message::Bytes() const {
    // A message with neither parts nor attachments is written as a single text, which uses no
    // boundary.
    if (Parts.empty() && Attachments.empty()) return BytesWithBoundary({});
    unsigned char raw[30];
    // A boundary that is not random could stand in a part's own text.
    if (RAND_bytes(raw, sizeof raw) != 1) {
        return platform::Fail(Err::Text("unable to make a MIME boundary: no random bytes"));
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string b;
    // Two hex digits for each byte, high half first: 0xa7 becomes "a7". The 30 bytes give 60
    // characters, within the 70 that MIME allows for a boundary.
    for (unsigned char c : raw) {
        b += hex[c >> 4];
        b += hex[c & 15];
    }
    return BytesWithBoundary(b);
}

// The same message and boundary give the same text. The boundary must be non-empty when there are
// parts or attachments, and must not occur in their content, which is copied unchanged.
std::string Message::BytesWithBoundary(std::string_view boundary) const {
    std::string out;
    // Cleans only the value, so a name that comes from data has to go through oneLine before it
    // gets here.
    auto line = [&](std::string_view name, std::string_view value) {
        out += name;
        out += oneLine(value);
        out += "\r\n";
    };
    line("Subject: ", Subject);
    line("To: ", Join(To, ","));
    if (!CC.empty()) line("CC: ", Join(CC, ","));
    if (!ReplyTo.empty()) line("Reply-To: ", ReplyTo);
    for (auto& [k, v] : Headers) line(oneLine(k) + ": ", v);
    out += "MIME-Version: 1.0\r\n";
    if (Parts.empty() && Attachments.empty()) {
        if (!Body.empty()) {
            // The empty line at the end of this literal separates the headers from the body.
            out += "Content-Type: text/plain; charset=utf-8\r\nContent-Disposition: inline\r\n\r\n";
            out += Body;
            out += "\r\n";
        }
        return out;
    }
    line("Content-Type: multipart/mixed; boundary=", boundary);
    out += "\r\n";
    // Writes a delimiter line, the part's headers, an empty line and the content. The final line
    // break is needed so that the next delimiter starts on its own line.
    auto part = [&](std::vector<std::pair<std::string_view, std::string>> headers,
                    std::string_view content) {
        out += "--";
        out += boundary;
        out += "\r\n";
        for (auto& [n, v] : headers) line(n, v);
        out += "\r\n";
        out += content;
        out += "\r\n";
    };
    if (!Body.empty()) {
        part({{"Content-Type: ", "text/plain; charset=utf-8"}, {"Content-Disposition: ", "inline"}},
             Body);
    }
    // The map is walked in key order, so text/html comes before text/plain.
    for (auto& [type, content] : Parts) {
        part({{"Content-Type: ", type + "; charset=utf-8"}, {"Content-Disposition: ", "inline"}},
             content);
    }
    // Data must already be base64 text, since the header declares that encoding and nothing here
    // applies it.
    for (auto& a : Attachments) {
        part({{"Content-Type: ", a.Type},
              {"Content-Transfer-Encoding: ", "base64"},
              {"Content-Disposition: ", "attachment; filename=" + a.Name}},
             a.Data);
    }
    // The two dashes after the boundary mark the end of the last part.
    out += "--";
    out += boundary;
    out += "--\r\n";
    return out;
}

// Without a template, both a subject and a sender are required. With one, either may be missing
// and is then left out of the request.
Result<std::string> Message::SparkPost() const {
    if (Template.empty()) {
        if (Subject.empty())
            return platform::Fail(
                errors::New(errors::ErrEmail, "invalid email message: missing subject"));
        if (From.empty())
            return platform::Fail(
                errors::New(errors::ErrEmail, "invalid email message: missing from"));
    }
    std::string out;
    json::Writer w(out, false);
    w.BeginObject();
    if (!Template.empty()) w.Key("campaign_id").String(Template);
    w.Key("content").BeginObject();
    // Points into Parts, or is null when the type is absent, so a part that is present but empty
    // is still written.
    auto part = [&](const char* type) -> const std::string* {
        auto it = Parts.find(type);
        return it == Parts.end() ? nullptr : &it->second;
    };
    // Members of content follow in alphabetical key order, as do those of options and of the
    // request itself.
    if (auto* p = part("text/x-amp-html")) w.Key("amp_html").String(*p);
    if (!Attachments.empty()) {
        w.Key("attachments").BeginArray();
        for (auto& a : Attachments) {
            w.BeginObject()
                .Key("name")
                .String(a.Name)
                .Key("type")
                .String(a.Type)
                .Key("data")
                .String(a.Data)
                .EndObject();
        }
        w.EndArray();
    }
    if (!From.empty()) w.Key("from").String(From);
    // Works on a copy because the message is const. The joined CC list replaces a "CC" entry
    // already in Headers.
    std::map<std::string, std::string> headers = Headers;
    if (!CC.empty()) headers["CC"] = Join(CC, ",");
    if (!headers.empty()) {
        w.Key("headers").BeginObject();
        for (auto& [k, v] : headers) w.Key(k).String(v);
        w.EndObject();
    }
    if (auto* p = part("text/html")) w.Key("html").String(*p);
    if (!ReplyTo.empty()) w.Key("reply_to").String(ReplyTo);
    if (!Subject.empty()) w.Key("subject").String(Subject);
    // A subject switches this off: the template then appears only as campaign_id, and the content
    // comes from the fields here.
    if (!Template.empty() && Subject.empty()) w.Key("template_id").String(Template);
    // A text/plain part takes the place of Body, whereas the MIME form writes both.
    if (auto* p = part("text/plain")) {
        w.Key("text").String(*p);
    } else if (!Body.empty()) {
        w.Key("text").String(Body);
    }
    w.EndObject();
    w.Key("options")
        .BeginObject()
        .Key("click_tracking")
        .Bool(Tracking)
        .Key("open_tracking")
        .Bool(Tracking)
        .Key("transactional")
        .Bool(true)
        .EndObject();
    w.Key("recipients").BeginArray();
    // Takes the first To entry with a non-empty email. CC and BCC recipients carry it as
    // header_to, so their copies show the main recipient and not themselves. If there is none,
    // writeAddress leaves the key out.
    std::string headerTo;
    for (auto& t : To) {
        std::string e = ParseAddress(t).Email;
        if (!e.empty()) {
            headerTo = e;
            break;
        }
    }
    for (auto& t : To) writeAddress(w, ParseAddress(t));
    for (auto* list : {&CC, &BCC}) {
        for (auto& t : *list) {
            Address a = ParseAddress(t);
            a.HeaderTo = headerTo;
            writeAddress(w, a);
        }
    }
    w.EndArray();
    // An empty object is still written here, unlike in JSON(); null is skipped.
    if (Data.is_object()) w.Key("substitution_data").Value(Data);
    w.EndObject();
    // Writer errors are checked once, after the last value, so out is not to be used before this
    // point.
    if (w.Failed())
        return platform::Fail(
            errors::Wrap(w.Error(), errors::ErrEmail, "unable to encode SparkPost email request"));
    out += "\n";
    return out;
}

}  // namespace tarnvale::email
