// Three instances of the built program share the test command's broker and
// database; one of them reaches the broker through a proxy that holds every
// chunk for 20-120 ms. A burst of alert-notification messages, some filed
// into one-second aggregation windows and some sent at once under their
// attempt identifier, meets a restart by SIGTERM of one instance (which
// asks for an initialisation when it comes back) and a SIGKILL of another.
// Afterwards every window went out once, every alert was filed and sent in
// exactly one notification, every attempt-identifier message was delivered
// (twice only when the killed instance had it in hand), the database holds
// one row per notification and alert, the live instances' state
// directories agree, and sending resumed within 5 s of the kill.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/test_binary.h"
#include "testing/httpmock/server.h"
#include "testing/proxy/proxy.h"

namespace tarnvale::server {
namespace {

using namespace binarytest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Err;

const std::string kSvc = "brevanto/service/tarnvale/";

// The window groups (ids kFirstGroup...), each with one webhook contact and
// a one-second window.
constexpr int kFirstGroup = 21;
constexpr int kGroups = 6;
// Worker limits of every instance: what the killed one can have had in hand.
constexpr int kFormatWorkers = 16;
constexpr int kWebhookWorkers = 8;
// The burst: one message per kPace, every kAttemptEvery-th with an attempt
// identifier, at most kMaxMessages.
constexpr auto kPace = 100ms;
constexpr int kAttemptEvery = 4;
constexpr int kMaxMessages = 4000;
constexpr int64_t kFirstAttempt = 1000000;
// How long sending may stop after the kill.
constexpr auto kResumeBound = 5s;
// How long a stop by SIGTERM may take, sanitizers' exit work included: well
// below the lock's 30 s timeout, which a stop must never wait for.
constexpr auto kStopBound = 15s;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string fixed(double v) {
    std::ostringstream o;
    o.setf(std::ios::fixed);
    o.precision(2);
    o << v;
    return o.str();
}

// A wall-clock instant as the service's log lines begin ("2024-01-31T12:00:00.000000",
// UTC), so that log lines compare with it as text.
std::string logTime(std::chrono::system_clock::time_point t) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us % 1000000));
    return std::string(buf) + frac;
}

// Every alert identifier named in a text ("alert_id":"...").
std::vector<std::string> alertIDs(std::string_view text) {
    std::vector<std::string> out;
    const std::string_view tag = R"("alert_id":")";
    for (size_t at = text.find(tag); at != std::string_view::npos; at = text.find(tag, at)) {
        at += tag.size();
        size_t end = text.find('"', at);
        if (end == std::string_view::npos) break;
        out.emplace_back(text.substr(at, end - at));
    }
    return out;
}

// A value cut to a length fit for a failure message.
std::string shortened(std::string s) { return s.size() > 300 ? s.substr(0, 300) + "..." : s; }

// Up to n items of a list, for failure messages.
template <class C>
std::string some(const C& items, size_t n = 12) {
    std::string out;
    size_t i = 0;
    for (const auto& v : items) {
        if (i++ == n) return out + " ...(" + std::to_string(items.size()) + " in all)";
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

// The webhook stand-in's requests with the moment each arrived.
class Recorder {
  public:
    struct Hit {
        Clock::time_point at;
        std::string body;
    };
    void Add(const std::string& body) {
        std::lock_guard lk(mu_);
        hits_.push_back({Clock::now(), body});
    }
    std::vector<Hit> Hits() const {
        std::lock_guard lk(mu_);
        return hits_;
    }
    size_t Count() const {
        std::lock_guard lk(mu_);
        return hits_.size();
    }

  private:
    mutable std::mutex mu_;
    std::vector<Hit> hits_;
};

// One message of the burst.
struct Published {
    std::string id;  // its one alert's identifier: "w-N" filed, "n-N" with an attempt id
    int group = 0;
    int64_t attempt = 0;
    Clock::time_point at;
};

// Publishes the burst at its pace on a thread of its own until stopped.
class Burst {
  public:
    explicit Burst(mq::Client& pub) : pub_(pub) {
        thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    ~Burst() { Stop(); }
    void Stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }
    std::vector<Published> Items() const {
        std::lock_guard lk(mu_);
        return items_;
    }
    std::vector<std::string> Failures() const {
        std::lock_guard lk(mu_);
        return failures_;
    }

  private:
    void run(std::stop_token st) {
        auto next = Clock::now();
        for (int i = 0; i < kMaxMessages && !st.stop_requested(); ++i) {
            Published p;
            p.group = kFirstGroup + i % kGroups;
            std::string alert;
            if (i % kAttemptEvery == kAttemptEvery - 1) {
                p.id = "n-" + std::to_string(i);
                p.attempt = kFirstAttempt + i;
                alert = R"({"alert_id":")" + p.id + R"(","agent":"probe"})";
            } else {
                p.id = "w-" + std::to_string(i);
                alert = R"({"alert_id":")" + p.id + R"(","rule_type":"opensearch","agent":"probe"})";
            }
            auto [ctx, cancel] = platform::WithTimeout(Context(), 10s);
            Err e = pub_.Pub(ctx, alertMessage(p.group, static_cast<int>(p.attempt), alert));
            cancel();
            p.at = Clock::now();
            {
                std::lock_guard lk(mu_);
                // A message whose publish failed may or may not have reached
                // the broker: it is left out of the checks.
                if (e) {
                    failures_.push_back(p.id + ": " + e.Text());
                } else {
                    items_.push_back(p);
                }
            }
            next += kPace;
            std::unique_lock lk(mu_);
            cv_.wait_until(lk, st, next, [] { return false; });
        }
    }

    mq::Client& pub_;
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::vector<Published> items_;
    std::vector<std::string> failures_;
    std::jthread thread_;
};

// One instance: its directory, settings and process, over restarts.
struct Instance {
    std::string name;
    TempDir dir;
    std::map<std::string, std::string> settings;
    std::unique_ptr<Service> svc;
    std::string earlier;  // the program's output in lives before this one

    uint16_t Port() const {
        const std::string& a = settings.at(kSvc + "server/address");
        return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    }
    // The error log of every life, the files it was rotated to first (its
    // name with "." and the Unix second: a run may cross a full hour).
    std::string Log() const {
        const std::string name = "tarnvale_error.log";
        std::vector<std::pair<int64_t, std::string>> rotated;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path(), ec)) {
            std::string n = e.path().filename().string();
            if (n.starts_with(name + ".")) rotated.emplace_back(std::atoll(n.c_str() + name.size() + 1), n);
        }
        std::sort(rotated.begin(), rotated.end());
        std::string out;
        for (const auto& [at, n] : rotated) out += readFile(dir.Path() + "/" + n);
        return out + readFile(dir.Path() + "/" + name);
    }
    std::string StatePath() const { return dir.Path() + "/state"; }
    std::string Output() const { return earlier + (svc ? svc->Output() : std::string()); }
    void Start() {
        settings[kSvc + "server/address"] = "127.0.0.1:" + std::to_string(freePort());
        svc = std::make_unique<Service>(settings, dir.Path());
    }
    // Stops the process by the signal and keeps its output; the exit status.
    int Stop(int sig) {
        int st = svc->Stop(sig);
        earlier += svc->Output();
        return st;
    }
};

// A state directory's keys and their values as JSON (text when a value does
// not parse), leaving out what legitimately differs between instances: the
// instance identifier and the lock file.
std::map<std::string, nlohmann::json> stateValues(const std::string& root) {
    std::map<std::string, nlohmann::json> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string key = std::filesystem::relative(it->path(), root).string();
        if (key == "instance_id" || key == "lock") continue;
        std::string text = readFile(it->path().string());
        // An empty file reads as no value at all.
        if (text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        auto v = nlohmann::json::parse(text, nullptr, false);
        out[key] = v.is_discarded() ? nlohmann::json(text) : v;
    }
    return out;
}

// The keys whose values differ between two state directories, with both.
std::vector<std::string> stateDifferences(const std::string& a, const std::string& b) {
    auto va = stateValues(a), vb = stateValues(b);
    std::set<std::string> keys;
    for (auto& [k, v] : va) keys.insert(k);
    for (auto& [k, v] : vb) keys.insert(k);
    std::vector<std::string> out;
    auto shown = [](const std::map<std::string, nlohmann::json>& m, const std::string& k) {
        auto it = m.find(k);
        return it == m.end() ? std::string("(none)") : shortened(it->second.dump());
    };
    for (auto& k : keys) {
        auto ia = va.find(k), ib = vb.find(k);
        if (ia != va.end() && ib != vb.end() && ia->second == ib->second) continue;
        out.push_back(k + ": " + shown(va, k) + " / " + shown(vb, k));
    }
    return out;
}

// The database records that still wait in a state directory for their
// insert, by key.
std::vector<std::string> waitingRecords(const std::string& root) {
    std::vector<std::string> out;
    for (const char* key :
         {"notification_attempts", "notification_alerts", "notification_errors", "errors", "sms_log"}) {
        auto v = nlohmann::json::parse(readFile(root + "/" + key), nullptr, false);
        if (!v.is_discarded() && !v.is_null() && !v.empty()) {
            out.push_back(std::string(key) + ": " + shortened(v.dump()));
        }
    }
    return out;
}

// What the killed instance's log says it had in hand when it died.
struct InHand {
    // Alerts of format or webhook deliveries it took and never finished, or
    // finished in its last seconds: a delivery is acknowledged after it is
    // logged as delivered, and an acknowledgement still on its way (through
    // the proxy's delay) at the kill leaves it with the broker to deliver
    // again.
    std::set<std::string> deliveries;
    // Alerts of the windows its timer worker dispatched in its last seconds
    // (a tick cut off before it wrote back what it sent).
    std::set<std::string> tick;
    size_t tickWindows = 0;
};

InHand inHandAt(const std::string& log, std::chrono::system_clock::time_point killed) {
    InHand h;
    // Its last seconds before the kill.
    const std::string lastSeconds = logTime(killed - 3s);
    std::map<std::string, int> open;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        int step = 0;
        if (line.find("delivery message received") != std::string::npos) {
            step = 1;
        } else if (line.find("delivery message delivered") != std::string::npos ||
                   line.find("unable to send alert formatting delivery message") != std::string::npos ||
                   line.find("unable to send webhook delivery message") != std::string::npos) {
            if (line.compare(0, lastSeconds.size(), lastSeconds) >= 0) continue;
            step = -1;
        } else if (line.find("dispatching aggregate message") != std::string::npos &&
                   line.compare(0, lastSeconds.size(), lastSeconds) >= 0) {
            ++h.tickWindows;
            for (auto& id : alertIDs(line)) h.tick.insert(id);
            continue;
        } else {
            continue;
        }
        // A webhook delivery and the formatting delivery it came from are
        // told apart by their texts.
        std::string kind = line.find("webhook delivery") != std::string::npos ? "h:" : "f:";
        for (auto& id : alertIDs(line)) open[kind + id] += step;
    }
    for (auto& [k, n] : open) {
        if (n > 0) h.deliveries.insert(k.substr(2));
    }
    return h;
}

class FaultsClusterIntegration : public BinaryIntegration {
  protected:
    void TearDown() override {
        // Every process is gone before the queues and directories go.
        for (auto* in : {&a_, &b_, &c_}) {
            if (in->svc) in->svc.reset();
        }
        if (proxy_) proxy_->Close();
        BinaryIntegration::TearDown();
    }

    // An instance of the test's settings with a directory of its own.
    void configure(Instance& in, const std::string& name) {
        in.name = name;
        in.settings = settings;
        // The built-in time limits (the lock's expiry among them).
        std::erase_if(in.settings, [](const auto& kv) { return kv.first.ends_with("/mq/timeout"); });
        in.settings[kSvc + "format/mq/max_workers"] = std::to_string(kFormatWorkers);
        in.settings[kSvc + "webhook/mq/max_workers"] = std::to_string(kWebhookWorkers);
        // Every state message applied is logged, so that a failed run shows
        // the order in which each instance applied them.
        in.settings[kSvc + "state/log_writes"] = "true";
        in.settings[kSvc + "state/path"] = in.StatePath();
        in.settings[kSvc + "stats/file"] = in.dir.Path() + "/stats.json";
        in.settings[kSvc + "log/file"] = in.dir.Path() + "/tarnvale.log";
    }

    // Waits until the instance serves HTTP and consumes its format and
    // webhook queues (in this life: the log is appended to over restarts).
    void waitWired(Instance& in, size_t lives = 1) {
        ASSERT_TRUE(eventually([&] {
            auto r = testclient::Fetch(in.Port(), "GET", "/health");
            return r && r->status == 200;
        }, 120s)) << in.name << " never served HTTP\n" << in.Output() << in.Log();
        ASSERT_TRUE(eventually([&] {
            std::string t = in.Log();
            return linesWith(t, {"subscribed to alert formatting message queue"}) >= lives &&
                   linesWith(t, {"subscribed to webhook message queue"}) >= lives;
        }, 120s)) << in.name << " never subscribed\n" << in.Log();
    }

    // Keeps the instances' logs and outputs in a directory of the working
    // directory and names it; for a failed run.
    std::string keepLogs() {
        std::string kept = std::filesystem::absolute("faults_cluster_logs/" + u).string();
        std::error_code ec;
        std::filesystem::create_directories(kept, ec);
        for (auto* in : {&a_, &b_, &c_}) {
            std::ofstream(kept + "/" + in->name + "_error.log") << in->Log();
            std::ofstream(kept + "/" + in->name + "_output.txt") << in->Output();
        }
        return kept;
    }

    Instance a_, b_, c_;
    std::unique_ptr<proxy::Proxy> proxy_;
};

TEST_F(FaultsClusterIntegration, BurstSurvivesARestartAndAKill) {
    const auto begun = Clock::now();
    Recorder rec;
    auto hook = httpmock::Server::Start();
    ASSERT_TRUE(hook);
    (*hook)->SetHandler([&](const httpmock::Request& r) {
        rec.Add(r.body);
        return httpmock::Answer(200, "ok");
    });
    addAccount();
    const std::string info = R"({"url":")" + (*hook)->URL() + R"(/hook","method":"POST","format":"json"})";
    for (int g = kFirstGroup; g < kFirstGroup + kGroups; ++g) {
        addGroupOf(g, 1);
        addContact(g, g * 10, "http", info);
    }
    ASSERT_EQ(db.Exec("INSERT INTO q8_alerts SELECT 'w-' || i FROM generate_series(0, $1) i",
                      {kMaxMessages}),
              "");
    ASSERT_FALSE(HasFatalFailure());

    // c reaches the broker through the delaying proxy.
    const std::string amqp = rabbitmq::Host();
    auto px = proxy::New(amqp.substr(0, amqp.rfind(':')),
                         static_cast<uint16_t>(std::stoi(amqp.substr(amqp.rfind(':') + 1))));
    ASSERT_TRUE(px) << px.error().Text();
    proxy_ = std::move(*px);
    proxy_->Delay(20ms, 120ms);
    configure(a_, "a");
    configure(b_, "b");
    configure(c_, "c");
    for (auto& [k, v] : c_.settings) {
        if (k.ends_with("/mq/host")) v = proxy_->Address();
    }
    for (auto* in : {&a_, &b_, &c_}) {
        in->Start();
        waitWired(*in);
        ASSERT_FALSE(HasFatalFailure());
    }

    // Until an instance holds the shared state of the test's rows a message
    // it takes fails; probes go out until each of the three delivered one.
    auto pub = publisher(settings, "format");
    ASSERT_TRUE(pub);
    const std::string delivered = "alert formatting delivery message delivered";
    auto idle = [&] {
        std::string out;
        for (auto* in : {&a_, &b_, &c_}) {
            if (linesWith(in->Log(), {delivered, "probe"}) == 0) out += " " + in->name;
        }
        return out;
    };
    ASSERT_TRUE(publishUntil(*pub, alertMessage(kFirstGroup, 1, R"({"alert_id":"probe"})"),
                             [&] { return idle().empty(); }, 180s))
        << "instances that never formatted a message:" << idle();

    // The burst: b restarts by SIGTERM a third of the way in, a is killed at
    // two thirds (and a few seconds after b is back at work), and the burst
    // goes on for a while after.
    const auto start = Clock::now();
    Burst burst(*pub);
    std::this_thread::sleep_for(8s);
    const std::vector<std::string> initialised{"state write", R"("lock_init")"};
    const size_t initsBefore = linesWith(b_.Log(), initialised);
    const auto termAt = Clock::now();
    const int termStatus = b_.Stop(SIGTERM);
    const auto stopped = Clock::now();
    b_.Start();
    waitWired(b_, 2);
    ASSERT_FALSE(HasFatalFailure());
    const auto restarted = Clock::now();
    std::this_thread::sleep_until(std::max(start + 16s, restarted + 3s));
    const auto killAt = Clock::now();
    const auto killWall = std::chrono::system_clock::now();
    const int killStatus = a_.Stop(SIGKILL);
    std::this_thread::sleep_for(8s);
    burst.Stop();
    const auto burstEnd = Clock::now();
    const auto items = burst.Items();

    // Everything published is sent, unless sending has stopped for longer
    // than any stall the state may cause (so that a lost alert does not keep
    // the test waiting to its bound).
    std::set<std::string> wanted;
    for (auto& p : items) wanted.insert(p.id);
    auto missing = [&] {
        std::set<std::string> left = wanted;
        for (auto& h : rec.Hits()) {
            for (auto& id : alertIDs(h.body)) left.erase(id);
        }
        return left;
    };
    {
        size_t seen = rec.Count();
        auto progressed = Clock::now();
        const auto until = Clock::now() + 240s;
        while (!missing().empty() && Clock::now() < until && Clock::now() - progressed < 45s) {
            std::this_thread::sleep_for(200ms);
            if (size_t n = rec.Count(); n != seen) {
                seen = n;
                progressed = Clock::now();
            }
        }
    }
    const auto sendsDone = Clock::now();
    // A second send would come within a few windows.
    std::this_thread::sleep_for(3s);
    const auto hits = rec.Hits();

    // ---- What arrived ----
    std::map<std::string, const Published*> byID;
    for (auto& p : items) byID[p.id] = &p;
    // Each alert: the requests (by index) that carried it.
    std::map<std::string, std::vector<size_t>> copies;
    std::vector<std::string> malformed;
    // Window notifications: attempt id and first alert, which tell two
    // notifications apart even when both carry a waiting record's temporary
    // negative identifier.
    std::set<std::pair<int64_t, std::string>> notifications;
    std::map<std::string, int> notificationsOf;  // window alert -> distinct notifications
    for (size_t i = 0; i < hits.size(); ++i) {
        auto body = nlohmann::json::parse(hits[i].body, nullptr, false);
        if (!body.is_object() || !body["alerts"].is_array() || body["alerts"].empty()) {
            malformed.push_back(hits[i].body.substr(0, 200));
            continue;
        }
        int64_t attempt = body.value("notification_attempt_id", int64_t(0));
        std::vector<std::string> ids;
        for (auto& a : body["alerts"]) ids.push_back(a.value("alert_id", ""));
        if (ids.front() == "probe") continue;
        bool window = ids.front().starts_with("w-");
        for (auto& id : ids) {
            auto p = byID.find(id);
            if (p == byID.end() || id.starts_with("w-") != window ||
                (!window && (ids.size() != 1 || attempt != p->second->attempt))) {
                malformed.push_back(hits[i].body.substr(0, 200));
                break;
            }
            copies[id].push_back(i);
        }
        if (window && notifications.emplace(attempt, ids.front()).second) {
            for (auto& id : ids) ++notificationsOf[id];
        }
    }

    const InHand hand = inHandAt(a_.Log(), killWall);
    std::vector<std::string> lost, twice, excused;
    size_t excusedWindowCopies = 0, excusedAttemptCopies = 0, windowAlerts = 0;
    for (auto& p : items) {
        const bool window = p.id.starts_with("w-");
        windowAlerts += window;
        auto it = copies.find(p.id);
        size_t n = it == copies.end() ? 0 : it->second.size();
        if (n == 0) {
            lost.push_back(p.id + " (published at +" + fixed(seconds(p.at - start)) + " s)");
            continue;
        }
        if (n == 1) continue;
        std::string when;
        std::set<int64_t> attempts;
        for (size_t i : it->second) {
            when += " +" + fixed(seconds(hits[i].at - start));
            attempts.insert(nlohmann::json::parse(hits[i].body).value("notification_attempt_id", int64_t(0)));
        }
        std::string shown = p.id + " x" + std::to_string(n) + " at" + when +
                            (attempts.size() == 1 ? " (one notification)" : " (separate notifications)");
        bool held = hand.deliveries.contains(p.id) || (window && hand.tick.contains(p.id));
        if (held && p.at < killAt) {
            excused.push_back(shown);
            (window ? excusedWindowCopies : excusedAttemptCopies) += n - 1;
        } else {
            twice.push_back(shown);
        }
    }

    // Sending after the kill: the longest stretch without a request, from
    // the kill to the last request.
    std::vector<Clock::time_point> times;
    for (auto& h : hits) times.push_back(h.at);
    std::sort(times.begin(), times.end());
    auto longestGap = [&](Clock::time_point from, Clock::time_point to) {
        Clock::duration gap{0};
        Clock::time_point last = from;
        for (auto t : times) {
            if (t < from) continue;
            if (t > to) break;
            gap = std::max(gap, t - last);
            last = t;
        }
        return gap;
    };
    const bool sentAfterKill = !times.empty() && times.back() > killAt;
    const auto gapAfterKill = sentAfterKill ? longestGap(killAt, times.back()) : Clock::duration{0};

    // ---- The database ----
    auto q8Rows = [&] { return rows("SELECT count(*) FROM notification_q8_alerts"); };
    const int64_t notificationsSent = static_cast<int64_t>(notifications.size());
    int64_t expectedQ8 = 0;
    for (auto& [id, n] : notificationsOf) expectedQ8 += n;
    // Records the database refused at first wait in the shared state for a
    // while; give them that time.
    eventually([&] {
        return rows("SELECT count(*) FROM notification_attempts") >= notificationsSent &&
               q8Rows() >= expectedQ8;
    }, 60s);
    const int64_t attemptRows = rows("SELECT count(*) FROM notification_attempts");
    const int64_t q8 = q8Rows();
    const int64_t q8Distinct = rows("SELECT count(DISTINCT alert_id) FROM notification_q8_alerts");
    std::string q8Doubled;
    {
        auto pool = platform::pg::Open("postgres", db.DSN());
        if (pool) {
            (void)(*pool)->QueryRowContext(
                Context(),
                "SELECT coalesce(string_agg(alert_id || ' x' || n, ', '), '') FROM (SELECT alert_id, "
                "count(*) n FROM notification_q8_alerts GROUP BY alert_id HAVING count(*) > 1 "
                "ORDER BY alert_id LIMIT 20) d")
                .Scan({&q8Doubled});
            (*pool)->Close();
        }
    }
    // ---- The live instances' state directories ----
    // They agree, and with the database up no record waits there.
    std::vector<std::string> stateDiff, waiting;
    eventually([&] {
        stateDiff = stateDifferences(b_.StatePath(), c_.StatePath());
        waiting.clear();
        for (auto* in : {&b_, &c_}) {
            for (auto& w : waitingRecords(in->StatePath())) waiting.push_back(in->name + " " + w);
        }
        return stateDiff.empty() && waiting.empty();
    }, 60s);

    // ---- Stopping ----
    const auto stopStart = Clock::now();
    const int bStatus = b_.Stop(SIGTERM);
    const auto bStop = Clock::now() - stopStart;
    const int cStatus = c_.Stop(SIGTERM);
    const auto cStop = Clock::now() - stopStart - bStop;

    // Counts of what the logs say about the lock, for the summary.
    auto logCount = [&](const std::string& text) {
        size_t n = 0;
        for (auto* in : {&a_, &b_, &c_}) n += linesWith(in->Log(), {text});
        return n;
    };

    std::ostringstream summary;
    summary << "burst: " << items.size() << " messages (" << windowAlerts << " filed, "
            << items.size() - windowAlerts << " with attempt ids) over "
            << fixed(seconds(burstEnd - start)) << " s, " << burst.Failures().size()
            << " publishes failed; " << hits.size() << " webhook requests, " << notificationsSent
            << " window notifications\n"
            << "b: SIGTERM at +" << fixed(seconds(termAt - start)) << " s, stopped in "
            << fixed(seconds(stopped - termAt)) << " s (status " << termStatus << "), at work again at +"
            << fixed(seconds(restarted - start)) << " s; a: SIGKILL at +"
            << fixed(seconds(killAt - start)) << " s (status " << killStatus << ")\n"
            << "longest stop of sending: " << fixed(seconds(longestGap(start, killAt)))
            << " s before the kill, " << fixed(seconds(gapAfterKill)) << " s after it\n"
            << "lost " << lost.size() << ", sent twice " << twice.size() << ", twice while in hand in a "
            << excused.size() << " (" << excusedAttemptCopies << " extra attempt-id sends, "
            << excusedWindowCopies << " extra window alerts; a had " << hand.deliveries.size()
            << " deliveries and " << hand.tickWindows << " window dispatches in hand)"
            << (excused.empty() ? "" : ": " + some(excused)) << "\n"
            << "database: " << attemptRows << " notification_attempts for " << notificationsSent
            << " window notifications; notification_q8_alerts " << q8 << " rows, " << q8Distinct
            << " alerts, " << expectedQ8 << " expected\n"
            << "logs: " << logCount("shared state is locked (") << " 'shared state is locked', "
            << logCount("unable to lock shared state") << " 'unable to lock shared state', "
            << logCount("unable to get clears shared state") << " 'unable to get clears', "
            << logCount("unable to dispatch alert notification") << " 'unable to dispatch'\n"
            << "times: setup " << fixed(seconds(start - begun)) << " s, burst "
            << fixed(seconds(burstEnd - start)) << " s, the rest sent " << fixed(seconds(sendsDone - burstEnd))
            << " s later, checks " << fixed(seconds(stopStart - sendsDone)) << " s, final stops of b and c "
            << fixed(seconds(bStop)) << " s and " << fixed(seconds(cStop)) << " s\n";
    std::cout << summary.str();
    const std::string s = "\n" + summary.str();

    EXPECT_TRUE(burst.Failures().empty()) << "publishing failed: " << some(burst.Failures()) << s;
    EXPECT_EQ(termStatus, 0) << "b did not stop cleanly on SIGTERM" << s << b_.Output();
    EXPECT_EQ(killStatus, 128 + SIGKILL) << s;
    EXPECT_GT(linesWith(b_.Log(), initialised), initsBefore) << "no initialisation followed b's restart" << s;
    EXPECT_TRUE(malformed.empty()) << "requests that carry no burst alert as sent: " << some(malformed) << s;
    EXPECT_TRUE(lost.empty()) << "alerts never sent (lost): " << some(lost) << s;
    EXPECT_TRUE(twice.empty()) << "alerts sent more than once that the killed instance did not have in hand: "
                               << some(twice) << s;
    EXPECT_LE(excusedAttemptCopies, size_t(kFormatWorkers + kWebhookWorkers))
        << "more attempt-id messages sent twice than the killed instance can have had in hand: "
        << some(excused) << s;
    EXPECT_LE(excusedWindowCopies, size_t(kFormatWorkers + kWebhookWorkers) + hand.tick.size())
        << "more window alerts sent twice than the killed instance can have had in hand: " << some(excused)
        << s;
    EXPECT_TRUE(sentAfterKill) << "nothing was sent after the kill" << s;
    EXPECT_LE(gapAfterKill, kResumeBound) << "sending stopped for " << fixed(seconds(gapAfterKill))
                                          << " s after the kill" << s;
    // One attempt row per window notification; a tick of the killed
    // instance may have recorded a window that it never sent.
    EXPECT_GE(attemptRows, notificationsSent) << "window notifications without their attempt row" << s;
    EXPECT_LE(attemptRows, notificationsSent + static_cast<int64_t>(hand.tickWindows))
        << "notification_attempts rows without a notification (duplicate rows)" << s;
    // One alert row per alert and window notification, and again for the
    // alerts of a window that a tick of the killed instance recorded.
    EXPECT_GE(q8, expectedQ8) << "notification_q8_alerts rows missing" << s;
    EXPECT_LE(q8, expectedQ8 + static_cast<int64_t>(hand.tick.size()))
        << "notification_q8_alerts rows without a notification (duplicate rows); alerts in several rows: "
        << q8Doubled << s;
    EXPECT_TRUE(waiting.empty()) << "records still waiting in the shared state with the database up: "
                                 << some(waiting, 4) << s;
    EXPECT_TRUE(stateDiff.empty()) << "the state directories of b and c differ in " << stateDiff.size()
                                   << " keys: " << some(stateDiff, 8) << s;
    EXPECT_EQ(bStatus, 0) << s;
    EXPECT_EQ(cStatus, 0) << s;
    for (auto [who, took] : {std::pair{"b's restart", stopped - termAt}, {"b at the end", bStop},
                             {"c at the end", cStop}}) {
        EXPECT_LE(took, kStopBound) << "the stop by SIGTERM of " << who << " took " << fixed(seconds(took))
                                    << " s" << s;
    }
    for (auto* in : {&a_, &b_, &c_}) {
        EXPECT_EQ(in->Output().find("Sanitizer"), std::string::npos) << in->name << ": " << in->Output();
    }
    (void)pub->Close();
    if (HasFailure()) std::cout << "logs kept in " << keepLogs() << "\n";
}

}  // namespace
}  // namespace tarnvale::server
