#include "internal/platform/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tarnvale::platform {

const Err& ContextCanceledErr() {
    static const Err e = Err::Text(std::string(kContextCanceled));
    return e;
}

const Err& DeadlineExceededErr() {
    static const Err e = Err::Text(std::string(kDeadlineExceeded));
    return e;
}

namespace detail {

struct CancelState {
    std::mutex mu;
    platform::Err err;  // set once, before the stop is requested
    std::stop_source src;
    std::optional<std::stop_callback<std::function<void()>>> parentCb;
    // Set before the state is shared when it gets a timer.
    bool hasTimer = false;
    // Key of this state's timer entry, guarded by the timers' lock; 0: none.
    TimePoint timerAt{};
    uint64_t timerId = 0;

    ~CancelState();
    void cancel(const platform::Err& why);
    platform::Err error() {
        if (!src.stop_requested()) return {};
        std::lock_guard g(mu);
        return err;
    }
};

// One process-wide thread ends contexts whose deadline has passed. It is
// never destroyed, so contexts may end during static destruction safely.
class Timers {
public:
    static Timers& Get() {
        static Timers* t = new Timers();
        return *t;
    }

    void add(TimePoint at, const std::shared_ptr<CancelState>& s) {
        std::lock_guard g(mu_);
        s->timerAt = at;
        s->timerId = ++nextId_;
        bool earliest = entries_.empty() || at < entries_.begin()->first.first;
        entries_.emplace(std::make_pair(at, s->timerId), s);
        if (earliest) cv_.notify_one();
    }

    void remove(CancelState* s) {
        std::lock_guard g(mu_);
        if (s->timerId == 0) return;
        entries_.erase(std::make_pair(s->timerAt, s->timerId));
        s->timerId = 0;
    }

private:
    Timers() : thread_([this] { run(); }) {}

    void run() {
        std::unique_lock l(mu_);
        for (;;) {
            if (entries_.empty()) {
                cv_.wait(l);
                continue;
            }
            auto first = entries_.begin();
            TimePoint at = first->first.first;
            if (Clock::now() < at) {
                cv_.wait_until(l, at);
                continue;
            }
            std::shared_ptr<CancelState> s = first->second.lock();
            entries_.erase(first);
            if (!s) continue;
            s->timerId = 0;
            l.unlock();
            s->cancel(DeadlineExceededErr());
            s.reset();
            l.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::pair<TimePoint, uint64_t>, std::weak_ptr<CancelState>> entries_;
    uint64_t nextId_ = 0;
    std::thread thread_;
};

CancelState::~CancelState() {
    if (hasTimer) Timers::Get().remove(this);
}

void CancelState::cancel(const platform::Err& why) {
    {
        std::lock_guard g(mu);
        if (err) return;
        err = why;
    }
    src.request_stop();
    if (hasTimer) Timers::Get().remove(this);
}

struct Node {
    std::shared_ptr<const Node> parent;
    std::shared_ptr<CancelState> cancel;  // the nearest cancellation, own or inherited
    std::optional<TimePoint> deadline;    // the effective deadline
    bool hasValue = false;
    std::type_index type = typeid(void);
    std::any key;
    std::any value;
};

}  // namespace detail

Err Failure::Unwrap() const { return {}; }

Err Err::Text(std::string text) { return Err(std::make_shared<TextFailure>(std::move(text))); }

bool Err::Is(const Err& target) const {
    for (Err e = *this; e; e = e.Unwrap()) {
        if (e == target) return true;
    }
    return false;
}

Context::Context() = default;

::tarnvale::platform::Err Context::Err() const {
    if (!node_ || !node_->cancel) return {};
    return node_->cancel->error();
}

std::optional<TimePoint> Context::Deadline() const {
    if (!node_) return std::nullopt;
    return node_->deadline;
}

std::stop_token Context::StopToken() const {
    if (!node_ || !node_->cancel) return {};
    return node_->cancel->src.get_token();
}

bool Context::WaitUntil(TimePoint until) const {
    std::stop_token tok = StopToken();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_until(l, tok, until, [] { return false; });
    return tok.stop_requested();
}

const std::any* Context::lookup(std::type_index type, const void* key,
                                bool (*eq)(const void*, const std::any&)) const {
    for (const detail::Node* n = node_.get(); n; n = n->parent.get()) {
        if (n->hasValue && n->type == type && eq(key, n->key)) return &n->value;
    }
    return nullptr;
}

namespace {

// A child node with its own cancellation linked to the parent's.
std::pair<std::shared_ptr<detail::Node>, std::shared_ptr<detail::CancelState>> newCancelNode(
    const std::shared_ptr<const detail::Node>& parent, bool hasTimer) {
    auto state = std::make_shared<detail::CancelState>();
    state->hasTimer = hasTimer;
    auto node = std::make_shared<detail::Node>();
    node->parent = parent;
    node->cancel = state;
    if (parent) node->deadline = parent->deadline;
    if (parent && parent->cancel) {
        std::shared_ptr<detail::CancelState> ps = parent->cancel;
        detail::CancelState* raw = state.get();
        // Runs at once when the parent has already ended.
        state->parentCb.emplace(ps->src.get_token(),
                                [ps, raw] { raw->cancel(ps->error()); });
    }
    return {node, state};
}

CancelFunc cancelFunc(const std::shared_ptr<detail::CancelState>& state) {
    std::weak_ptr<detail::CancelState> w = state;
    return [w] {
        if (auto s = w.lock()) s->cancel(ContextCanceledErr());
    };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
    auto [node, state] = newCancelNode(parent.node_, false);
    return {Context(std::move(node)), cancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
    std::optional<TimePoint> inherited = parent.Deadline();
    bool own = !inherited || deadline < *inherited;
    bool timer = own && Clock::now() < deadline;
    auto [node, state] = newCancelNode(parent.node_, timer);
    if (own) {
        node->deadline = deadline;
        if (!timer) {
            state->cancel(DeadlineExceededErr());
        } else {
            detail::Timers::Get().add(deadline, state);
            // A parent's cancellation that raced the registration has already
            // run: release the timer here.
            if (state->error()) detail::Timers::Get().remove(state.get());
        }
    }
    return {Context(std::move(node)), cancelFunc(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValueAny(const Context& parent, std::type_index type, std::any key, std::any value) {
    auto node = std::make_shared<detail::Node>();
    node->parent = parent.node_;
    if (parent.node_) {
        node->cancel = parent.node_->cancel;
        node->deadline = parent.node_->deadline;
    }
    node->hasValue = true;
    node->type = type;
    node->key = std::move(key);
    node->value = std::move(value);
    return Context(std::move(node));
}

}  // namespace tarnvale::platform
