/*
 * Builds a short reference text from a salt and three members of an alert, and stamps it into the
 * alerts of a message; the reference itself is not hashed, so stamping again with the same salt
 * gives the same value.
 */
#include "internal/webhook/digest.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "internal/platform/text.h"

namespace tarnvale::webhook {

namespace {

void appendMember(std::string& out, const state::Alert& alert, std::string_view key) {
    const nlohmann::json* v = alert.Find(key);
    out += v ? platform::DefaultText(*v) : std::string("<nil>");
}

}  // namespace

std::string ReferenceDigest(std::string_view salt, const state::Alert& alert) {
    std::string input(salt);
    appendMember(input, alert, "alert_id");
    appendMember(input, alert, "occurred_epoch");
    appendMember(input, alert, "rule_id");

    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), sum, &n, EVP_sha256(), nullptr);
    // 4 output characters per 3 input bytes, and the terminating NUL.
    unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    // The 32 bytes of a SHA-256 sum encode to 44 characters with one "=" at the end, so 43 are
    // left after the loop.
    int len = EVP_EncodeBlock(text, sum, static_cast<int>(n));
    std::string out(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

void AddReferences(Message& msg, std::string_view salt) {
    if (!msg.Alerts) return;
    for (auto& a : *msg.Alerts) {
        // A null entry keeps its place in the list.
        if (a.IsNull()) continue;
        a.Set("brevanto_ref", ReferenceDigest(salt, a));
    }
}

}  // namespace tarnvale::webhook
