// The service as a process against the test broker: the start-up order of
// its settings and logs, and its stop on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/test_binary.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnvale::server::binarytest::deleteQueues;
using tarnvale::server::binarytest::envName;
using tarnvale::server::binarytest::readFile;
using tarnvale::server::binarytest::TempDir;
using tarnvale::server::binarytest::testSettings;

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Polls pred for up to two minutes (a first start under sanitizers on a
// loaded machine is slow).
bool eventually(const std::function<bool()>& pred) {
    return tarnvale::server::binarytest::eventually(pred, 120s);
}

// A child process running argv in dir with the environment env (and no
// variable of the service's own besides), its standard error on errFd.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const fs::path& dir,
            const std::vector<std::string>& env, int errFd) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> envAll;
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("BREVANTO_", 0) != 0) envAll.emplace_back(*e);
        }
        envAll.insert(envAll.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (const auto& e : envAll) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            ::dup2(errFd, STDERR_FILENO);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Process() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    bool Started() const { return pid_ > 0; }
    void Signal(int sig) const { ::kill(pid_, sig); }
    // Waits for the process to end and gives its wait status; -1 when it
    // has not ended within the bound.
    int Wait() {
        int st = -1;
        bool ended = eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; });
        if (!ended) return -1;
        reaped_ = true;
        return st;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The end of a long output, enough to show why a start failed.
std::string tail(const std::string& text) {
    constexpr size_t kShown = 3000;
    return text.size() <= kShown ? text : "..." + text.substr(text.size() - kShown);
}

std::string exitText(int st) {
    if (st == -1) return "still running";
    if (WIFEXITED(st)) return "exit " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st)) return "signal " + std::to_string(WTERMSIG(st));
    return "status " + std::to_string(st);
}

const std::string kSvc = "brevanto/service/tarnvale/";

// The service's queues on the shared broker, every one a name of its own
// (the start waits for the shared state's queues), and its state directory,
// as environment variables; log and stats settings only where a test gives
// them.
class Queues {
  public:
    explicit Queues(const std::string& dir) : u_(tarnvale::rabbitmq::UniqueName("start")) {
        auto settings = testSettings(u_, dir);
        for (const char* k : {"log/file", "log/level", "stats/file"}) settings.erase(kSvc + k);
        for (const auto& [k, v] : settings) env_.push_back(envName(k) + "=" + v);
    }
    ~Queues() { deleteQueues(u_); }
    const std::vector<std::string>& Env() const { return env_; }

  private:
    std::string u_;
    std::vector<std::string> env_;
};

// Logged once the HTTP listener is up, the last step of the start.
const std::string kListening = "HTTP server listening on 127.0.0.1:0";

// The entry point reads the maker's file and "logging.conf" from its working
// directory and the local file from /opt/brevanto/etc (here a directory of
// the test's own, mounted there in a mount namespace of the child's own),
// then closes both logs and makes them again from what it loaded: the
// rebuilt error log writes where the local file says, with the name it
// gives and at the level of "logging.conf".
TEST(StartupIntegration, LogsAreRebuiltFromTheLoadedSettings) {
    // A user without root maps itself to root in a user namespace of its
    // own, which lets it mount there.
    const std::vector<std::string> unshare =
        ::geteuid() == 0
            ? std::vector<std::string>{"/usr/bin/unshare", "--mount"}
            : std::vector<std::string>{"/usr/bin/unshare", "--map-root-user", "--mount"};
    std::string probe;
    for (const auto& a : unshare) probe += a + " ";
    if (std::system((probe + "true >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "needs a mount namespace of its own for /opt";
    }
    TempDir tmp;
    const fs::path dir = tmp.Path();
    const fs::path work = dir / "work";
    const fs::path opt = dir / "opt";
    const fs::path logs = dir / "logs";
    writeFile(work / "brevanto.conf",
              "Web::Domain = maker.example\nWeb::LoginDomain = maker-login\n");
    writeFile(work / "logging.conf", "other warn\ntarnvale DEBUG \n");
    writeFile(opt / "brevanto/etc/tarnvale.json",
              "{\"" + kSvc + "log/file\": \"" + (logs / "t.log").string() + "\",\n \"" + kSvc +
                  "log/name\": \"from-local\",\n \"" + kSvc + "stats/file\": \"" +
                  (dir / "stats.json").string() + "\",\n \"" + kSvc +
                  "server/address\": \"127.0.0.1:0\",\n \"" + kSvc +
                  "format/web/domain\": \"local-login\"}\n");
    const Queues queues(tmp.Path());
    const fs::path errors = dir / "stderr.txt";
    int errFd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(errFd, 0);
    std::vector<std::string> argv = unshare;
    argv.insert(argv.end(),
                {"--propagation", "private", "/bin/sh", "-c",
                 "mount --bind \"$0\" /opt && exec \"$1\"", opt.string(), TARNVALE_BINARY});
    Process p(argv, work, queues.Env(), errFd);
    ::close(errFd);
    ASSERT_TRUE(p.Started());

    const fs::path errorLog = logs / "t_error.log";
    ASSERT_TRUE(eventually([&] {
        return readFile(errorLog).find(kListening) != std::string::npos;
    })) << tail(readFile(errors))
        << tail(readFile(errorLog));
    p.Signal(SIGTERM);
    int st = p.Wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << exitText(st) << tail(readFile(errors));

    std::string text = readFile(errorLog);
    EXPECT_NE(text.find(" [INFO ] from-local: " + kListening), std::string::npos) << tail(text);
    EXPECT_NE(text.find(" [INFO ] from-local: server shutting down"), std::string::npos)
        << tail(text);
    // Debug from "logging.conf"; the maker's value under the local file's.
    size_t resolved = text.find(" [DEBUG] from-local: configuration resolved {");
    ASSERT_NE(resolved, std::string::npos) << tail(text);
    std::string entry = text.substr(resolved, text.find('\n', resolved) - resolved);
    EXPECT_NE(entry.find("\"brevanto/web/domain\":\"maker.example\""), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"" + kSvc + "format/web/domain\":\"local-login\""), std::string::npos)
        << entry;
    EXPECT_NE(entry.find("\"" + kSvc + "log/level\":\"debug\""), std::string::npos) << entry;
    // Nothing went to the logs made before the settings were loaded.
    EXPECT_EQ(readFile(errors), "");
}

// A log line written after the reader of standard error has gone fails like
// any other write: the service still stops in order, with status 0.
TEST(StartupIntegration, StandardErrorReaderGoneDoesNotKillTheService) {
    TempDir tmp;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const Queues queues(tmp.Path());
    std::vector<std::string> env = queues.Env();
    env.insert(env.end(), {"BREVANTO_SERVICE_TARNVALE_LOG_FILE=stderr",
                           "BREVANTO_SERVICE_TARNVALE_SERVER_ADDRESS=127.0.0.1:0",
                           "BREVANTO_SERVICE_TARNVALE_STATS_FILE=" +
                               (fs::path(tmp.Path()) / "stats.json").string()});
    Process p({TARNVALE_BINARY}, tmp.Path(), env, fds[1]);
    ::close(fds[1]);
    ASSERT_TRUE(p.Started());
    // Read until the service has started, then go away.
    std::string got;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (got.find(kListening) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd pfd{fds[0], POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    ASSERT_NE(got.find(kListening), std::string::npos) << tail(got);
    // The shutdown entry now meets a pipe without a reader.
    p.Signal(SIGTERM);
    int st = p.Wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << exitText(st);
}

}  // namespace
