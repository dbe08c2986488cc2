// A log-linear histogram: every value is reduced to two significant decimal
// digits and a decimal exponent, and the histogram counts the values that
// fell into each such bin. Failures are plain error texts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tarnvale::brevantollhist {

using platform::Err;
using platform::Result;

inline constexpr uint16_t defaultHistSize = 100;

struct Options {
    uint16_t Size = defaultHistSize;  // bin entries made room for up front
    bool UseLocks = true;
    bool UseLookup = true;
};

using Option = std::function<void(Options&)>;
Option Size(uint16_t size);
Option UseLocks(bool on);
Option UseLookup(bool on);

// One bin: val 0 is the zero bin; 10..99 (or -99..-10) are the first two
// significant digits of a value; -1 (or +1) is the bin of values that cannot
// be binned. The bin stands for val/10 * 10^exp.
struct Bin {
    int8_t val = 0;
    int8_t exp = 0;
    uint64_t count = 0;

    friend bool operator==(const Bin&, const Bin&) = default;
};

// The bin a float falls into.
Bin BinOfFloat(double v);
// The bin of the value v * 10^scale.
Bin BinOfInt(int64_t v, int64_t scale);

class Histogram {
public:
    explicit Histogram(const Options& opts);
    Histogram(const Histogram&) = delete;
    Histogram& operator=(const Histogram&) = delete;

    // Adds n to the bin of v. Never fails.
    Err RecordValues(double v, int64_t n);
    // Adds n to the bin of v * 10^scale. Never fails.
    Err RecordIntScales(int64_t v, int scale, int64_t n);
    // Adds b.count to bin b, a bin as another histogram's Bins() gives it.
    void RecordBin(const Bin& b);

    // The number of bins in use.
    uint64_t BinCount() const;
    // The bins in use, in ascending order.
    std::vector<Bin> Bins() const;

    // The binary form: a big-endian 16-bit count of non-empty bins, then per
    // bin val, exp, the number of count bytes minus one and the count, least
    // significant byte first.
    Err Serialize(std::ostream& w) const;
    // The standard base64 text of the binary form.
    Err SerializeB64(std::ostream& w) const;
    // The base64 text as a JSON string.
    Result<std::string> MarshalJSON() const;

    // The binary form and its base64 text in memory.
    std::string Bytes() const;
    std::string B64() const;

private:
    friend Result<std::shared_ptr<Histogram>> DeserializeWithOptions(
        std::istream& r, std::initializer_list<Option> opts);

    void insertBin(Bin b, int64_t n);
    void setLookup(size_t from);
    std::string bytesLocked() const;

    mutable std::shared_mutex mutex_;
    std::vector<Bin> bvs_;
    std::array<std::unique_ptr<std::array<uint16_t, 256>>, 256> lookup_;
    uint16_t used_ = 0;
    bool useLookup_;
    bool useLocks_;
};

// An empty histogram with the options applied, in order, to the defaults.
std::shared_ptr<Histogram> New(std::initializer_list<Option> opts = {});

// Reads the binary form back. A failure gives only the error; the bins read
// before it are not returned.
Result<std::shared_ptr<Histogram>> DeserializeWithOptions(std::istream& r,
                                                          std::initializer_list<Option> opts = {});

// Standard base64 with "=" padding.
std::string EncodeBase64(std::string_view data);

}  // namespace tarnvale::brevantollhist
