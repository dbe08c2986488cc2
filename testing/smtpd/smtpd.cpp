#include "testing/smtpd/smtpd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace tarnvale::smtpd {

namespace {

std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

platform::Result<std::unique_ptr<Server>> Server::Start(Options opts) {
    std::unique_ptr<Server> s(new Server());
    if (s->out_.Path().empty())
        return platform::Fail(platform::Err::Text("no temporary directory"));
    std::vector<std::string> args = {
        "/usr/bin/python3", TARNVALE_SMTPD_SCRIPT, "--host", opts.host, "--out", s->out_.Path()};
    if (!opts.certFile.empty()) {
        args.insert(args.end(), {"--cert", opts.certFile, "--key", opts.keyFile});
    }
    if (opts.user) args.insert(args.end(), {"--user", *opts.user, "--password", opts.password});
    if (opts.authRequireTLS) args.push_back("--auth-require-tls");
    for (auto& [cmd, reply] : opts.replies) args.insert(args.end(), {"--reply", cmd + "=" + reply});

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return platform::Fail(platform::Err::Text("pipe failed"));
    pid_t pid = fork();
    if (pid < 0) return platform::Fail(platform::Err::Text("fork failed"));
    if (pid == 0) {
        dup2(out[1], 1);
        // The relay's own complaints (a refused handshake...) go to a file.
        int log =
            open((s->out_.Path() + "/relay.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) dup2(log, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    s->pid_ = pid;
    s->host_ = opts.host;
    // Wait for "READY <port>".
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (!line.starts_with("READY ")) {
        return platform::Fail(platform::Err::Text("the SMTP relay did not start: " + line));
    }
    s->port_ = static_cast<uint16_t>(std::stoi(line.substr(6)));
    return s;
}

Server::~Server() {
    Close();
}

void Server::Close() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::vector<Message> Server::Messages() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(out_.Path(), ec)) {
        if (e.path().extension() == ".json") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<Message> out;
    for (auto& f : files) {
        std::ifstream in(f);
        auto j = nlohmann::json::parse(in, nullptr, false);
        if (j.is_discarded()) continue;
        Message m;
        m.mailFrom = j.value("mail_from", "");
        for (auto& o : j["mail_options"]) m.mailOptions.push_back(o.get<std::string>());
        for (auto& r : j["rcpt_tos"]) m.rcptTos.push_back(r.get<std::string>());
        m.data = unhex(j.value("data", ""));
        if (j["auth_user"].is_string()) m.authUser = j["auth_user"].get<std::string>();
        m.tls = j.value("tls", false);
        if (j["helo"].is_string()) m.helo = j["helo"].get<std::string>();
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<Message> Server::WaitMessages(size_t n, std::chrono::nanoseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto m = Messages();
        if (m.size() >= n || std::chrono::steady_clock::now() >= until) return m;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tarnvale::smtpd
