// The writing of the build values at build time, on throwaway git
// repositories of the test's own: the values' forms, no rewrite while the
// commit stays the same, new values once a new commit is built.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a shell command; its standard output with the exit status.
std::pair<int, std::string> run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return {-1, out};
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int st = ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tarnvale-build-info-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

struct Values {
    std::string version, commit, buildTime;
    std::string text;  // the whole file
};

// The build step on the checkout, into out; the values the file gives.
Values generate(const std::string& checkout, const std::string& out) {
    auto [rc, text] = run(std::string(TARNVALE_CMAKE) + " -DSOURCE_DIR=" + checkout +
                          " -DOUTPUT=" + out + " -DVERSION=" + TARNVALE_VERSION + " -P " +
                          TARNVALE_BUILD_INFO_SCRIPT);
    EXPECT_EQ(rc, 0);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    Values v;
    v.text = ss.str();
    auto value = [&](const std::string& name) {
        std::string lead = name + " = \"";
        size_t at = v.text.find(lead);
        if (at == std::string::npos) return std::string("<missing>");
        at += lead.size();
        return v.text.substr(at, v.text.find('"', at) - at);
    };
    v.version = value("Version");
    v.commit = value("CommitID");
    v.buildTime = value("BuildTime");
    return v;
}

std::string git(const std::string& repo, const std::string& args) {
    return run("git -C " + repo + " -c user.name=t -c user.email=t@example.com " + args).second;
}

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool allOf(const std::string& s, std::string_view chars) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
        return chars.find(c) != std::string_view::npos;
    });
}

void expectForms(const Values& v, int64_t from) {
    EXPECT_EQ(v.version, "v0.6.2");
    EXPECT_EQ(v.commit.size(), 40u) << v.commit;
    EXPECT_TRUE(allOf(v.commit, "0123456789abcdef")) << v.commit;
    ASSERT_TRUE(allOf(v.buildTime, "0123456789") && v.buildTime[0] != '0') << v.buildTime;
    int64_t t = std::stoll(v.buildTime);
    EXPECT_GE(t, from);
    EXPECT_LE(t, unixNow());
}

TEST(BuildInfo, ValuesInTheirFormsAndNewOnesForANewCommit) {
    TempDir repo, build;
    ASSERT_EQ(run("git init -q " + repo.Path()).first, 0);
    git(repo.Path(), "commit -q --allow-empty -m one");
    const std::string out = build.Path() + "/build_info.cpp";

    int64_t from = unixNow();
    Values first = generate(repo.Path(), out);
    expectForms(first, from);
    EXPECT_EQ(first.commit, git(repo.Path(), "rev-parse HEAD"));

    // The same commit built again: the file is left as it was, so nothing
    // is compiled for it.
    auto written = fs::last_write_time(out);
    std::this_thread::sleep_for(1100ms);
    Values again = generate(repo.Path(), out);
    EXPECT_EQ(again.text, first.text);
    EXPECT_EQ(fs::last_write_time(out), written);

    // A new commit built later: its identifier and a later time.
    git(repo.Path(), "commit -q --allow-empty -m two");
    Values next = generate(repo.Path(), out);
    expectForms(next, from);
    EXPECT_EQ(next.commit, git(repo.Path(), "rev-parse HEAD"));
    EXPECT_NE(next.commit, first.commit);
    EXPECT_GT(std::stoll(next.buildTime), std::stoll(first.buildTime));
}

TEST(BuildInfo, OutsideAGitCheckoutTheCommitIsZeros) {
    TempDir notARepo, build;
    int64_t from = unixNow();
    Values v = generate(notARepo.Path(), build.Path() + "/build_info.cpp");
    expectForms(v, from);
    EXPECT_EQ(v.commit, std::string(40, '0'));
}

}  // namespace
