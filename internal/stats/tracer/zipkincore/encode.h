// Encoding of Zipkin v1 spans with the Thrift binary protocol.
#pragma once

#include <string>

#include "internal/platform/error.h"
#include "internal/stats/tracer/zipkincore/zipkincore_types.h"

namespace tarnvale::stats::tracer::zipkincore {

// The span as one Thrift struct in the binary protocol, without a message
// envelope.
platform::Result<std::string> EncodeSpan(const Span& span);

}  // namespace tarnvale::stats::tracer::zipkincore
