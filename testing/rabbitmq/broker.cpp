#include "testing/rabbitmq/broker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace tarnvale::rabbitmq {

namespace {

std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

platform::Err check(const Output& o, const std::string& what) {
    if (o.status == 0) return {};
    return platform::Err::Text(what + " failed (" + std::to_string(o.status) + "): " + o.out);
}

}  // namespace

std::string URL() {
    return env("TARNVALE_TEST_AMQP_URL", "amqp://tarnvale:tarnvale-test@127.0.0.1:5673/");
}
std::string Host() { return env("TARNVALE_TEST_AMQP_HOST", "127.0.0.1:5673"); }
std::string Dir() { return env("TARNVALE_TEST_SERVICES_DIR", "/tmp/tarnvale-services") + "/rabbitmq"; }

std::string UniqueName(const std::string& prefix) {
    static std::atomic<uint64_t> n{0};
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return prefix + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) +
           "-" + std::to_string(++n);
}

Output Script(const std::vector<std::string>& args) {
    Output o;
    std::string script = env("TARNVALE_SOURCE_DIR", ".") + "/testing/rabbitmq/rabbitmq.sh";
    std::vector<std::string> all{script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return o;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid;
    int rc = posix_spawn(&pid, script.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        o.out = "cannot run " + script;
        return o;
    }
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) o.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
}

Node::Node(std::string name, uint16_t port, uint16_t distPort, uint16_t epmdPort)
    : dir_(env("TARNVALE_TEST_SERVICES_DIR", "/tmp/tarnvale-services") + "/rabbitmq-" + name),
      node_("tarnvale-" + name + "@localhost"),
      port_(port),
      distPort_(distPort),
      epmdPort_(epmdPort),
      owned_(true) {}

Node::~Node() {
    if (owned_ && started_) Stop();
}

const Node& Node::Shared() {
    static const Node* shared = [] {
        auto* n = new Node();
        std::string host = rabbitmq::Host();
        n->dir_ = rabbitmq::Dir();
        n->port_ = static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
        return n;
    }();
    return *shared;
}

platform::Err Node::Start() {
    if (!owned_) return {};
    started_ = true;
    return check(Script({"start", dir_, std::to_string(port_), std::to_string(distPort_),
                         std::to_string(epmdPort_), node_}),
                 "starting " + node_);
}

platform::Err Node::Stop() {
    if (!owned_) return {};
    started_ = false;
    return check(Script({"stop", dir_}), "stopping " + node_);
}

platform::Err Node::StopApp() { return check(Ctl({"stop_app"}), "stop_app"); }

platform::Err Node::StartApp() {
    if (auto e = check(Ctl({"start_app"}), "start_app")) return e;
    return check(Ctl({"await_startup"}), "await_startup");
}

std::string Node::Host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Node::URL() const {
    return "amqp://tarnvale:tarnvale-test@127.0.0.1:" + std::to_string(port_) + "/";
}

Output Node::Ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"ctl", dir_};
    all.insert(all.end(), args.begin(), args.end());
    return Script(all);
}

platform::Err Node::CloseConnection(uint16_t peerPort) const {
    return check(Script({"close-connection", dir_, std::to_string(peerPort)}), "close-connection");
}

platform::Err Node::CloseConsumerConnection(const std::string& queue) const {
    return check(Script({"close-consumer-connection", dir_, queue}), "close-consumer-connection");
}

platform::Err Node::DeleteQueue(const std::string& queue) const {
    return check(Ctl({"delete_queue", queue}), "delete_queue");
}

int64_t Node::QueueDepth(const std::string& queue) const {
    Output o = Ctl({"-q", "list_queues", "name", "messages_ready", "--no-table-headers"});
    if (o.status != 0) return -1;
    std::istringstream in(o.out);
    std::string name;
    int64_t n;
    while (in >> name >> n) {
        if (name == queue) return n;
    }
    return -1;
}

}  // namespace tarnvale::rabbitmq
