/*
 * Counts values in decimal bins, each a two-digit mantissa, a power of ten and a 64-bit count.
 * Recording turns a value into a Bin with BinOfFloat or BinOfInt and hands it to insertBin, which
 * adds to the matching bin or inserts a new one so that the first used_ entries of bvs_ stay
 * sorted by key. An optional lookup table remembers bin positions to save the search. Bytes writes
 * the bins in a compact binary form, which the base64 and JSON output wrap and
 * DeserializeWithOptions reads back through insertBin. The mutex is taken only when useLocks_ is
 * set; otherwise callers must keep threads apart themselves.
 */
#include "brevantollhist/histogram.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <mutex>
#include <ostream>
#include <sstream>

namespace tarnvale::brevantollhist {

namespace {

constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

// Entry i is 10^i for 0..127 and 10^(i-256) for 128..255, each the nearest
// double (parsed from its decimal text, which rounds correctly).
const std::array<double, 256>& powerOfTen() {
    static const std::array<double, 256> table = [] {
        std::array<double, 256> t{};
        for (int i = 0; i < 256; i++) {
            int e = i < 128 ? i : i - 256;
            std::string s = "1e" + std::to_string(e);
            std::from_chars(s.data(), s.data() + s.size(), t[i]);
        }
        return t;
    }();
    return table;
}

int8_t lowByte(int64_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v & 0xff)); }

int32_t key(const Bin& b) {
    if (b.val == 0) return 0;
    int32_t v = b.val < 0 ? -int32_t(b.val) : int32_t(b.val);
    // The offset keeps the exponent part positive: even exponent -128 gives at least 128 * 256 =
    // 32768, above the 0 kept for the zero bin.
    return (int32_t(b.exp) + 256) * 256 + v;
}

Options applyOptions(std::initializer_list<Option> opts) {
    Options o;
    for (const Option& f : opts) {
        // An empty Option is skipped, since calling an empty std::function throws.
        if (f) f(o);
    }
    return o;
}

Err streamFailure(std::string_view prefix) {
    return Err::Text(std::string(prefix) + "stream is not writable");
}

}  // namespace

Option Size(uint16_t size) {
    return [size](Options& o) { o.Size = size; };
}
Option UseLocks(bool on) {
    return [on](Options& o) { o.UseLocks = on; };
}
Option UseLookup(bool on) {
    return [on](Options& o) { o.UseLookup = on; };
}

// A value that cannot be binned, such as NaN or infinity, comes back with val -1, which no binned
// value has because mantissas run from 10 to 99 in magnitude. For 12.5, e is 1 and m is 12, which
// stands for 1.2 * 10^1.
Bin BinOfFloat(double v) {
    Bin b;
    b.val = -1;
    if (std::isinf(v) || std::isnan(v)) return b;
    if (v == 0) {
        b.val = 0;
        return b;
    }
    double a = std::fabs(v);
    int64_t s = std::signbit(v) ? -1 : 1;
    int64_t e = static_cast<int64_t>(std::floor(std::log(a) * 0.4342944819032518));
    if (e < -128 || e > 127) {
        b.exp = 0;
        // Too small a magnitude becomes the zero bin, while too large a one keeps the -1 set at
        // the start.
        if (e <= 0) b.val = 0;
        return b;
    }
    b.exp = static_cast<int8_t>(e);
    // The small addend lifts quotients that rounding left just under a whole number, which floor
    // would otherwise drop into the bin below.
    double m = std::floor(a / powerOfTen()[static_cast<uint8_t>(b.exp)] * 10.0 + 1e-13);
    b.val = lowByte(s * static_cast<int64_t>(m));
    // The logarithm can come out slightly low. If that of 1000 lands just under 3, e is 2 and m is
    // 100, which is rewritten here as mantissa 10 with exponent 3.
    if (b.val == 100 || b.val == -100) {
        if (b.exp == 127) {
            // The value rounds up to 10^128, past the largest exponent: it
            // cannot be binned, like every other magnitude from 10^128 on.
            b.val = -1;
            b.exp = 0;
            return b;
        }
        b.val = static_cast<int8_t>(b.val / 10);
        b.exp = static_cast<int8_t>(b.exp + 1);
    }
    if (b.val == 0) {
        b.exp = 0;
    } else if (!((b.val >= 10 && b.val <= 99) || (b.val >= -99 && b.val <= -10))) {
        b.val = -1;
        b.exp = 0;
    }
    return b;
}

// Bins v * 10^scale with integer arithmetic alone, cutting off digits after the second. 1234 with
// scale 0 goes to 123 and then 12 while scale rises to 3, giving 1.2 * 10^3; 7 is widened to 70
// and keeps scale 0.
Bin BinOfInt(int64_t v, int64_t scale) {
    Bin b;
    if (v == 0) return b;
    // Negating as unsigned also works for the smallest int64_t, whose magnitude has no signed
    // form.
    uint64_t m = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    int64_t s = v < 0 ? -1 : 1;
    if (m >= 10) {
        scale++;
    } else {
        m *= 10;
    }
    while (m >= 100) {
        m /= 10;
        scale++;
    }
    if (scale < -128) return b;
    if (scale > 127) {
        b.val = lowByte(s * 255);
        return b;
    }
    b.val = static_cast<int8_t>(s * static_cast<int64_t>(m));
    b.exp = static_cast<int8_t>(scale);
    return b;
}

// The Size bins made here are placeholders, as used_ counts the real ones. Insertions push them
// back instead of filling them, so readers must stop at used_ or skip bins with count 0.
Histogram::Histogram(const Options& opts)
    : bvs_(opts.Size), useLookup_(opts.UseLookup), useLocks_(opts.UseLocks) {}

std::shared_ptr<Histogram> New(std::initializer_list<Option> opts) {
    return std::make_shared<Histogram>(applyOptions(opts));
}

// Values that cannot be binned are not refused: they are counted under the marker bin, and the
// returned Err is empty.
Err Histogram::RecordValues(double v, int64_t n) {
    insertBin(BinOfFloat(v), n);
    return {};
}

Err Histogram::RecordIntScales(int64_t v, int scale, int64_t n) {
    insertBin(BinOfInt(v, scale), n);
    return {};
}

void Histogram::RecordBin(const Bin& b) {
    // In pieces within the signed range that insertBin takes; a bin of
    // count 0 is made as recording a count of 0 makes it.
    constexpr uint64_t kPiece = uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t left = b.count;
    do {
        // The largest uint64_t count takes three pieces: twice 2^63 - 1, then 1. Each piece locks
        // separately, so another thread may see part of the count.
        uint64_t n = std::min(left, kPiece);
        insertBin(b, static_cast<int64_t>(n));
        left -= n;
    } while (left > 0);
}

void Histogram::insertBin(Bin b, int64_t n) {
    std::unique_lock<std::shared_mutex> lock(mutex_, std::defer_lock);
    if (useLocks_) lock.lock();

    bool found = false;
    size_t pos = 0;
    if (used_ > 0) {
        const std::array<uint16_t, 256>* row =
            useLookup_ ? lookup_[static_cast<uint8_t>(b.exp)].get() : nullptr;
        // The table holds position + 1, so 0 means not known and leads to the binary search.
        uint16_t cached = row ? (*row)[static_cast<uint8_t>(b.val)] : 0;
        if (cached != 0) {
            found = true;
            pos = cached - 1;
        } else {
            int32_t k = key(b);
            int l = 0, r = int(used_) - 1;
            // Starting at a nonzero value forces the comparison after the loop, which is needed
            // when there is one bin and the loop never runs.
            int32_t d = -1;
            while (l < r) {
                int m = (l + r) / 2;
                d = k - key(bvs_[m]);
                if (d == 0) {
                    l = m;
                    break;
                }
                if (d < 0) {
                    r = m - 1;
                } else {
                    l = m + 1;
                }
            }
            if (d != 0) d = k - key(bvs_[l]);
            if (d == 0) {
                found = true;
                pos = size_t(l);
            } else {
                // The search ends beside the gap where k belongs: before bin l if k is smaller,
                // after it if larger.
                pos = d < 0 ? size_t(l) : size_t(l) + 1;
            }
        }
    }

    if (found) {
        uint64_t& c = bvs_[pos].count;
        uint64_t sum = c + static_cast<uint64_t>(n);
        // Counts stick at the maximum instead of wrapping. A negative n stands for an unsigned
        // count above the signed range and saturates too.
        c = (n < 0 || sum < c) ? kMaxCount : sum;
        return;
    }
    b.count = static_cast<uint64_t>(n);
    bvs_.insert(bvs_.begin() + static_cast<std::ptrdiff_t>(pos), b);
    used_++;
    // Inserting moved every later bin up by one, so their entries are rewritten from pos on. This
    // must follow used_++, or the last bin would be missed.
    if (useLookup_) setLookup(pos);
}

void Histogram::setLookup(size_t from) {
    for (size_t i = from; i < used_; i++) {
        auto& row = lookup_[static_cast<uint8_t>(bvs_[i].exp)];
        // make_unique zeroes the new row, so its untouched entries read as not known.
        if (!row) row = std::make_unique<std::array<uint16_t, 256>>();
        (*row)[static_cast<uint8_t>(bvs_[i].val)] = static_cast<uint16_t>(i + 1);
    }
}

// Bins with count 0 are included here, though bytesLocked leaves them out.
uint64_t Histogram::BinCount() const {
    std::shared_lock<std::shared_mutex> lock(mutex_, std::defer_lock);
    if (useLocks_) lock.lock();
    return used_;
}

std::vector<Bin> Histogram::Bins() const {
    std::shared_lock<std::shared_mutex> lock(mutex_, std::defer_lock);
    if (useLocks_) lock.lock();
    return std::vector<Bin>(bvs_.begin(), bvs_.begin() + used_);
}

// The caller holds the lock if one is needed. The output is the number of nonempty bins as two
// bytes, high byte first, then val, exp, t and t + 1 count bytes for each, at most 11 bytes a bin.
std::string Histogram::bytesLocked() const {
    uint16_t n = 0;
    for (const Bin& b : bvs_) {
        if (b.count != 0) n++;
    }
    std::string out;
    out.reserve(2 + size_t(n) * 11);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
    for (const Bin& b : bvs_) {
        if (b.count == 0) continue;
        // t is the index of the highest nonzero count byte. A count of 300 (0x012C) gives t = 1
        // and the bytes 2C 01, low byte first.
        int t = 7;
        while (t > 0 && ((b.count >> (8 * t)) & 0xff) == 0) t--;
        out.push_back(static_cast<char>(b.val));
        out.push_back(static_cast<char>(b.exp));
        out.push_back(static_cast<char>(t));
        for (int i = 0; i <= t; i++) out.push_back(static_cast<char>((b.count >> (8 * i)) & 0xff));
    }
    return out;
}

std::string Histogram::Bytes() const {
    // Serialization is normally guarded by the registry's lock; the read lock
    // also keeps a histogram shared outside the registry consistent.
    std::shared_lock<std::shared_mutex> lock(mutex_, std::defer_lock);
    if (useLocks_) lock.lock();
    return bytesLocked();
}

std::string Histogram::B64() const { return EncodeBase64(Bytes()); }

Err Histogram::Serialize(std::ostream& w) const {
    // Writing from a copy means the lock is not held while the stream works.
    std::string data = Bytes();
    if (!w.write(data.data(), 2)) return streamFailure("write: ");
    if (!w.write(data.data() + 2, static_cast<std::streamsize>(data.size() - 2))) {
        return streamFailure("");
    }
    return {};
}

Err Histogram::SerializeB64(std::ostream& w) const {
    std::string text = B64();
    if (!w.write(text.data(), static_cast<std::streamsize>(text.size()))) {
        return streamFailure("b64 encode write: ");
    }
    return {};
}

// The base64 alphabet has no quote or backslash, so nothing needs escaping.
Result<std::string> Histogram::MarshalJSON() const { return '"' + B64() + '"'; }

Result<std::shared_ptr<Histogram>> DeserializeWithOptions(std::istream& r,
                                                          std::initializer_list<Option> opts) {
    unsigned char head[2];
    if (!r.read(reinterpret_cast<char*>(head), 2)) {
        return platform::Fail(Err::Text("read: unexpected end of input"));
    }
    int16_t n = static_cast<int16_t>((uint16_t(head[0]) << 8) | head[1]);
    Options o = applyOptions(opts);
    // The stream's bin count replaces any Size given in opts.
    o.Size = n > 0 ? static_cast<uint16_t>(n) : 0;
    auto h = std::make_shared<Histogram>(o);
    for (int i = 0; i < n; i++) {
        unsigned char rec[3];
        if (!r.read(reinterpret_cast<char*>(rec), 3)) {
            return platform::Fail(Err::Text("read: unexpected end of input"));
        }
        // This must come before the read, since cnt has room for 8 bytes and rec[2] + 1 are read
        // into it.
        if (rec[2] > 7) {
            return platform::Fail(
                Err::Text("encoding error: bvl value is greater than max allowable"));
        }
        unsigned char cnt[8];
        if (!r.read(reinterpret_cast<char*>(cnt), rec[2] + 1)) {
            return platform::Fail(Err::Text("read: unexpected end of input"));
        }
        uint64_t count = 0;
        for (int j = 0; j <= rec[2]; j++) count |= uint64_t(cnt[j]) << (8 * j);
        Bin b{static_cast<int8_t>(rec[0]), static_cast<int8_t>(rec[1]), 0};
        // A count above the signed range turns negative here, and insertBin casts it back when the
        // bin is new. Records may come in any order, and repeated bins are merged.
        h->insertBin(b, static_cast<int64_t>(count));
    }
    return h;
}

std::string EncodeBase64(std::string_view data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Going through uint8_t stops bytes from 0x80 up being sign-extended into the other bits
        // where char is signed.
        uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 |
                     uint8_t(data[i + 2]);
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    size_t rest = data.size() - i;
    // One or two bytes left over are padded to four characters: the single byte "M" (0x4D) gives
    // indexes 19 and 16, so "TQ==".
    if (rest > 0) {
        uint32_t v = uint32_t(uint8_t(data[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace tarnvale::brevantollhist
