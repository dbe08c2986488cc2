#include "internal/config/local_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/config/config.h"
#include "internal/config/test_env.h"

namespace tarnvale::config {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class LocalFileTest : public testing::StoreTest {};

// The same settings in every format. Typed formats give log/size the
// number 20.5 (cut to 20); text formats give the text "20.5" (0). The key
// inside a table is not a top-level whole path and is not found.
TEST_F(LocalFileTest, EveryFormat) {
    struct Case {
        const char* ext;
        std::string content;
        int64_t logSize;
        const char* logName;
    } cases[] = {
        {"json",
         R"({"brevanto/service/tarnvale/log/level": "debug",
             "Brevanto/Service/Tarnvale/Format/Clear_Delay": 5,
             "brevanto/maintenance": true,
             "brevanto/service/tarnvale/log/size": 20.5,
             "brevanto/service/tarnvale/log/name": ["a"],
             "brevanto/service/tarnvale/stats/file": null,
             "brevanto": {"service/tarnvale/vq/host": "nested"}})",
         20, ""},
        {"toml",
         R"("brevanto/service/tarnvale/log/level" = "debug"
"Brevanto/Service/Tarnvale/Format/Clear_Delay" = 5
"brevanto/maintenance" = true
"brevanto/service/tarnvale/log/size" = 20.5
"brevanto/service/tarnvale/log/name" = ["a"]
[brevanto]
"service/tarnvale/vq/host" = "nested"
)",
         20, ""},
        {"yaml",
         R"(brevanto/service/tarnvale/log/level: debug
Brevanto/Service/Tarnvale/Format/Clear_Delay: 5
brevanto/maintenance: true
brevanto/service/tarnvale/log/size: 20.5
brevanto/service/tarnvale/log/name: [a]
brevanto/service/tarnvale/stats/file: ~
brevanto:
  service/tarnvale/vq/host: nested
)",
         20, ""},
        {"hcl",
         R"(# comment
"brevanto/service/tarnvale/log/level" = "debug"
"Brevanto/Service/Tarnvale/Format/Clear_Delay" = 5
"brevanto/maintenance" = true  // comment
"brevanto/service/tarnvale/log/size" = 20.5
"brevanto/service/tarnvale/log/name" = ["a", 1, {x = 1},]
/* a block
   comment */
brevanto "label" {
  "service/tarnvale/vq/host" = "nested"
  inner { a = [] }
}
)",
         20, ""},
        {"properties",
         "# comment\n"
         "! comment\n"
         "brevanto/service/tarnvale/log/level = debug\n"
         "Brevanto/Service/Tarnvale/Format/Clear_Delay: 5\n"
         "brevanto/maintenance true\n"
         "brevanto/service/tarnvale/log/size = 20.5\n"
         "brevanto/service/tarnvale/log/name = a,\\\n"
         "    b\\u0021\n",
         0, "a,b!"},
        {"dotenv",
         "# comment\n"
         "brevanto/service/tarnvale/log/level=debug\n"
         "export Brevanto/Service/Tarnvale/Format/Clear_Delay=5\r\n"
         "brevanto/maintenance=\"true\"\n"
         "brevanto/service/tarnvale/log/size=20.5 # comment\n"
         "brevanto/service/tarnvale/log/name='a\n"
         "b'\n",
         0, "a\nb"},
        {"ini",
         "; comment\n"
         "brevanto/service/tarnvale/log/level = debug\n"
         "Brevanto/Service/Tarnvale/Format/Clear_Delay = 5\n"
         "brevanto/maintenance: true\n"
         "brevanto/service/tarnvale/log/size = 20.5 ; comment\n"
         "brevanto/service/tarnvale/log/name = \"a b\"\n"
         "[brevanto]\n"
         "service/tarnvale/vq/host = nested\n"
         "brevanto/service/tarnvale/vq/host = in-a-section\n",
         0, "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        ResetForTest();
        TempDir dir;
        dir.Write(std::string("tarnvale.") + c.ext, c.content);
        Err err = LoadConfigFilesFrom(dir.path());
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(LogLevel(), "debug");
        EXPECT_EQ(FormatClearDelay(), 5ns);
        EXPECT_TRUE(ServiceMaintenance());
        EXPECT_EQ(LogSize(), c.logSize);
        EXPECT_EQ(LogName(), c.logName);
        EXPECT_EQ(VQHost(), "");
        EXPECT_EQ(StatsFile(), "/var/log/brevanto/tarnvale_stats.json");
    }
}

// Every extension names its format.
TEST_F(LocalFileTest, ExtensionsAndTheirFormats) {
    struct Case {
        const char* ext;
        const char* content;
    } cases[] = {
        {"yml", "brevanto/service/tarnvale/log/level: warn\n"},
        {"props", "brevanto/service/tarnvale/log/level=warn\n"},
        {"prop", "brevanto/service/tarnvale/log/level warn\n"},
        {"tfvars", "\"brevanto/service/tarnvale/log/level\" = \"warn\"\n"},
        {"env", "brevanto/service/tarnvale/log/level=warn\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        ResetForTest();
        TempDir dir;
        dir.Write(std::string("tarnvale.") + c.ext, c.content);
        ASSERT_FALSE(LoadConfigFilesFrom(dir.path()));
        EXPECT_EQ(LogLevel(), "warn");
    }
}

TEST_F(LocalFileTest, YAMLCoreSchema) {
    TempDir dir;
    dir.Write("tarnvale.yaml",
              "brevanto/service/tarnvale/log/size: 010\n"           // decimal in YAML 1.2
              "brevanto/service/tarnvale/log/workers: 0x10\n"       // hexadecimal
              "brevanto/service/tarnvale/log/channel: 0o10\n"       // octal
              "brevanto/maintenance: yes\n"                         // a text, not true
              "brevanto/service/tarnvale/state/log_writes: TRUE\n"  // a boolean
              "brevanto/service/tarnvale/log/level: \"20.5\"\n"     // quoted: text
              "brevanto/service/tarnvale/log/name: .inf\n"
              "brevanto/service/tarnvale/trace/workers: '7'\n"
              "brevanto/service/tarnvale/format/max_case_details: 1e3\n");
    ASSERT_FALSE(LoadConfigFilesFrom(dir.path()));
    EXPECT_EQ(LogSize(), 10);
    EXPECT_EQ(LogWorkers(), 16u);
    EXPECT_EQ(LogChannel(), 8u);
    EXPECT_FALSE(ServiceMaintenance());
    EXPECT_TRUE(StateLogWrites());
    EXPECT_EQ(LogLevel(), "20.5");
    EXPECT_EQ(LogName(), "+Inf");
    EXPECT_EQ(TraceWorkers(), 7u);
    EXPECT_EQ(FormatMaxCaseDetails(), 1000);
}

TEST_F(LocalFileTest, LongLinesAreKept) {
    std::string longValue(5000, 'x');
    for (const char* ext : {"ini", "properties", "dotenv"}) {
        SCOPED_TRACE(ext);
        ResetForTest();
        TempDir dir;
        dir.Write(std::string("tarnvale.") + ext,
                  "brevanto/service/tarnvale/vq/sender=" + longValue + "\n");
        ASSERT_FALSE(LoadConfigFilesFrom(dir.path()));
        EXPECT_EQ(VQSender(), longValue);
    }
}

TEST_F(LocalFileTest, SearchOrder) {
    {
        TempDir dir;  // nothing there: no failure, nothing read
        EXPECT_FALSE(LoadConfigFilesFrom(dir.path()));
        EXPECT_EQ(LogLevel(), "info");
    }
    {
        TempDir dir;  // the first extension in the order wins
        dir.Write("tarnvale.ini", "brevanto/service/tarnvale/log/level = ini\n");
        dir.Write("tarnvale.toml", "\"brevanto/service/tarnvale/log/level\" = \"toml\"\n");
        dir.Write("tarnvale.yml", "brevanto/service/tarnvale/log/level: yml\n");
        ASSERT_FALSE(LoadConfigFilesFrom(dir.path()));
        EXPECT_EQ(LogLevel(), "toml");
    }
    {
        TempDir dir;  // a directory named like the file is passed over
        dir.Mkdir("tarnvale.json");
        dir.Write("tarnvale.yaml", "brevanto/service/tarnvale/log/level: yaml\n");
        ASSERT_FALSE(LoadConfigFilesFrom(dir.path()));
        EXPECT_EQ(LogLevel(), "yaml");
    }
    {
        TempDir dir;  // other names are not read
        dir.Write("tarnvale.conf", "x");
        dir.Write("Tarnvale.json", R"({"brevanto/service/tarnvale/log/level": "upper"})");
        dir.Write("tarnvale.JSON", R"({"brevanto/service/tarnvale/log/level": "upper"})");
        ResetForTest();
        ASSERT_FALSE(LoadConfigFilesFrom(dir.path()));
        EXPECT_EQ(LogLevel(), "info");
    }
}

TEST_F(LocalFileTest, ParseFailureLeavesTheLayerAndDoesNotFallBack) {
    struct Case {
        const char* ext;
        const char* content;
    } cases[] = {
        {"json", R"({"a": })"},    {"json", R"(["a"])"},
        {"toml", "a = \n"},        {"yaml", "a: [1, 2\n"},
        {"yaml", "- a\n"},         {"hcl", "\"a\" = \n"},
        {"hcl", "a = b\n"},        {"hcl", "\"a/b\" = \"x\n"},
        {"hcl", "/* open"},        {"properties", "a = \\u12G4\n"},
        {"dotenv", "novalue\n"},   {"dotenv", "a=\"open\n"},
        {"dotenv", "a=\"x\" y\n"}, {"ini", "[section\n"},
        {"ini", "keyonly\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ext) + ": " + c.content);
        ResetForTest();
        TempDir good;
        good.Write("tarnvale.json", R"({"brevanto/service/tarnvale/log/level": "kept"})");
        ASSERT_FALSE(LoadConfigFilesFrom(good.path()));

        TempDir bad;
        std::string path = bad.Write(std::string("tarnvale.") + c.ext, c.content);
        // A later extension that parses is not tried instead.
        if (std::string(c.ext) != "ini") {
            bad.Write("tarnvale.ini", "brevanto/service/tarnvale/log/level = fallback\n");
        }
        Err err = LoadConfigFilesFrom(bad.path());
        ASSERT_TRUE(err);
        EXPECT_NE(err.Text().find(path), std::string::npos) << err.Text();
        EXPECT_EQ(LogLevel(), "kept");
    }
}

}  // namespace
}  // namespace tarnvale::config
