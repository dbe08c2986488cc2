/*
 * Pins the bytes EncodeSpan yields for a small span, then checks that the debug field appears only
 * while its isset mark is on.
 */
#include "internal/stats/tracer/zipkincore/encode.h"

#include <gtest/gtest.h>

namespace tarnvale::stats::tracer::zipkincore {
namespace {

TEST(EncodeSpan, BinaryProtocolBytes) {
    Span s;
    s.trace_id = 1;
    s.name = "a";
    s.id = 2;
    // The setters store the value and also mark the optional field as set; a plain assignment
    // would leave it out of the output.
    s.__set_timestamp(3);
    s.__set_duration(4);
    s.__isset.debug = false;
    auto bytes = EncodeSpan(s);
    ASSERT_TRUE(bytes.has_value());
    const char want[] =
        "\x0a\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01"  // trace_id
        "\x0b\x00\x03\x00\x00\x00\x01\x61"              // name
        "\x0a\x00\x04\x00\x00\x00\x00\x00\x00\x00\x02"  // id
        "\x0f\x00\x06\x0c\x00\x00\x00\x00"              // annotations
        "\x0f\x00\x08\x0c\x00\x00\x00\x00"              // binary_annotations
        "\x0a\x00\x0a\x00\x00\x00\x00\x00\x00\x00\x03"  // timestamp
        "\x0a\x00\x0b\x00\x00\x00\x00\x00\x00\x00\x04"  // duration
        "\x00";
    // The explicit length keeps the zero bytes inside the data, and the minus one drops only the
    // literal's own terminator.
    EXPECT_EQ(*bytes, std::string(want, sizeof want - 1));
}

TEST(EncodeSpan, DebugIsWrittenOnlyWhenMarked) {
    Span s;  // the generated constructor marks debug as set
    auto with = EncodeSpan(s);
    s.__isset.debug = false;
    auto without = EncodeSpan(s);
    ASSERT_TRUE(with && without);
    EXPECT_NE(with->find(std::string("\x02\x00\x09\x00", 4)), std::string::npos);
    // One type byte, two for the field number and one for the value make the four extra bytes.
    EXPECT_EQ(with->size(), without->size() + 4);
}

}  // namespace
}  // namespace tarnvale::stats::tracer::zipkincore
