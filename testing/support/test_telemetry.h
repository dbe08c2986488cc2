// A telemetry for tests: the service's tracer options and a registry, with
// every finished span kept instead of exported.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/stats/telemetry.h"
#include "internal/stats/tracer/tracer.h"

namespace tarnvale::testsupport {

class TestTelemetry {
public:
    TestTelemetry();

    std::vector<stats::tracer::RawSpan> Spans() const;
    // The finished spans of one operation.
    std::vector<stats::tracer::RawSpan> Spans(std::string_view operation) const;
    // A counter of the kind and operation (0 when absent).
    uint64_t Count(std::string_view metric, std::string_view kind, std::string_view op) const;
    // How many values the histogram "latency" of the kind and operation holds.
    uint64_t Latencies(std::string_view kind, std::string_view op) const;

    std::shared_ptr<stats::Telemetry> Tel;

private:
    mutable std::mutex mu_;
    std::vector<stats::tracer::RawSpan> spans_;
};

// The text of a span's tag, or "<none>".
std::string TagText(const stats::tracer::RawSpan& s, const std::string& key);

}  // namespace tarnvale::testsupport
