// A database of its own for one test on the shared test server: created
// with a unique name, loaded from db/schema.sql, dropped at the end. Tests
// that read or write tables use one each, so that runs side by side never
// see each other's rows.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/pg/pg.h"

namespace tarnvale::testing {

class TestDatabase {
  public:
    // The server's connection string of the test command.
    static std::string ServerDSN() {
        const char* d = std::getenv("TARNVALE_TEST_PG_DSN");
        return d ? d : "postgresql://tarnvale@127.0.0.1:25432/tarnvale?sslmode=disable";
    }

    // Creates the database and loads the schema; on failure Error() says why.
    explicit TestDatabase(const std::string& prefix) {
        static std::atomic<int> n{0};
        std::random_device rd;
        name_ = prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++n) + "_" +
                std::to_string(rd() % 100000);
        auto admin = platform::pg::Open("postgres", adminDSN());
        if (!admin) {
            err_ = admin.error();
            return;
        }
        admin_ = *admin;
        if (auto r = admin_->ExecContext(ctx_, "CREATE DATABASE " + name_ + " OWNER " + user());
            !r) {
            err_ = r.error();
            return;
        }
        created_ = true;
        auto pool = platform::pg::Open("postgres", DSN());
        if (!pool) {
            err_ = pool.error();
            return;
        }
        pool_ = *pool;
        for (const std::string& stmt : schemaStatements()) {
            if (auto r = pool_->ExecContext(ctx_, stmt); !r) {
                err_ = r.error();
                return;
            }
        }
    }
    ~TestDatabase() {
        if (pool_) pool_->Close();
        if (created_) {
            // WITH (FORCE) ends the connections the test may have left open.
            admin_->ExecContext(ctx_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        }
        if (admin_) admin_->Close();
    }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const platform::Err& Error() const { return err_; }
    const std::string& Name() const { return name_; }
    // The connection string of this database.
    std::string DSN() const {
        std::string dsn = ServerDSN();
        size_t q = dsn.find('?');
        size_t slash = dsn.rfind('/', q == std::string::npos ? dsn.size() : q);
        return dsn.substr(0, slash + 1) + name_ + (q == std::string::npos ? "" : dsn.substr(q));
    }
    // Runs one statement (fixture rows); the failure's text when it fails.
    std::string Exec(const std::string& sql, const platform::pg::Args& args = {}) {
        auto r = pool_->ExecContext(ctx_, sql, args);
        return r ? std::string() : r.error().Text();
    }
    // The one integer that a query's one row holds (a count); -1 when the
    // query fails.
    int64_t Count(const std::string& sql) {
        int64_t n = -1;
        if (pool_->QueryRowContext(ctx_, sql).Scan({&n})) return -1;
        return n;
    }

  private:
    // The test role may not create databases: the server's superuser does,
    // for the test role (the test server trusts local logins).
    static std::string adminDSN() {
        std::string dsn = ServerDSN();
        size_t b = dsn.find("://");
        size_t at = dsn.find('@');
        if (b == std::string::npos || at == std::string::npos) return dsn;
        return dsn.substr(0, b + 3) + "postgres" + dsn.substr(at);
    }
    static std::string user() {
        std::string dsn = ServerDSN();
        size_t b = dsn.find("://");
        size_t at = dsn.find('@');
        if (b == std::string::npos || at == std::string::npos) return "tarnvale";
        std::string u = dsn.substr(b + 3, at - b - 3);
        return u.substr(0, u.find(':'));
    }

    // The statements of db/schema.sql: comments dropped, split at ";".
    static std::vector<std::string> schemaStatements() {
        const char* src = std::getenv("TARNVALE_SOURCE_DIR");
        std::ifstream in(std::string(src ? src : ".") + "/db/schema.sql");
        std::string line, text;
        while (std::getline(in, line)) {
            size_t c = line.find("--");
            text += (c == std::string::npos ? line : line.substr(0, c)) + "\n";
        }
        std::vector<std::string> out;
        std::stringstream ss(text);
        std::string stmt;
        while (std::getline(ss, stmt, ';')) {
            if (stmt.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(stmt);
        }
        return out;
    }

    platform::Context ctx_;
    std::string name_;
    std::shared_ptr<platform::pg::Pool> admin_;
    std::shared_ptr<platform::pg::Pool> pool_;
    bool created_ = false;
    platform::Err err_;
};

}  // namespace tarnvale::testing
