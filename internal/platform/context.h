// Request contexts: an immutable chain that carries cancellation, an optional
// deadline and values under typed keys, rooted in a process-wide background
// context.
//
// Cancellation is delivered through std::stop_token, so waits wake as soon as
// a context ends:
//   std::condition_variable_any cv;
//   cv.wait_until(lock, ctx.StopToken(), until, pred);
//   std::stop_callback cb(ctx.StopToken(), [&] { /* wake a poll loop */ });
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "internal/platform/error.h"

namespace tarnvale::platform {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// The failure texts of an ended context.
inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

// The two failures an ended context reports; compare with Err::Is.
const Err& ContextCanceledErr();
const Err& DeadlineExceededErr();

namespace detail {
struct CancelState;
struct Node;
}  // namespace detail

class Context {
public:
    // The background context: never ends, has no deadline and no values.
    Context();
    static Context Background() { return Context(); }

    // Empty while the context is live; afterwards "context canceled" or
    // "context deadline exceeded".
    ::tarnvale::platform::Err Err() const;
    bool Done() const { return static_cast<bool>(Err()); }
    std::optional<TimePoint> Deadline() const;

    // A token whose stop is requested when the context ends. The background
    // context's token can never be stopped.
    std::stop_token StopToken() const;

    // Block until the context ends or the time comes; true when it ended.
    bool WaitUntil(TimePoint until) const;
    bool WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

    // The value stored under key (of exactly type K), or nullptr.
    template <class K>
    const std::any* Value(const K& key) const {
        return lookup(std::type_index(typeid(K)), &key, [](const void* a, const std::any& b) {
            return *static_cast<const K*>(a) == std::any_cast<const K&>(b);
        });
    }
    // The value under key when it holds a V, else nullptr.
    template <class V, class K>
    const V* ValueAs(const K& key) const {
        const std::any* v = Value(key);
        return v ? std::any_cast<V>(v) : nullptr;
    }

private:
    friend Context WithValueAny(const Context&, std::type_index, std::any, std::any);
    friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
    friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, TimePoint);

    explicit Context(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}
    const std::any* lookup(std::type_index type, const void* key,
                           bool (*eq)(const void*, const std::any&)) const;

    std::shared_ptr<const detail::Node> node_;  // null for background
};

// The cancel operation of a derived context: safe to call from any thread and
// more than once; it ends the context and its descendants and releases its
// timer.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The child's deadline is the earlier of the given one and the parent's.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// The number of deadline timers registered now: one for each context whose
// stop token was asked for and that has neither ended nor been dropped.
size_t PendingTimers();

Context WithValueAny(const Context& parent, std::type_index type, std::any key, std::any value);

// A child holding value under key. Texts (literals included) are stored as
// std::string.
template <class K, class V>
Context WithValue(const Context& parent, const K& key, V&& value) {
    using Stored = std::conditional_t<std::is_convertible_v<V, std::string_view>, std::string,
                                      std::decay_t<V>>;
    return WithValueAny(parent, std::type_index(typeid(K)), std::any(key),
                        std::any(Stored(std::forward<V>(value))));
}

}  // namespace tarnvale::platform
