/*
 * Reads the maker's configuration files and sets defaults under this program's own keys from them.
 * LoadBrevConfigFrom lists the file names, readBrevConfigMap merges the readable ones into a
 * single map, and loadFromConfigMap passes that map to a loader for each area. Plain settings go
 * through tables that pair a maker key with a local one, while the database and TLS settings are
 * converted first. The log level comes from a separate file, looked up by getLogConfig. Files and
 * values that are absent leave the defaults alone.
 */
#include "internal/config/brev_load.h"
#include "internal/platform/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <variant>

#include "internal/config/local_file.h"
#include "internal/errors/errors.h"

namespace tarnvale::config {

namespace {

using platform::Err;
using platform::Fail;
using platform::Result;

std::string svcKey(std::string_view rel) {
    return std::string(kServicePrefix) + std::string(rel);
}

// Go-style split: n separators give n+1 parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
    // The parts are views, so the text behind s must outlive them. Empty parts are kept: "a::b"
    // split at ":" gives "a", an empty part and "b".
    std::vector<std::string_view> parts;
    for (;;) {
        size_t i = s.find(sep);
        if (i == std::string_view::npos) break;
        parts.push_back(s.substr(0, i));
        s.remove_prefix(i + 1);
    }
    parts.push_back(s);
    return parts;
}

// Null for a missing key and also for a list or table, so callers treat a value of the wrong kind
// as unset. The pointer refers into m and is good only while that entry stays.
const std::string* textOf(const ConfigMap& m, std::string_view makerKey) {
    auto it = m.find(std::string(makerKey));
    if (it == m.end()) return nullptr;
    return std::get_if<std::string>(&it->second);
}

// The plain rule: a non-empty text replaces the default, unchanged.
void setFromText(const ConfigMap& m, std::string_view makerKey, const std::string& key) {
    if (const std::string* s = textOf(m, makerKey); s != nullptr && !s->empty()) {
        SetDefault(key, *s);
    }
}

struct Mapping {
    std::string_view maker;
    std::string_view key;  // relative to the service prefix unless it begins "brevanto/"
};

// Pairs are applied one by one, so a group that is set only in part changes just the settings it
// names.
void applyMappings(const ConfigMap& m, std::initializer_list<Mapping> mappings) {
    for (const auto& mp : mappings) {
        setFromText(m, mp.maker,
                    mp.key.starts_with("brevanto/") ? std::string(mp.key) : svcKey(mp.key));
    }
}

// The broker account, the same for every queue section.
void queueLoadBrevConfig(const ConfigMap& m, std::string_view section) {
    std::string p = svcKey(section) + "/mq/";
    setFromText(m, "MQ::host", p + "host");
    setFromText(m, "MQ::user", p + "user");
    // Both user names feed the same key and this one is applied second, so the order of the two
    // lines matters when both are set.
    setFromText(m, "MQ::apunmtj::user", p + "user");
    setFromText(m, "MQ::pass", p + "password");
}

void serviceLoadBrevConfig(const ConfigMap& m) {
    applyMappings(m, {{"Brevanto::Maintenance", "brevanto/maintenance"}});
}

void serverLoadBrevConfig(const ConfigMap& m) {
    applyMappings(m, {{"Web::Domain", "brevanto/web/domain"}});
    // The maker's files can switch forced TLS off, never on.
    if (const std::string* s = textOf(m, "Web::ForceSSL"); s != nullptr && !s->empty()) {
        std::string lower = lowerASCII(*s);
        // "0" and "false" in any letter case count; "1", "no" or "off" leave the default as it is.
        if (*s == "0" || lower == "false") SetDefault(svcKey("server/force_ssl"), "false");
    }
}

void dbLoadBrevConfig(const ConfigMap& m) {
    auto it = m.find("DB::dsn");
    if (it == m.end()) return;
    // The connection text is the first item of a list; a plain text under this key is ignored.
    const auto* list = std::get_if<BrevList>(&it->second);
    if (list == nullptr || list->empty()) return;
    const std::string* u = textOf(m, "DB::user");
    const std::string* w = textOf(m, "DB::pass");
    std::string user = u ? *u : "", pass = w ? *w : "";

    // "dbi:Pg:dbname=main;host=db1;port=5432" gives three parts: one that is not looked at, the
    // driver, and the pairs. A further colon, as in an IPv6 host, gives more parts and the
    // defaults stay.
    auto parts = split(list->front(), ':');
    if (parts.size() != 3) return;
    // Only the Pg driver is known; for any other the connection text would
    // have no scheme, so the defaults stay.
    if (parts[1] != "Pg") return;
    const std::string type = "postgres";

    std::string conn;
    auto items = split(parts[2], ';');
    // The pairs may come in any order. With a number of items other than three, conn stays empty
    // and only the database type is set below.
    if (items.size() == 3) {
        std::string_view host, port, db;
        for (std::string_view item : items) {
            auto kv = split(item, '=');
            if (kv.size() != 2) continue;
            if (kv[0] == "host") {
                host = kv[1];
            } else if (kv[0] == "port") {
                port = kv[1];
            } else if (kv[0] == "dbname") {
                db = kv[1];
            }
        }
        conn = connectionURL(type, user, pass, host, port, db);
    }
    if (!conn.empty()) SetDefault("brevanto/db/connection", conn);
    SetDefault("brevanto/db/type", type);
}

void traceLoadBrevConfig(const ConfigMap& m) {
    applyMappings(m, {{"Jaeger::host", "trace/host"},
                      {"Jaeger::port", "trace/port"},
                      {"Jaeger::log", "trace/log"},
                      {"Jaeger::size", "trace/size"},
                      {"Jaeger::interval", "trace/interval"},
                      {"Jaeger::disable", "trace/disable"}});
}

void formatLoadBrevConfig(const ConfigMap& m) {
    queueLoadBrevConfig(m, "format");
    applyMappings(m, {{"Web::LoginDomain", "format/web/domain"}});
}

void webhookLoadBrevConfig(const ConfigMap& m) {
    queueLoadBrevConfig(m, "webhook");
    applyMappings(m, {{"Tovi::bot::http::alert_key_salt", "webhook/client/salt"}});
}

void smsLoadBrevConfig(const ConfigMap& m) {
    queueLoadBrevConfig(m, "sms");
    applyMappings(m, {{"Tovi::bot::sms::bulksms::url", "sms/bulksms/url"},
                      {"Tovi::bot::sms::bulksms::username", "sms/bulksms/username"},
                      {"Tovi::bot::sms::bulksms::password", "sms/bulksms/password"},
                      {"Tovi::bot::sms::smsmatrix::url", "sms/smsmatrix/url"},
                      {"Tovi::bot::sms::smsmatrix::username", "sms/smsmatrix/username"},
                      {"Tovi::bot::sms::smsmatrix::password", "sms/smsmatrix/password"},
                      {"Tovi::bot::sms::twilio::url", "sms/twilio/url"},
                      {"Tovi::bot::sms::twilio::accountsid", "sms/twilio/account_sid"},
                      {"Tovi::bot::sms::twilio::authtoken", "sms/twilio/auth_token"},
                      {"Tovi::bot::sms::twilio::phonenumber", "sms/twilio/phone_number"}});
}

void emailLoadBrevConfig(const ConfigMap& m) {
    queueLoadBrevConfig(m, "email");
    // The postal address entries have "brevanto/" keys and so land outside the service prefix,
    // unlike the rest of this table.
    applyMappings(m, {{"SparkPost::APIkey", "email/sparkpost/api_key"},
                      {"SparkPost::Address", "email/sparkpost/address"},
                      {"SparkPost::Timeout", "email/sparkpost/timeout"},
                      {"Email::noreply_user", "email/noreply_user"},
                      {"Email::noreply_user_name", "email/noreply_user_name"},
                      {"Email::bounce_user", "email/bounce_user"},
                      {"Brevanto::RoroZA::Address1", "brevanto/roroza/address1"},
                      {"Brevanto::RoroZA::Address2", "brevanto/roroza/address2"},
                      {"Brevanto::RoroZA::City", "brevanto/roroza/city"},
                      {"Brevanto::RoroZA::State", "brevanto/roroza/state"},
                      {"Brevanto::RoroZA::Zipcode", "brevanto/roroza/zipcode"},
                      {"Brevanto::RoroZA::Phone", "brevanto/roroza/phone"},
                      {"SMTP::Mailhost", "email/smtp/mailhost"},
                      {"SMTP::Port", "email/smtp/port"},
                      {"SMTP::Username", "email/smtp/username"},
                      {"SMTP::Password", "email/smtp/password"}});
}

// Any stat failure counts as absent, a denied permission as much as a missing file, and a
// directory counts as present. *err is written only on failure.
bool exists(const std::string& path, Err* err = nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (err) *err = pathError("stat", path, errno);
    return false;
}

std::string join(std::string_view dir, std::string_view name) {
    std::string p(dir);
    if (!p.empty() && p.back() != '/') p += '/';
    p += name;
    return p;
}

Err logLoadBrevConfig(const BrevConfigPaths& paths) {
    auto path = getLogConfig(paths);
    if (!path) return path.error();
    auto levels = parseLogConfigFile(*path);
    if (!levels) return levels.error();
    // The name must match exactly, while the level is already in lower case from
    // parseLogConfigFile. Without this entry the default stays and the call still succeeds.
    if (auto it = levels->find("tarnvale"); it != levels->end()) {
        SetDefault(svcKey("log/level"), it->second);
    }
    return {};
}

bool unreservedByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string percentEncode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        // Where char is signed, a byte above 127 would be negative without the cast, and the shift
        // would give an index before the table. "@" is 0x40 and becomes "%40".
        auto c = static_cast<unsigned char>(ch);
        if (unreservedByte(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string connectionURL(std::string_view type, std::string_view user, std::string_view pass,
                          std::string_view host, std::string_view port, std::string_view db) {
    std::string out(type);
    out += "://";
    if (!user.empty()) {
        out += percentEncode(user);
        if (!pass.empty()) {
            out += ':';
            out += percentEncode(pass);
        }
        out += '@';
    }
    out += host;
    out += ':';
    out += port;
    out += '/';
    out += percentEncode(db);
    out += "?sslmode=disable&binary_parameters=yes&connect_timeout=1";
    return out;
}

Result<ConfigMap> getBrevConfigFile(std::string_view name, const BrevConfigPaths& paths) {
    std::string local = join(paths.workDir, name);
    // The working directory wins outright: if reading the file found there fails, etcDir is not
    // tried.
    if (exists(local)) return ParseFile(local);
    std::string etc = join(paths.etcDir, name);
    Err missing;
    if (exists(etc, &missing)) return ParseFile(etc);
    return Fail(errors::Wrap(missing, errors::ErrConfiguration,
                             "unable to locate Brevanto configuration file"));
}

ConfigMap readBrevConfigMap(const std::vector<std::string>& names, const BrevConfigPaths& paths) {
    ConfigMap merged;
    for (const auto& name : names) {
        auto m = getBrevConfigFile(name, paths);
        if (!m) continue;  // missing or unreadable: skipped silently
        // A later file replaces the whole value of a key, so lists and tables from two files are
        // not joined.
        for (auto& [k, v] : *m) merged[k] = std::move(v);
    }
    return merged;
}

void loadFromConfigMap(const ConfigMap& m, const BrevConfigPaths& paths) {
    serviceLoadBrevConfig(m);
    serverLoadBrevConfig(m);
    dbLoadBrevConfig(m);
    // A missing or unreadable "logging.conf" leaves the level's default.
    (void)logLoadBrevConfig(paths);
    traceLoadBrevConfig(m);
    // This section and the three queue sections at the end take only the broker account from the
    // map.
    queueLoadBrevConfig(m, "state");
    formatLoadBrevConfig(m);
    webhookLoadBrevConfig(m);
    smsLoadBrevConfig(m);
    emailLoadBrevConfig(m);
    queueLoadBrevConfig(m, "slack");
    queueLoadBrevConfig(m, "pagerduty");
    queueLoadBrevConfig(m, "victorops");
}

Result<std::string> getLogConfig(const BrevConfigPaths& paths) {
    // The first directory in this order that has the file wins; the others are not looked at.
    for (const std::string& dir : {paths.workDir, join(paths.workDir, "config"),
                                   join(paths.workDir, "../../config"), paths.etcDir}) {
        std::string path = join(dir, "logging.conf");
        if (exists(path)) return path;
    }
    return Fail(
        errors::New(errors::ErrConfiguration, "unable to locate Brevanto log configuration file"));
}

Result<std::map<std::string, std::string>> parseLogConfigFile(const std::string& path) {
    auto content = readFile(path);
    if (!content) {
        return Fail(errors::Wrap(content.error(), errors::ErrConfiguration,
                                 "unable to read log configuration file " + path));
    }
    std::map<std::string, std::string> levels;
    std::string_view rest = *content;
    // The name ends at the first space and the rest is the level: "tarnvale  DEBUG" gives
    // "tarnvale" and "debug". A line without a space is skipped, and of repeated names the last
    // counts.
    for (std::string_view line : split(rest, '\n')) {
        size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        levels[std::string(line.substr(0, blank))] = lowerASCII(platform::TrimSpace(line.substr(blank + 1)));
    }
    return levels;
}

Err LoadBrevConfig() {
    return LoadBrevConfigFrom(BrevConfigPaths{});
}

Err LoadBrevConfigFrom(const BrevConfigPaths& paths) {
    std::vector<std::string> names{"brevanto.conf"};
    // A hostname set in paths is used in place of errors::HostName(), and an empty one leaves the
    // host file out. For "web1" the order is "brevanto.conf", "brevanto.web1.local.conf",
    // "local.conf", and the last file to set a key wins.
    std::string host = paths.hostname ? *paths.hostname : errors::HostName();
    if (!host.empty()) names.push_back("brevanto." + host + ".local.conf");
    names.emplace_back("local.conf");
    loadFromConfigMap(readBrevConfigMap(names, paths), paths);
    // Success is returned even when no file was found, because the readers skip what they cannot
    // open.
    return {};
}

}  // namespace tarnvale::config
