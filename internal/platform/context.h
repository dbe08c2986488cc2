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
#include <atomic>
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

class Context;

namespace detail {
struct CancelState;

// One link of a context chain: a cancellation, a value, or neither.
struct Node {
    virtual ~Node() = default;

    std::shared_ptr<const Node> parent;
    // The nearest cancellation, own or inherited: part of this chain, which
    // keeps it.
    CancelState* cancel = nullptr;
    std::optional<TimePoint> deadline;    // the effective deadline

    // A value node: the key's type, and the key and value themselves, each
    // either a plain object (key, value with valueType) or held in a
    // std::any (anyKey, anyValue).
    std::type_index keyType = typeid(void);
    const void* key = nullptr;
    const void* value = nullptr;
    std::type_index valueType = typeid(void);
    const std::any* anyKey = nullptr;
    const std::any* anyValue = nullptr;

    // The value as a std::any (made on first use for a plain value).
    virtual const std::any* Boxed() const { return anyValue; }
};

// A value node holding its key and value as plain objects, so that a value
// costs one allocation with its node.
template <class K, class V>
struct ValueNode final : Node {
    ValueNode(const K& k, V&& v) : k_(k), v_(std::move(v)) {
        keyType = typeid(K);
        key = &k_;
        value = &v_;
        valueType = typeid(V);
    }
    ~ValueNode() override { delete boxed_.load(std::memory_order_acquire); }

    const std::any* Boxed() const override {
        std::any* b = boxed_.load(std::memory_order_acquire);
        if (b) return b;
        auto* made = new std::any(v_);
        if (boxed_.compare_exchange_strong(b, made, std::memory_order_acq_rel)) return made;
        delete made;  // another thread made it first
        return b;
    }

private:
    const K k_;
    const V v_;
    mutable std::atomic<std::any*> boxed_{nullptr};
};

// The context below parent whose last link is n (a fresh value node).
Context Adopt(const Context& parent, std::shared_ptr<Node> n);

// Two value nodes made in one allocation, the second below the first.
template <class K1, class V1, class K2, class V2>
struct ValuePair {
    ValuePair(const K1& k1, V1&& v1, const K2& k2, V2&& v2)
        : first(k1, std::move(v1)), second(k2, std::move(v2)) {}
    ValueNode<K1, V1> first;
    ValueNode<K2, V2> second;
};

// The context below parent whose last two links are first and second,
// fresh nodes that block holds.
Context AdoptPair(const Context& parent, std::shared_ptr<void> block, Node& first, Node& second);

// Texts (literals included) are stored as std::string.
template <class V>
using Stored = std::conditional_t<std::is_convertible_v<V, std::string_view>, std::string,
                                  std::decay_t<V>>;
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
        const detail::Node* n = find<K>(key);
        return n ? n->Boxed() : nullptr;
    }
    // The value under key when it holds a V, else nullptr.
    template <class V, class K>
    const V* ValueAs(const K& key) const {
        const detail::Node* n = find<K>(key);
        if (!n) return nullptr;
        if (n->value) return n->valueType == typeid(V) ? static_cast<const V*>(n->value) : nullptr;
        return std::any_cast<V>(n->anyValue);
    }

private:
    friend class TimeoutScope;
    friend Context detail::Adopt(const Context&, std::shared_ptr<detail::Node>);
    friend Context detail::AdoptPair(const Context&, std::shared_ptr<void>, detail::Node&,
                                     detail::Node&);
    friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
    friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, TimePoint);
    friend std::pair<Context, std::function<void()>> WithTimeout(const Context&, Duration);

    explicit Context(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}

    // The nearest value node under key.
    template <class K>
    const detail::Node* find(const K& key) const {
        for (const detail::Node* n = node_.get(); n; n = n->parent.get()) {
            if (n->keyType != typeid(K)) continue;
            const K* k = n->key ? static_cast<const K*>(n->key) : std::any_cast<K>(n->anyKey);
            if (k && *k == key) return n;
        }
        return nullptr;
    }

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

// WithTimeout for a caller that ends the context when it leaves a scope:
// the context ends with the scope, as a deferred call of WithTimeout's
// cancel would end it, and no cancel function is made.
class TimeoutScope {
public:
    TimeoutScope(const Context& parent, Duration timeout);
    ~TimeoutScope();
    TimeoutScope(const TimeoutScope&) = delete;
    TimeoutScope& operator=(const TimeoutScope&) = delete;

    const Context& Ctx() const { return ctx_; }

private:
    Context ctx_;
};

// The number of deadline timers registered now: one for each context whose
// stop token was asked for and that has neither ended nor been dropped.
size_t PendingTimers();

Context WithValueAny(const Context& parent, std::type_index type, std::any key, std::any value);

// A child holding value under key. Texts (literals included) are stored as
// std::string.
template <class K, class V>
Context WithValue(const Context& parent, const K& key, V&& value) {
    using Stored = detail::Stored<V>;
    return detail::Adopt(parent, std::make_shared<detail::ValueNode<K, Stored>>(
                                     key, Stored(std::forward<V>(value))));
}

// WithValue(WithValue(parent, k1, v1), k2, v2), made in one allocation.
template <class K1, class V1, class K2, class V2>
Context WithValues(const Context& parent, const K1& k1, V1&& v1, const K2& k2, V2&& v2) {
    using S1 = detail::Stored<V1>;
    using S2 = detail::Stored<V2>;
    auto block = std::make_shared<detail::ValuePair<K1, S1, K2, S2>>(k1, S1(std::forward<V1>(v1)),
                                                                     k2, S2(std::forward<V2>(v2)));
    detail::Node& first = block->first;
    detail::Node& second = block->second;
    return detail::AdoptPair(parent, std::move(block), first, second);
}

}  // namespace tarnvale::platform
