#include "internal/platform/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

namespace tarnvale::platform {

namespace {

// Random bytes drawn from OpenSSL half a kilobyte (32 identifiers) at a time
// and handed out per thread, so that an identifier mostly costs no call into
// the random source. The buffer is set up with every thread of the process,
// thousands of them under a burst, so it stays small.
// A forked child starts a new draw, so that parent and child never share
// bytes.
std::atomic<uint64_t> forkGeneration{0};

void onFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct RandomBuffer {
    static constexpr size_t kSize = 512;
    unsigned char bytes[kSize];
    size_t used = kSize;  // nothing drawn yet
    uint64_t generation = 0;

    // n bytes (n ≤ kSize) into out; false when the source fails.
    bool Take(unsigned char* out, size_t n) {
        static const bool registered = (pthread_atfork(nullptr, nullptr, onFork), true);
        (void)registered;
        uint64_t g = forkGeneration.load(std::memory_order_relaxed);
        if (g != generation || kSize - used < n) {
            if (RAND_bytes(bytes, int(kSize)) != 1) {
                used = kSize;
                return false;
            }
            used = 0;
            generation = g;
        }
        std::memcpy(out, bytes + used, n);
        // Bytes handed out are not kept.
        std::memset(bytes + used, 0, n);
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
    std::string out(36, '-');
    size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
        out[at++] = hex[b[i] >> 4];
        out[at++] = hex[b[i] & 0xF];
    }
    return out;
}

}  // namespace tarnvale::platform
