// The getters of the key table.
#include "internal/config/config.h"
#include "internal/config/store.h"

#include <memory>

namespace tarnvale::config {

// Each getter keeps its key's names and, per thread, its last conversion,
// made at the thread's first call: a thread holds room only for the getters
// it calls. Room for all of them in every thread (20 kB) would be set up with
// each of the thousands of delivery threads that a burst starts.
// A text getter hands out a copy of what its reference form (G##Ref) reads.
#define TV_CACHED_GET(G, T, K)                                                  \
    using Cache = CachedKey<TV_CONFIG_TYPE_##T, to##T>;                         \
    static const KeyNames names(K);                                             \
    thread_local std::unique_ptr<Cache> cached;                                 \
    if (!cached) cached = std::make_unique<Cache>();                            \
    return cached->Get(names);
#define TV_GETTER_Text(G, K)                                                    \
    const std::string& G##Ref() { TV_CACHED_GET(G, Text, K) }                   \
    std::string G() { return G##Ref(); }
#define TV_GETTER_PLAIN(G, T, K) \
    TV_CONFIG_TYPE_##T G() { TV_CACHED_GET(G, T, K) }
#define TV_GETTER_Duration(G, K) TV_GETTER_PLAIN(G, Duration, K)
#define TV_GETTER_Int(G, K) TV_GETTER_PLAIN(G, Int, K)
#define TV_GETTER_Int64(G, K) TV_GETTER_PLAIN(G, Int64, K)
#define TV_GETTER_Uint(G, K) TV_GETTER_PLAIN(G, Uint, K)
#define TV_GETTER_Uint16(G, K) TV_GETTER_PLAIN(G, Uint16, K)
#define TV_GETTER_Bool(G, K) TV_GETTER_PLAIN(G, Bool, K)
#define TV_KEY(G, T, K, D) TV_GETTER_##T(G, K)
#define TV_KEY_UNREAD(K, D)
#define TV_KEY_NODEFAULT(G, T, K) TV_KEY(G, T, K, "")
#include "internal/config/keys.inc"
#undef TV_KEY
#undef TV_KEY_UNREAD
#undef TV_KEY_NODEFAULT
#undef TV_CACHED_GET
#undef TV_GETTER_Text
#undef TV_GETTER_PLAIN
#undef TV_GETTER_Duration
#undef TV_GETTER_Int
#undef TV_GETTER_Int64
#undef TV_GETTER_Uint
#undef TV_GETTER_Uint16
#undef TV_GETTER_Bool

#define TV_KEY(G, T, K, D)              \
    TV_CONFIG_TYPE_##T Default##G() {   \
        return to##T(Value::Text(D));   \
    }
#define TV_KEY_UNREAD(K, D)
#define TV_KEY_NODEFAULT(G, T, K)
#include "internal/config/keys.inc"
#undef TV_KEY
#undef TV_KEY_UNREAD
#undef TV_KEY_NODEFAULT

}  // namespace tarnvale::config
