// The getters of the key table.
#include "internal/config/config.h"
#include "internal/config/store.h"

#include <memory>

namespace tarnvale::config {

// Each getter keeps its key's names and, per thread, its last conversion,
// made at the thread's first call: a thread holds room only for the getters
// it calls. Room for all of them in every thread (20 kB) would be set up with
// each of the thousands of delivery threads that a burst starts.
#define TV_KEY(G, T, K, D)                                                      \
    TV_CONFIG_TYPE_##T G() {                                                    \
        using Cache = CachedKey<TV_CONFIG_TYPE_##T, to##T>;                     \
        static const KeyNames names(K);                                         \
        thread_local std::unique_ptr<Cache> cached;                             \
        if (!cached) cached = std::make_unique<Cache>();                        \
        return cached->Get(names);                                              \
    }
#define TV_KEY_UNREAD(K, D)
#define TV_KEY_NODEFAULT(G, T, K) TV_KEY(G, T, K, "")
#include "internal/config/keys.inc"
#undef TV_KEY
#undef TV_KEY_UNREAD
#undef TV_KEY_NODEFAULT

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
