/*
 * Serialises one span into an in-memory Thrift buffer and returns the raw bytes as a string,
 * turning any std::exception thrown on the way into a failed Result.
 */
#include "internal/stats/tracer/zipkincore/encode.h"

#include <exception>
#include <memory>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace tarnvale::stats::tracer::zipkincore {

platform::Result<std::string> EncodeSpan(const Span& span) {
    try {
        // The protocol object shares ownership of its transport, hence the shared pointer.
        auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
        apache::thrift::protocol::TBinaryProtocol proto(buf);
        span.write(&proto);
        return buf->getBufferAsString();
    } catch (const std::exception& e) {
        return platform::Fail(platform::Err::Text(e.what()));
    }
}

}  // namespace tarnvale::stats::tracer::zipkincore
