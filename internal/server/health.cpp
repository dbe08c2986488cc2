/*
 * Answers health checks with a record whose health number is also the HTTP status, and lets a
 * client replace that number. A GET builds the record from configuration and the host's current
 * value; a PUT decodes a body, checks that its health can serve as a status, stores it in the host
 * and then runs the GET path. Only the health number outlives a PUT: the other members are decoded
 * but not stored.
 */
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/platform/json.h"
#include "internal/platform/json_fields.h"
#include "internal/server/http.h"

namespace tarnvale::server {

namespace {

// Only an HTTP status that may carry the record as its body can be stored:
// health answers send the value as their status.
bool answerableHealth(uint64_t h) {
    // A record without a health member decodes to 0 and so fails here too, which makes a PUT of
    // "{}" an error.
    return h >= 200 && h <= 599 && h != 204 && h != 304;
}

std::string unmarshalText(const nlohmann::json& v, std::string_view field, std::string_view type) {
    std::string kind(platform::json::KindName(v));
    // Only numbers are quoted: -1 reads "number -1", while the text "200" reads just "string".
    if (v.is_number()) kind += " " + v.dump();
    return "json: cannot unmarshal " + kind + " into Go struct field HealthCheck." +
           std::string(field) + " of type " + std::string(type);
}

// The answer to a health check: the record's JSON and a line feed, kept per
// thread while the record stays the same (it is asked for far more often
// than it changes).
const std::string& answerText(const HealthCheck& hc) {
    struct cache {
        bool made = false;
        HealthCheck hc;
        std::string text;
    };
    thread_local cache c;
    // Without the made flag, an all-default record would equal the fresh cache and get the empty
    // text. The returned reference holds only until this thread asks for a different record.
    if (!c.made || c.hc.Health != hc.Health || c.hc.Service != hc.Service ||
        c.hc.CommitID != hc.CommitID || c.hc.BuildTime != hc.BuildTime) {
        c.hc = hc;
        c.text = hc.JSON() + "\n";
        c.made = true;
    }
    return c.text;
}

}  // namespace

std::string HealthCheck::JSON() const {
    std::string out;
    platform::json::Writer jw(out, true);
    jw.BeginObject();
    if (!Service.empty()) jw.Key("service").String(Service);
    if (!CommitID.empty()) jw.Key("commit_id").String(CommitID);
    if (!BuildTime.empty()) jw.Key("build_time").String(BuildTime);
    if (Health != 0) jw.Key("health").Uint(Health);
    jw.EndObject();
    return out;
}

platform::Result<HealthCheck> DecodeHealthCheck(std::string_view text) {
    static constexpr std::array<std::string_view, 4> kFields{"service", "commit_id", "build_time",
                                                             "health"};
    auto values =
        platform::json::DecodeFields(text, kFields, "Go value of type server.HealthCheck", true);
    if (!values) return platform::Fail(values.error());
    HealthCheck hc;
    // Index i picks both the name in kFields and the member here, so the two orders must match. A
    // missing or null value leaves the member's default.
    std::string* texts[] = {&hc.Service, &hc.CommitID, &hc.BuildTime};
    for (size_t i = 0; i < 3; ++i) {
        const auto& v = (*values)[i];
        if (!v || v->is_null()) continue;
        if (!v->is_string()) {
            return platform::Fail(Err::Text(unmarshalText(*v, kFields[i], "string")));
        }
        *texts[i] = v->get<std::string>();
    }
    if (const auto& v = (*values)[3]; v && !v->is_null()) {
        // The range is checked before narrowing, since 4294967296 would otherwise wrap to 0.
        // Negative and fractional numbers are not unsigned, so they fail first.
        bool fits =
            v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max();
        if (!fits) return platform::Fail(Err::Text(unmarshalText(*v, "health", "uint32")));
        hc.Health = static_cast<uint32_t>(v->get<uint64_t>());
    }
    return hc;
}

void HTTP::GetHealthCheck(ResponseWriter& w, const Request& r) {
    // Health is read once, so status and body agree even if another request changes it meanwhile.
    HealthCheck hc{config::ServiceName(), config::ServiceCommitID(), config::ServiceBuildTime(),
                   host_.Health()};
    w.WriteHeader(static_cast<int>(hc.Health));
    if (Err e = w.Write(answerText(hc))) RespondError(e, w, r);
}

void HTTP::PutHealthCheck(ResponseWriter& w, const Request& r) {
    auto body = r.RequestBody().ReadAll();
    platform::Result<HealthCheck> hc =
        body ? DecodeHealthCheck(*body)
             : platform::Result<HealthCheck>(platform::Fail(body.error()));
    Err bad;
    if (!hc) {
        bad = hc.error();
    } else if (!answerableHealth(hc->Health)) {
        bad = Err::Text("health " + std::to_string(hc->Health) +
                        " is not a status from 200 to 599 other than 204 and 304");
    }
    if (bad) {
        RespondError(
            errors::New(errors::ErrInvalidValue, "unable to decode request JSON: " + bad.Text()), w,
            r);
        return;
    }
    // Reached only after every check, so a refused request leaves the old value in place. The
    // answer then carries the new one: storing 503 answers 503.
    host_.SetHealth(hc->Health);
    GetHealthCheck(w, r);
}

}  // namespace tarnvale::server
