/*
 * Hides contact addresses in values meant for the log. RedactedData passes each key's text to
 * RedactedJSON, which parses it and has Redact walk the parsed copy, so the caller's data is not
 * changed.
 */
#include "internal/state/redact.h"

namespace tarnvale::state {

void Redact(nlohmann::ordered_json& v) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "contact_info") {
                // The member is replaced whole, whatever its type, so nothing beneath it needs a
                // walk.
                it.value() = kRedacted;
            } else {
                Redact(it.value());
            }
        }
    } else if (v.is_array()) {
        for (auto& e : v) Redact(e);
    }
}

nlohmann::ordered_json RedactedJSON(std::string_view raw) {
    // The last argument turns exceptions off, so bad JSON yields a discarded value.
    auto v = nlohmann::ordered_json::parse(raw, nullptr, false);
    if (v.is_discarded()) {
        // Nothing to walk: hide the whole text when it may hold an address.
        if (raw.find("contact_info") != std::string_view::npos) return kRedacted;
        return nlohmann::ordered_json(std::string(raw));
    }
    Redact(v);
    return v;
}

nlohmann::ordered_json RedactedData(const StateData& data) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [k, v] : data) out[k] = RedactedJSON(v);
    return out;
}

}  // namespace tarnvale::state
