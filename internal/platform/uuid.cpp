#include "internal/platform/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace tarnvale::platform {

namespace {

// Random bytes drawn from OpenSSL and handed out per thread, so that an
// identifier mostly costs no call into the random source (a draw costs
// about as much as 16 identifiers' formatting, whatever its size up to a
// few kilobytes). A thread's first draw is small: most threads make few
// identifiers, and there are thousands of them under a burst; a thread that
// uses up its first draw makes many and draws 4 KiB at a time after it.
// A forked child starts a new draw, so that parent and child never share
// bytes.
std::atomic<uint64_t> forkGeneration{0};

void onFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct RandomBuffer {
    static constexpr size_t kFirst = 512;
    static constexpr size_t kLater = 4096;
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;
    size_t used = 0;
    uint64_t generation = 0;

    // n bytes (n ≤ kFirst) into out; false when the source fails.
    bool Take(unsigned char* out, size_t n) {
        static const bool registered = (pthread_atfork(nullptr, nullptr, onFork), true);
        (void)registered;
        uint64_t g = forkGeneration.load(std::memory_order_relaxed);
        if (g != generation || size - used < n) {
            if (size < kLater) {
                size_t grown = size == 0 ? kFirst : kLater;
                bytes = std::make_unique_for_overwrite<unsigned char[]>(grown);
                size = grown;
            }
            if (RAND_bytes(bytes.get(), int(size)) != 1) {
                used = size;
                return false;
            }
            used = 0;
            generation = g;
        }
        std::memcpy(out, bytes.get() + used, n);
        // Bytes handed out are not kept.
        std::memset(bytes.get() + used, 0, n);
        used += n;
        return true;
    }
};

}  // namespace

Result<std::string> NewUUID() {
    thread_local RandomBuffer buf;
    unsigned char b[16];
    if (!buf.Take(b, sizeof b)) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        return Fail(Err::Text(std::string("unable to read random bytes: ") + text));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    // Where each byte's two digits go in "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
    static constexpr unsigned char at[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                             19, 21, 24, 26, 28, 30, 32, 34};
    Result<std::string> out(std::in_place, 36, '-');
    char* p = out->data();
    for (int i = 0; i < 16; ++i) {
        p[at[i]] = hex[b[i] >> 4];
        p[at[i] + 1] = hex[b[i] & 0xF];
    }
    return out;
}

}  // namespace tarnvale::platform
