#include "internal/config/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/test_env.h"

namespace tarnvale::config {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

class StoreTest : public testing::StoreTest {};

constexpr const char* kLevelKey = "brevanto/service/tarnvale/log/level";
constexpr const char* kLevelEnv = "BREVANTO_SERVICE_TARNVALE_LOG_LEVEL";

TEST_F(StoreTest, Precedence) {
    struct Case {
        const char* name;
        std::optional<std::string> override_, env, file, deflt;
        std::string want;
    } cases[] = {
        {"built-in default", {}, {}, {}, {}, "info"},
        {"replaced default", {}, {}, {}, "warn", "warn"},
        {"file over default", {}, {}, "error", "warn", "error"},
        {"environment over file", {}, "debug", "error", "warn", "debug"},
        {"empty variable counts as unset", {}, "", "error", "warn", "error"},
        {"empty variable, no file", {}, "", {}, {}, "info"},
        {"override over environment", "none", "debug", "error", "warn", "none"},
        {"empty override still wins", "", "debug", "error", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetForTest();
        ScopedEnv env(kLevelEnv, c.env);
        if (c.override_) Set(kLevelKey, *c.override_);
        if (c.file) setFileLayer({{kLevelKey, Value::Text(*c.file)}});
        if (c.deflt) SetDefault(kLevelKey, *c.deflt);
        EXPECT_EQ(LogLevel(), c.want);
        EXPECT_EQ(LogLevel(), c.want);  // nothing cached or consumed
        EXPECT_EQ(LogLevelRef(), c.want);
    }
}

TEST_F(StoreTest, KeysIgnoreCaseAndEnvironmentIsReadEachTime) {
    SetDefault("BREVANTO/Service/Tarnvale/LOG/Level", "warn");
    EXPECT_EQ(LogLevel(), "warn");
    Set("Brevanto/Maintenance", "TRUE");
    EXPECT_TRUE(ServiceMaintenance());

    // Any key can come from the environment, registered or not; "-" and "/"
    // become "_".
    EXPECT_EQ(lookupText("some-thing/Else"), "");
    {
        ScopedEnv env("SOME_THING_ELSE", "x");
        EXPECT_EQ(lookupText("some-thing/Else"), "x");
        EXPECT_EQ(envName("some-thing/Else"), "SOME_THING_ELSE");
    }
    EXPECT_EQ(lookupText("some-thing/Else"), "");
    EXPECT_FALSE(lookup("some-thing/else").has_value());

    {
        ScopedEnv env("BREVANTO_SERVICE_TARNVALE_STATE_LOCK_RETRY_DELAY", "30");
        EXPECT_EQ(StateLockRetryDelay(), 30ns);
    }
    EXPECT_EQ(StateLockRetryDelay(), 100ms);
}

TEST_F(StoreTest, BuildValuesComeOnlyFromSetOrEnvironment) {
    ScopedEnv env("BREVANTO_SERVICE_TARNVALE_VERSION", "from-env");
    EXPECT_EQ(ServiceVersion(), "from-env");
    Set("brevanto/service/tarnvale/version", "1.2.3");
    EXPECT_EQ(ServiceVersion(), "1.2.3");
    SetDefault("brevanto/service/tarnvale/commit_id", "abc");
    EXPECT_EQ(ServiceCommitID(), "abc");
}

TEST_F(StoreTest, FileValuesConvertByType) {
    setFileLayer({
        {"brevanto/service/tarnvale/format/clear_delay", Value::Int(5)},
        {"brevanto/service/tarnvale/log/size", Value::Float(20.9)},
        {"brevanto/service/tarnvale/log/level", Value::List()},
        {"brevanto/maintenance", Value::Float(0.5)},
        {"brevanto/service/tarnvale/vq/port", Value::Int(70000)},
    });
    EXPECT_EQ(FormatClearDelay(), 5ns);
    EXPECT_EQ(LogSize(), 20);
    EXPECT_EQ(LogLevel(), "");
    EXPECT_TRUE(ServiceMaintenance());
    EXPECT_EQ(VQPort(), 4464);
}

TEST_F(StoreTest, KeyTable) {
    auto keys = RegisteredKeys();
    EXPECT_EQ(keys.size(), 214u);
    std::set<std::string> unique;
    for (const auto& k : keys) {
        EXPECT_TRUE(unique.insert(lowerASCII(k)).second) << "registered twice: " << k;
        EXPECT_TRUE(k.starts_with("brevanto/")) << k;
    }
    int getters = 0;
#define TV_KEY(G, T, K, D) ++getters;
#define TV_KEY_UNREAD(K, D)
#define TV_KEY_NODEFAULT(G, T, K) ++getters;
#include "internal/config/keys.inc"
#undef TV_KEY
#undef TV_KEY_UNREAD
#undef TV_KEY_NODEFAULT
    EXPECT_EQ(getters, 173);

    // The build keys have no default.
    for (const char* k : {"version", "commit_id", "build_time"}) {
        EXPECT_EQ(
            std::count(keys.begin(), keys.end(), std::string("brevanto/service/tarnvale/") + k), 0);
    }
}

// A getter keeps what it read only until a layer changes: each change, one
// after the other and after a read, is seen by the next call, on the thread
// that read before and on another one.
TEST_F(StoreTest, GettersFollowEachChangeAfterARead) {
    std::optional<ScopedEnv> env;
    struct Step {
        const char* name;
        std::function<void()> change;
        std::string want;
    } steps[] = {
        {"built-in default", [] {}, "info"},
        {"default replaced", [] { SetDefault(kLevelKey, "warn"); }, "warn"},
        {"file layer", [] { setFileLayer({{kLevelKey, Value::Text("error")}}); }, "error"},
        {"variable set", [&] { env.emplace(kLevelEnv, "debug"); }, "debug"},
        {"variable changed", [&] { ::setenv(kLevelEnv, "none", 1); }, "none"},
        {"variable emptied", [&] { ::setenv(kLevelEnv, "", 1); }, "error"},
        {"variable set again", [&] { ::setenv(kLevelEnv, "debug", 1); }, "debug"},
        {"override", [] { Set(kLevelKey, "fatal"); }, "fatal"},
        {"variable under override", [&] { ::setenv(kLevelEnv, "warn", 1); }, "fatal"},
        {"layers reset", [] { ResetForTest(); }, "warn"},
        {"variable removed", [&] { env.reset(); }, "info"},
    };
    for (auto& st : steps) {
        SCOPED_TRACE(st.name);
        st.change();
        EXPECT_EQ(LogLevel(), st.want);
        EXPECT_EQ(LogLevelRef(), st.want);
        std::string other;
        std::thread([&] { other = LogLevelRef(); }).join();
        EXPECT_EQ(other, st.want);
    }
    // A reader thread that read before sees a change made by another thread.
    std::atomic<int> phase{0};
    Duration seen{};
    std::thread reader([&] {
        (void)ServerTimeout();
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();
        seen = ServerTimeout();
    });
    while (phase.load() != 1) std::this_thread::yield();
    Set("brevanto/service/tarnvale/server/timeout", "7s");
    phase = 2;
    reader.join();
    EXPECT_EQ(seen, 7s);
}

// Getters may run on any thread while the layers change.
TEST_F(StoreTest, GettersWhileLayersChange) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string l = LogLevel();
                if (l != "info" && l != "debug" && l != "warn" && l != "error") ++bad;
                Duration d = StateLockRetryDelay();
                if (d != 100ms && d != 5ms) ++bad;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        SetDefault(kLevelKey, i % 2 ? "debug" : "warn");
        Set("brevanto/service/tarnvale/state/lock_retry_delay", i % 2 ? "5ms" : "100ms");
        setFileLayer({{"brevanto/service/tarnvale/unrelated/" + std::to_string(i), Value::Int(i)}});
        if (i % 100 == 0) Set(kLevelKey, "error");
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(StoreTest, ResolvedMasksSecrets) {
    Set("brevanto/service/tarnvale/email/mq/password", "s3cret-mq");
    Set("brevanto/service/tarnvale/sms/twilio/auth_token", "s3cret-token");
    Set("brevanto/service/tarnvale/email/sparkpost/api_key", "s3cret-key");
    Set("brevanto/service/tarnvale/webhook/client/salt", "s3cret-salt");
    Set("brevanto/service/tarnvale/vq/password", "s3cret-vq");
    Set("brevanto/db/connection", "postgres://u:s3cret-db@db:5432/x?sslmode=disable");
    Set("brevanto/service/tarnvale/version", "9.9");

    auto resolved = Resolved();
    EXPECT_EQ(resolved.size(), 217u);
    std::map<std::string, std::string> m(resolved.begin(), resolved.end());
    for (const auto& [k, v] : resolved) {
        EXPECT_EQ(v.find("s3cret"), std::string::npos) << k << " = " << v;
        EXPECT_EQ(v.find("mirol"), std::string::npos) << k << " = " << v;
    }
    EXPECT_EQ(m["brevanto/db/connection"], "postgres://u:********@db:5432/x?sslmode=disable");
    EXPECT_EQ(m["brevanto/service/tarnvale/email/mq/password"], "********");
    EXPECT_EQ(m["brevanto/service/tarnvale/state/mq/host"], "localhost");
    EXPECT_EQ(m["brevanto/service/tarnvale/version"], "9.9");
    EXPECT_EQ(m["brevanto/service/tarnvale/email/smtp/password"], "");  // unset stays visible

    Set("brevanto/db/connection", "host=db user=u password=s3cret-db");
    for (const auto& [k, v] : Resolved()) {
        EXPECT_EQ(v.find("s3cret"), std::string::npos) << k << " = " << v;
    }
}

// Every setting that holds a URL shows it without the password of its user
// information.
TEST_F(StoreTest, ResolvedMasksPasswordsOfURLs) {
    const std::string key = "brevanto/service/tarnvale/sms/twilio/url";
    struct Case {
        std::string value, want;
    } cases[] = {
        {"https://u:s3cret@api.example.com/x", "https://u:********@api.example.com/x"},
        {"https://u:s3c@ret@api.example.com/x?a=b@c", "https://u:********@api.example.com/x?a=b@c"},
        {"https://u:s3cret/x@api.example.com", "https://u:********@api.example.com"},
        {"https://u@api.example.com/x", "https://u@api.example.com/x"},
        {"https://api.example.com:8443/x", "https://api.example.com:8443/x"},
        {"https://api.example.com/x?password=s3cret", "********"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Set(key, c.value);
        std::map<std::string, std::string> m;
        for (auto& [k, v] : Resolved()) m[k] = v;
        EXPECT_EQ(m[key], c.want);
    }
    // A secret key's value is hidden whole, URL or not.
    Set("brevanto/service/tarnvale/vq/password", "x://s3cret");
    for (auto& [k, v] : Resolved()) {
        EXPECT_EQ(v.find("s3cret"), std::string::npos) << k << " = " << v;
    }
}

}  // namespace
}  // namespace tarnvale::config
