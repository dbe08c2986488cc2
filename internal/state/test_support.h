// Helpers for tests that need a State without a broker or a database.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/mq/mq.h"
#include "internal/state/state.h"

namespace tarnvale::state::statetest {

// A publisher that applies every message it is given to the attached
// states at once, in order, with Write (as the "all" queue would), and keeps
// the bodies. Attach the state that publishes through it to see its own
// messages come back, as on a broker.
class LoopbackMQ final : public MQClient {
public:
    void Attach(const std::shared_ptr<State>& s) {
        std::lock_guard lk(mu_);
        states_.push_back(s);
    }
    // Makes every later Pub fail with this error (none: succeed again).
    void FailWith(Err e) {
        std::lock_guard lk(mu_);
        fail_ = std::move(e);
    }
    Err Pub(const Context& ctx, const mq::Message& msg) override {
        std::lock_guard lk(mu_);
        if (fail_) return fail_;
        bodies_.push_back(msg.Body);
        auto data = DecodeMessage(msg.Body);
        if (!data) return data.error();
        for (auto& w : states_) {
            if (auto s = w.lock()) s->Write(ctx, *data);
        }
        return {};
    }
    std::vector<std::string> Bodies() const {
        std::lock_guard lk(mu_);
        return bodies_;
    }

private:
    mutable std::recursive_mutex mu_;  // a Write may log, never publish
    std::vector<std::weak_ptr<State>> states_;
    std::vector<std::string> bodies_;
    Err fail_;
};

// A database handle whose every query fails.
class NoDB final : public DB {
public:
    Result<sqldb::SQLResult> ExecContext(const Context&, std::string_view,
                                         const sqldb::Args&) override {
        return platform::Fail(fail());
    }
    Result<std::unique_ptr<sqldb::SQLRows>> QueryContext(const Context&, std::string_view,
                                                         const sqldb::Args&) override {
        return platform::Fail(fail());
    }
    std::unique_ptr<sqldb::SQLRow> QueryRowContext(const Context&, std::string_view,
                                                   const sqldb::Args&) override {
        struct row final : sqldb::SQLRow {
            Err Scan(std::initializer_list<sqldb::Dest>) override { return fail(); }
        };
        return std::make_unique<row>();
    }

private:
    static Err fail() { return Err::Text("no database in this test"); }
};

// A temporary directory removed with everything below it at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarnvale-state-XXXXXX").string();
        if (char* p = mkdtemp(tmpl.data())) path_ = p;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A state in dir with no flush worker and no settle time, publishing
// through a loop-back "all" that applies to itself.
struct Loopback {
    std::shared_ptr<State> state;
    std::shared_ptr<LoopbackMQ> all;
};
inline Loopback NewLoopbackState(const std::string& dir, std::shared_ptr<logger::Logger> log = {},
                                 Options opts = {}) {
    opts.FlushWorker = false;
    if (!opts.SettleTime) opts.SettleTime = Duration(0);
    auto s = NewState(dir, std::make_shared<NoDB>(), std::move(log), std::move(opts));
    if (!s) return {};
    auto all = std::make_shared<LoopbackMQ>();
    all->Attach(*s);
    (*s)->AddQueue("all", all);
    return {*s, all};
}

}  // namespace tarnvale::state::statetest
