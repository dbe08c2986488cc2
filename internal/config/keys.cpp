// The getters of the key table.
#include "internal/config/config.h"
#include "internal/config/store.h"

namespace tarnvale::config {

// Each getter keeps its key's names and, per thread, its last conversion.
#define TV_KEY(G, T, K, D)                                        \
    TV_CONFIG_TYPE_##T G() {                                      \
        static const KeyNames names(K);                           \
        thread_local CachedKey<TV_CONFIG_TYPE_##T, to##T> cached; \
        return cached.Get(names);                                 \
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
