/*
 * Turns requests and messages into the broker's wire bytes and parses what comes back, moving the
 * bytes through the abstract Writer and Reader. Writes to a Writer end in writeAll and reads in
 * vq_read_complete, which deal with short transfers; larger functions chain such calls and return
 * at the first failure, an Err testing true when it holds one. Fields are found by position alone,
 * so after a failure halfway the stream is at no known boundary. Nothing is kept between calls:
 * the request awaiting its reply lives in the caller's held.
 */
#include "govq/codec.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tarnvale::govq {

void vq_rk::Set(std::string_view text) {
    // The cut comes before the narrowing: a 300-byte text gives 127, while casting first would
    // give 44. Bytes past len_ keep their old contents, so readers must go through View.
    len_ = static_cast<uint8_t>(std::min(text.size(), VQ_MAX_RK_LEN));
    std::memcpy(buf_.data(), text.data(), len_);
}

// A code without a case of its own is shown in hex, 0x1234 as "request 1234". vq_read_reply builds
// its bind violation from this text, so a change here changes that error too.
std::string describe(const std::optional<vq_cmd_instr>& req) {
    if (!req) return "<nil>";
    switch (req->protoCommand) {
        case vq_PROTO_BINDREQ:
            return fmt::format("bind request for {}", req->Bind.Exchange.View());
        case vq_PROTO_UNBINDREQ:
            return fmt::format("unbind request for route {}", req->Unbind.RouteId);
        case vq_PROTO_STATUSREQ:
            return "status request";
        case vq_PROTO_HBREQ:
            return "heartbeat request";
        default:
            return fmt::format("request {:x}", req->protoCommand);
    }
}

// Takes everything it is given, so writeAll never sees a short write here. Successive calls add to
// bytes; nothing clears it.
Err StringWriter::Write(const void* p, size_t n, size_t& written) {
    bytes.append(static_cast<const char*>(p), n);
    written = n;
    return {};
}

namespace {

// An error from the writer wins over the count. A short write is not continued, as a short read is
// in vq_read_complete; it ends the call with shortText.
Err writeAll(Writer& w, const void* p, size_t n, const char* shortText) {
    size_t written = 0;
    if (Err e = w.Write(p, n, written)) return e;
    if (written != n) return Err::Text(shortText);
    return {};
}

constexpr const char* kBadSize = "bad write (size)";
constexpr const char* kBadData = "bad write (data)";
constexpr const char* kBadMsgid = "bad write msgid";

// Shifting fixes the byte order whatever the machine's own: 0xB171 becomes B1 71.
void putU16(char* b, uint16_t v) {
    b[0] = static_cast<char>(v >> 8);
    b[1] = static_cast<char>(v);
}
void putU32(char* b, uint32_t v) {
    b[0] = static_cast<char>(v >> 24);
    b[1] = static_cast<char>(v >> 16);
    b[2] = static_cast<char>(v >> 8);
    b[3] = static_cast<char>(v);
}

// The length is masked once and then used for both the field and the data, so the two agree. With
// mask 0xFFFF a 65537-byte string sends length 1 and one byte. An empty string makes no data
// write.
Err writeString(Writer& w, std::string_view s, Err (*writeLen)(Writer&, uint64_t), uint64_t mask) {
    uint64_t n = s.size() & mask;
    if (Err e = writeLen(w, n)) return e;
    if (n == 0) return {};
    return writeAll(w, s.data(), n, kBadData);
}

// These three give the integer writers the one signature writeString takes. The casts lose
// nothing, because the length is already masked to that width.
Err len8(Writer& w, uint64_t n) { return vq_write_uint8(w, static_cast<uint8_t>(n)); }
Err len16(Writer& w, uint64_t n) { return vq_write_uint16(w, static_cast<uint16_t>(n)); }
Err len32(Writer& w, uint64_t n) { return vq_write_uint32(w, static_cast<uint32_t>(n)); }

}  // namespace

Err vq_write_uint8(Writer& w, uint8_t v) { return writeAll(w, &v, 1, kBadSize); }

Err vq_write_uint16(Writer& w, uint16_t v) {
    char b[2];
    putU16(b, v);
    return writeAll(w, b, 2, kBadSize);
}

Err vq_write_uint32(Writer& w, uint32_t v) {
    char b[4];
    putU32(b, v);
    return writeAll(w, b, 4, kBadSize);
}

Err vq_write_byte_cmd(Writer& w, std::string_view s) { return writeString(w, s, len8, 0xFF); }
Err vq_write_short_cmd(Writer& w, std::string_view s) { return writeString(w, s, len16, 0xFFFF); }
Err vq_write_long_cmd(Writer& w, std::string_view s) {
    return writeString(w, s, len32, 0xFFFFFFFF);
}

Err vq_write_msgid(Writer& w, const vq_msgid& id) {
    return writeAll(w, id.data(), id.size(), kBadMsgid);
}

// Loops because a Read may deliver less than asked. With n zero it never calls Read, so an empty
// field at the very end of a stream succeeds. On failure the bytes already received stay in p.
Err vq_read_complete(Reader& r, void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
        size_t got = 0;
        if (Err e = r.Read(b, n, got)) return e;
        b += got;
        n -= got;
    }
    return {};
}

Err vq_read_uint8(Reader& r, uint8_t& v) { return vq_read_complete(r, &v, 1); }

Err vq_read_uint16(Reader& r, uint16_t& v) {
    unsigned char b[2];
    if (Err e = vq_read_complete(r, b, 2)) return e;
    // Unsigned bytes matter here: a signed 0x80 or above would extend its sign over the other
    // byte.
    v = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return {};
}

Err vq_read_uint32(Reader& r, uint32_t& v) {
    unsigned char b[4];
    if (Err e = vq_read_complete(r, b, 4)) return e;
    // Each byte that is shifted is widened first; as a plain int, 0xCC shifted by 24 would run
    // into the sign bit.
    v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    return {};
}

Err vq_read_rk(Reader& r, vq_rk& name) {
    uint8_t n = 0;
    if (Err e = vq_read_uint8(r, n)) return e;
    // One length byte can announce at most 255, so the buffer holds any name before Set cuts it.
    char b[255];
    if (Err e = vq_read_complete(r, b, n)) return e;
    name.Set(std::string_view(b, n));
    return {};
}

// Must yield the same bytes as vq_write_msg up to the payload, so a change to the layout belongs
// in both.
void vq_append_msg_head(std::string& out, const Message& m, bool peermode) {
    auto name = [&](const vq_rk& rk) {
        out.push_back(static_cast<char>(rk.size()));
        out.append(rk.View());
    };
    name(m.Exchange);
    name(m.Route);
    out.append(reinterpret_cast<const char*>(m.Sender_msgid.data()), m.Sender_msgid.size());
    if (peermode) {
        name(m.Sender);
        // The count byte also decides how many hops follow: 258 hops would send a count of 2 and
        // the first two.
        uint8_t h = static_cast<uint8_t>(m.Hops.size());
        out.push_back(static_cast<char>(h));
        // Hop identifiers keep the machine's byte order.
        out.append(reinterpret_cast<const char*>(m.Hops.data()), size_t{h} * sizeof(uint32_t));
    }
    char len[4];
    putU32(len, static_cast<uint32_t>(m.Payload.size()));
    out.append(len, 4);
}

Err vq_write_msg(Writer& w, const Message& m, bool peermode) {
    if (Err e = vq_write_byte_cmd(w, m.Exchange.View())) return e;
    if (Err e = vq_write_byte_cmd(w, m.Route.View())) return e;
    if (Err e = vq_write_msgid(w, m.Sender_msgid)) return e;
    if (peermode) {
        if (Err e = vq_write_byte_cmd(w, m.Sender.View())) return e;
        uint8_t h = static_cast<uint8_t>(m.Hops.size());
        if (Err e = vq_write_uint8(w, h)) return e;
        if (Err e = writeAll(w, m.Hops.data(), size_t{h} * sizeof(uint32_t), kBadMsgid)) return e;
    }
    return vq_write_long_cmd(w, m.Payload);
}

// Fills m field by field in wire order, so a failure leaves the earlier fields already replaced.
Err vq_read_msg(Reader& r, Message& m, uint32_t maxPayload) {
    if (Err e = vq_read_rk(r, m.Exchange)) return e;
    if (Err e = vq_read_rk(r, m.Route)) return e;
    if (Err e = vq_read_complete(r, m.Sender_msgid.data(), m.Sender_msgid.size())) return e;
    if (Err e = vq_read_rk(r, m.Sender)) return e;
    uint8_t h = 0;
    if (Err e = vq_read_uint8(r, h)) return e;
    // No limit is needed here, since a one-byte count allows at most 255 hops, or 1020 bytes.
    m.Hops.resize(h);
    if (Err e = vq_read_complete(r, m.Hops.data(), size_t{h} * sizeof(uint32_t))) return e;
    uint32_t n = 0;
    if (Err e = vq_read_uint32(r, n)) return e;
    // The announced length is compared before the resize, so a large number alone costs no memory.
    if (n > maxPayload) {
        return Err::Text(
            fmt::format("message payload of {} bytes exceeds the limit of {}", n, maxPayload));
    }
    m.Payload.resize(n);
    return vq_read_complete(r, m.Payload.data(), n);
}

Err vq_write_hbreq(Writer& w, std::chrono::nanoseconds interval) {
    if (Err e = vq_write_uint16(w, vq_PROTO_HBREQ)) return e;
    // Whole milliseconds, then the low 16 bits: 1 s is sent as 1000, 65536 ms as 0.
    return vq_write_uint16(w, static_cast<uint16_t>(interval.count() / 1000000));
}

Err vq_write_hb(Writer& w) { return vq_write_uint16(w, vq_PROTO_HB); }

Err vq_write_bindreq(Writer& w, const BindReq& req) {
    if (Err e = vq_write_uint16(w, vq_PROTO_BINDREQ)) return e;
    if (Err e = vq_write_uint16(w, req.Flags)) return e;
    if (Err e = vq_write_short_cmd(w, req.Exchange.View())) return e;
    // By this point the code, flags and exchange are already written. Without the check the mask
    // in writeString would shorten the program silently.
    if (req.Program.size() > 0xFFFF) return Err::Text("program too long");
    return vq_write_short_cmd(w, req.Program);
}

Err vq_write_unbindreq(Writer& w, const UnbindReq& req) {
    if (Err e = vq_write_uint16(w, vq_PROTO_UNBINDREQ)) return e;
    if (Err e = vq_write_uint32(w, req.RouteId)) return e;
    return vq_write_short_cmd(w, req.Exchange.View());
}

Err vq_write_statusreq(Writer& w) { return vq_write_uint16(w, vq_PROTO_STATUSREQ); }

Err vq_write_cmd(Writer& w, const vq_cmd_instr& req) {
    switch (req.protoCommand) {
        case vq_PROTO_HBREQ:
            return vq_write_hbreq(w, req.Interval);
        case vq_PROTO_BINDREQ:
            return vq_write_bindreq(w, req.Bind);
        case vq_PROTO_UNBINDREQ:
            return vq_write_unbindreq(w, req.Unbind);
        case vq_PROTO_STATUSREQ:
            return vq_write_statusreq(w);
        default:
            return Err::Text(fmt::format("can't send unknown cmd: {:x}", req.protoCommand));
    }
}

namespace {

// Entries are a 16-bit key length, the key and a 32-bit value. A zero length ends the list, so an
// empty key cannot occur; a repeated key keeps its last value.
Err readStatus(Reader& r, std::map<std::string, uint32_t>& out) {
    for (;;) {
        uint16_t n = 0;
        if (Err e = vq_read_uint16(r, n)) return e;
        if (n == 0) return {};
        std::string key(n, '\0');
        if (Err e = vq_read_complete(r, key.data(), n)) return e;
        uint32_t v = 0;
        if (Err e = vq_read_uint32(r, v)) return e;
        out[std::move(key)] = v;
    }
}

}  // namespace

Err vq_read_reply(Reader& r, std::optional<vq_cmd_instr>& held,
                  const std::function<bool(std::optional<vq_cmd_instr>&)>& take, vq_reply& out) {
    out = vq_reply{};
    uint16_t code = 0;
    if (Err e = vq_read_uint16(r, code)) return e;
    // take is asked only once a code has arrived. If it answers false, that code has been consumed
    // and is dropped, even a heartbeat.
    if (!held && !take(held)) {
        out.closed = true;
        return {};
    }
    auto expect = [&](uint16_t kind, const std::string& violation) -> Err {
        // held can still be empty here, because take may answer true without supplying a request.
        if (!held || held->protoCommand != kind) return Err::Text(violation);
        return {};
    };
    switch (code) {
        case vq_PROTO_UNBIND:
            if (Err e = expect(vq_PROTO_UNBINDREQ, "protocol violation (exp unbind)")) return e;
            if (Err e = vq_read_uint32(r, held->Unbind.OutSuccess)) return e;
            break;
        case vq_PROTO_BIND:
            if (Err e = expect(vq_PROTO_BINDREQ,
                               fmt::format("protocol violation (exp bind, {})", describe(held)))) {
                return e;
            }
            if (Err e = vq_read_uint32(r, held->Bind.OutRouteId)) return e;
            break;
        case vq_PROTO_STATUS: {
            if (Err e = expect(vq_PROTO_STATUSREQ, "protocol violation (exp stats)")) return e;
            std::map<std::string, uint32_t> m;
            if (Err e = readStatus(r, m)) return e;
            // Stored only after the whole list has been read, so a truncated reply leaves the
            // request's Status as it was.
            held->Status = std::move(m);
            break;
        }
        case vq_PROTO_HB:
            out.heartbeat = true;
            return {};
        default:
            return Err::Text(fmt::format("protocol violation: {:x}", code));
    }
    out.done = std::move(held);
    // A moved-from optional still counts as holding a value; without the reset the next call would
    // match its reply against this finished request.
    held.reset();
    return {};
}

Err do_auth(Writer& w, Reader& r, const AuthCreds& creds, vq_rk& key,
            const std::function<void(const std::string&)>& report) {
    // Puts the step's prefix before the underlying text, as in "auth:key:EOF".
    auto step = [](const char* prefix, Err e) { return Err::Text(prefix + e.Text()); };
    if (Err e = vq_write_uint16(w, vq_PROTO_AUTH_CMD)) return step("auth:cmd:", e);
    if (Err e = vq_write_uint16(w, vq_PROTO_AUTH_PLAIN)) return step("auth:plain:", e);
    if (Err e = vq_write_short_cmd(w, creds.user)) return step("auth:user:", e);
    // Queue and type share one string field, parted by a zero byte: "q" and "mem" are sent with
    // length 5 as 71 00 6D 65 6D.
    std::string queue = creds.queue;
    queue.push_back('\0');
    queue += creds.queueType;
    if (Err e = vq_write_short_cmd(w, queue)) return step("auth:queue:", e);
    if (Err e = vq_write_short_cmd(w, creds.pass)) return step("auth:pass:", e);

    uint16_t code = 0;
    if (Err e = vq_read_uint16(r, code)) return step("auth:response:", e);
    switch (code) {
        case vq_PROTO_AUTH_RESP: {
            uint16_t n = 0;
            if (Err e = vq_read_uint16(r, n)) return step("auth:key:", e);
            // Guards the fixed buffer below and fails before any key byte is read. key itself
            // changes only on success.
            if (n > VQ_MAX_RK_LEN) {
                return Err::Text(fmt::format("auth:key:key length {} exceeds {}", n, VQ_MAX_RK_LEN));
            }
            char b[VQ_MAX_RK_LEN];
            if (Err e = vq_read_complete(r, b, n)) return step("auth:key:", e);
            key.Set(std::string_view(b, n));
            return {};
        }
        case vq_PROTO_ERROR:
            return Err::Text("auth:proto_error");
        default:
            if (report) report(fmt::format("server auth response 0x{:04x} unknown", code));
            return Err::Text("auth:proto");
    }
}

}  // namespace tarnvale::govq
