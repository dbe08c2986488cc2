#include "internal/platform/context.h"

#include <atomic>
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

// The cancellation of one context. A context ends when it is cancelled, when
// its own deadline passes or when its parent ends. Contexts are made far
// more often than anyone waits on them (a delivery, a query), so the two
// costly parts, the link to the parent's stop token and the deadline's timer,
// are set up only when a stop token is first asked for; until then Err()
// finds an ended parent or a passed deadline by looking.
struct CancelState {
    explicit CancelState(CancelState* p) : parent(p) {}
    ~CancelState();

    // The nearest cancellation of the parent chain; null below the background.
    // The chain of the node holding this state keeps it.
    CancelState* const parent;
    // The own deadline (earlier than any inherited one); set before the
    // state is shared.
    std::optional<TimePoint> deadline;

    // This state as its owners share it (for the timer's weak reference).
    std::weak_ptr<CancelState> self;

    std::mutex mu;
    std::atomic<bool> ended{false};
    // Written once under mu before ended is set; read after ended is seen.
    platform::Err err;
    TimePoint endedAt{};  // when it ended; the deadline for a passed deadline
    // Made with the first token (a stop source allocates), under linkMu;
    // used once hasSrc is seen.
    std::optional<std::stop_source> src;
    std::atomic<bool> hasSrc{false};

    // Linking: done once, when a stop token is handed out.
    std::mutex linkMu;
    std::atomic<bool> linked{false};
    std::optional<std::stop_callback<std::function<void()>>> parentCb;
    std::atomic<bool> timed{false};  // a timer entry may exist
    // Key of this state's timer entry, guarded by the timers' lock; 0: none.
    TimePoint timerAt{};
    uint64_t timerId = 0;

    // Empty while live; ends the context first when its parent has ended or
    // its deadline has passed.
    platform::Err error() {
        if (ended.load(std::memory_order_acquire)) return err;
        return resolve(std::nullopt);
    }
    void cancel(const platform::Err& why) {
        if (ended.load(std::memory_order_acquire)) return;
        TimePoint now = Clock::now();
        if (resolve(now)) return;
        end(why, now);
    }
    // Ends the context by its parent's ending unless the own deadline came
    // first.
    void inherit(CancelState& p) {
        if (ended.load(std::memory_order_acquire)) return;
        if (deadline && *deadline <= p.endedAt) {
            end(DeadlineExceededErr(), *deadline);
        } else {
            end(p.err, p.endedAt);
        }
    }
    std::stop_token token() {
        link();
        return src->get_token();
    }

private:
    // Ends the context when its parent has ended or its deadline has passed
    // (by now, the clock read when not given).
    platform::Err resolve(std::optional<TimePoint> now);
    void end(const platform::Err& why, TimePoint at);
    void link();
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

    size_t pending() {
        std::lock_guard g(mu_);
        return entries_.size();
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
            // The deadline has passed: looking ends the context.
            (void)s->error();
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

}  // namespace detail

size_t PendingTimers() {
    return detail::Timers::Get().pending();
}

namespace detail {

CancelState::~CancelState() {
    parentCb.reset();
    if (timed.load(std::memory_order_acquire)) Timers::Get().remove(this);
}

platform::Err CancelState::resolve(std::optional<TimePoint> now) {
    CancelState* p = parent;
    platform::Err pe = p ? p->error() : platform::Err();
    if (pe) {
        inherit(*p);
    } else if (deadline && (now ? *now : Clock::now()) >= *deadline) {
        end(DeadlineExceededErr(), *deadline);
    } else {
        return {};
    }
    return err;
}

void CancelState::end(const platform::Err& why, TimePoint at) {
    {
        std::lock_guard g(mu);
        if (ended.load(std::memory_order_relaxed)) return;
        err = why;
        endedAt = at;
        ended.store(true, std::memory_order_seq_cst);
    }
    // A source made meanwhile sees ended itself (see link).
    if (hasSrc.load(std::memory_order_seq_cst)) src->request_stop();
    if (timed.load(std::memory_order_acquire)) Timers::Get().remove(this);
}

void CancelState::link() {
    if (linked.load(std::memory_order_acquire)) return;
    std::lock_guard g(linkMu);
    if (linked.load(std::memory_order_relaxed)) return;
    src.emplace();
    hasSrc.store(true, std::memory_order_seq_cst);
    // Ended before the source was there: end() did not stop it.
    if (ended.load(std::memory_order_seq_cst)) src->request_stop();
    if (parent) {
        // Runs at once when the parent has already ended.
        CancelState* ps = parent;
        CancelState* me = this;
        parentCb.emplace(ps->token(), [ps, me] { me->inherit(*ps); });
    }
    if (deadline && !ended.load(std::memory_order_acquire)) {
        if (Clock::now() >= *deadline) {
            end(DeadlineExceededErr(), *deadline);
        } else {
            timed.store(true, std::memory_order_release);
            Timers::Get().add(*deadline, self.lock());
            // An ending that raced the registration has already run: release
            // the timer here.
            if (ended.load(std::memory_order_acquire)) Timers::Get().remove(this);
        }
    }
    linked.store(true, std::memory_order_release);
}

// A cancellation node: the node and its state in one allocation.
struct CancelNode final : Node {
    explicit CancelNode(CancelState* parentState) : state(parentState) {}
    CancelState state;
};

// A value node whose key and value came as std::any.
struct AnyNode final : Node {
    AnyNode(std::type_index type, std::any k, std::any v) : k_(std::move(k)), v_(std::move(v)) {
        keyType = type;
        anyKey = &k_;
        anyValue = &v_;
    }

private:
    const std::any k_;
    const std::any v_;
};

Context Adopt(const Context& parent, std::shared_ptr<Node> n) {
    n->parent = parent.node_;
    if (parent.node_) {
        n->cancel = parent.node_->cancel;
        n->deadline = parent.node_->deadline;
    }
    return Context(std::move(n));
}

Context AdoptPair(const Context& parent, std::shared_ptr<void> block, Node& first, Node& second) {
    first.parent = parent.node_;
    if (parent.node_) {
        first.cancel = parent.node_->cancel;
        first.deadline = parent.node_->deadline;
    }
    // Both live in block, which second's owners keep: second's link to first
    // owns nothing.
    second.parent = std::shared_ptr<const Node>(std::shared_ptr<const Node>(), &first);
    second.cancel = first.cancel;
    second.deadline = first.deadline;
    return Context(std::shared_ptr<const Node>(std::move(block), &second));
}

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
    return node_->cancel->token();
}

bool Context::WaitUntil(TimePoint until) const {
    std::stop_token tok = StopToken();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_until(l, tok, until, [] { return false; });
    return tok.stop_requested();
}

namespace {

// A child node with its own cancellation below the parent's.
std::pair<std::shared_ptr<detail::CancelNode>, std::shared_ptr<detail::CancelState>> newCancelNode(
    const std::shared_ptr<const detail::Node>& parent, std::optional<TimePoint> deadline) {
    auto node = std::make_shared<detail::CancelNode>(parent ? parent->cancel : nullptr);
    // The state shares the node's ownership.
    std::shared_ptr<detail::CancelState> state(node, &node->state);
    state->deadline = deadline;
    state->self = state;
    node->parent = parent;
    node->cancel = &node->state;
    node->deadline = deadline ? deadline : parent ? parent->deadline : std::nullopt;
    return {node, state};
}

CancelFunc cancelFunc(const std::shared_ptr<detail::CancelState>& state) {
    std::weak_ptr<detail::CancelState> w = state;
    return [w] {
        if (auto s = w.lock()) s->cancel(ContextCanceledErr());
    };
}

// A child node with a deadline of its own when it is earlier than the
// parent's; the deadline, when it has passed by now, ends it at once.
std::pair<std::shared_ptr<detail::CancelNode>, std::shared_ptr<detail::CancelState>> deadlineNode(
    const std::shared_ptr<const detail::Node>& parent, TimePoint deadline, TimePoint now) {
    std::optional<TimePoint> inherited = parent ? parent->deadline : std::nullopt;
    bool own = !inherited || deadline < *inherited;
    auto made = newCancelNode(parent, own ? std::optional(deadline) : std::nullopt);
    if (own && now >= deadline) (void)made.second->error();
    return made;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
    auto [node, state] = newCancelNode(parent.node_, std::nullopt);
    return {Context(std::move(node)), cancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
    auto [node, state] = deadlineNode(parent.node_, deadline, Clock::now());
    return {Context(std::move(node)), cancelFunc(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
    TimePoint now = Clock::now();
    auto [node, state] = deadlineNode(parent.node_, now + timeout, now);
    return {Context(std::move(node)), cancelFunc(state)};
}

TimeoutScope::TimeoutScope(const Context& parent, Duration timeout) {
    TimePoint now = Clock::now();
    ctx_ = Context(deadlineNode(parent.node_, now + timeout, now).first);
}

TimeoutScope::~TimeoutScope() {
    ctx_.node_->cancel->cancel(ContextCanceledErr());
}

Context WithValueAny(const Context& parent, std::type_index type, std::any key, std::any value) {
    return detail::Adopt(parent,
                         std::make_shared<detail::AnyNode>(type, std::move(key), std::move(value)));
}

}  // namespace tarnvale::platform
