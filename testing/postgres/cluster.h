// Test support for database tests: a private PostgreSQL cluster for tests
// that stop and restart their server, started with testing/postgres/
// postgres.sh on a free loopback port of its own so that the shared test
// cluster is never touched; and a listener that never answers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarnvale::testing {

// A TCP socket bound to an ephemeral loopback port, listening when asked.
// Returns the descriptor and sets the port.
inline int BindLoopback(int& port, bool listening) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        (!listening || listen(fd, 64) == 0) &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    return fd;
}

// A loopback listener whose connections are accepted by the kernel and never
// answered: a server that does not respond.
class SilentServer {
  public:
    SilentServer() : fd_(BindLoopback(port_, true)) {}
    ~SilentServer() { close(fd_); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int Port() const { return port_; }

  private:
    int port_ = 0;
    int fd_;
};

class PrivateCluster {
  public:
    explicit PrivateCluster(const std::string& name) {
        const char* services = std::getenv("TARNVALE_TEST_SERVICES_DIR");
        const char* source = std::getenv("TARNVALE_SOURCE_DIR");
        dir_ = std::string(services ? services : "/tmp/tarnvale-services") + "/" + name + "-" +
               std::to_string(getpid());
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(dir_).parent_path(), ec);
        logPath_ = dir_ + ".log";
        script_ = std::string(source ? source : ".") + "/testing/postgres/postgres.sh";
        port_ = freePort();
    }
    // Stops the cluster and removes its directory (the log stays only when
    // the cluster failed, for the test's report).
    ~PrivateCluster() {
        if (started_) Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        if (!failed_) std::filesystem::remove(dir_ + ".log", ec);
    }
    PrivateCluster(const PrivateCluster&) = delete;
    PrivateCluster& operator=(const PrivateCluster&) = delete;

    bool Start() {
        started_ = run("start");
        return started_;
    }
    bool Stop() {
        started_ = false;
        return run("stop");
    }
    const std::string& LogPath() const { return logPath_; }

    int Port() const { return port_; }
    std::string DSN() const {
        return "postgresql://tarnvale@127.0.0.1:" + std::to_string(port_) +
               "/tarnvale?sslmode=disable";
    }

  private:
    bool run(const std::string& what) {
        std::string cmd = "TARNVALE_PG_LEASE=" + std::to_string(getpid()) + " '" + script_ + "' " +
                          what + " '" + dir_ + "' " + std::to_string(port_) + " >>'" + dir_ +
                          ".log' 2>&1";
        bool ok = std::system(cmd.c_str()) == 0;
        if (!ok) failed_ = true;
        return ok;
    }

    // A port that nothing listens on now (the kernel's choice).
    static int freePort() {
        int port = 0;
        close(BindLoopback(port, false));
        return port;
    }

    std::string dir_, script_, logPath_;
    int port_ = 0;
    bool started_ = false;
    bool failed_ = false;
};

}  // namespace tarnvale::testing
