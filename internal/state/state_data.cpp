/*
 * Stores state values as JSON text and keeps the list of removed keys as one more entry of the
 * same map. Both Set overloads encode first and pass the result on to SetEncoded, which touches
 * the map only on success. Delete reads the present list through Raw, extends it and writes it
 * back whole.
 */
#include "internal/state/state_data.h"

#include <nlohmann/json.hpp>

#include "internal/errors/errors.h"
#include "internal/platform/json.h"

namespace tarnvale::state {

namespace json = platform::json;

namespace {

// The list of texts under "delete".
Result<std::vector<std::string>> deleteList(std::string_view raw) {
    auto v = json::Parse(raw);
    if (!v) return platform::Fail(v.error());
    // A JSON null counts as an empty list, so Delete can still append to it.
    if (v->is_null()) return std::vector<std::string>{};
    if (!v->is_array()) return platform::Fail(Err::Text("json: cannot decode " +
                                                        std::string(v->type_name()) +
                                                        " as a list of texts"));
    std::vector<std::string> out;
    for (const auto& e : *v) {
        // A null element becomes an empty text: with ["a",null] stored, Delete of "b" writes back
        // ["a","","b"].
        if (e.is_null()) {
            out.emplace_back();
        } else if (e.is_string()) {
            out.push_back(e.get<std::string>());
        } else {
            return platform::Fail(
                Err::Text("json: cannot decode " + std::string(e.type_name()) + " as a text"));
        }
    }
    return out;
}

}  // namespace

Err StateData::SetEncoded(const std::string& key, Result<std::string> encoded) {
    if (!encoded) {
        return errors::Wrap(encoded.error(), errors::ErrState, "unable to encode shared state data");
    }
    encoded->push_back('\n');
    insert_or_assign(key, std::move(*encoded));
    return {};
}

Err StateData::Set(const std::string& key, const nlohmann::json& value) {
    return SetEncoded(key, json::Encode(value, false));
}

Err StateData::Set(const std::string& key, const nlohmann::ordered_json& value) {
    return SetEncoded(key, json::Encode(value, false));
}

Err StateData::Delete(const std::string& key) {
    std::vector<std::string> list;
    if (const std::string* raw = Raw("delete")) {
        auto l = deleteList(*raw);
        if (!l) {
            return errors::Wrap(l.error(), errors::ErrState,
                                "unable to decode shared state delete data");
        }
        list = std::move(*l);
    }
    // No check for duplicates: deleting the same key twice lists it twice.
    list.push_back(key);
    std::string out;
    json::Writer w(out, false);
    w.BeginArray();
    for (const auto& k : list) w.String(k);
    w.EndArray();
    if (w.Failed()) {
        return errors::Wrap(w.Error(), errors::ErrState,
                            "unable to encode shared state delete data");
    }
    out.push_back('\n');
    insert_or_assign("delete", std::move(out));
    // Without this test, deleting "delete" itself would erase the list just stored.
    if (key != "delete") erase(key);
    return {};
}

// The pointer refers into the map, so it dangles once that entry is erased.
const std::string* StateData::Raw(std::string_view key) const {
    auto it = find(key);
    return it == end() ? nullptr : &it->second;
}

}  // namespace tarnvale::state
