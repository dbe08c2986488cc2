/*
 * Turns an encoded record into a log field, falling back to null or the plain text, and a failure
 * into an Error record.
 */
#include "internal/state/locked_insert.h"

#include <utility>

namespace tarnvale::state {

nlohmann::ordered_json RecordField(const Result<std::string>& json) {
    if (!json) return nullptr;
    auto v = nlohmann::ordered_json::parse(*json, nullptr, false);
    if (v.is_discarded()) return *json;
    return v;
}

Error ServiceError(std::string generatedBy, const Err& err, int64_t occurredOn) {
    Error rec;
    rec.GeneratedBy = std::move(generatedBy);
    rec.Error = err.Text();
    rec.OccurredOn = occurredOn;
    const errors::Error* r = errors::AsRecord(err);
    // Status 404 gives 5; status 500, or no record, gives 1.
    rec.Severity = r && r->Status >= 200 && r->Status <= 499 ? 5 : 1;
    return rec;
}

}  // namespace tarnvale::state
