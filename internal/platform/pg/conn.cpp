// One connection: connecting and running a statement through libpq's
// asynchronous interface, waiting in poll on the connection's socket and on
// an eventfd that the end of the context writes to.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "internal/platform/pg/internal.h"

namespace tarnvale::platform::pg {

// How long a cancelled statement may take to end before its connection is
// given up.
static constexpr Duration kCancelGrace = std::chrono::seconds(5);
// The most bytes of statement text a thread keeps for its next statement.
static constexpr size_t kKeptStatementBytes = 64 * 1024;

std::string SQLFailure::Text() const {
    std::string t = severity_.empty() ? std::string("ERROR") : severity_;
    t += ": ";
    t += message_;
    if (!sqlState_.empty()) {
        t += " (SQLSTATE ";
        t += sqlState_;
        t += ")";
    }
    return t;
}

Pool::Conn::Conn() : wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Pool::Conn::~Conn() {
    if (pg) PQfinish(pg);
    if (wakeFd >= 0) close(wakeFd);
}

namespace detail {
namespace {

enum class Wait { Ready, Woken, Timeout, Failed };

// Waits for the socket's events, a write to the wake descriptor or the
// deadline.
Wait waitSocket(int sock, short events, int wakeFd, std::optional<TimePoint> deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return Wait::Timeout;
            timeout = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
        }
        pollfd fds[2] = {{sock, events, 0}, {wakeFd, POLLIN, 0}};
        int n = poll(fds, wakeFd >= 0 ? 2 : 1, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Wait::Failed;
        }
        if (n == 0) continue;  // re-check the deadline
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return Wait::Woken;
        if (fds[0].revents) return Wait::Ready;
    }
}

void drainWake(int fd) {
    uint64_t v;
    while (fd >= 0 && read(fd, &v, sizeof v) > 0) {
    }
}

// Wakes the connection's poll when the context ends.
class Waker {
  public:
    Waker(const Context& ctx, int fd) : poke_{fd, &fired_} {
        std::stop_token tok = ctx.StopToken();
        if (tok.stop_possible()) cb_.emplace(tok, poke_);
    }
    ~Waker() {
        cb_.reset();  // waits for a running callback
        if (fired_.load()) drainWake(poke_.fd);
    }
    // The descriptor to poll beside the socket; -1 for a context that cannot
    // end.
    int fd() const { return cb_ ? poke_.fd : -1; }

  private:
    struct Poke {
        int fd;
        std::atomic<bool>* fired;
        void operator()() const {
            fired->store(true);
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
        }
    };
    std::atomic<bool> fired_{false};
    Poke poke_;
    std::optional<std::stop_callback<Poke>> cb_;
};

std::optional<TimePoint> earlier(std::optional<TimePoint> a, std::optional<TimePoint> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

std::string field(const PGresult* r, int code) {
    const char* v = PQresultErrorField(r, code);
    return v ? std::string(v) : std::string();
}

Err sqlFailure(const PGresult* r) {
    std::string sev = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (sev.empty()) sev = field(r, PG_DIAG_SEVERITY);
    std::string msg = field(r, PG_DIAG_MESSAGE_PRIMARY);
    if (msg.empty()) msg = OneLine(PQresultErrorMessage(r));
    return Err(std::make_shared<SQLFailure>(sev, field(r, PG_DIAG_SQLSTATE), msg,
                                            field(r, PG_DIAG_MESSAGE_DETAIL),
                                            field(r, PG_DIAG_CONSTRAINT_NAME)));
}

// The failure of a call on the connection: a network failure when the
// connection is broken afterwards.
Err connFailure(PGconn* c, Err sqlErr, const std::vector<std::string>& secrets) {
    if (PQstatus(c) == CONNECTION_BAD) {
        std::string text = RedactSecrets(OneLine(PQerrorMessage(c)), secrets);
        if (sqlErr) {
            text = sqlErr.Text() + (text.empty() ? "" : ": " + text);
        } else if (text.empty()) {
            text = "connection to the server lost";
        }
        return Err(std::make_shared<NetworkFailure>(std::move(text), std::move(sqlErr)));
    }
    if (sqlErr) return sqlErr;
    std::string text = RedactSecrets(OneLine(PQerrorMessage(c)), secrets);
    return Err::Text(text.empty() ? "unknown database failure" : text);
}

// Sends the server a cancel request for the connection's statement; true
// when it was delivered by the given time. PQcancel has no time limit of its
// own (it waits for the server to close the cancel connection), so it runs in
// a thread that owns all it touches; one that is still blocked when the time
// comes is left to end by itself, since nothing can interrupt it.
bool requestCancel(PGconn* pg, TimePoint until) {
    PGcancel* cancel = PQgetCancel(pg);
    if (!cancel) return false;
    struct Outcome {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false, sent = false;
    };
    auto out = std::make_shared<Outcome>();
    std::thread t;
    try {
        t = std::thread([out, cancel] {
            char buf[256];
            bool sent = PQcancel(cancel, buf, sizeof buf) == 1;
            PQfreeCancel(cancel);
            std::lock_guard g(out->mu);
            out->sent = sent;
            out->done = true;
            out->cv.notify_all();
        });
    } catch (const std::system_error&) {
        PQfreeCancel(cancel);
        return false;
    }
    std::unique_lock l(out->mu);
    bool done = out->cv.wait_until(l, until, [&] { return out->done; });
    bool sent = out->sent;
    l.unlock();
    if (done) {
        t.join();
    } else {
        t.detach();
    }
    return sent;
}

// After the context ended: asks the server to cancel the statement and waits
// a little for it to end, so that the connection can be used again.
void cancelAndDrain(Pool::Conn& c) {
    TimePoint until = Clock::now() + kCancelGrace;
    if (!requestCancel(c.pg, until)) c.broken = true;
    int sock = PQsocket(c.pg);
    while (!c.broken) {
        if (!PQconsumeInput(c.pg)) {
            c.broken = true;
            break;
        }
        while (!PQisBusy(c.pg)) {
            PGresult* r = PQgetResult(c.pg);
            if (!r) return;
            PQclear(r);
        }
        if (waitSocket(sock, POLLIN, -1, until) != Wait::Ready) c.broken = true;
    }
}

}  // namespace

Result<std::unique_ptr<Pool::Conn>> Connect(const Context& ctx, const ConnParams& p) {
    if (Err e = ctx.Err()) return Fail(e);
    auto c = std::make_unique<Pool::Conn>();
    if (c->wakeFd < 0) return Fail(Err::Text(std::string("eventfd: ") + std::strerror(errno)));
    std::vector<const char*> keys, values;
    for (size_t i = 0; i < p.keys.size(); ++i) {
        keys.push_back(p.keys[i].c_str());
        values.push_back(p.values[i].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    c->pg = PQconnectStartParams(keys.data(), values.data(), 0);
    if (!c->pg) return Fail(Err::Text("unable to allocate a database connection"));

    auto failed = [&](std::string why) -> Err {
        why = RedactSecrets(OneLine(std::move(why)), p.secrets);
        if (why.empty()) why = "unable to connect to the database server";
        // A refusal by the server (authentication, unknown database) is not a
        // network failure; everything else on the way there is.
        if (why.find("FATAL:") != std::string::npos) return Err::Text(std::move(why));
        return Err(std::make_shared<NetworkFailure>(std::move(why)));
    };
    if (PQstatus(c->pg) == CONNECTION_BAD) return Fail(failed(PQerrorMessage(c->pg)));

    std::optional<TimePoint> limit;
    if (p.connectTimeout) limit = Clock::now() + *p.connectTimeout;
    std::optional<TimePoint> deadline = earlier(limit, ctx.Deadline());
    Waker waker(ctx, c->wakeFd);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
        if (st == PGRES_POLLING_OK) break;
        if (st == PGRES_POLLING_FAILED) return Fail(failed(PQerrorMessage(c->pg)));
        short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        Wait w = waitSocket(PQsocket(c->pg), events, waker.fd(), deadline);
        if (Err e = ctx.Err()) return Fail(e);
        if (w == Wait::Timeout && ctx.Deadline() && *ctx.Deadline() <= Clock::now()) {
            return Fail(DeadlineExceededErr());
        }
        if (w == Wait::Timeout) {
            return Fail(Err(std::make_shared<NetworkFailure>(
                "timeout expired while connecting to the database server")));
        }
        if (w == Wait::Failed) return Fail(failed(std::string("poll: ") + std::strerror(errno)));
        if (w == Wait::Woken) {
            drainWake(c->wakeFd);
            continue;
        }
        st = PQconnectPoll(c->pg);
    }
    if (PQsetnonblocking(c->pg, 1) != 0) return Fail(failed(PQerrorMessage(c->pg)));
    c->created = c->idleSince = Clock::now();
    return c;
}

Result<std::shared_ptr<Buffered>> Exec(Pool::Conn& c, const Context& ctx, std::string_view query,
                                       const Args& args, const std::vector<std::string>& secrets) {
    if (Err e = ctx.Err()) return Fail(e);
    // The statement's text ends in a NUL for libpq, which copies it and the
    // arguments into its output buffer at once; the buffers here are the
    // thread's own, so that a statement allocates nothing on its way out.
    thread_local std::string sql;
    thread_local std::vector<const char*> values;
    thread_local std::vector<Oid> types;
    sql.assign(query);
    values.clear();
    types.clear();
    for (const Arg& a : args) {
        values.push_back(a.IsNull() ? nullptr : a.Value()->c_str());
        types.push_back(a.Type());
    }
    Waker waker(ctx, c.wakeFd);
    int sent = PQsendQueryParams(c.pg, sql.c_str(), static_cast<int>(args.size()),
                                 types.empty() ? nullptr : types.data(),
                                 values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
    // A thread keeps no large statement's buffer after it.
    if (sql.capacity() > kKeptStatementBytes) std::string().swap(sql);
    if (!sent) return Fail(connFailure(c.pg, {}, secrets));
    int sock = PQsocket(c.pg);
    std::optional<TimePoint> deadline = ctx.Deadline();
    // The context's end, also when its deadline passed a moment before the
    // context noticed.
    auto ended = [&](Wait w) -> Err {
        Err e = ctx.Err();
        if (!e && w == Wait::Timeout) e = DeadlineExceededErr();
        if (e) cancelAndDrain(c);
        return e;
    };
    for (;;) {
        int f = PQflush(c.pg);
        if (f == 0) break;
        if (f < 0) return Fail(connFailure(c.pg, {}, secrets));
        Wait w = waitSocket(sock, POLLIN | POLLOUT, waker.fd(), deadline);
        if (Err e = ended(w)) return Fail(e);
        if (w == Wait::Ready && !PQconsumeInput(c.pg)) return Fail(connFailure(c.pg, {}, secrets));
        if (w == Wait::Woken) drainWake(c.wakeFd);
    }
    PGresult* keep = nullptr;
    PGresult* failure = nullptr;
    auto clear = [&] {
        if (keep) PQclear(keep);
        if (failure) PQclear(failure);
        keep = failure = nullptr;
    };
    for (;;) {
        bool done = false;
        while (!PQisBusy(c.pg)) {
            PGresult* r = PQgetResult(c.pg);
            if (!r) {
                done = true;
                break;
            }
            switch (PQresultStatus(r)) {
                case PGRES_TUPLES_OK:
                case PGRES_COMMAND_OK:
                case PGRES_EMPTY_QUERY:
                    if (keep) PQclear(keep);
                    keep = r;
                    break;
                case PGRES_FATAL_ERROR:
                    if (failure) {
                        PQclear(r);
                    } else {
                        failure = r;
                    }
                    break;
                default:  // COPY and the like are not supported here
                    PQclear(r);
                    c.broken = true;
                    if (!failure) {
                        clear();
                        return Fail(Err::Text("unsupported kind of statement result"));
                    }
            }
        }
        if (done) break;
        // Nothing complete is buffered: wait for the server before reading.
        Wait w = waitSocket(sock, POLLIN, waker.fd(), deadline);
        if (Err e = ended(w)) {
            clear();
            return Fail(e);
        }
        if (w == Wait::Woken) {
            drainWake(c.wakeFd);
            continue;
        }
        if (w == Wait::Failed) {
            clear();
            c.broken = true;
            return Fail(Err(
                std::make_shared<NetworkFailure>(std::string("poll: ") + std::strerror(errno))));
        }
        if (!PQconsumeInput(c.pg)) {
            Err sqlErr = failure ? sqlFailure(failure) : Err();
            clear();
            c.broken = true;
            return Fail(connFailure(c.pg, sqlErr, secrets));
        }
    }
    if (failure) {
        Err sqlErr = sqlFailure(failure);
        clear();
        if (PQstatus(c.pg) == CONNECTION_BAD) return Fail(connFailure(c.pg, sqlErr, secrets));
        return Fail(sqlErr);
    }
    if (PQstatus(c.pg) == CONNECTION_BAD) {
        clear();
        return Fail(connFailure(c.pg, {}, secrets));
    }
    if (!keep) return Fail(Err::Text("the statement gave no result"));
    return std::make_shared<Buffered>(keep);
}

bool Reusable(const Pool::Conn& c) {
    return !c.broken && PQstatus(c.pg) == CONNECTION_OK &&
           PQtransactionStatus(c.pg) == PQTRANS_IDLE;
}

}  // namespace detail
}  // namespace tarnvale::platform::pg
