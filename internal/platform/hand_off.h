// HandOff: a bounded queue from any number of producer threads to consumers
// that take what waits in one piece. A producer adds its item to a list with
// one atomic exchange and counts it with another, never taking a lock while
// there is room; a consumer takes the whole list at once. Items come out in
// the order in which they were added (one producer's in its own order).
//
// How consumers wait and are woken is the user's business: it tells them
// apart by what Push returns, and Push and Empty are sequentially consistent,
// so a consumer that sets a sequentially consistent flag before it checks
// Empty, and a producer that reads the flag after its Push, never both miss
// each other (the consumer sees the item, or the producer sees the flag).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace tarnvale::platform {

template <class T>
class HandOff {
public:
    // A capacity of 0 is taken as 1.
    explicit HandOff(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
    ~HandOff() { destroy(head_.exchange(nullptr)); }
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;

    struct Pushed {
        bool ok = false;     // added; false once closed (the item is dropped)
        bool first = false;  // nothing waited to be taken just before
        size_t queued = 0;   // counted items, this one included, just after it was counted
    };

    // Adds v, waiting while capacity items are counted. With force it
    // neither waits nor is refused after Close (for a consumer's own items,
    // which it must not wait to make room for).
    Pushed Push(T&& v, bool force = false) {
        Node* n = new Node{std::move(v), nullptr};
        Pushed p;
        if (!reserve(force, p.queued)) {
            delete n;
            return p;
        }
        Node* old = head_.load(std::memory_order_relaxed);
        do {
            n->next = old;
        } while (!head_.compare_exchange_weak(old, n, std::memory_order_seq_cst,
                                              std::memory_order_relaxed));
        p.ok = true;
        p.first = old == nullptr;
        return p;
    }

    // Moves every item added so far to the end of out (push_back), in the
    // order in which they were added; the number moved. They stay counted
    // until Release. Safe from several threads at once (each gets its own).
    template <class Out>
    size_t Collect(Out& out) {
        Node* n = head_.exchange(nullptr, std::memory_order_seq_cst);
        if (!n) return 0;
        // The list holds the newest first: turn it around.
        Node* prev = nullptr;
        while (n) {
            Node* next = n->next;
            n->next = prev;
            prev = n;
            n = next;
        }
        size_t k = 0;
        for (n = prev; n;) {
            out.push_back(std::move(n->value));
            Node* next = n->next;
            delete n;
            n = next;
            ++k;
        }
        return k;
    }

    // Stops counting k taken items, making room for waiting producers.
    void Release(size_t k) {
        if (k == 0) return;
        count_.fetch_sub(k, std::memory_order_seq_cst);
        if (blocked_.load(std::memory_order_seq_cst) > 0) {
            { std::lock_guard lk(mu_); }
            notFull_.notify_all();
        }
    }

    // Producers waiting for room return, and later pushes are refused
    // (but forced ones).
    void Close() {
        closed_.store(true, std::memory_order_seq_cst);
        { std::lock_guard lk(mu_); }
        notFull_.notify_all();
    }

    // Nothing waits to be collected (counted items may still be on their way
    // in: see Counted).
    bool Empty() const { return head_.load(std::memory_order_seq_cst) == nullptr; }
    // Items counted and not released: added and not yet taken, or being added.
    size_t Counted() const { return count_.load(std::memory_order_seq_cst); }
    bool Closed() const { return closed_.load(std::memory_order_seq_cst); }
    // Producers waiting for room.
    size_t Blocked() const { return blocked_.load(std::memory_order_seq_cst); }
    size_t Capacity() const { return cap_; }

private:
    struct Node {
        T value;
        Node* next;
    };

    static void destroy(Node* n) {
        while (n) delete std::exchange(n, n->next);
    }

    // Counts one item; false when closed. queued is the count with it.
    bool reserve(bool force, size_t& queued) {
        if (force) {
            queued = count_.fetch_add(1, std::memory_order_seq_cst) + 1;
            return true;
        }
        for (;;) {
            size_t c = count_.load(std::memory_order_relaxed);
            while (c < cap_) {
                if (count_.compare_exchange_weak(c, c + 1, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
                    // Counted before the check, so a consumer that sees the
                    // queue closed and nothing counted knows none is coming.
                    if (closed_.load(std::memory_order_seq_cst)) {
                        Release(1);
                        return false;
                    }
                    queued = c + 1;
                    return true;
                }
            }
            std::unique_lock lk(mu_);
            blocked_.fetch_add(1, std::memory_order_seq_cst);
            notFull_.wait(lk, [&] {
                return closed_.load(std::memory_order_seq_cst) ||
                       count_.load(std::memory_order_seq_cst) < cap_;
            });
            blocked_.fetch_sub(1, std::memory_order_seq_cst);
            if (closed_.load(std::memory_order_seq_cst)) return false;
        }
    }

    const size_t cap_;
    // The newest item first; the producers' one shared line, with the count.
    alignas(64) std::atomic<Node*> head_{nullptr};
    std::atomic<size_t> count_{0};
    alignas(64) std::atomic<bool> closed_{false};
    std::atomic<size_t> blocked_{0};
    std::mutex mu_;  // for producers waiting for room
    std::condition_variable notFull_;
};

}  // namespace tarnvale::platform
