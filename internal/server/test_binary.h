// The built program as a child process against the test command's broker
// and database: settings of a test's own, the process, publishers, row
// counts and queue inspection, shared by the tests that run the program.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/mq/mq.h"
#include "internal/platform/amqp/amqp.h"
#include "internal/platform/httpserver/test_client.h"
#include "internal/platform/pg/pg.h"
#include "testing/httpmock/server.h"
#include "testing/postgres/database.h"
#include "testing/rabbitmq/broker.h"

#ifndef TARNVALE_BINARY
#define TARNVALE_BINARY "tarnvale"
#endif

namespace tarnvale::server::binarytest {

using namespace std::chrono_literals;
using platform::Context;

// Waits up to a generous bound for cond.
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds bound = 60s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

inline const char* kSections[] = {"format", "webhook", "email", "sms", "slack", "pagerduty", "victorops"};

// Settings of one test: every queue and binding key of its own, the shared
// broker, a state directory, a stats file and a log file of its own.
inline std::map<std::string, std::string> testSettings(const std::string& u, const std::string& dir) {
    std::map<std::string, std::string> s;
    auto key = [](const std::string& k) { return "brevanto/service/tarnvale/" + k; };
    std::vector<std::string> all(std::begin(kSections), std::end(kSections));
    all.push_back("state");
    for (auto& sec : all) {
        s[key(sec + "/mq/host")] = rabbitmq::Host();
        s[key(sec + "/mq/user")] = "tarnvale";
        s[key(sec + "/mq/password")] = "tarnvale-test";
        s[key(sec + "/mq/reconnect_delay")] = "200ms";
        s[key(sec + "/mq/timeout")] = "20s";
        if (sec != "state") {
            s[key(sec + "/mq/queue")] = "tv." + sec + "." + u;
            s[key(sec + "/mq/binding_key")] = "tv." + sec + ".send." + u;
        }
    }
    s[key("state/mq/queue")] = "tv.state." + u;
    s[key("state/mq/queue_control")] = "tv.control." + u;
    s[key("state/mq/binding_key/all")] = "tv.state.send." + u;
    s[key("state/mq/binding_key/first")] = "tv.state.first." + u;
    s[key("state/mq/binding_key/control")] = "tv.control.send." + u;
    s[key("state/path")] = dir + "/state";
    s[key("stats/file")] = dir + "/stats.json";
    s[key("log/file")] = dir + "/tarnvale.log";
    s[key("log/level")] = "debug";
    return s;
}

// Every queue the settings name, and the "all" queues of their instances.
inline void deleteQueues(const std::string& u,
                         const rabbitmq::Node& node = rabbitmq::Node::Shared()) {
    auto o = node.Ctl({"-q", "list_queues", "name", "--no-table-headers"});
    std::istringstream in(o.out);
    std::string name;
    while (in >> name) {
        if (name.ends_with(u) || name.find("." + u + ".") != std::string::npos) {
            (void)node.DeleteQueue(name);
        }
    }
}

// Lines of "rabbitmqctl list_X" whose first column names a queue of the test.
inline std::vector<std::vector<std::string>> listed(const std::vector<std::string>& args,
                                             const std::string& u) {
    auto o = rabbitmq::Node::Shared().Ctl(args);
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(o.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::vector<std::string> cols;
        std::string c;
        while (l >> c) cols.push_back(c);
        if (!cols.empty() && cols[0].find(u) != std::string::npos) rows.push_back(cols);
    }
    return rows;
}

inline std::map<std::string, std::string> consumerTags(const std::string& u) {
    std::map<std::string, std::string> out;
    for (auto& r : listed({"-q", "list_consumers", "queue_name", "consumer_tag", "--no-table-headers"}, u)) {
        if (r.size() >= 2) out[r[0]] = r[1];
    }
    return out;
}

// Consumers (or ready messages) of an existing durable queue, read by
// declaring it again (which fails when it is not durable); -1 when that fails.
inline int consumers(const std::string& queue, bool messages = false,
                     const std::string& url = rabbitmq::URL()) {
    auto conn = platform::amqp::Dial(Context(), url);
    if (!conn) return -1;
    int n = -1;
    if (auto ch = (*conn)->OpenChannel(Context())) {
        if (auto info = (*ch)->QueueDeclare(Context(), queue, true, false, false, false)) {
            n = static_cast<int>(messages ? info->Messages : info->Consumers);
        }
    }
    (void)(*conn)->Close();
    return n;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tarnvale-host-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A free loopback port (free when it was asked; good enough for a child
// that binds it a moment later).
inline uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

inline std::string envName(const std::string& key) {
    std::string n = key;
    for (char& c : n) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == '/' || c == '-') c = '_';
    }
    return n;
}

// The program as a child process, configured through its environment.
class Service {
public:
    Service(const std::map<std::string, std::string>& settings, const std::string& dir)
        : output_(dir + "/output.txt") {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        for (auto& [k, v] : settings) env.push_back(envName(k) + "=" + v);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // A test that crashes or is killed by its time limit takes the
            // program with it (the signal comes when the thread that started
            // the program ends: tests start it from their own thread).
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            int fd = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> envp;
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            char* argv[] = {const_cast<char*>(TARNVALE_BINARY), nullptr};
            execve(TARNVALE_BINARY, argv, envp.data());
            _exit(127);
        }
    }
    ~Service() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Signals the process and waits for its exit status.
    int Stop(int sig = SIGTERM) {
        kill(pid_, sig);
        return Wait();
    }
    // Waits (bounded) for the process to end on its own; -1 when it did not.
    int Wait(std::chrono::seconds bound = 120s) {
        int st = 0;
        if (!eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, bound)) return -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    pid_t Pid() const { return pid_; }
    std::string Output() const {
        std::ifstream in(output_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string output_;
    pid_t pid_ = -1;
    int status_ = -1;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A publisher on one queue section of the test's settings (the state
// section names its queues and keys per queue).
inline std::shared_ptr<mq::Client> publisher(const std::map<std::string, std::string>& s,
                                             const std::string& sec, const std::string& queueKey = "queue",
                                             const std::string& bindingKey = "binding_key") {
    auto c = std::make_shared<mq::Config>();
    auto key = [&](const std::string& k) { return s.at("brevanto/service/tarnvale/" + sec + "/mq/" + k); };
    c->Host = key("host");
    c->User = key("user");
    c->Password = key("password");
    c->Exchange = "amq.direct";
    c->ExchangeType = "direct";
    c->Queue = key(queueKey);
    c->BindingKey = key(bindingKey);
    c->Durable = true;
    c->NoWait = true;
    c->Timeout = 10s;
    c->ReconnectDelay = 200ms;
    auto cli = mq::NewClient(c, nullptr, nullptr);
    return cli ? *cli : nullptr;
}

// Publishes m until done() holds, checking for a while after each publish:
// until the shared state of a new instance holds the test's rows, a message
// fails and is rejected, so the first ones may be lost on purpose.
inline bool publishUntil(mq::Client& pub, const mq::Message& m, const std::function<bool()>& done,
                         std::chrono::seconds bound = 60s) {
    return eventually(
        [&] {
            if (done()) return true;
            (void)pub.Pub(Context(), m);
            return eventually(done, 2s);
        },
        bound);
}

// An alert message of account 1 to the group; attempt 0 for none.
inline mq::Message alertMessage(int group, int attempt, const std::string& alert) {
    mq::Message m;
    m.ContentType = "application/json";
    m.Body = R"({"alerts":[)" + alert + R"(],"account_id":1,"contact_group_id":)" +
             std::to_string(group);
    if (attempt) m.Body += R"(,"notification_attempt_id":)" + std::to_string(attempt);
    m.Body += "}";
    return m;
}

// Lines of a log that hold every one of the texts.
inline size_t linesWith(const std::string& log, const std::vector<std::string>& texts) {
    std::istringstream in(log);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        if (std::all_of(texts.begin(), texts.end(),
                        [&](const std::string& t) { return line.find(t) != std::string::npos; })) {
            ++n;
        }
    }
    return n;
}

// The last line of a text that is not empty ("" when there is none).
inline std::string lastLine(const std::string& text) {
    size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    size_t nl = text.rfind('\n', end);
    size_t begin = nl == std::string::npos ? 0 : nl + 1;
    return text.substr(begin, end + 1 - begin);
}

// The webhook requests whose body holds the text.
inline size_t requestsWith(const httpmock::Server& hook, const std::string& text) {
    auto reqs = hook.Requests();
    return std::count_if(reqs.begin(), reqs.end(),
                         [&](const httpmock::Request& r) { return r.body.find(text) != std::string::npos; });
}

inline int64_t countRows(const std::string& dsn, const std::string& query) {
    auto pool = platform::pg::Open("postgres", dsn);
    if (!pool) return -1;
    int64_t n = -1;
    (void)(*pool)->QueryRowContext(Context(), query).Scan({&n});
    (*pool)->Close();
    return n;
}

class BinaryIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        u = rabbitmq::UniqueName("b");
        ASSERT_FALSE(db.Error()) << db.Error().Text();
        settings = testSettings(u, dir.Path());
        port = freePort();
        settings["brevanto/service/tarnvale/server/address"] = "127.0.0.1:" + std::to_string(port);
        settings["brevanto/db/connection"] = db.DSN();
        settings["brevanto/service/tarnvale/webhook/client/retries"] = "0";
    }
    void TearDown() override { deleteQueues(u); }

    bool healthy() {
        auto r = testclient::Fetch(port, "GET", "/health");
        return r && r->status == 200;
    }
    std::string logText() { return readFile(dir.Path() + "/tarnvale_error.log"); }
    // Account 1 and contact group 10 (window in seconds) with one webhook
    // contact to url.
    void addGroup(const std::string& url, int window) {
        std::string info = R"({"url":")" + url + R"(","method":"POST","format":"json"})";
        ASSERT_EQ(db.Exec("INSERT INTO accounts VALUES (1, 'Acme', 'UTC', 'https://acme.example', 'active')"), "");
        ASSERT_EQ(db.Exec("INSERT INTO contact_groups (contact_group_id, account_id, agg_window) VALUES (10, 1, $1)",
                          {window}),
                  "");
        ASSERT_EQ(db.Exec("INSERT INTO contact_group_custom_contacts VALUES (10, 100, 'http', $1, true)", {info}),
                  "");
    }
    // Account 1 ("Acme"), contact group id with its window in seconds, and
    // custom contacts of it.
    void addAccount() {
        ASSERT_EQ(db.Exec("INSERT INTO accounts VALUES (1, 'Acme', 'UTC', 'https://acme.example', 'active')"), "");
    }
    void addGroupOf(int id, int window) {
        ASSERT_EQ(db.Exec("INSERT INTO contact_groups (contact_group_id, account_id, agg_window) VALUES ($1, 1, $2)",
                          {id, window}),
                  "");
    }
    void addContact(int group, int id, const std::string& method, const std::string& info) {
        ASSERT_EQ(db.Exec("INSERT INTO contact_group_custom_contacts VALUES ($1, $2, $3, $4, true)",
                          {group, id, method, info}),
                  "");
    }
    // Waits until the service serves HTTP and its format and webhook queues
    // are consumed.
    void waitWired(Service& svc) {
        ASSERT_TRUE(eventually([&] { return healthy(); })) << svc.Output() << logText();
        ASSERT_TRUE(eventually([&] {
            std::string text = logText();
            return text.find("subscribed to alert formatting message queue") != std::string::npos &&
                   text.find("subscribed to webhook message queue") != std::string::npos;
        })) << logText();
    }
    // The program's own output holds no sanitizer report.
    static void expectClean(const Service& svc) {
        EXPECT_EQ(svc.Output().find("Sanitizer"), std::string::npos) << svc.Output();
    }
    int64_t rows(const std::string& query) { return countRows(db.DSN(), query); }

    std::string u;
    TempDir dir;
    ::tarnvale::testing::TestDatabase db{"host_binary"};
    std::map<std::string, std::string> settings;
    uint16_t port = 0;
};

}  // namespace tarnvale::server::binarytest
