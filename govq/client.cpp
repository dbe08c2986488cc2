/*
 * Runs a message client over two broker connections, one for commands and one for message data.
 * Connect starts a thread for each: the command thread dials, authenticates and obtains the key
 * that the data thread then presents on its own connection. While connected, each of them has a
 * helper thread, so that reading and writing go on side by side. Callers only touch bounded
 * queues, and the threads move entries between those queues, the connections and the owner's
 * hooks. Creds must come before Connect, and Stop ends all threads.
 */
#include "govq/client.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarnvale::govq {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The redial back-off starts here, grows by a sixteenth per failed pass and
// stops growing once it reaches the ceiling.
constexpr Duration kBackoffStart = 16ms;
constexpr Duration kBackoffCeiling = 1s;
// A data connection that lasted this long counts as healthy: redialling
// after its loss starts without a pause.
constexpr Duration kStableData = kBackoffCeiling;
// The command request queue's partner, the requests awaiting replies, and the
// replies read ahead of the command thread.
constexpr size_t kPendingMax = 10;
constexpr size_t kRepliesMax = 10;
// One write of the sender takes at most this many messages or bytes.
constexpr size_t kBatchMessages = 64;
constexpr size_t kBatchBytes = 1 << 20;
// Waits that also watch a connection's state look again this often.
constexpr auto kSlice = 100ms;

// The redial jitter's generator, seeded once per process with the Unix time
// times the process identifier.
std::mutex rngM;
// Callers hold rngM while they use the returned generator, since drawing a number changes its
// state.
std::mt19937& rng() {
    static std::mt19937 g(static_cast<uint32_t>(std::time(nullptr)) *
                          static_cast<uint32_t>(getpid()));
    return g;
}
uint32_t rand31() {
    std::lock_guard lk(rngM);
    // Dropping the lowest bit leaves a value from 0 to 2^31 - 1.
    return rng()() >> 1;
}

// The general source for identifiers and queue names.
uint64_t randomBits() {
    // Made at a thread's first call: its 2.5 kB would otherwise be set up
    // with every thread of the process.
    thread_local std::unique_ptr<std::mt19937_64> g;
    if (!g) g = std::make_unique<std::mt19937_64>(std::random_device{}());
    return (*g)();
}

std::string shortHostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and its last byte is never offered to gethostname, so even a name
    // cut short stays terminated. A name such as "web1.example.org" is returned as "web1".
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
    std::string h(buf);
    return h.substr(0, h.find('.'));
}

}  // namespace

Message NewMessage(std::string_view exchange, std::string_view route, std::string payload) {
    Message m;
    m.Exchange.Set(exchange);
    m.Route.Set(route);
    m.Payload = std::move(payload);
    // The message identifier is eight random bytes copied in the machine's own byte order. No
    // counter is shared between threads, so uniqueness rests on chance alone.
    uint64_t r = randomBits();
    std::memcpy(m.Sender_msgid.data(), &r, sizeof r);
    return m;
}

std::unique_ptr<Client> NewClient(Options opts) { return std::make_unique<Client>(std::move(opts)); }

Client::Client(Options opts) : opts_(std::move(opts)) { SetHeartBeat(1s); }

// The context is cancelled beforehand, so this Stop asks for no time to drain. An owner who wants
// queued messages delivered calls Stop with a live context first, after which this call returns at
// once.
Client::~Client() {
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    cancel();
    Stop(ctx);
}

// Splits sender at its first two slashes into user, queue and queue type. "alice/jobs/disk" gives
// user "alice", queue "jobs" and type "disk", while "alice/jobs" gets the type "mem". A sender
// without a slash gets a generated queue name made of host, process identifier and eight random
// hex digits, so that two clients in one process do not normally share a queue.
Err Client::Creds(std::string host, uint16_t port, std::string_view sender, std::string password) {
    if (!user_.empty()) return Err::Text("Creds already called");
    size_t p1 = sender.find('/');
    if (p1 == std::string_view::npos) {
        user_ = std::string(sender);
        queue_ = fmt::format("q-{}-{}-{:08x}", shortHostName(), getpid(),
                             static_cast<uint32_t>(randomBits()));
        queue_type_.clear();
    } else {
        user_ = std::string(sender.substr(0, p1));
        std::string_view rest = sender.substr(p1 + 1);
        size_t p2 = rest.find('/');
        queue_ = std::string(rest.substr(0, p2));
        queue_type_ = p2 == std::string_view::npos ? "" : std::string(rest.substr(p2 + 1));
    }
    if (queue_type_.empty()) queue_type_ = "mem";
    pass_ = std::move(password);
    host_ = std::move(host);
    port_ = port;
    creds_ = true;
    return {};
}

void Client::SetHeartBeat(Duration interval) {
    {
        std::unique_lock lk(hb_mu_);
        // A zero interval would tick without pause.
        cmd_hb_interval_ = std::clamp<Duration>(interval, 1ms, 1s);
        // Three intervals may pass before silence counts as a dead connection. A request for 5s is
        // cut to 1s and so gives 3s, and a request for zero becomes 1ms and gives 3ms.
        cmd_hb_max_age_ = 3 * cmd_hb_interval_;
    }
    // The lock has to be released by now, because HeartBeat reads the interval under the same
    // mutex. Without a live connection nothing is queued here, as connect_internal requests
    // heartbeats itself.
    if (data_ready_) HeartBeat();
}

Duration Client::HeartBeatInterval() const {
    std::shared_lock lk(hb_mu_);
    return cmd_hb_interval_;
}

Duration Client::HeartBeatMaxAge() const {
    std::shared_lock lk(hb_mu_);
    return cmd_hb_max_age_;
}

void Client::HeartBeat() {
    if (!creds_) return;
    vq_cmd_instr req;
    req.protoCommand = vq_PROTO_HBREQ;
    req.Interval = HeartBeatInterval();
    enqueueCmd(std::move(req));
}

bool Client::Bind(BindReq r) {
    if (!creds_) return false;
    vq_cmd_instr req;
    req.protoCommand = vq_PROTO_BINDREQ;
    req.Bind = std::move(r);
    return enqueueCmd(std::move(req));
}

bool Client::Unbind(UnbindReq r) {
    if (!creds_) return false;
    vq_cmd_instr req;
    req.protoCommand = vq_PROTO_UNBINDREQ;
    req.Unbind = r;
    return enqueueCmd(std::move(req));
}

bool Client::Status() {
    if (!creds_) return false;
    vq_cmd_instr req;
    req.protoCommand = vq_PROTO_STATUSREQ;
    return enqueueCmd(std::move(req));
}

// Queues a request for the command thread and never blocks. True means accepted, not written: the
// request may wait through a reconnect. False means that the client is stopping or the queue is
// full of requests that cannot give way.
bool Client::enqueueCmd(vq_cmd_instr req) {
    std::unique_lock lk(cmd_mu_);
    if (cmdq_closed_) return false;
    if (cmdq_.size() >= kCmdQueueMax) {
        // Queued heartbeat requests all ask for the same thing, so one of them
        // gives way; nothing ever waits for room here, since the command
        // thread itself queues requests.
        auto hb = std::find_if(cmdq_.begin(), cmdq_.end(), [](const vq_cmd_instr& c) {
            return c.protoCommand == vq_PROTO_HBREQ;
        });
        if (hb == cmdq_.end()) {
            // The lock is released before reporting, since the error hook may itself queue a
            // request and would otherwise deadlock.
            lk.unlock();
            error(fmt::format("client command queue full: {} dropped",
                              describe(std::optional<vq_cmd_instr>(std::move(req)))));
            return false;
        }
        // A heartbeat request is already waiting, so a second one would add nothing and counts as
        // accepted. Any other request takes the place of the waiting heartbeat request instead.
        if (req.protoCommand == vq_PROTO_HBREQ) return true;
        cmdq_.erase(hb);
    }
    cmdq_.push_back(std::move(req));
    lk.unlock();
    cmd_cv_.notify_all();
    return true;
}

Err Client::Connect() {
    if (user_.empty()) {
        error("Creds must be called before Connect");
        return Err::Text("Creds must be called before Connect");
    }
    if (connected_) {
        error("Already connected");
        return Err::Text("Already connected");
    }
    connected_ = true;
    cmd_thread_ = std::thread([this] { worker(); });
    data_thread_ = std::thread([this] { data_worker(); });
    return {};
}

// Appends a message for data_sender. In blocking mode a full queue holds the caller until a batch
// is taken or the client stops, and in non-blocking mode it gives false at once. True says only
// that the message was queued, since a failed write later loses it.
bool Client::Publish(Message m) {
    std::unique_lock lk(q_mu_);
    if (non_blocking_) {
        if (q_.size() >= qmaxlen_) return false;
    } else {
        q_cv_.wait(lk, [&] { return q_.size() < qmaxlen_ || stop_; });
        if (stop_) return false;
    }
    q_.push_back(std::move(m));
    lk.unlock();
    q_cv_.notify_all();
    return true;
}

// Gives the oldest message that MessageHook did not take, or nothing when there is none; it does
// not wait. The notification tells data_receiver that there is room again.
std::optional<Message> Client::NextBack() {
    std::lock_guard lk(backq_mu_);
    if (backq_.empty()) return std::nullopt;
    Message m = std::move(backq_.front());
    backq_.pop_front();
    backq_cv_.notify_all();
    return m;
}

// Counts the batch being written as well as the queue. Both are read under one lock, so a message
// on its way from one to the other is not missed.
size_t Client::Pending() const {
    std::lock_guard lk(q_mu_);
    return q_.size() + inflight_;
}

std::optional<std::string> Client::Error() const {
    std::lock_guard lk(err_mu_);
    return error_;
}

void Client::error(const std::string& text) {
    {
        std::lock_guard lk(err_mu_);
        error_ = text;
    }
    // The teardown's own failures are no news to the owner.
    if (hooks_ && !stop_) hooks_->ErrorLogHook(*this, text);
}

// First waits for queued work to be written, for as long as the connection is authenticated and
// drain allows, then wakes and joins both threads. Only the first call does anything. It must not
// be called from a hook, because hooks run on the threads that are joined here.
void Client::Stop(const platform::Context& drain) {
    {
        std::lock_guard lk(stop_mu_);
        if (stopped_) return;
        stopped_ = true;
    }
    if (connected_) {
        // Heartbeat requests need no delivery; binds, unbinds and messages do.
        auto drained = [&] {
            bool idle = false;
            {
                std::lock_guard lk(cmd_mu_);
                idle = !cmd_writing_ &&
                       std::all_of(cmdq_.begin(), cmdq_.end(), [](const vq_cmd_instr& c) {
                           return c.protoCommand == vq_PROTO_HBREQ;
                       });
            }
            return idle && Pending() == 0;
        };
        // Nothing gets written while no connection is authenticated.
        while (data_ready_ && !drained() && !drain.WaitFor(10ms)) {
        }
    }
    // The flag is set before each mutex below is taken and released, even where the block is
    // otherwise empty. A thread that has tested its wait condition but is not yet asleep holds
    // that mutex, so without this step it could miss the notification and sleep on.
    stop_ = true;
    {
        std::lock_guard lk(cmd_mu_);
        cmdq_closed_ = true;
    }
    cmd_cv_.notify_all();
    { std::lock_guard lk(q_mu_); }
    q_cv_.notify_all();
    { std::lock_guard lk(sig_mu_); }
    sig_cv_.notify_all();
    { std::lock_guard lk(backq_mu_); }
    backq_cv_.notify_all();
    {
        // Closing the connections ends reads and writes that no condition variable can wake.
        // connect_internal and data_connect_internal test stop_ under this same mutex, so a
        // connection made at this moment is either seen here or given up there.
        std::lock_guard lk(conn_mu_);
        if (cmd_conn_) cmd_conn_->Close();
        if (data_conn_) data_conn_->Close();
    }
    if (cmd_thread_.joinable()) cmd_thread_.join();
    if (data_thread_.joinable()) data_thread_.join();
}

// Tells whether the command connection numbered gen is still the authenticated one. data_ready_
// alone would also be true for a successor, whose key differs.
bool Client::live(uint64_t gen) const { return data_ready_ && cmd_gen_ == gen; }

void Client::closeData() {
    {
        std::lock_guard lk(conn_mu_);
        if (data_conn_) data_conn_->Close();
    }
    q_cv_.notify_all();
}

// ---- command side ----

void Client::worker() {
    // DisconnectHook follows a failed attempt to connect as well as the loss of a working
    // connection. There is no pause in this loop: the wait in postSignal holds it back while the
    // data thread backs off.
    while (!stop_) {
        worker_loop();
        if (stop_) break;
        if (hooks_) hooks_->DisconnectHook(*this);
        closeData();
    }
    closeData();
}

Err Client::connect_internal(std::shared_ptr<Conn>& conn) {
    auto dialed = Conn::Dial(host_, port_, kDialTimeout, true, stop_);
    if (!dialed) return dialed.error();
    // Handed to the caller before anything else can fail, so that worker_loop can close it on
    // every later error.
    conn = *dialed;
    {
        std::lock_guard lk(conn_mu_);
        if (stop_) return Err::Text("client stopped");
        cmd_conn_ = conn;
    }
    // A broker that stops reading, or never answers the authentication, must
    // not hold the command thread longer than a missing heartbeat would.
    Duration stall = std::max(HeartBeatMaxAge(), kDialTimeout);
    conn->SetWriteStall(stall);
    conn->SetReadStall(stall);
    if (Err e = vq_write_uint32(*conn, vq_PROTO_CMD_MODE)) return e;

    vq_rk key;
    Err auth = do_auth(*conn, *conn, AuthCreds{user_, queue_, queue_type_, pass_}, key,
                       [this](const std::string& text) {
                           if (hooks_ && !stop_) hooks_->ErrorLogHook(*this, text);
                       });
    // Silence between replies is normal once authentication is over, so reads are no longer timed.
    // From here tick judges the connection by its heartbeats.
    conn->SetReadStall(Duration::zero());
    if (!auth) {
        std::lock_guard lk(conn_mu_);
        key_ = key;
        // The number goes up before data_ready_ is set. In the other order, live could briefly
        // accept the previous connection's number.
        ++cmd_gen_;
        data_ready_ = true;
    }
    // Like its other reports, a stop's own failure is no news to the owner.
    if (hooks_ && !(auth && stop_)) hooks_->AuthHook(*this, auth);
    HeartBeat();
    return auth;
}

void Client::worker_loop() {
    std::shared_ptr<Conn> conn;
    if (Err e = connect_internal(conn)) {
        if (conn) conn->Close();
        {
            std::lock_guard lk(conn_mu_);
            cmd_conn_.reset();
        }
        error(e.Text());
        postSignal();
        return;
    }
    {
        // Replies and awaiting requests belong to the previous connection and are dropped. cmdq_
        // is deliberately left out, so requests queued while disconnected go out on this
        // connection.
        std::lock_guard lk(cmd_mu_);
        cx_queue_.clear();
        cx_closed_ = false;
        cmds_.clear();
        reader_done_ = false;
    }
    std::thread reader([this, conn] { command_receiver(conn); });
    // Wakes the data thread after success and failure alike. After a failure it finds nothing to
    // connect to, but it still runs its back-off, which is what spaces out the attempts here.
    postSignal();

    auto eligible = [&] {
        // A request that awaits a reply goes out only while there is room to
        // remember it; heartbeat requests get none.
        return !cmdq_.empty() &&
               (cmdq_.front().protoCommand == vq_PROTO_HBREQ || cx_queue_.size() < kPendingMax);
    };
    std::string failure;
    std::unique_lock lk(cmd_mu_);
    auto next = Clock::now() + HeartBeatInterval();
    for (;;) {
        cmd_cv_.wait_until(lk, next,
                           [&] { return stop_ || !cmds_.empty() || reader_done_ || eligible(); });
        if (stop_) {
            if (cmdq_closed_) failure = "client command queue closed";
            break;
        }
        if (Clock::now() >= next) {
            lk.unlock();
            // Counted from now and not from the missed time, so a long hook is followed by one
            // tick and not by a burst of them.
            next = Clock::now() + HeartBeatInterval();
            Err e = tick(*conn);
            lk.lock();
            if (e) {
                failure = e.Text();
                break;
            }
            continue;
        }
        if (!cmds_.empty()) {
            vq_cmd_instr req = std::move(cmds_.front());
            cmds_.pop_front();
            // Hooks run without cmd_mu_, so they may queue further requests, and the reader can go
            // on storing replies meanwhile.
            lk.unlock();
            cmd_cv_.notify_all();
            handle_hook(req);
            lk.lock();
            continue;
        }
        // Tested after cmds_, so that replies read before the connection ended still reach their
        // hooks.
        if (reader_done_) {
            failure = "reading on command channel terminated";
            break;
        }
        if (eligible()) {
            vq_cmd_instr req = std::move(cmdq_.front());
            cmdq_.pop_front();
            if (req.protoCommand != vq_PROTO_HBREQ) {
                // Remembered before it is written, because the reader may receive the reply before
                // command_send has returned. Replies carry on in the order of this queue.
                cx_queue_.push_back(req);
                // Taken from the queue but not yet written: Stop still waits.
                cmd_writing_ = true;
            }
            lk.unlock();
            Err e = command_send(*conn, std::move(req));
            lk.lock();
            cmd_writing_ = false;
            if (e) {
                failure = e.Text();
                break;
            }
        }
    }
    // Releases a reader that waits for room in cmds_. Closing the connection would not wake it,
    // and the join below would then never return.
    cx_closed_ = true;
    lk.unlock();
    cmd_cv_.notify_all();
    // The cause is reported before the failed reads that closing the
    // connection brings about.
    if (!failure.empty()) error(failure);
    conn->Close();
    data_ready_ = false;
    q_cv_.notify_all();
    reader.join();
    {
        std::lock_guard clk(conn_mu_);
        cmd_conn_.reset();
    }
}

// Does nothing until command_receiver has seen a first heartbeat, so a broker that sends none is
// not declared dead. After that each call writes one and fails if the last one received is too
// old.
Err Client::tick(Conn& conn) {
    bool needed = false;
    {
        std::shared_lock lk(hb_mu_);
        needed = cmd_hb_needed_;
    }
    if (!needed) return {};
    if (Err e = vq_write_hb(conn)) return e;
    std::shared_lock lk(hb_mu_);
    if (Clock::now() - cmd_hb_last_ > cmd_hb_max_age_) return Err::Text("dead: missing heartbeat");
    return {};
}

Err Client::command_send(Conn& conn, vq_cmd_instr req) {
    if (Err e = vq_write_cmd(conn, req)) return e;
    if (req.protoCommand == vq_PROTO_HBREQ) {
        std::unique_lock lk(hb_mu_);
        cmd_hb_interval_ = req.Interval;
        // Age is measured from this request, so time spent before it, such as a reconnect, does
        // not count as missing heartbeats.
        cmd_hb_last_ = Clock::now();
    }
    return {};
}

void Client::handle_hook(const vq_cmd_instr& req) {
    if (!hooks_) return;
    switch (req.protoCommand) {
        case vq_PROTO_UNBINDREQ:
            hooks_->UnbindHook(*this, req.Unbind);
            break;
        case vq_PROTO_BINDREQ:
            hooks_->BindHook(*this, req.Bind);
            break;
        case vq_PROTO_STATUSREQ:
            hooks_->StatusHook(*this, req.Status);
            break;
        default:
            break;
    }
}

void Client::command_receiver(std::shared_ptr<Conn> conn) {
    BufReader br(*conn);
    std::optional<vq_cmd_instr> held;
    // Hands the oldest awaiting request to the reply parser, which frees a place for worker_loop
    // to send another. False comes only when the queue is empty and the connection is being torn
    // down; true with nothing handed over means that no request was waiting.
    auto take = [this](std::optional<vq_cmd_instr>& into) {
        std::lock_guard lk(cmd_mu_);
        if (!cx_queue_.empty()) {
            into = std::move(cx_queue_.front());
            cx_queue_.pop_front();
            cmd_cv_.notify_all();
            return true;
        }
        return !cx_closed_;
    };
    for (;;) {
        vq_reply rep;
        if (Err e = vq_read_reply(br, held, take, rep)) {
            error(e.Text());
            break;
        }
        if (rep.closed) break;
        if (rep.heartbeat) {
            std::unique_lock lk(hb_mu_);
            cmd_hb_last_ = Clock::now();
            cmd_hb_needed_ = true;
            continue;
        }
        if (!rep.done) continue;
        std::unique_lock lk(cmd_mu_);
        // With ten replies unhandled the reader stops reading, which pushes back on the broker
        // instead of growing memory.
        cmd_cv_.wait(lk, [&] { return cmds_.size() < kRepliesMax || stop_ || cx_closed_; });
        if (stop_ || cx_closed_) break;
        cmds_.push_back(std::move(*rep.done));
        lk.unlock();
        cmd_cv_.notify_all();
    }
    {
        std::lock_guard lk(cmd_mu_);
        reader_done_ = true;
    }
    cmd_cv_.notify_all();
}

// ---- data side ----

void Client::postSignal() {
    std::unique_lock lk(sig_mu_);
    sig_cv_.wait(lk, [&] { return !signal_ || stop_; });
    if (stop_) return;
    signal_ = true;
    lk.unlock();
    sig_cv_.notify_all();
}

bool Client::takeSignal() {
    std::unique_lock lk(sig_mu_);
    sig_cv_.wait(lk, [&] { return signal_ || stop_; });
    if (stop_) return false;
    signal_ = false;
    lk.unlock();
    sig_cv_.notify_all();
    return true;
}

// Waits for the back-off b plus jitter, then raises b for the next call. A zero b means no wait
// this time: it becomes 16ms and then 17ms, so the next call waits about 17ms.
void Client::pause(Duration& b) {
    if (b > Duration::zero()) {
        Duration j{0};
        if (auto span = opts_.Jitter.count(); span > 0) {
            // The offset lies above -span and reaches up to span. With a count of 5 the remainder
            // is 0 to 9 and the offset -4 to 5 ms.
            j = std::chrono::milliseconds(span - static_cast<int64_t>(rand31() % (2 * span)));
        }
        if (b + j > Duration::zero()) {
            if (opts_.Sleep) {
                opts_.Sleep(b + j);
            } else {
                std::unique_lock lk(sig_mu_);
                // Only stop_ ends this wait early. A new signal uses the same condition variable
                // but must not cut the back-off short.
                sig_cv_.wait_for(lk, b + j, [&] { return stop_.load(); });
            }
        }
    } else {
        b = kBackoffStart;
    }
    // The test comes before the growth, so b can end slightly above the ceiling, though below
    // 1.0625s.
    if (b < kBackoffCeiling) b += b / 16;
}

void Client::data_worker() {
    Duration b{0};
    while (!stop_ && takeSignal()) {
        uint64_t gen = cmd_gen_;
        // After the first pass, dial again for as long as the same command
        // connection stays authenticated, so that losing the data connection
        // alone does not stop the outgoing stream.
        for (bool redial = false;; redial = true) {
            bool made = false;
            Duration lived{0};
            if (redial ? live(gen) : data_ready_.load()) made = data_worker_loop(gen, lived);
            if (stop_) break;
            // The first connection after a signal clears the back-off however short its life, so
            // one quick redial is free. Later ones must last a second: if a redial ends after
            // 200ms, b stays and keeps growing, which stops a tight loop against a broker that
            // drops data connections.
            if (made && (!redial || lived >= kStableData)) b = Duration::zero();
            pause(b);
            if (stop_ || !live(gen)) break;
        }
    }
}

platform::Result<std::shared_ptr<Conn>> Client::data_connect_internal(uint64_t gen) {
    std::shared_ptr<Conn> cmd;
    vq_rk key;
    {
        std::lock_guard lk(conn_mu_);
        data_conn_.reset();
        cmd = cmd_conn_;
        // Key and connection are copied under one lock, so that they belong together. Dialling
        // then happens without the lock, which would otherwise hold up Stop and closeData.
        key = key_;
    }
    if (!cmd) return platform::Fail(Err::Text("no cmd connection"));
    auto dialed = Conn::Dial(host_, port_, kDialTimeout, false, stop_);
    if (!dialed) return dialed;
    std::shared_ptr<Conn> conn = *dialed;
    Err e = vq_write_uint32(*conn, peermode_ ? vq_PROTO_PEER_MODE : vq_PROTO_DATA_MODE);
    if (!e) e = vq_write_short_cmd(*conn, key.View());
    if (e) {
        conn->Close();
        return platform::Fail(e);
    }
    std::lock_guard lk(conn_mu_);
    // The command connection may have gone while this one was dialled; the
    // command thread closes only the data connection it can see.
    if (stop_ || !live(gen) || cmd_conn_ != cmd) {
        conn->Close();
        return platform::Fail(Err::Text("no cmd connection"));
    }
    data_conn_ = conn;
    return conn;
}

// Reads on the calling thread and writes on a second one until either side ends the connection.
// Gives false if none was made; otherwise lived tells data_worker how long it held.
bool Client::data_worker_loop(uint64_t gen, Duration& lived) {
    auto r = data_connect_internal(gen);
    if (!r) {
        error(r.error().Text());
        return false;
    }
    std::shared_ptr<Conn> conn = *r;
    auto start = Clock::now();
    std::thread sender([this, conn] { data_sender(conn); });
    data_receiver(*conn);
    // The sender watches the closed state, so closing has to come before the notification and the
    // join, or it would wait on an empty queue.
    conn->Close();
    q_cv_.notify_all();
    sender.join();
    lived = Clock::now() - start;
    std::lock_guard lk(conn_mu_);
    if (data_conn_ == conn) data_conn_.reset();
    return true;
}

void Client::data_sender(std::shared_ptr<Conn> conn) {
    std::vector<Message> batch;
    std::string head;
    std::vector<iovec> iov;
    std::vector<size_t> ends;
    for (;;) {
        {
            std::unique_lock lk(q_mu_);
            auto idle = [&] { return q_.empty() && !stop_ && !conn->Closed() && data_ready_; };
            while (idle()) q_cv_.wait_for(lk, kSlice);
            // Messages still in q_ stay there and go out over the next data connection.
            if (stop_ || conn->Closed() || !data_ready_) return;
            size_t bytes = 0;
            // The byte count is tested before each message is taken and covers payloads only. The
            // last message may therefore pass the mark, and a single payload larger than 1 MiB
            // still goes out.
            while (!q_.empty() && batch.size() < kBatchMessages && bytes < kBatchBytes) {
                bytes += q_.front().Payload.size();
                batch.push_back(std::move(q_.front()));
                q_.pop_front();
            }
            // Set under the lock that emptied the queue, so Pending never shows zero while this
            // batch is unwritten and Stop does not end its drain too soon.
            inflight_ = batch.size();
        }
        q_cv_.notify_all();
        head.clear();
        ends.clear();
        for (const Message& m : batch) {
            vq_append_msg_head(head, m, peermode_);
            ends.push_back(head.size());
        }
        iov.clear();
        size_t from = 0;
        for (size_t i = 0; i < batch.size(); ++i) {
            // Pointers into head are taken only now that all heads are appended, since appending
            // can move the string's memory. With heads of 40 and 44 bytes, ends holds 40 and 84,
            // and the second slice starts at 40 with length 44.
            iov.push_back({head.data() + from, ends[i] - from});
            if (!batch[i].Payload.empty()) {
                iov.push_back({batch[i].Payload.data(), batch[i].Payload.size()});
            }
            from = ends[i];
        }
        Err e = conn->WriteV(iov.data(), static_cast<int>(iov.size()));
        batch.clear();
        {
            std::lock_guard lk(q_mu_);
            inflight_ = 0;
        }
        q_cv_.notify_all();
        // A message whose write failed is lost with its connection.
        if (e) {
            conn->Close();
            return;
        }
    }
}

void Client::data_receiver(Conn& conn) {
    BufReader br(conn);
    while (data_ready_ && !stop_) {
        Message m;
        if (Err e = vq_read_msg(br, m)) {
            // Closed before the report, so the sender takes nothing more for
            // a connection that is already gone.
            conn.Close();
            q_cv_.notify_all();
            error(e.Text());
            return;
        }
        // A hook that returns true has dealt with the message. Otherwise it is kept for NextBack,
        // and once qmaxlen_ messages are waiting there, reading from the broker stops until one is
        // fetched.
        if (hooks_ && hooks_->MessageHook(*this, m)) continue;
        std::unique_lock lk(backq_mu_);
        while (backq_.size() >= qmaxlen_ && !stop_ && !conn.Closed()) {
            backq_cv_.wait_for(lk, kSlice);
        }
        if (stop_ || conn.Closed()) return;
        backq_.push_back(std::move(m));
    }
}

}  // namespace tarnvale::govq
