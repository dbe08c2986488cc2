// The client of the vq broker: one command connection (authentication,
// heartbeats, bind and unbind) and one data connection (messages both ways)
// to the same broker, dialled again whenever either is lost.
//
//   auto c = govq::NewClient();
//   c->SetNonBlocking(true);
//   c->SetHooks(&owner);
//   if (Err e = c->Creds(host, port, sender, password)) ...
//   if (Err e = c->Connect()) ...
//   c->Publish(govq::NewMessage("logging", "logs.x", payload));
//
// The owner learns of events only through its Hooks. Failures are plain
// texts. The client's threads run until Stop or destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "govq/codec.h"
#include "govq/conn.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace tarnvale::govq {

using Duration = std::chrono::nanoseconds;

class Client;

// The owner's event handlers. Every hook but ErrorLogHook and MessageHook
// runs in the command thread; MessageHook runs in the data thread,
// ErrorLogHook in whichever thread met the error.
class Hooks {
public:
    virtual ~Hooks() = default;
    // After every authentication exchange; err is empty on success.
    virtual void AuthHook(Client& c, const Err& err) = 0;
    virtual void BindHook(Client& c, const BindReq& req) = 0;
    // After every command-connection cycle, failed attempts included.
    virtual void DisconnectHook(Client& c) = 0;
    virtual void ErrorLogHook(Client& c, const std::string& text) = 0;
    // Answers whether it consumed the message; others go to the back queue.
    virtual bool MessageHook(Client& c, Message& m) = 0;
    virtual void StatusHook(Client& c, const std::map<std::string, uint32_t>& status) = 0;
    virtual void UnbindHook(Client& c, const UnbindReq& req) = 0;
};

// What tests change to run in seconds; the defaults are the service's.
struct Options {
    // Redial pauses get a jitter in whole milliseconds between -Jitter+1 and
    // +Jitter; 0 means none.
    std::chrono::milliseconds Jitter{4096};
    // Takes each redial pause (the back-off plus its jitter, when above zero)
    // in place of waiting it out; none: wait, ending early on Stop.
    std::function<void(std::chrono::nanoseconds)> Sleep{};
};

// The longest a command-connection write may stall, and the dial timeout.
inline constexpr Duration kDialTimeout = std::chrono::seconds(2);
// The size of the outgoing and back queues and the publish limit.
inline constexpr size_t kQueueMax = 10000;
// The size of the command request queue.
inline constexpr size_t kCmdQueueMax = 1000;

// A message for the exchange and route (each cut to 127 bytes) carrying
// payload, with 8 random and 8 zero bytes as identifier.
Message NewMessage(std::string_view exchange, std::string_view route, std::string payload);

// A client with the heartbeat interval 1 s; nothing is connected.
std::unique_ptr<Client> NewClient(Options opts = {});

class Client {
public:
    explicit Client(Options opts);
    // Stops and joins every thread at once.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Parses the sender ("user", "user/queue" or "user/queue/type...") and
    // stores the credentials. May succeed once ("Creds already called").
    Err Creds(std::string host, uint16_t port, std::string_view sender, std::string password);
    // The heartbeat interval (at most 1 s) and the dead limit, three times it.
    void SetHeartBeat(Duration interval);
    // Queues a heartbeat request; nothing before Creds.
    void HeartBeat();
    // Starts the command and data threads; never dials itself.
    Err Connect();

    void SetNonBlocking(bool on) { non_blocking_ = on; }
    // The hooks must outlive the client's threads (Stop or destruction).
    void SetHooks(Hooks* hooks) { hooks_ = hooks; }

    // Queues a message. Non-blocking: false when kQueueMax already wait.
    // Blocking: waits for room; false only once the client is stopping.
    bool Publish(Message m);
    // Queue a request for the command connection. They never wait: when the
    // command queue is full a waiting heartbeat request makes room, and
    // otherwise the request is refused (false) and reported. Nothing before
    // Creds.
    bool Bind(BindReq req);
    bool Unbind(UnbindReq req);
    bool Status();

    // Takes an inbound message that no hook consumed.
    std::optional<Message> NextBack();

    // While a connection is authenticated, waits until the queued messages
    // and requests have been written (or drain ends); then ends the
    // connections and joins every thread. Later calls do nothing.
    void Stop(const platform::Context& drain);

    // The text of the most recent error reported.
    std::optional<std::string> Error() const;
    const std::string& User() const { return user_; }
    const std::string& Queue() const { return queue_; }
    const std::string& QueueType() const { return queue_type_; }
    // Messages waiting to be sent.
    size_t Pending() const;
    Duration HeartBeatInterval() const;
    Duration HeartBeatMaxAge() const;

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    void error(const std::string& text);
    bool enqueueCmd(vq_cmd_instr req);

    void worker();
    void worker_loop();
    Err connect_internal(std::shared_ptr<Conn>& conn);
    void command_receiver(std::shared_ptr<Conn> conn);
    Err command_send(Conn& conn, vq_cmd_instr req);
    void handle_hook(const vq_cmd_instr& req);
    Err tick(Conn& conn);

    void postSignal();
    bool takeSignal();
    void data_worker();
    // Runs one data connection to its end; whether it was made, and how long
    // it lasted.
    bool data_worker_loop(uint64_t gen, Duration& lived);
    platform::Result<std::shared_ptr<Conn>> data_connect_internal(uint64_t gen);
    void data_sender(std::shared_ptr<Conn> conn);
    void data_receiver(Conn& conn);
    void pause(Duration& b);

    bool live(uint64_t gen) const;
    void closeData();

    const Options opts_;

    std::string host_;
    uint16_t port_ = 0;
    std::string user_;
    std::string pass_;
    std::string queue_;
    std::string queue_type_;

    mutable std::mutex err_mu_;
    std::optional<std::string> error_;

    // Connections and the broker key; the generation counts authenticated
    // command connections.
    mutable std::mutex conn_mu_;
    vq_rk key_;
    std::shared_ptr<Conn> cmd_conn_;
    std::shared_ptr<Conn> data_conn_;
    std::atomic<uint64_t> cmd_gen_{0};

    std::atomic<bool> stop_{false};
    std::atomic<bool> data_ready_{false};

    mutable std::shared_mutex hb_mu_;
    bool cmd_hb_needed_ = false;
    Duration cmd_hb_interval_{0};
    Duration cmd_hb_max_age_{0};
    TimePoint cmd_hb_last_{};

    bool peermode_ = false;
    const size_t qmaxlen_ = kQueueMax;
    bool non_blocking_ = false;
    bool connected_ = false;
    bool creds_ = false;
    Hooks* hooks_ = nullptr;

    // The command side: the request queue, the requests written and awaiting
    // their replies, the replies read, and whether the reader has ended.
    std::mutex cmd_mu_;
    std::condition_variable cmd_cv_;
    std::deque<vq_cmd_instr> cmdq_;
    bool cmdq_closed_ = false;
    bool cmd_writing_ = false;  // a request other than a heartbeat request
    std::deque<vq_cmd_instr> cx_queue_;
    bool cx_closed_ = true;
    std::deque<vq_cmd_instr> cmds_;
    bool reader_done_ = true;

    // Outgoing messages; inflight counts those a sender has taken and not yet
    // finished writing.
    mutable std::mutex q_mu_;
    std::condition_variable q_cv_;
    std::deque<Message> q_;
    size_t inflight_ = 0;

    std::mutex backq_mu_;
    std::condition_variable backq_cv_;
    std::deque<Message> backq_;

    std::mutex sig_mu_;
    std::condition_variable sig_cv_;
    bool signal_ = false;

    std::mutex stop_mu_;
    bool stopped_ = false;
    std::thread cmd_thread_;
    std::thread data_thread_;
};

}  // namespace tarnvale::govq
