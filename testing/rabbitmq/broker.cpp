#include "testing/rabbitmq/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

// The exit status of "rabbitmq.sh start-private" when another node holds the ports.
constexpr int kPortsTaken = 3;

// Three distinct ports of 127.0.0.1 that nothing listens on right now.
platform::Result<std::array<uint16_t, 3>> freePorts() {
    std::array<int, 3> fds{-1, -1, -1};
    std::array<uint16_t, 3> ports{};
    platform::Err err;
    for (size_t i = 0; i < fds.size() && !err; ++i) {
        fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fds[i], reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            err = platform::Err::Text(std::string("no free port: ") + std::strerror(errno));
        } else {
            ports[i] = ntohs(a.sin_port);
        }
    }
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
    if (err) return platform::Fail(err);
    return ports;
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
    for (int attempt = 1;; ++attempt) {
        Output o = Script({"start-private", dir_, std::to_string(port_), std::to_string(distPort_),
                           std::to_string(epmdPort_), node_});
        if (o.status != kPortsTaken || attempt == 3) return check(o, "starting " + node_);
        // A test run of another build directory holds the ports: a node that
        // this test stops or restarts must be its own.
        auto ports = freePorts();
        if (!ports) return ports.error();
        port_ = (*ports)[0];
        distPort_ = (*ports)[1];
        epmdPort_ = (*ports)[2];
    }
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
