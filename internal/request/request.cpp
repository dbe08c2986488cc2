/*
 * Reads the texts a request carries in its Context and moves its values to a context with a new
 * time limit. The accessors share one lookup, which copies the text out or fails with an
 * ErrContext record. ContextReplaceTimeout instead copies values without looking at their types,
 * so the accessors work on its result as they did on the original.
 */
#include "internal/request/request.h"

namespace tarnvale::request {

namespace {

// The text under key, or a Context record naming the accessor at loc.
errors::Result<std::string> textValue(const Context& ctx, ContextKey key, const char* missing,
                                      std::source_location loc) {
    // Only a null pointer counts as missing: an empty text that is present is returned as a
    // success.
    if (const std::string* v = ctx.ValueAs<std::string>(key)) return *v;
    return errors::Fail(errors::New(errors::ErrContext, missing, loc));
}

using Loc = std::source_location;

// ContextReplaceTimeout carries over these keys and no others, so a new ContextKey must be added
// here or its value is lost there.
constexpr ContextKey kAllKeys[] = {CtxKeyService,   CtxKeyBuildTime, CtxKeyCommitID,
                                   CtxKeyRequestURL, CtxKeyRequestBody, CtxKeyTraceID,
                                   CtxKeySpanID,    CtxKeyRemote,    CtxKeyLock};

}  // namespace

// Loc::current() stands in the accessor's own body so that the error record points here and not at
// the shared helper.
errors::Result<std::string> ContextService(const Context& ctx) {
    return textValue(ctx, CtxKeyService, "unable to extract service name from context",
                     Loc::current());
}

errors::Result<std::string> ContextRemote(const Context& ctx) {
    return textValue(ctx, CtxKeyRemote, "unable to extract remote address from context",
                     Loc::current());
}

errors::Result<std::string> ContextTraceID(const Context& ctx) {
    return textValue(ctx, CtxKeyTraceID, "unable to extract trace ID from context",
                     Loc::current());
}

errors::Result<std::string> ContextRequestBody(const Context& ctx) {
    return textValue(ctx, CtxKeyRequestBody, "unable to retrieve request body from context",
                     Loc::current());
}

errors::Result<std::string> ContextLock(const Context& ctx) {
    return textValue(ctx, CtxKeyLock, "unable to extract lock from context",
                     Loc::current());
}

// Starts from Background() because a context derived from ctx would keep its deadline and
// cancellation. With 1 s left on ctx and a timeout of 30 s, the result gets the full 30 s, and
// cancelling ctx does not end it.
std::pair<Context, platform::CancelFunc> ContextReplaceTimeout(const Context& ctx,
                                                               platform::Duration timeout) {
    Context fresh = Context::Background();
    for (ContextKey key : kAllKeys) {
        // An absent key is skipped, not stored empty, so its accessor still reports it as missing.
        if (const std::any* v = ctx.Value(key)) {
            fresh = platform::WithValueAny(fresh, std::type_index(typeid(ContextKey)),
                                           std::any(key), *v);
        }
    }
    return platform::WithTimeout(fresh, timeout);
}

}  // namespace tarnvale::request
