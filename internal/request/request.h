// Values of one request (an HTTP request or one queue delivery) carried in
// its context, and the accessors that read them back as text.
#pragma once

#include <string>
#include <utility>

#include "internal/errors/errors.h"
#include "internal/platform/context.h"

namespace tarnvale::request {

using platform::Context;

// The keys are a type of their own: a value stored under a plain integer or
// a text is never found under a ContextKey.
enum ContextKey : int {
    CtxKeyService = 1,
    CtxKeyBuildTime = 2,    // reserved
    CtxKeyCommitID = 4,     // reserved
    CtxKeyRequestURL = 8,   // reserved
    CtxKeyRequestBody = 16,
    CtxKeyTraceID = 32,
    CtxKeySpanID = 64,      // reserved
    CtxKeyRemote = 128,
    CtxKeyLock = 256,
};

// A child of ctx holding the text value under key.
inline Context WithValue(const Context& ctx, ContextKey key, std::string value) {
    return platform::WithValue(ctx, key, std::move(value));
}

errors::Result<std::string> ContextService(const Context& ctx);
errors::Result<std::string> ContextRemote(const Context& ctx);
errors::Result<std::string> ContextTraceID(const Context& ctx);
errors::Result<std::string> ContextRequestBody(const Context& ctx);
errors::Result<std::string> ContextLock(const Context& ctx);

// A fresh context below the background one with its own timeout, carrying
// the request values of ctx but not its cancellation, deadline or any other
// value. The caller calls the cancel operation when done.
std::pair<Context, platform::CancelFunc> ContextReplaceTimeout(const Context& ctx,
                                                               platform::Duration timeout);

}  // namespace tarnvale::request
