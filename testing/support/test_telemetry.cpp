/*
 * Keeps finished spans in memory by listening to the tracer's span events, and reads counters and
 * latency histograms back from the registry behind Tel. Spans enter under mu_ and leave as copies.
 */
#include "testing/support/test_telemetry.h"

#include <variant>

namespace tarnvale::testsupport {

namespace tr = stats::tracer;

TestTelemetry::TestTelemetry() {
    tr::Options opts = stats::TelemetryTracerOptions(nullptr);
    // Both lambdas capture this, so the object must outlive any span that can still finish through
    // Tel.
    opts.NewSpanEventListener = [this] {
        return [this](const tr::SpanEvent& ev) {
            if (auto* f = std::get_if<tr::EventFinish>(&ev)) {
                std::lock_guard lk(mu_);
                spans_.push_back(f->Raw);
            }
        };
    };
    Tel = std::make_shared<stats::Telemetry>("testhost", std::make_shared<stats::Stats>(),
                                             tr::NewWithOptions(opts), nullptr, nullptr,
                                             stats::TelemetryOptions{});
}

std::vector<tr::RawSpan> TestTelemetry::Spans() const {
    std::lock_guard lk(mu_);
    return spans_;
}

std::vector<tr::RawSpan> TestTelemetry::Spans(std::string_view operation) const {
    std::vector<tr::RawSpan> out;
    // Spans() returns a copy, so mu_ isn't held while filtering.
    for (auto& s : Spans()) {
        if (s.Operation == operation) out.push_back(s);
    }
    return out;
}

uint64_t TestTelemetry::Count(std::string_view metric, std::string_view kind,
                              std::string_view op) const {
    auto v = Tel->Stats->Get(Tel->Metric(platform::Context(), metric, kind, op, ""));
    // The metric must be a uint64_t counter, since std::get throws on another alternative.
    return v ? std::get<uint64_t>(*v) : 0;
}

uint64_t TestTelemetry::Latencies(std::string_view kind, std::string_view op) const {
    auto v = Tel->Stats->Get(Tel->Metric(platform::Context(), "latency", kind, op, ""));
    if (!v) return 0;
    uint64_t n = 0;
    // Adds up the bins, so bins holding 2 and 3 values give 5.
    for (const auto& b : std::get<std::shared_ptr<stats::Histogram>>(*v)->Bins()) n += b.count;
    return n;
}

std::string TagText(const tr::RawSpan& s, const std::string& key) {
    auto it = s.Tags.find(key);
    return it == s.Tags.end() ? "<none>" : it->second.Text();
}

}  // namespace tarnvale::testsupport
