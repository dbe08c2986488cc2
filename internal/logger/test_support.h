// Helpers shared by the logger's tests: a settable clock, an output that
// keeps what it is given, and a temporary directory.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/logger/output.h"

namespace tarnvale::logger::testing {

class FakeClock final : public Clock {
public:
    explicit FakeClock(WallTime t) : t_(t) {}
    // Unix seconds plus an optional fraction in microseconds.
    static WallTime At(int64_t unix, int64_t micros = 0) {
        return WallTime(std::chrono::seconds(unix) + std::chrono::microseconds(micros));
    }
    WallTime Now() const override {
        std::lock_guard lk(mu_);
        return t_;
    }
    void Set(WallTime t) {
        std::lock_guard lk(mu_);
        t_ = t;
    }
    void Advance(std::chrono::nanoseconds d) {
        std::lock_guard lk(mu_);
        t_ += d;
    }

private:
    mutable std::mutex mu_;
    WallTime t_;
};

// Keeps every write; each write can be made slow to let a queue fill up.
class CaptureOutput final : public Output {
public:
    explicit CaptureOutput(std::chrono::microseconds delay = {}) : delay_(delay) {}
    WriteResult Write(std::string_view data) override {
        if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
        std::lock_guard lk(mu_);
        writes_.emplace_back(data);
        return {data.size(), {}};
    }
    platform::Err Close() override {
        std::lock_guard lk(mu_);
        ++closes_;
        return {};
    }
    std::vector<std::string> Writes() const {
        std::lock_guard lk(mu_);
        return writes_;
    }
    std::string Text() const {
        std::string all;
        for (const auto& w : Writes()) all += w;
        return all;
    }
    int Closes() const {
        std::lock_guard lk(mu_);
        return closes_;
    }

private:
    const std::chrono::microseconds delay_;
    mutable std::mutex mu_;
    std::vector<std::string> writes_;
    int closes_ = 0;
};

// A fresh directory below the system's temporary directory, removed with
// everything in it at the end of the scope.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tvlog-XXXXXX").string();
        if (char* p = ::mkdtemp(tmpl.data())) path_ = p;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

}  // namespace tarnvale::logger::testing
