// The bytes of the vq broker's protocol: primitive encodings, names,
// messages, command requests and their replies, and the authentication
// exchange.
//
// Integers travel big-endian, except the hop identifiers inside a message,
// which are in the machine's own byte order. Every failure is a plain text.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tarnvale::govq {

using platform::Err;

// First bytes of a connection: which kind it is.
inline constexpr uint32_t vq_PROTO_CMD_MODE = 0xCC50CAFE;
inline constexpr uint32_t vq_PROTO_DATA_MODE = 0xCC50FACE;
inline constexpr uint32_t vq_PROTO_PEER_MODE = 0xCC50FEED;

// Command and reply codes.
inline constexpr uint16_t vq_PROTO_AUTH_CMD = 0xAAAA;
inline constexpr uint16_t vq_PROTO_AUTH_PLAIN = 0x0000;
inline constexpr uint16_t vq_PROTO_AUTH_RESP = 0xAA00;
inline constexpr uint16_t vq_PROTO_ERROR = 0xEEEE;
inline constexpr uint16_t vq_PROTO_HBREQ = 0x4848;
inline constexpr uint16_t vq_PROTO_HB = 0xBEA7;
inline constexpr uint16_t vq_PROTO_BINDREQ = 0xB170;
inline constexpr uint16_t vq_PROTO_BIND = 0xB171;
inline constexpr uint16_t vq_PROTO_UNBINDREQ = 0x071B;
inline constexpr uint16_t vq_PROTO_UNBIND = 0x171B;
inline constexpr uint16_t vq_PROTO_STATUSREQ = 0xC7A7;
inline constexpr uint16_t vq_PROTO_STATUS = 0x57A7;

// Binding flags and the route identifier that names no binding.
inline constexpr uint16_t VQ_BIND_TRANS = 0x0100;
inline constexpr uint16_t VQ_BIND_PERM = 0x0110;
inline constexpr uint16_t VQ_BIND_PEER = 0x0001;
inline constexpr uint32_t VQ_BIND_ILLEGAL = 0xFFFFFFFF;

// The longest name and the longest broker key.
inline constexpr size_t VQ_MAX_RK_LEN = 127;
// The longest payload accepted from the broker; a longer one ends the data
// connection instead of reserving whatever the peer announces.
inline constexpr uint32_t kMaxIncomingPayload = 16u << 20;

// A name (exchange, route, sender, broker key): at most 127 bytes, held in
// place so that making one never allocates.
class vq_rk {
public:
    vq_rk() = default;
    // The text cut to its first 127 bytes.
    explicit vq_rk(std::string_view text) { Set(text); }
    void Set(std::string_view text);
    std::string_view View() const { return {buf_.data(), len_}; }
    std::string String() const { return std::string(View()); }
    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    friend bool operator==(const vq_rk& a, const vq_rk& b) { return a.View() == b.View(); }

private:
    uint8_t len_ = 0;
    std::array<char, VQ_MAX_RK_LEN> buf_{};
};

// A message identifier.
using vq_msgid = std::array<uint8_t, 16>;

// A message in either direction. Arrival_time is never carried on the wire.
struct Message {
    std::vector<uint32_t> Hops;
    vq_rk Route;
    vq_rk Sender;
    vq_rk Exchange;
    vq_msgid Sender_msgid{};
    uint64_t Arrival_time = 0;
    std::string Payload;
};

struct BindReq {
    vq_rk Exchange;
    uint16_t Flags = 0;
    std::string Program;
    uint32_t OutRouteId = 0;  // from the bind reply
};

struct UnbindReq {
    vq_rk Exchange;
    uint32_t RouteId = 0;
    uint32_t OutSuccess = 0;  // from the unbind reply
};

// A request for the command connection; the same object comes back to the
// hook with its result fields filled.
struct vq_cmd_instr {
    uint16_t protoCommand = 0;
    std::chrono::nanoseconds Interval{0};         // heartbeat request
    BindReq Bind;                                 // bind request
    UnbindReq Unbind;                             // unbind request
    std::map<std::string, uint32_t> Status;       // status request, filled by the reply
};

// A short description of a request, as error texts show it ("<nil>" for none).
std::string describe(const std::optional<vq_cmd_instr>& req);

// Where bytes go and come from. A Write transfers up to n bytes and reports
// how many; a Read transfers at least one byte or fails.
class Writer {
public:
    virtual ~Writer() = default;
    virtual Err Write(const void* p, size_t n, size_t& written) = 0;
};
class Reader {
public:
    virtual ~Reader() = default;
    virtual Err Read(void* p, size_t n, size_t& got) = 0;
};

// Primitive writers. A write error is returned unchanged; a write that
// transfers fewer bytes without an error fails with "bad write (size)" for
// integers and "bad write (data)" for the bytes of a string. A string's
// length field is the low 8, 16 or 32 bits of its length and exactly that
// many bytes follow.
Err vq_write_uint8(Writer& w, uint8_t v);
Err vq_write_uint16(Writer& w, uint16_t v);
Err vq_write_uint32(Writer& w, uint32_t v);
Err vq_write_byte_cmd(Writer& w, std::string_view s);
Err vq_write_short_cmd(Writer& w, std::string_view s);
Err vq_write_long_cmd(Writer& w, std::string_view s);
// The 16 bytes of an identifier; "bad write msgid" when short.
Err vq_write_msgid(Writer& w, const vq_msgid& id);

// Reads exactly n bytes; a read error of the connection is returned unchanged.
Err vq_read_complete(Reader& r, void* p, size_t n);
Err vq_read_uint8(Reader& r, uint8_t& v);
Err vq_read_uint16(Reader& r, uint16_t& v);
Err vq_read_uint32(Reader& r, uint32_t& v);
// A name sent as a byte string. A length above 127 is read whole and cut to
// its first 127 bytes, so the stream stays in step.
Err vq_read_rk(Reader& r, vq_rk& name);

// Messages. Outgoing ones carry the sender and hops only in peer mode;
// incoming ones always do. A payload longer than maxPayload is refused
// before anything is reserved for it.
Err vq_write_msg(Writer& w, const Message& m, bool peermode);
Err vq_read_msg(Reader& r, Message& m, uint32_t maxPayload = kMaxIncomingPayload);
// Everything of an outgoing message before its payload bytes (ending with the
// payload length), appended to out; the sender writes this and the payload
// in one go.
void vq_append_msg_head(std::string& out, const Message& m, bool peermode);

// Command requests.
Err vq_write_hbreq(Writer& w, std::chrono::nanoseconds interval);
Err vq_write_hb(Writer& w);
// "program too long" when the program exceeds 65535 bytes; nothing more of
// the request is written then.
Err vq_write_bindreq(Writer& w, const BindReq& req);
Err vq_write_unbindreq(Writer& w, const UnbindReq& req);
Err vq_write_statusreq(Writer& w);
// Writes any request by its code: "can't send unknown cmd: %x" otherwise.
Err vq_write_cmd(Writer& w, const vq_cmd_instr& req);

// One event read from the command connection.
struct vq_reply {
    bool heartbeat = false;             // a broker heartbeat
    bool closed = false;                // no request will come any more
    std::optional<vq_cmd_instr> done;   // a request with its result filled
};

// Reads one reply code and its fields. held is the request awaiting its
// reply; when it is empty, take is asked for the next one (it answers false
// when no request will ever come, which ends the reading with closed set).
// Replies are matched first in, first out; a heartbeat leaves held pending.
// Fails with the read error, "protocol violation: %x" for an unknown code or
// "protocol violation (exp unbind)", "(exp bind, %v)", "(exp stats)" when the
// held request is missing or of another kind.
Err vq_read_reply(Reader& r, std::optional<vq_cmd_instr>& held,
                  const std::function<bool(std::optional<vq_cmd_instr>&)>& take, vq_reply& out);

// The credentials presented on the command connection.
struct AuthCreds {
    std::string user;
    std::string queue;
    std::string queueType;
    std::string pass;
};

// The authentication exchange after the opening value: the request, then
// the reply. On success key holds the broker key. Failures carry the step's
// prefix ("auth:cmd:", "auth:user:", "auth:response:", "auth:key:" ...);
// a refusal is "auth:proto_error" and an unknown reply code is passed to
// report as "server auth response 0x%04x unknown" before failing with
// "auth:proto".
Err do_auth(Writer& w, Reader& r, const AuthCreds& creds, vq_rk& key,
            const std::function<void(const std::string&)>& report);

// An in-memory writer, for encoding into a buffer.
class StringWriter final : public Writer {
public:
    Err Write(const void* p, size_t n, size_t& written) override;
    std::string bytes;
};

}  // namespace tarnvale::govq
