/*
 * Checks the codec's exact bytes, error texts and stream positions without a connection. Expected
 * and incoming data are written as patterns that bytes() expands, and hex() renders results so
 * that a mismatch is readable. StringReader feeds replies, optionally one byte at a time, while
 * StringWriter collects output and FaultyWriter breaks a chosen write. Most tests loop over a
 * table of cases, with fresh readers and writers for each case. The last test turns to NewMessage
 * from the client header.
 */
#include "govq/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "govq/client.h"

namespace tarnvale::govq {
namespace {

using namespace std::chrono_literals;

// "AA 00 'key' 01" -> bytes: hex pairs, and quoted texts taken as they are.
std::string bytes(std::string_view pattern) {
    // A space separates items outside quotes but is kept inside them. Each quoted text needs its
    // closing quote and each hex item exactly two digits, for the scan moves on by fixed steps.
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
        char c = pattern[i];
        if (c == ' ') {
            ++i;
        } else if (c == '\'') {
            // For 'key' starting at 0 the closing quote is at 4, so 4 - 0 - 1 gives three
            // characters and the scan resumes at 5.
            size_t end = pattern.find('\'', i + 1);
            out.append(pattern.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            out.push_back(static_cast<char>(std::stoi(std::string(pattern.substr(i, 2)), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

std::string hex(const std::string& b) {
    std::string out;
    // The loop variable is unsigned so that a byte such as 0xAA prints as AA and not as a negative
    // number.
    for (unsigned char c : b) out += fmt::format("{:02X} ", c);
    if (!out.empty()) out.pop_back();
    return out;
}

// Serves its bytes at most chunk at a time, then "EOF".
class StringReader final : public Reader {
public:
    // The default chunk is larger than any input here, so a read is then limited only by what is
    // asked and what remains.
    explicit StringReader(std::string b, size_t chunk = 1 << 20) : b_(std::move(b)), chunk_(chunk) {}
    Err Read(void* p, size_t n, size_t& got) override {
        // Reports the end only when a read is attempted with nothing left. A zero-length field
        // makes no read, so input may end right after its length.
        if (off_ == b_.size()) return Err::Text("EOF");
        // Giving less than n is allowed by the Reader contract; a chunk of 1 makes every
        // multi-byte field pass through the loop in vq_read_complete.
        got = std::min({n, chunk_, b_.size() - off_});
        std::memcpy(p, b_.data() + off_, got);
        off_ += got;
        return {};
    }
    size_t Left() const { return b_.size() - off_; }

private:
    std::string b_;
    size_t chunk_;
    size_t off_ = 0;
};

// Fails its failAt-th write (1-based) with "boom", or writes short there.
class FaultyWriter final : public Writer {
public:
    FaultyWriter(int failAt, bool shortWrite) : failAt_(failAt), short_(shortWrite) {}
    Err Write(const void* p, size_t n, size_t& written) override {
        written = 0;
        // Writes are counted across the whole life of the object, so failAt picks one step of a
        // longer sequence. Writes before and after it succeed.
        if (++count_ == failAt_) {
            if (!short_) return Err::Text("boom");
            // One byte fewer than asked and no error, which is the case writeAll must notice by
            // comparing counts. The bytes are not stored.
            written = n - 1;
            return {};
        }
        bytes.append(static_cast<const char*>(p), n);
        written = n;
        return {};
    }
    std::string bytes;

private:
    int failAt_;
    bool short_;
    int count_ = 0;
};

// The first eight bytes are A0 to A7 and the rest zero, so a shifted or reversed copy would show
// in the output.
vq_msgid testId() {
    vq_msgid id{};
    for (size_t i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
    return id;
}
// The same identifier in pattern form; it has to change together with testId().
constexpr std::string_view kTestId = "A0 A1 A2 A3 A4 A5 A6 A7 00 00 00 00 00 00 00 00";

// Sender and Hops stay empty; tests that need them set them afterwards.
Message message(std::string_view ex, std::string_view route, std::string payload) {
    Message m;
    m.Exchange.Set(ex);
    m.Route.Set(route);
    m.Sender_msgid = testId();
    m.Payload = std::move(payload);
    return m;
}

struct WriteCase {
    std::string name;
    std::function<Err(Writer&)> write;
    // A pattern for bytes(), not the raw output.
    std::string want;
};

TEST(CodecTest, WritersProduceExactBytes) {
    const std::string long200(200, 'x');
    // 7F is 127, the length left after vq_rk has cut the 200-byte name.
    const std::string cut127 = "7F '" + std::string(127, 'x') + "'";
    Message peer = message("e", "r", "p");
    peer.Sender.Set("s");
    peer.Hops = {1, 0x01020304};
    // The expected hop bytes below are little-endian, 0x01020304 as 04 03 02 01. On another
    // machine the codec would write them differently, so the test refuses to compile there.
    static_assert(std::endian::native == std::endian::little);

    // The 70 s heartbeat shows the truncation: 70000 ms is 0x11170, of which 11 70 is sent. The
    // 200-byte names show that a cut name carries its cut length. Some lambdas refer to the locals
    // above, which outlive the table.
    const std::vector<WriteCase> cases = {
        {"uint8", [](Writer& w) { return vq_write_uint8(w, 0xAB); }, "AB"},
        {"uint16", [](Writer& w) { return vq_write_uint16(w, 0xB171); }, "B1 71"},
        {"uint32", [](Writer& w) { return vq_write_uint32(w, 0xCC50CAFE); }, "CC 50 CA FE"},
        {"empty long string", [](Writer& w) { return vq_write_long_cmd(w, ""); }, "00 00 00 00"},
        {"short string", [](Writer& w) { return vq_write_short_cmd(w, "ab"); }, "00 02 'ab'"},
        {"heartbeat request 1s", [](Writer& w) { return vq_write_hbreq(w, 1s); }, "48 48 03 E8"},
        {"heartbeat request keeps low 16 bits",
         [](Writer& w) { return vq_write_hbreq(w, 70s); }, "48 48 11 70"},
        {"heartbeat", [](Writer& w) { return vq_write_hb(w); }, "BE A7"},
        {"bind request",
         [](Writer& w) {
             // The last member is the route identifier filled in by a reply; it does not appear in
             // the expected bytes.
             return vq_write_bindreq(w, BindReq{vq_rk("logging"), VQ_BIND_TRANS, "prefix:", 0});
         },
         "B1 70 01 00 00 07 'logging' 00 07 'prefix:'"},
        {"unbind request",
         [](Writer& w) { return vq_write_unbindreq(w, UnbindReq{vq_rk("logging"), 9, 0}); },
         "07 1B 00 00 00 09 00 07 'logging'"},
        {"status request", [](Writer& w) { return vq_write_statusreq(w); }, "C7 A7"},
        {"message",
         [](Writer& w) { return vq_write_msg(w, message("ex", "rt", "hi"), false); },
         "02 'ex' 02 'rt' " + std::string(kTestId) + " 00 00 00 02 'hi'"},
        {"message with empty payload",
         [](Writer& w) { return vq_write_msg(w, message("e", "r", ""), false); },
         "01 'e' 01 'r' " + std::string(kTestId) + " 00 00 00 00"},
        {"200-byte exchange and route cut to 127",
         [&](Writer& w) { return vq_write_msg(w, message(long200, long200, ""), false); },
         cut127 + " " + cut127 + " " + std::string(kTestId) + " 00 00 00 00"},
        {"peer mode: sender and little-endian hops",
         [&](Writer& w) { return vq_write_msg(w, peer, true); },
         "01 'e' 01 'r' " + std::string(kTestId) +
             " 01 's' 02 01 00 00 00 04 03 02 01 00 00 00 01 'p'"},
    };
    for (const auto& c : cases) {
        StringWriter w;
        // An Err is true when it holds an error, so ASSERT_FALSE means the write succeeded.
        ASSERT_FALSE(c.write(w)) << c.name;
        EXPECT_EQ(hex(w.bytes), hex(bytes(c.want))) << c.name;
    }
}

// Guards the two encoders of a message against drifting apart: the appended head plus the payload
// must equal what vq_write_msg sends.
TEST(CodecTest, MessageHeadAndPayloadMatchTheFieldWriter) {
    Message peer = message("e", "r", "payload");
    peer.Sender.Set("snd");
    peer.Hops = {7, 8, 9};
    for (bool peermode : {false, true}) {
        // The message with sender and hops also runs with peermode off, where both encoders have
        // to leave those fields out.
        for (const Message& m : {message("logging", "logs.x", "{}"), message("", "", ""), peer}) {
            StringWriter w;
            ASSERT_FALSE(vq_write_msg(w, m, peermode));
            std::string head;
            vq_append_msg_head(head, m, peermode);
            EXPECT_EQ(hex(head + m.Payload), hex(w.bytes));
        }
    }
}

// A string takes two writes, first the length and then the data, so failAt 1 and 2 reach different
// texts. An integer goes out in a single write.
TEST(CodecTest, ShortAndFailedWrites) {
    struct Case {
        std::string name;
        std::function<Err(Writer&)> write;
        int failAt;
        std::string shortText;
    };
    vq_msgid id{};
    const std::vector<Case> cases = {
        {"uint16", [](Writer& w) { return vq_write_uint16(w, 1); }, 1, "bad write (size)"},
        {"string length", [](Writer& w) { return vq_write_short_cmd(w, "ab"); }, 1,
         "bad write (size)"},
        {"string data", [](Writer& w) { return vq_write_short_cmd(w, "ab"); }, 2,
         "bad write (data)"},
        {"message id", [&](Writer& w) { return vq_write_msgid(w, id); }, 1, "bad write msgid"},
    };
    for (const auto& c : cases) {
        // Each case runs twice: a short write must give the codec's own text, while a writer's
        // error must come through unchanged.
        FaultyWriter shortW(c.failAt, true);
        EXPECT_EQ(c.write(shortW).Text(), c.shortText) << c.name;
        FaultyWriter failW(c.failAt, false);
        EXPECT_EQ(c.write(failW).Text(), "boom") << c.name;
    }
}

TEST(CodecTest, ProgramTooLongWritesNoProgram) {
    StringWriter w;
    // 65536 is one more than a 16-bit length can express, the smallest size that is refused.
    Err e = vq_write_bindreq(w, BindReq{vq_rk("x"), VQ_BIND_TRANS, std::string(65536, 'p'), 0});
    EXPECT_EQ(e.Text(), "program too long");
    // The fields before the program have already gone out when the length is checked; neither its
    // length nor its text follows.
    EXPECT_EQ(hex(w.bytes), hex(bytes("B1 70 01 00 00 01 'x'")));

    vq_cmd_instr unknown;
    unknown.protoCommand = 0x1234;
    EXPECT_EQ(vq_write_cmd(w, unknown).Text(), "can't send unknown cmd: 1234");
}

// Sets both the exchange and the route whatever the code, so one helper serves bind and unbind
// cases. Route 9 reappears in the expected violation text.
vq_cmd_instr pending(uint16_t code) {
    vq_cmd_instr r;
    r.protoCommand = code;
    r.Bind.Exchange.Set("logging");
    r.Unbind.RouteId = 9;
    return r;
}

TEST(CodecTest, RepliesMatchTheirPendingRequest) {
    struct Case {
        std::string name;
        // Without a value, take still answers true but leaves held empty, which is how the "<nil>"
        // case arises.
        std::optional<uint16_t> pendingCode;
        std::string in;
        std::string err;
        // Null for the cases that expect an error, which then compare only the text.
        std::function<void(const vq_cmd_instr&)> check;
    };
    // In the repeated-key case 'a' arrives as 5 and then as 6, so 6 must remain; 00 00 01 00 is
    // 256. The truncated cases stop inside a field and must report the reader's own "EOF".
    const std::vector<Case> cases = {
        {"bind reply", vq_PROTO_BINDREQ, "B1 71 00 00 00 07", "",
         [](const vq_cmd_instr& r) { EXPECT_EQ(r.Bind.OutRouteId, 7u); }},
        {"bind reply with the illegal route", vq_PROTO_BINDREQ, "B1 71 FF FF FF FF", "",
         [](const vq_cmd_instr& r) { EXPECT_EQ(r.Bind.OutRouteId, VQ_BIND_ILLEGAL); }},
        {"unbind reply", vq_PROTO_UNBINDREQ, "17 1B 00 00 00 01", "",
         [](const vq_cmd_instr& r) { EXPECT_EQ(r.Unbind.OutSuccess, 1u); }},
        {"empty status reply", vq_PROTO_STATUSREQ, "57 A7 00 00", "",
         [](const vq_cmd_instr& r) { EXPECT_TRUE(r.Status.empty()); }},
        {"status reply: a later key replaces an earlier one", vq_PROTO_STATUSREQ,
         "57 A7 00 01 'a' 00 00 00 05 00 02 'bc' 00 00 01 00 00 01 'a' 00 00 00 06 00 00", "",
         [](const vq_cmd_instr& r) {
             EXPECT_EQ(r.Status, (std::map<std::string, uint32_t>{{"a", 6}, {"bc", 256}}));
         }},
        {"bind reply with nothing pending", std::nullopt, "B1 71 00 00 00 07",
         "protocol violation (exp bind, <nil>)", nullptr},
        {"bind reply for an unbind", vq_PROTO_UNBINDREQ, "B1 71 00 00 00 07",
         "protocol violation (exp bind, unbind request for route 9)", nullptr},
        {"unbind reply for a bind", vq_PROTO_BINDREQ, "17 1B 00 00 00 01",
         "protocol violation (exp unbind)", nullptr},
        {"status reply for a bind", vq_PROTO_BINDREQ, "57 A7 00 00",
         "protocol violation (exp stats)", nullptr},
        {"unknown reply code", vq_PROTO_BINDREQ, "12 34", "protocol violation: 1234", nullptr},
        {"truncated bind reply", vq_PROTO_BINDREQ, "B1 71 00 00", "EOF", nullptr},
        {"truncated status entry", vq_PROTO_STATUSREQ, "57 A7 00 03 'ab'", "EOF", nullptr},
    };
    for (const auto& c : cases) {
        // One byte per read and then everything at once; the outcome must not depend on how the
        // stream is split.
        for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
            StringReader r(bytes(c.in), chunk);
            std::optional<vq_cmd_instr> held;
            auto take = [&](std::optional<vq_cmd_instr>& into) {
                if (c.pendingCode) into = pending(*c.pendingCode);
                return true;
            };
            vq_reply rep;
            Err e = vq_read_reply(r, held, take, rep);
            EXPECT_EQ(e.Text(), c.err) << c.name;
            if (c.check) {
                ASSERT_TRUE(rep.done.has_value()) << c.name;
                c.check(*rep.done);
                // The finished request has to leave held, or the next reply would be matched
                // against it. The check after this one shows that the reply was consumed to its
                // last byte.
                EXPECT_FALSE(held.has_value()) << c.name;
                EXPECT_EQ(r.Left(), 0u) << c.name;
            }
        }
    }
}

TEST(CodecTest, HeartbeatLeavesTheRequestPending) {
    // Two events in one stream: a heartbeat, then a bind reply carrying route 2.
    StringReader r(bytes("BE A7 B1 71 00 00 00 02"));
    std::optional<vq_cmd_instr> held;
    int taken = 0;
    auto take = [&](std::optional<vq_cmd_instr>& into) {
        ++taken;
        into = pending(vq_PROTO_BINDREQ);
        return true;
    };
    vq_reply rep;
    // The first call takes a request even though the event is a heartbeat, because held is empty
    // once the code has been read.
    ASSERT_FALSE(vq_read_reply(r, held, take, rep));
    EXPECT_TRUE(rep.heartbeat);
    EXPECT_TRUE(held.has_value());
    // The same rep is reused, since vq_read_reply clears it on entry. held is still filled, so
    // take is not asked again and the count stays at 1.
    ASSERT_FALSE(vq_read_reply(r, held, take, rep));
    ASSERT_TRUE(rep.done.has_value());
    EXPECT_EQ(rep.done->Bind.OutRouteId, 2u);
    EXPECT_EQ(taken, 1);

    // Once no request can come any more, the reader ends.
    StringReader r2(bytes("BE A7"));
    std::optional<vq_cmd_instr> none;
    // A false answer from take comes before the code is looked at, so this heartbeat ends in
    // closed.
    ASSERT_FALSE(vq_read_reply(r2, none, [](auto&) { return false; }, rep));
    EXPECT_TRUE(rep.closed);
}

TEST(CodecTest, IncomingMessages) {
    const std::string id(kTestId);
    struct Case {
        std::string name;
        std::string in;
        std::string err;
        std::function<void(const Message&)> check;
    };
    // The long name is announced as C8, which is 200: all 200 bytes must be consumed for the route
    // behind them to be found. The oversized payload announces FF FF FF FF with no data after it,
    // and the limit of 16 << 20 is 16777216, so the refusal must come before any attempt to read.
    const std::vector<Case> cases = {
        {"hop count 2, identifiers in machine order",
         "03 'exc' 02 'rt' " + id + " 01 's' 02 01 00 00 00 04 03 02 01 00 00 00 02 'hi'", "",
         [](const Message& m) {
             EXPECT_EQ(m.Exchange.View(), "exc");
             EXPECT_EQ(m.Route.View(), "rt");
             EXPECT_EQ(m.Sender.View(), "s");
             EXPECT_EQ(m.Sender_msgid, testId());
             EXPECT_EQ(m.Hops, (std::vector<uint32_t>{1, 0x01020304}));
             EXPECT_EQ(m.Payload, "hi");
         }},
        {"empty everything", "00 00 " + id + " 00 00 00 00 00 00", "",
         [](const Message& m) {
             EXPECT_TRUE(m.Exchange.empty());
             EXPECT_TRUE(m.Hops.empty());
             EXPECT_TRUE(m.Payload.empty());
         }},
        {"a name longer than 127 is cut and the stream stays in step",
         "C8 '" + std::string(200, 'n') + "' 01 'r' " + id + " 00 00 00 00 00 01 'z'", "",
         [](const Message& m) {
             EXPECT_EQ(m.Exchange.String(), std::string(127, 'n'));
             EXPECT_EQ(m.Route.View(), "r");
             EXPECT_EQ(m.Payload, "z");
         }},
        {"oversized payload length", "01 'e' 01 'r' " + id + " 00 00 FF FF FF FF",
         "message payload of 4294967295 bytes exceeds the limit of 16777216", nullptr},
        {"truncated in the hops", "01 'e' 01 'r' " + id + " 00 02 01 00 00 00", "EOF", nullptr},
        {"truncated in the payload", "01 'e' 01 'r' " + id + " 00 00 00 00 00 05 'ab'", "EOF",
         nullptr},
    };
    for (const auto& c : cases) {
        for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
            StringReader r(bytes(c.in), chunk);
            Message m;
            // The limit is left at its default, which is the number the oversized case expects in
            // its text.
            EXPECT_EQ(vq_read_msg(r, m).Text(), c.err) << c.name;
            if (c.check) c.check(m);
        }
    }
}

TEST(CodecTest, AuthenticationRequestAndReplies) {
    struct Case {
        std::string name;
        std::string reply;
        std::string err;
        std::string key;
        std::vector<std::string> reports;
        // For the 128-byte key the code and the length are read but none of the key, so 128 bytes
        // remain. The other cases use up their reply.
        size_t left = 0;  // reply bytes that must stay unread
    };
    const std::string key127(127, 'k');
    const std::vector<Case> cases = {
        {"accepted", "AA 00 00 03 'key'", "", "key", {}},
        {"accepted with an empty key", "AA 00 00 00", "", "", {}},
        {"key of 127 bytes", "AA 00 00 7F '" + key127 + "'", "", key127, {}},
        {"key of 128 bytes: no key byte read", "AA 00 00 80 '" + std::string(128, 'k') + "'",
         "auth:key:key length 128 exceeds 127", "", {}, 128},
        {"refused", "EE EE", "auth:proto_error", "", {}},
        {"unknown code", "12 34", "auth:proto", "", {"server auth response 0x1234 unknown"}},
        {"no reply", "", "auth:response:EOF", "", {}},
        {"truncated key length", "AA 00 00", "auth:key:EOF", "", {}},
        {"truncated key", "AA 00 00 05 'ab'", "auth:key:EOF", "", {}},
    };
    // With an empty queue name the field is a zero byte and "mem", four bytes in all. The empty
    // password is sent as a zero length alone.
    const AuthCreds creds{"tarnvale", "", "mem", ""};
    for (const auto& c : cases) {
        StringWriter w;
        StringReader r(bytes(c.reply));
        // Starts with a value so that the empty-key case proves the key is overwritten rather than
        // merely left empty.
        vq_rk key("previous");
        std::vector<std::string> reports;
        Err e = do_auth(w, r, creds, key, [&](const std::string& t) { reports.push_back(t); });
        EXPECT_EQ(e.Text(), c.err) << c.name;
        EXPECT_EQ(reports, c.reports) << c.name;
        EXPECT_EQ(r.Left(), c.left) << c.name;
        if (c.err.empty()) {
            EXPECT_EQ(key.String(), c.key) << c.name;
        }
        // The queue field for an empty queue name and the type "mem".
        EXPECT_EQ(hex(w.bytes), hex(bytes("AA AA 00 00 00 08 'tarnvale' 00 04 00 6D 65 6D 00 00")))
            << c.name;
    }
}

// All four credentials are non-empty on purpose. An empty field would skip its data write and
// shift the numbering of the steps after it.
TEST(CodecTest, AuthenticationWriteFailuresNameTheirStep) {
    // Writes: command, method, user length, user, queue length, queue,
    // password length, password.
    const std::vector<std::string> want = {"auth:cmd:boom",   "auth:plain:boom", "auth:user:boom",
                                           "auth:user:boom",  "auth:queue:boom", "auth:queue:boom",
                                           "auth:pass:boom",  "auth:pass:boom"};
    for (size_t i = 0; i < want.size(); ++i) {
        FaultyWriter w(static_cast<int>(i + 1), false);
        // A valid acceptance, so that only the writer can cause a failure. It is never read,
        // because do_auth returns at the failed write.
        StringReader r(bytes("AA 00 00 00"));
        vq_rk key;
        Err e = do_auth(w, r, AuthCreds{"u", "q", "mem", "pw"}, key, nullptr);
        EXPECT_EQ(e.Text(), want[i]) << "write " << i + 1;
    }
}

TEST(CodecTest, NewMessageCutsNamesAndHalfRandomIdentifier) {
    // 3000 characters are far beyond what a string stores inside itself, so the text lies on the
    // heap and a move can keep its address.
    std::string payload(3000, 'p');
    // Taken before the move; the comparison below holds only if the same buffer ends up in the
    // message.
    const char* before = payload.data();
    Message m = NewMessage(std::string(200, 'e'), "route", std::move(payload));
    EXPECT_EQ(m.Exchange.size(), 127u);
    EXPECT_EQ(m.Route.View(), "route");
    EXPECT_EQ(m.Payload.data(), before) << "the payload is handed over, not copied";
    // The second half of the identifier stays zero, the same shape testId() builds by hand.
    for (size_t i = 8; i < 16; ++i) EXPECT_EQ(m.Sender_msgid[i], 0) << i;
    Message other = NewMessage("", "", "");
    // Compares only the first eight bytes, the part that has to differ between two messages.
    EXPECT_NE(std::vector<uint8_t>(m.Sender_msgid.begin(), m.Sender_msgid.begin() + 8),
              std::vector<uint8_t>(other.Sender_msgid.begin(), other.Sender_msgid.begin() + 8));
}

}  // namespace
}  // namespace tarnvale::govq
