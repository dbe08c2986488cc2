#include "internal/platform/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace tarnvale::platform {

Result<std::string> NewUUID() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        return Fail(Err::Text(std::string("unable to read random bytes: ") + buf));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0xF];
    }
    return out;
}

}  // namespace tarnvale::platform
