// Test support for the record, flush and initialisation tests: a State on a
// database of the test's own (loaded from the schema) whose "all" is the
// unit tests' bus, and small readers of the state directory and the
// database.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/platform/pg/pg.h"
#include "internal/sqldb/sqldb.h"
#include "internal/state/state.h"
#include "internal/state/test_support.h"
#include "testing/postgres/database.h"
#include "testing/support/capture_log.h"

namespace tarnvale::state::statetest {

// The message of an error record, or the text of another failure.
inline std::string Message(const Err& e) {
    const errors::Error* rec = errors::AsRecord(e);
    return rec ? rec->Msg : e.Text();
}

// Waits, polling, until cond holds or a generous bound has passed; gives
// the last answer of cond.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::seconds bound = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// An "all" that, like a real queue client, refuses to publish under an
// ended context.
class ContextBoundMQ final : public MQClient {
public:
    explicit ContextBoundMQ(std::shared_ptr<MQClient> inner) : inner_(std::move(inner)) {}
    Err Pub(const Context& ctx, const mq::Message& msg) override {
        if (Err e = ctx.Err()) return e;
        return inner_->Pub(ctx, msg);
    }

private:
    std::shared_ptr<MQClient> inner_;
};

class DatabaseState {
  public:
    explicit DatabaseState(const std::string& prefix) : db(prefix) {}
    DatabaseState(const DatabaseState&) = delete;
    DatabaseState& operator=(const DatabaseState&) = delete;
    ~DatabaseState() { Stop(); }

    // Connects to the database and makes the state; files may already wait
    // in Dir(). Reports the failure through gtest. With peers the state
    // keeps its requests alive and answers other instances' requests, as
    // one on the broker beside others must; without, it is alone.
    void Start(Options opts = {}, bool peers = false) {
        ASSERT_FALSE(db.Error()) << db.Error().Text();
        config::ResetForTest();
        config::Set("brevanto/db/connection", db.DSN());
        conn = sqldb::NewSQLConn("tarnvale", log, nullptr);
        ASSERT_FALSE(conn->Connect());
        if (!peers) opts.KeepAlive = Duration(0);
        auto st = NewState(dir.Path(), DBFrom(conn), log, std::move(opts));
        ASSERT_TRUE(st);
        state = *st;
        all = bus.Attach(state);
        state->AddQueue("all", std::make_shared<ContextBoundMQ>(all));
    }
    // As Start, without the flush worker.
    void StartWithoutWorker(bool peers = false) {
        Options o;
        o.FlushWorker = false;
        Start(std::move(o), peers);
    }
    void Stop() {
        if (state) state->Close();
        state.reset();
        if (conn) conn->Close();
        conn.reset();
        config::ResetForTest();
    }

    void Exec(const std::string& sql) { ASSERT_EQ(db.Exec(sql), "") << sql; }
    // Makes the database refuse every write to the table until Restore.
    void Refuse(const std::string& table) {
        Exec("ALTER TABLE " + table + " RENAME TO off_" + table);
    }
    void Restore(const std::string& table) {
        Exec("ALTER TABLE off_" + table + " RENAME TO " + table);
    }
    // The first column of every row, as text, joined by "|".
    std::string Query(const std::string& sql) {
        auto pool = platform::pg::Open("postgres", db.DSN());
        if (!pool) return "open failed";
        auto rows = (*pool)->QueryContext(Context::Background(), sql);
        std::string out;
        if (!rows) {
            out = "query failed: " + rows.error().Text();
        } else {
            while (rows->Next()) {
                std::string v;
                if (Err e = rows->Scan({&v})) return e.Text();
                if (!out.empty()) out += "|";
                out += v;
            }
            rows->Close();
        }
        (*pool)->Close();
        return out;
    }

    const std::string& Dir() const { return dir.Path(); }
    // The file of a key as the directory holds it, without a closing
    // newline; empty when there is none.
    std::string File(const std::string& key) const {
        std::ifstream in(dir.Path() + "/" + key);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    void WriteFile(const std::string& key, const std::string& value) const {
        std::ofstream(dir.Path() + "/" + key) << value;
    }

    // The bus outlives the state (members end in reverse order).
    Bus bus;
    testing::TestDatabase db;
    TempDir dir;
    std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
    std::shared_ptr<sqldb::SQLConn> conn;
    std::shared_ptr<State> state;
    std::shared_ptr<Bus::Publisher> all;
};

}  // namespace tarnvale::state::statetest
