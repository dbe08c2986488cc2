// The Server record: construction, accessors and the database step.
#include "internal/server/server.h"

#include <chrono>

#include "internal/config/config.h"
#include "internal/logger/log.h"
#include "internal/sqldb/sqldb.h"
#include "internal/stats/telemetry.h"
#include "internal/vq/vq.h"

namespace tarnvale::server {

namespace {

// The vq client in the host's interface.
class vqClient final : public VQClient {
public:
    explicit vqClient(std::shared_ptr<vq::Client> c) : c_(std::move(c)) {}
    void Close() override { c_->Close(); }

private:
    std::shared_ptr<vq::Client> c_;
};

}  // namespace

// Blanks in a row are not merged: "a  b" gives "a", "" and "b". A trailing blank gives a last
// empty entry and an empty value gives one empty entry, so the result always holds at least one.
std::vector<std::string> SplitAddresses(std::string_view value) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t blank = value.find(' ', start);
        if (blank == std::string_view::npos) {
            out.emplace_back(value.substr(start));
            return out;
        }
        out.emplace_back(value.substr(start, blank - start));
        start = blank + 1;
    }
}

void fillParts(Parts& p);  // wiring.cpp

Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<logger::Logger> log,
                                          std::shared_ptr<logger::Logger> alog, Parts parts) {
    if (!log) log = std::make_shared<logger::NullLog>();
    if (!alog) alog = std::make_shared<logger::NullLog>();
    // Must come before the call of parts_.NewVQ below, since calling an empty std::function
    // throws.
    fillParts(parts);
    std::shared_ptr<Server> s(new Server());
    s->parts_ = std::move(parts);
    s->addr_ = SplitAddresses(config::ServerAddress());
    s->health_ = 200;
    s->log_ = log;
    s->alog_ = alog;

    std::shared_ptr<vq::Client> vqc = s->parts_.NewVQ(log);
    if (vqc) s->vqc_ = std::make_shared<vqClient>(vqc);

    Duration idle = std::chrono::seconds(30);
    // A configured zero keeps the 30 seconds; any other value, say 5 seconds, becomes both the
    // idle and the header-read limit.
    if (Duration t = config::ServerIdleTimeout(); t != Duration::zero()) idle = t;
    s->idle_ = idle;
    s->srv_ = std::make_unique<httpserver::Server>(
        httpserver::Options{.IdleTimeout = idle, .ReadHeaderTimeout = idle});

    if (auto* l = dynamic_cast<logger::Log*>(log.get())) l->SetVQ(vqc);
    auto tel = stats::NewTelemetry(log, vqc);
    if (!tel) {
        // The caller may go on using the log after this failure, so the log lets go of the client
        // before the client is closed.
        if (auto* l = dynamic_cast<logger::Log*>(log.get())) l->SetVQ(nullptr);
        if (vqc) vqc->Close();
        return platform::Fail(
            errors::Wrap(tel.error(), errors::ErrStats, "unable to setup server telemetry"));
    }
    s->tel_ = *tel;
    s->http_ = std::make_unique<HTTP>(*s);
    return s;
}

Server::~Server() {
    // A Server that was never stopped (a test) still ends its own tasks.
    {
        std::unique_lock lk(mu_);
        stopping_ = true;
        for (auto& c : cancels_) c();
    }
    // Done with mu_ released, as a task that needs mu_ could otherwise never end. No bound is
    // given because the tasks hold a bare this and must not outlive the record.
    joinTasks();
    if (srv_) srv_->Close();
}

void Server::goTask(std::function<void()> fn) {
    {
        // Counted before the task starts, so that a joinTasks right after this call cannot see
        // zero and miss it.
        std::lock_guard lk(tasksMu_);
        ++tasksRunning_;
    }
    tasks_.Go([this, fn = std::move(fn)] {
        fn();
        std::lock_guard lk(tasksMu_);
        --tasksRunning_;
        tasksCv_.notify_all();
    });
}

// Waits first on the counter, which allows a bound, and turns to the task group only once the
// count is zero, when each fn has already returned. If the bound runs out, nothing is joined and a
// later call can still do it.
bool Server::joinTasks(std::optional<Duration> bound) {
    {
        std::unique_lock lk(tasksMu_);
        auto ended = [&] { return tasksRunning_ == 0; };
        if (!bound) {
            tasksCv_.wait(lk, ended);
        } else if (!tasksCv_.wait_for(lk, *bound, ended)) {
            return false;
        }
    }
    tasks_.Wait();
    return true;
}

std::vector<std::string> Server::Addr() const {
    std::shared_lock lk(mu_);
    return addr_;
}
uint32_t Server::Health() const {
    // The number stands alone and publishes no other data, so relaxed order is enough.
    return health_.load(std::memory_order_relaxed);
}
void Server::SetHealth(uint32_t health) {
    health_.store(health, std::memory_order_relaxed);
}
void Server::SetHandler(Handler h) {
    std::unique_lock lk(mu_);
    srv_->SetHandler(std::move(h));
}
const std::shared_ptr<logger::Logger>& Server::Log() const {
    return log_;
}
const std::shared_ptr<logger::Logger>& Server::ALog() const {
    return alog_;
}
// Gives zero also for a null pointer or a logger that is not a logger::Log, so zero alone does not
// prove that a log has caught up.
static uint64_t backlog(const std::shared_ptr<logger::Logger>& l) {
    if (auto* log = dynamic_cast<logger::Log*>(l.get())) return log->Backlog();
    return 0;
}
uint64_t Server::LogBacklog() const { return backlog(Log()); }
uint64_t Server::ALogBacklog() const { return backlog(ALog()); }
std::shared_ptr<stats::Telemetry> Server::Tel() const {
    return tel_;
}
std::optional<platform::pg::Stats> Server::SQLStats() {
    // SQL() copies the pointer and releases mu_, so Stats runs without the lock while the copy
    // keeps the handle alive.
    auto db = SQL();
    if (!db) return std::nullopt;
    return db->Stats();
}
std::shared_ptr<sqldb::SQLDB> Server::SQL() const {
    std::shared_lock lk(mu_);
    return sdb_;
}
std::shared_ptr<StateAccessor> Server::State() const {
    std::shared_lock lk(mu_);
    return state_;
}
std::shared_ptr<FormatDispatcher> Server::Format() const {
    std::shared_lock lk(mu_);
    return format_;
}
std::shared_ptr<WebhookDispatcher> Server::Webhook() const {
    std::shared_lock lk(mu_);
    return webhook_;
}
std::shared_ptr<SMSDispatcher> Server::SMS() const {
    std::shared_lock lk(mu_);
    return sms_;
}
std::shared_ptr<EmailDispatcher> Server::Email() const {
    std::shared_lock lk(mu_);
    return email_;
}

// Takes no lock itself: the caller holds mu_ for as long as it uses the returned address, shared
// to read and exclusive to replace.
std::shared_ptr<MQClient>* Server::field(std::string_view name) {
    if (name == "all") return &stateAllMQ_;
    if (name == "control") return &stateControlMQ_;
    if (name == "first") return &stateFirstMQ_;
    if (name == "format") return &formatMQ_;
    if (name == "webhook") return &webhookMQ_;
    if (name == "email") return &emailMQ_;
    if (name == "sms") return &smsMQ_;
    if (name == "slack") return &slackMQ_;
    if (name == "pagerduty") return &pagerdutyMQ_;
    if (name == "victorops") return &victoropsMQ_;
    return nullptr;
}

std::shared_ptr<MQClient> Server::Queue(std::string_view name) const {
    std::shared_lock lk(mu_);
    auto* f = const_cast<Server*>(this)->field(name);
    // An unknown name and a queue with no client stored yet both give null.
    return f ? *f : nullptr;
}

void Server::SetPartsForTest(std::shared_ptr<StateAccessor> st, std::shared_ptr<FormatDispatcher> f,
                             std::shared_ptr<WebhookDispatcher> w,
                             std::shared_ptr<EmailDispatcher> e, std::shared_ptr<SMSDispatcher> s) {
    std::unique_lock lk(mu_);
    state_ = std::move(st);
    format_ = std::move(f);
    webhook_ = std::move(w);
    email_ = std::move(e);
    sms_ = std::move(s);
}
void Server::SetQueueForTest(std::string_view name, std::shared_ptr<MQClient> client) {
    std::unique_lock lk(mu_);
    if (auto* f = field(name)) *f = std::move(client);
}
void Server::SetVQForTest(std::shared_ptr<VQClient> vqc) {
    std::unique_lock lk(mu_);
    vqc_ = std::move(vqc);
}

Err Server::ConnectSQL() {
    // Held exclusively through the whole attempt, so that two callers cannot both open a handle;
    // SQL() and the other accessors that take mu_ wait meanwhile.
    std::unique_lock lk(mu_);
    if (sdb_) return {};
    auto [db, err] = parts_.NewSQL(log_, tel_);
    if (err) {
        log_->Write(Context(), logger::LvlError, err, {}, "unable to connect to SQL database");
    }
    // Stored even after an error: a handle that came with it makes later calls return early, while
    // a null one lets the next call try again.
    sdb_ = std::move(db);
    return {};
}

Err Server::Serve() { return http_->Serve(); }

// WaitFor answers true when ctx ended, hence the negation: true here means the full wait passed.
bool Server::pause(const Context& ctx, Duration d) { return !ctx.WaitFor(d); }

}  // namespace tarnvale::server
