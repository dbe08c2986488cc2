/*
 * Checks the histogram from the single bin up to whole histograms under load. Values go in through
 * the recording calls, and the results are read back as bins, as exact bytes or as base64, so the
 * tests pin both the arithmetic and the stored format. Where order matters, the bins are compared
 * through one integer key per bin. Several cases run the same recordings with and without the
 * lookup table and demand equal results, since the table may change only the speed. The last tests
 * cover broken input, failing streams and the base64 encoder alone.
 */
#include "brevantollhist/histogram.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace tarnvale::brevantollhist {
namespace {

struct FloatCase {
    double v;
    int val, exp;
};

// Digits past the second are cut, not rounded: 99.5 is 9.95 * 10^1 and lands in (99, 1). Only a
// value within floating-point error of the next bin moves up, as 999.9999999999999 does to (10,
// 3). The exponent must fit int8_t, so 1e-128 still has a bin, 1e-300 falls into the zero bin and
// 1e128 cannot be binned.
TEST(HistogramBin, FloatToBin) {
    const double inf = std::numeric_limits<double>::infinity();
    const FloatCase cases[] = {
        {0.0, 0, 0},
        {-0.0, 0, 0},
        {std::nan(""), -1, 0},
        {inf, -1, 0},
        {-inf, -1, 0},
        {1000, 10, 3},
        {999.9999999999999, 10, 3},
        {0.0015, 15, -3},
        {-0.0015, -15, -3},
        {99.5, 99, 1},
        {1.5, 15, 0},
        {-5, -50, 0},
        {1e-300, 0, 0},
        {1e128, -1, 0},
        {1e127, 10, 127},
        {1e-128, 10, -128},
        // Rounds up to 10^128: no exponent left, so it cannot be binned.
        {9.9999999999999931e+127, -1, 0},
    };
    for (const auto& c : cases) {
        Bin b = BinOfFloat(c.v);
        // The casts matter for the failure text too: an int8_t would be streamed as a character,
        // not as a number.
        EXPECT_EQ(int(b.val), c.val) << c.v;
        EXPECT_EQ(int(b.exp), c.exp) << c.v;
    }
}

struct IntCase {
    int64_t v, scale;
    int val, exp;
};

// The scale is added to the value's own exponent: 1500000 with scale -9 is 1.5 * 10^-3, so (15,
// -3). Integers are cut exactly, hence 999 gives 99 and not 10 with the next exponent. Past the
// largest exponent the sign of the result is the reverse of the value's: 1 gives -1, and -1 gives
// +1. The smallest int64_t is included because its magnitude has no positive int64_t.
TEST(HistogramBin, IntWithScaleToBin) {
    const IntCase cases[] = {
        {0, -9, 0, 0},
        {1500000, -9, 15, -3},
        {5, -9, 50, -9},
        {-5, 0, -50, 0},
        {15, 0, 15, 1},
        {999, 0, 99, 2},
        {std::numeric_limits<int64_t>::min(), 0, -92, 18},
        {std::numeric_limits<int64_t>::max(), 0, 92, 18},
        {1, -200, 0, 0},
        {1, 200, -1, 0},
        {-1, 200, 1, 0},
        {100, 125, 10, 127},
        {1000, 125, -1, 0},
    };
    for (const auto& c : cases) {
        Bin b = BinOfInt(c.v, c.scale);
        EXPECT_EQ(int(b.val), c.val) << c.v << "e" << c.scale;
        EXPECT_EQ(int(b.exp), c.exp) << c.v << "e" << c.scale;
    }
}

TEST(Histogram, SerializedForms) {
    auto empty = New();
    EXPECT_EQ(empty->B64(), "AAA=");
    EXPECT_EQ(empty->BinCount(), 0u);
    EXPECT_EQ(*empty->MarshalJSON(), "\"AAA=\"");

    auto one = New();
    one->RecordValues(0.0015, 1);
    // Decodes to 00 01 0f fd 00 01: one bin, val 15, exp -3 as a two's complement byte, one count
    // byte, count 1.
    EXPECT_EQ(one->B64(), "AAEP/QAB");
    EXPECT_EQ(one->BinCount(), 1u);

    auto two = New();
    for (int i = 0; i < 300; i++) two->RecordIntScales(1500000, -9, 1);
    for (int i = 0; i < 3; i++) two->RecordValues(0, 1);
    // 300 is 0x012c, so it takes two count bytes, 2c then 01, behind a width byte of 1. The zero
    // bin comes first although it was recorded last. The explicit length 11 is needed because the
    // literal contains NUL bytes, at which a plain C string would end.
    EXPECT_EQ(two->Bytes(), std::string("\x00\x02\x00\x00\x00\x03\x0f\xfd\x01\x2c\x01", 11));
    EXPECT_EQ(two->B64(), "AAIAAAADD/0BLAE=");
    std::ostringstream os;
    ASSERT_FALSE(two->SerializeB64(os));
    EXPECT_EQ(os.str(), "AAIAAAADD/0BLAE=");
}

// Each power of 256 needs one more count byte: 255 fits in one, 256 needs two, 65536 needs three.
// A count of -1 is taken as its unsigned value 2^64 - 1 and fills all eight bytes, so its width
// byte is 7, the largest there is.
TEST(Histogram, CountWidths) {
    struct {
        int64_t count;
        std::string record;  // val, exp, T, count bytes
    } cases[] = {
        {255, std::string("\x0a\x00\x00\xff", 4)},
        {256, std::string("\x0a\x00\x01\x00\x01", 5)},
        {65535, std::string("\x0a\x00\x01\xff\xff", 5)},
        {65536, std::string("\x0a\x00\x02\x00\x00\x01", 6)},
        {-1, std::string("\x0a\x00\x07\xff\xff\xff\xff\xff\xff\xff\xff", 11)},
    };
    for (const auto& c : cases) {
        auto h = New();
        h->RecordValues(1, c.count);
        EXPECT_EQ(h->Bytes(), std::string("\x00\x01", 2) + c.record) << c.count;
    }
}

TEST(Histogram, CountsSaturate) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    auto h = New();
    h->RecordValues(2, std::numeric_limits<int64_t>::max());
    h->RecordValues(2, std::numeric_limits<int64_t>::max());
    // Twice 2^63 - 1 is 2^64 - 2, one below the limit, so this sum must still be exact; the next
    // addition has to stop at the limit instead of wrapping round to a small count.
    EXPECT_EQ(h->Bins()[0].count, max - 1);
    h->RecordValues(2, 5);
    EXPECT_EQ(h->Bins()[0].count, max);
    h->RecordValues(2, 1);
    EXPECT_EQ(h->Bins()[0].count, max);

    auto neg = New();
    neg->RecordValues(3, 10);
    neg->RecordValues(3, -1);
    // A negative n does not subtract: -1 becomes 2^64 - 1, and adding that to 10 saturates rather
    // than giving 9.
    EXPECT_EQ(neg->Bins()[0].count, max);
}

// Bins are matched by magnitude and exponent, and the bin keeps the sign of whichever value
// created it. Two histograms with the same values in another order can therefore differ in the
// sign of val.
TEST(Histogram, SignsShareABin) {
    auto pos = New();
    pos->RecordValues(5, 1);
    pos->RecordValues(-5, 1);
    ASSERT_EQ(pos->BinCount(), 1u);
    EXPECT_EQ(pos->Bins()[0], (Bin{50, 0, 2}));

    auto neg = New();
    neg->RecordValues(-5, 1);
    neg->RecordValues(5, 1);
    ASSERT_EQ(neg->BinCount(), 1u);
    EXPECT_EQ(neg->Bins()[0], (Bin{-50, 0, 2}));
}

// Gives the expected sort order as one number. The magnitude stays below 256, so the exponent
// always decides first, and the offset of 256 keeps every other key above the zero bin's 0. For
// example (15, -3) gives 253 * 256 + 15 = 64783, below (10, 0) with 65546.
int32_t keyOf(const Bin& b) {
    return b.val == 0 ? 0 : (b.exp + 256) * 256 + std::abs(int(b.val));
}

TEST(Histogram, ManyDistinctBinsStaySortedWithAndWithoutLookup) {
    std::vector<double> values;
    for (int e = -20; e < 20; e++) {
        for (int m : {10, 11, 25, 37, 50, 64, 99}) {
            // Parsing decimal text gives the double nearest to each value, without the error a
            // multiplication by a power of ten could add.
            values.push_back(std::stod(std::to_string(m) + "e" + std::to_string(e - 1)));
        }
    }
    values.push_back(0);
    values.push_back(std::nan(""));
    std::mt19937 rng(7);
    std::shuffle(values.begin(), values.end(), rng);

    auto fast = New();
    // Room for 4 entries against 282 distinct bins makes the storage grow many times.
    auto slow = New({UseLookup(false), Size(4)});
    for (int round = 0; round < 2; round++) {
        for (double v : values) {
            fast->RecordValues(v, 1);
            slow->RecordValues(v, 1);
        }
    }
    std::vector<Bin> bins = fast->Bins();
    // Equal sizes show that no two of the chosen values share a bin and that the second round
    // added none.
    ASSERT_EQ(bins.size(), values.size());
    ASSERT_GT(bins.size(), 101u);
    for (size_t i = 1; i < bins.size(); i++) {
        EXPECT_LT(keyOf(bins[i - 1]), keyOf(bins[i])) << i;
    }
    for (const Bin& b : bins) EXPECT_EQ(b.count, 2u);
    EXPECT_EQ(slow->Bins(), bins);
    EXPECT_EQ(slow->Bytes(), fast->Bytes());

    std::istringstream in(fast->Bytes());
    auto back = DeserializeWithOptions(in);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ((*back)->Bins(), bins);
}

// The exact bytes after a sequence of recordings: bins in key order (zero
// bin, then by exponent, then by magnitude), the invalid bin among them, a
// negative value counted in the bin of its magnitude, with and without the
// lookup table.
TEST(Histogram, SerializedOrderOfMixedBins) {
    using Rec = std::function<void(Histogram&)>;
    auto val = [](double v) { return Rec([v](Histogram& h) { h.RecordValues(v, 1); }); };
    auto scaled = [](int64_t v, int s) {
        return Rec([v, s](Histogram& h) { h.RecordIntScales(v, s, 1); });
    };
    struct Case {
        std::string name;
        std::vector<Rec> recs;
        std::string bytes;
    } cases[] = {
        {"mixed",
         {val(-5), val(1), val(-5), val(5), val(0.0015), val(std::nan("")), val(0),
          val(-std::numeric_limits<double>::infinity())},
         std::string("\x00\x05"
                     "\x00\x00\x00\x01"   // zero bin
                     "\x0f\xfd\x00\x01"   // (15, -3)
                     "\xff\x00\x00\x02"   // invalid bin (-1, 0)
                     "\x0a\x00\x00\x01"   // (10, 0)
                     "\xce\x00\x00\x03",  // (-50, 0): -5, -5 and 5
                     22)},
        {"invalid bin of a scaled integer takes the float's too",
         {scaled(-1, 200), val(std::nan("")), scaled(1, 200)},
         std::string("\x00\x01\x01\x00\x00\x03", 6)},
        {"float and scaled integer share a bin",
         {scaled(1500000, -9), val(0.0015), scaled(-15, -4)},
         std::string("\x00\x01\x0f\xfd\x00\x03", 6)},
    };
    for (const auto& c : cases) {
        for (bool lookup : {true, false}) {
            auto h = New({UseLookup(lookup)});
            for (const Rec& r : c.recs) r(*h);
            EXPECT_EQ(h->Bytes(), c.bytes) << c.name << " lookup " << lookup;
        }
    }
}

// Another histogram's bins added one by one give what recording the values
// themselves would have: the same bins, counts summed, odd bins included.
TEST(Histogram, RecordBinAddsAnotherHistogramsBins) {
    // In the first list -5 comes before any 5, so both targets create that bin with a negative val
    // and the byte comparison holds.
    const double nan = std::nan("");
    const std::vector<double> first = {-5, 1, 0.0015, nan, 0, 7e100, -3e-120};
    const std::vector<double> second = {-5, 5, 0.0015, 0, 42, nan};
    auto source = New();
    for (double v : second) source->RecordValues(v, 1);
    source->RecordIntScales(1, 200, 2);  // an integer past the largest exponent
    source->RecordValues(9e9, 0);         // a bin of count 0
    for (bool lookup : {true, false}) {
        auto target = New({UseLookup(lookup)});
        auto both = New();
        for (double v : first) {
            target->RecordValues(v, 1);
            both->RecordValues(v, 1);
        }
        for (double v : second) both->RecordValues(v, 1);
        both->RecordIntScales(1, 200, 2);
        both->RecordValues(9e9, 0);
        for (const Bin& b : source->Bins()) target->RecordBin(b);
        EXPECT_EQ(target->Bytes(), both->Bytes()) << "lookup " << lookup;
    }

    const uint64_t max = std::numeric_limits<uint64_t>::max();
    auto h = New();
    h->RecordBin(Bin{10, 0, max - 1});
    EXPECT_EQ(h->Bins()[0].count, max - 1);
    h->RecordBin(Bin{10, 0, 1});
    EXPECT_EQ(h->Bins()[0].count, max);
    auto big = New();
    big->RecordValues(1, 3);
    // 2^63 does not fit int64_t, the type that the other recording calls take, so this count must
    // not be treated as negative.
    big->RecordBin(Bin{10, 0, uint64_t(1) << 63});  // beyond the signed range
    EXPECT_EQ(big->Bins()[0].count, (uint64_t(1) << 63) + 3);
    big->RecordBin(Bin{10, 0, max});
    EXPECT_EQ(big->Bins()[0].count, max);
}

// With its locks, one histogram takes recordings from many threads while
// others read it; no count is lost and the bins stay in order.
TEST(Histogram, ConcurrentRecordingKeepsEveryCount) {
    std::vector<double> values;
    for (int e = -6; e < 6; e++) {
        for (int m : {12, 34, 56, 78}) values.push_back(m * std::pow(10.0, e - 1));
    }
    constexpr int kThreads = 8, kRounds = 200;
    auto h = New();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            (void)h->BinCount();
            (void)h->Bytes();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++) {
        writers.emplace_back([&, t] {
            // Shuffling changes the vector, so each thread works on its own copy; the seed t gives
            // each its own order.
            std::vector<double> mine = values;
            std::mt19937 rng(t);
            for (int r = 0; r < kRounds; r++) {
                std::shuffle(mine.begin(), mine.end(), rng);
                for (double v : mine) h->RecordValues(v, 1);
                // Records -1 to -7, whose bins (-10, 0) to (-70, 0) match none of the 12, 34, 56
                // and 78 bins. They account for the 7 extra bins expected below.
                h->RecordIntScales(-int64_t(r % 7) - 1, 0, 1);
            }
        });
    }
    for (auto& w : writers) w.join();
    // Set only after the writers are done, so the reader overlaps them throughout, and before the
    // join, which would otherwise never return.
    stop = true;
    reader.join();

    std::vector<Bin> bins = h->Bins();
    ASSERT_EQ(bins.size(), values.size() + 7);
    uint64_t total = 0;
    for (size_t i = 0; i < bins.size(); i++) {
        if (i > 0) {
            EXPECT_LT(keyOf(bins[i - 1]), keyOf(bins[i])) << i;
        }
        total += bins[i].count;
    }
    // With 48 values and one integer per round, this is 8 * 200 * 49 = 78400.
    EXPECT_EQ(total, uint64_t(kThreads) * kRounds * (values.size() + 1));
    for (const Bin& b : bins) {
        // The negative bins are left out because 200 rounds do not divide evenly by 7, so their
        // counts differ.
        if (b.val > 0) {
            EXPECT_EQ(b.count, uint64_t(kThreads) * kRounds) << int(b.val);
        }
    }
}

// In order: no bin count at all, a bin cut off before its width byte, a width byte of 8 that would
// mean nine count bytes, and a width byte of 1 followed by one count byte instead of two.
TEST(Histogram, DeserializeFailures) {
    struct {
        std::string data, err;
    } cases[] = {
        {"", "read: unexpected end of input"},
        {std::string("\x00\x01\x0a\x00", 4), "read: unexpected end of input"},
        {std::string("\x00\x01\x0a\x00\x08\x01", 6),
         "encoding error: bvl value is greater than max allowable"},
        {std::string("\x00\x01\x0a\x00\x01\x01", 6), "read: unexpected end of input"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.data);
        auto h = DeserializeWithOptions(in);
        ASSERT_FALSE(h.has_value());
        EXPECT_EQ(h.error().Text(), c.err);
    }
}

TEST(Histogram, WriteFailures) {
    auto h = New();
    h->RecordValues(1, 1);
    std::ostringstream bad;
    bad.setstate(std::ios::badbit);
    // A result of 0 from rfind with position 0 means the text starts with the prefix; what follows
    // it is left open.
    EXPECT_EQ(h->Serialize(bad).Text().rfind("write: ", 0), 0u);
    EXPECT_EQ(h->SerializeB64(bad).Text().rfind("b64 encode write: ", 0), 0u);
}

TEST(Base64, StandardPadded) {
    EXPECT_EQ(EncodeBase64(""), "");
    EXPECT_EQ(EncodeBase64("f"), "Zg==");
    EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
    EXPECT_EQ(EncodeBase64("foo"), "Zm9v");
    // The bits of fb ff split into 62, 63 and 60, which covers the two characters that differ in
    // the URL-safe alphabet.
    EXPECT_EQ(EncodeBase64("\xfb\xff"), "+/8=");
}

}  // namespace
}  // namespace tarnvale::brevantollhist
