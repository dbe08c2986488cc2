#include "internal/platform/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <cstring>
#include <mutex>

namespace tarnvale::platform {

namespace {

// Random bytes drawn from OpenSSL 4 KiB at a time into one buffer of the
// process and handed out from it under a short lock. A draw costs about as
// much as 16 identifiers' formatting, whatever its size up to a few
// kilobytes, and a thread's first draw far more: OpenSSL sets up a random
// generator of its own for every thread that draws, and deliveries run on
// threads made for them, thousands under a burst. A forked child empties
// the buffer, so that parent and child never share bytes.
class RandomBuffer {
  public:
    static RandomBuffer& Get() {
        // Never destroyed: threads may still make identifiers at exit.
        static RandomBuffer* b = [] {
            auto* p = new RandomBuffer();
            pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); },
                           [] {
                               RandomBuffer& c = Get();
                               c.discard();
                               c.mu_.unlock();
                           });
            return p;
        }();
        return *b;
    }

    // n bytes (n ≤ kSize) into out; false when the source fails.
    bool Take(unsigned char* out, size_t n) {
        std::lock_guard lk(mu_);
        if (kSize - used_ < n) {
            if (RAND_bytes(bytes_, int(kSize)) != 1) {
                discard();
                return false;
            }
            used_ = 0;
        }
        std::memcpy(out, bytes_ + used_, n);
        // Bytes handed out are not kept.
        std::memset(bytes_ + used_, 0, n);
        used_ += n;
        return true;
    }

  private:
    static constexpr size_t kSize = 4096;

    RandomBuffer() = default;
    void discard() {
        std::memset(bytes_, 0, kSize);
        used_ = kSize;
    }

    std::mutex mu_;
    unsigned char bytes_[kSize] = {};
    size_t used_ = kSize;
};

}  // namespace

Result<std::string> NewUUID() {
    unsigned char b[16];
    if (!RandomBuffer::Get().Take(b, sizeof b)) {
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
