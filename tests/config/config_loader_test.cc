#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_loader.h"
#include "config/testing.h"
#include "support/capture.h"
#include "support/signing.h"
#include "support/support.h"
#include "util/json.h"
#include "util/mac.h"
#include "util/seams.h"
#include "util/testing.h"

namespace {

using config::Config;

// Loads from a private installation root and puts the seams back afterwards.
class ConfigLoadTest : public testing::Test {
 protected:
  // LoadConfig takes no path, so the redirect has to be in place before a test body loads
  // anything.
  void SetUp() override { util::SetInstallRootForTesting(root_.path()); }
  void TearDown() override {
    // nullopt removes an override. Both overrides reach beyond the fixture, so one left behind
    // would point a later test at this test's temporary directory or at a false system name.
    util::SetInstallRootForTesting(std::nullopt);
    util::SetOsNameForTesting(std::nullopt);
  }
  std::string file() const { return root_ / "config.json"; }
  void write(const std::string& text) { testsupport::WriteFile(file(), text, 0600); }

  // gtest builds a new fixture for each test, so each starts with a directory of its own and no
  // config.json from another test.
  testsupport::TempDir root_;
};

// One string per record lets a single EXPECT_EQ compare it and print both sides on a mismatch. A
// field the encoder left out would go unnoticed.
std::string show(const Config& c) { return util::json::Encode(c); }

TEST_F(ConfigLoadTest, DefaultsWhenThereIsNoFile) {
  std::shared_ptr<const Config> c = config::LoadConfig();
  // Spelled out instead of taken from NewConfig, so a changed default, key name or key order fails
  // here. The mac is empty because it is filled in only after a file has loaded successfully.
  EXPECT_EQ(
      R"({"serverport":30222,"yqport":10086,"webport":40222,"checkport":40224,"registerurl":"",)"
      R"("frequency":10,"version":"1.0","uploadurl":"","mac":"","terminaltype":"27","tokenid":"",)"
      R"("tokenkey":"","RM":{"rserverip":"","rserverport":1883,"rusername":"","rpassword":"",)"
      R"("rqueuename":""},"transferurl":"","transtimeout":5,"allowheaders":"Content-Type, )"
      R"(Content-Length, Accept-Encoding, X-CSRF-Token,user-token, User-Token,Authorization, )"
      R"(accept, origin, Cache-Control, X-Requested-With,omtoken","trustedhosts":"",)"
      R"("listenhost":"","admingroup":"sudo","updatekey":""})",
      show(*c));
  // The uneven spacing after the commas is part of the value, and the length pins it.
  EXPECT_EQ(153u, c->AllowHeaders.size());
  EXPECT_EQ(show(config::NewConfig()), show(*c));
  // Compares pointers: the load publishes the very object it returns, not an equal copy.
  EXPECT_EQ(c, config::AppConfig());
  EXPECT_EQ(file(), config::ConfigFilePath());
  EXPECT_NE(0, ::access(file().c_str(), F_OK));  // loading never creates the file
}

// There are two kinds of failure. Text that does not parse leaves the defaults untouched, even for
// keys before the error. A value of the wrong type costs only its own field: the others are still
// read, but the steps after a good load, trimming the addresses and filling in the MAC, are
// skipped. An expected c.Mac = mac therefore marks a load that succeeded.
TEST_F(ConfigLoadTest, FileIsReadByTheLoadingRules) {
  // Taken from the host, so the expected records fit whatever machine runs the test.
  const std::string mac = util::GetMacAddress();
  struct Case {
    const char* name;
    std::optional<std::string> file;    // nothing: no file at all
    std::function<void(Config&)> want;  // changes to the defaults
  };
  const Case cases[] = {
      {"no file", std::nullopt, [](Config&) {}},
      {"empty object", "{}", [&](Config& c) { c.Mac = mac; }},
      {"empty file", "", [](Config&) {}},
      {"syntax error", R"({"serverport":8080,})", [](Config&) {}},
      {"null", "null", [](Config&) {}},
      {"top-level array", R"([{"serverport":8080}])", [](Config&) {}},
      {"one slash trimmed",
       R"({"registerurl":"http://p/reg/","uploadurl":"http://p/up/","transferurl":"http://p/t/"})",
       [&](Config& c) {
         c.RegisterUrl = "http://p/reg";
         c.UploadUrl = "http://p/up";
         c.TransferUrl = "http://p/t/";  // not trimmed
         c.Mac = mac;
       }},
      {"double slash keeps one", R"({"registerurl":"http://p//","uploadurl":"/"})",
       [&](Config& c) {
         c.RegisterUrl = "http://p/";
         c.UploadUrl = "";
         c.Mac = mac;
       }},
      {"mac and terminal type replaced", R"({"mac":"zz:zz","terminaltype":"99"})",
       [&](Config& c) { c.Mac = mac; }},
      {"string port fails the load",
       R"({"serverport":"8080","webport":1,"registerurl":"http://p/","mac":"from-file"})",
       [](Config& c) {
         // The string "8080" is not converted, so ServerPort stays 30222, while the keys after it
         // are still read.
         c.WebPort = 1;
         c.RegisterUrl = "http://p/";  // no trimming and no MAC after a failed load
         c.Mac = "from-file";
       }},
      {"fraction fails the load", R"({"yqport":1.0,"uploadurl":"u/"})",
       [](Config& c) { c.UploadUrl = "u/"; }},
      {"capitalised key, unknown key ignored", R"({"ServerPort":8080,"nosuchkey":[1]})",
       [&](Config& c) {
         // Keys match without regard to case, and an unknown key is no error, so the MAC is still
         // filled in.
         c.ServerPort = 8080;
         c.Mac = mac;
       }},
      {"later key wins", R"({"webport":1,"WEBPORT":2})",
       [&](Config& c) {
         c.WebPort = 2;
         c.Mac = mac;
       }},
      {"null keeps defaults", R"({"serverport":null,"version":null,"RM":null})",
       [&](Config& c) { c.Mac = mac; }},
      {"RM defaults per key", R"({"rm":{"RSERVERIP":"10.0.0.9","other":1}})",
       [&](Config& c) {
         // The object is merged into the defaults: RServerPort, absent from the file, stays 1883.
         c.RM.RServerIP = "10.0.0.9";
         c.Mac = mac;
       }},
      {"RM wrong type inside fails the load",
       R"({"RM":{"rserverport":"5672","rusername":"u"},"registerurl":"r/"})",
       [](Config& c) {
         // An error inside RM stops neither its remaining keys nor those after it. The port stays
         // 1883, and "r/" keeps its slash because the load failed.
         c.RM.RUserName = "u";
         c.RegisterUrl = "r/";
       }},
      {"RM not an object", R"({"RM":"x","tokenid":"id"})", [](Config& c) { c.TokenID = "id"; }},
      {"every field",
       R"({"serverport":1,"yqport":2,"webport":3,"checkport":4,"registerurl":"r","frequency":5,)"
       R"("version":"v","uploadurl":"u","tokenid":"i","tokenkey":"k","RM":{"rserverip":"h",)"
       R"("rserverport":6,"rusername":"n","rpassword":"p","rqueuename":"q"},"transferurl":"t",)"
       R"("transtimeout":7,"allowheaders":"a","trustedhosts":"x, y","listenhost":"l",)"
       R"("admingroup":"g","updatekey":"K"})",
       [&](Config& c) {
         // The values are positional and must follow the declaration order of Config. The mac and
         // "27" stand where the file gives nothing.
         c = Config{
             1,   2, 3,   4,      "r", 5,   "v", "u", mac, "27", "i", "k", {"h", 6, "n", "p", "q"},
             "t", 7, "a", "x, y", "l", "g", "K"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file().c_str());
    // Tests for presence, not content: "" still creates an empty file, unlike nullopt.
    if (c.file) write(*c.file);
    // Fresh defaults in each round, so one case's changes cannot leak into the next.
    Config want = config::NewConfig();
    c.want(want);
    EXPECT_EQ(show(want), show(*config::LoadConfig()));
  }
}

// The settings pages reload config.json at every view: a malformed update key is reported once
// per bad value, not at every reload. The value stays as written (the update refuses on it); a
// good key or none says nothing.
TEST_F(ConfigLoadTest, MalformedUpdateKeyIsReportedOnceWhenItAppears) {
  const std::string good = testsupport::SigningKey::Generate().PublicBase64();
  // The order of the steps matters, since each expectation depends on what was reported before.
  // "typo" is told at its first load and stays silent even after a good key came between, while
  // "typo2" is a new value and is told. A space before a good key is accepted, yet stays in the
  // loaded value.
  struct Step {
    std::string key;
    bool reported;
  } steps[] = {
      {"", false},        {good, false}, {"typo", true},  {"typo", false}, {"typo", false},
      {good + "x", true}, {good, false}, {"typo", false}, {"typo2", true}, {" " + good, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key);
    // The key is pasted in unescaped, so a step must not contain quotes or backslashes.
    write(R"({"updatekey":")" + s.key + R"("})");
    // Started after the write and stopped before counting, so the counts belong to this one load.
    testsupport::OutputCapture cap;
    std::shared_ptr<const Config> c = config::LoadConfig();
    cap.Stop();
    EXPECT_EQ(c->UpdateKey, s.key);
    EXPECT_EQ(cap.CountErr("updatekey"), s.reported ? 1 : 0) << cap.err();
    EXPECT_EQ(cap.CountErr("ERROR"), s.reported ? 1 : 0) << cap.err();
  }
}

TEST_F(ConfigLoadTest, UnreadableFileGivesDefaults) {
  testsupport::MakeDirs(file());  // a directory where the file should be
  EXPECT_EQ(show(config::NewConfig()), show(*config::LoadConfig()));
  ::rmdir(file().c_str());
  // A plain open of a FIFO for reading blocks until a writer appears, and none does here. The
  // directory had to be removed first because mkfifo fails on an existing name.
  ASSERT_EQ(0, ::mkfifo(file().c_str(), 0600));  // must not hang
  EXPECT_EQ(show(config::NewConfig()), show(*config::LoadConfig()));
}

// What went wrong with config.json reaches the log once as a WARNING naming the file, and the load
// report; neither ever holds a value from the file.
TEST_F(ConfigLoadTest, ProblemsAreWarnedOnceAndReportedWithoutValues) {
  struct Case {
    std::string name, content;  // content "-" for no file, "/" for a directory in its place
    std::string outcome;
    std::vector<std::string> textHolds;
    std::string secret;  // must appear in no line and no report
  } cases[] = {
      {"good file",
       R"({"serverport":31000,"tokenkey":"Good-Secret-1"})",
       "ok",
       {},
       "Good-Secret-1"},
      {"no file", "-", "missing", {}, ""},
      {"not JSON", "serverport = 31000", "error", {"not valid JSON", "line 1, column"}, ""},
      {"cut short", R"({"serverport":31000,)", "error", {"not valid JSON", "column 21"}, ""},
      {"port as a string", R"({"serverport":"31000"})", "error", {"serverport", "int64"}, ""},
      {"secret of the wrong type", R"({"tokenkey":98765432})", "error", {"tokenkey"}, "98765432"},
      {"secret cut short",
       R"({"RM":{"rpassword":"Pw-Secret-99)",
       "error",
       {"not valid JSON"},
       "Pw-Secret-99"},
      {"broker secret of the wrong type",
       R"({"RM":{"rserverip":"10.1.1.1","rpassword":["Pw-List-77"]}})",
       "error",
       {"rpassword"},
       "Pw-List-77"},
      {"an array", "[1,2]", "error", {"not a JSON object"}, ""},
      {"a directory", "/", "error", {"is a directory"}, ""},
      {"larger than config.json may be",
       R"({"tokenkey":"Big-Secret-5","x":")" + std::string(config::kMaxConfigBytes, 'x') + "\"}",
       "error",
       {"file too large"},
       "Big-Secret-5"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(file());
    if (tc.content == "/") {
      testsupport::MakeDirs(file());
    } else if (tc.content != "-") {
      write(tc.content);
    }
    testsupport::LogCapture log;
    auto before = util::Now();
    config::LoadConfig();
    config::LoadConfig();  // a page view reloads; the same problem is not told again
    config::LoadReport r = config::LastLoadReport();
    EXPECT_EQ(r.path, file());
    EXPECT_EQ(r.outcome, tc.outcome);
    EXPECT_GE(r.time, before);
    for (const std::string& part : tc.textHolds) {
      EXPECT_NE(r.text.find(part), std::string::npos) << part << " not in: " << r.text;
    }
    std::vector<std::string> lines = log.Grep("WARNING");
    if (tc.outcome == "error") {
      ASSERT_EQ(lines.size(), 1u) << log.Text();
      EXPECT_NE(lines[0].find("WARNING - 配置文件 " + file() + " 有误"), std::string::npos)
          << lines[0];
      EXPECT_NE(lines[0].find(r.text), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(r.text.empty()) << r.text;
      EXPECT_TRUE(lines.empty()) << log.Text();
    }
    if (!tc.secret.empty()) {
      EXPECT_EQ(log.Text().find(tc.secret), std::string::npos) << log.Text();
      EXPECT_EQ(r.text.find(tc.secret), std::string::npos) << r.text;
    }
  }
}

TEST_F(ConfigLoadTest, ADifferentProblemIsWarnedAgain) {
  // One capture spans all three loads, so the lines come in load order and a third one would show.
  // The loader has to remember every problem told, not just the latest.
  testsupport::LogCapture log;
  write(R"({"serverport":"1"})");
  config::LoadConfig();
  write(R"({"webport":"2"})");
  config::LoadConfig();
  write(R"({"serverport":"1"})");  // back to the first: already told
  config::LoadConfig();
  std::vector<std::string> lines = log.Grep("WARNING - 配置文件");
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  EXPECT_NE(lines[0].find("serverport"), std::string::npos);
  EXPECT_NE(lines[1].find("webport"), std::string::npos);
}

TEST_F(ConfigLoadTest, TerminalTypeFollowsTheHostSystem) {
  // The file's "99" must lose in each case. The nullopt case uses the real system name and expects
  // "27", so it assumes a Linux host.
  write(R"({"terminaltype":"99"})");
  struct Case {
    std::optional<std::string> os;
    std::string type;
  } cases[] = {{std::nullopt, "27"}, {"linux", "27"}, {"windows", "28"}, {"darwin", "28"}};
  for (const auto& c : cases) {
    util::SetOsNameForTesting(c.os);
    EXPECT_EQ(c.type, config::LoadConfig()->TerminalType) << c.os.value_or("(host)");
  }
}

TEST_F(ConfigLoadTest, LoadAloneKeepsTheFileTerminalTypeAndPublishesNothing) {
  write(R"({"terminaltype":"99","serverport":1})");
  // Publishes a known record first, so that the 30222 checked at the end proves Load left it
  // alone; 1 would mean it had published.
  config::SetAppConfigForTesting(config::NewConfig());
  config::Loader loader{file()};
  std::shared_ptr<const Config> c = loader.Load();
  EXPECT_EQ("99", c->TerminalType);
  EXPECT_EQ(1, c->ServerPort);
  EXPECT_EQ(30222, config::AppConfig()->ServerPort);
}

TEST_F(ConfigLoadTest, ReadersSeeWholeRecordsWhileTheyAreReplaced) {
  // Every published record has ServerPort == WebPort; a torn record would break that.
  write(R"({"serverport":5,"webport":5})");
  // Has to come before the readers start: the default ports, 30222 and 40222, differ and would be
  // counted as torn.
  config::LoadConfig();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // Both ports are read from one snapshot. Calling AppConfig for each could straddle a
        // replacement and count a tear that never happened.
        std::shared_ptr<const Config> c = config::AppConfig();
        if (c->ServerPort != c->WebPort) ++torn;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Alternates the two ways of publishing, a reload and an update. The update comes last in each
    // round, so the final port is 100 + 199 = 299.
    config::LoadConfig();
    config::UpdateAppConfig([i](Config& c) { c.ServerPort = c.WebPort = 100 + i; });
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, torn.load());
  EXPECT_EQ(299, config::AppConfig()->ServerPort);
}

// Settings page views reload config.json; the broker settings learned at registration must
// survive every reload for each field the file leaves empty, or the next reconnect dials nowhere.
TEST_F(ConfigLoadTest, ReloadKeepsLearnedBrokerSettingsWhereTheFileLeavesThemEmpty) {
  config::SetAppConfigForTesting(config::NewConfig());
  struct Case {
    const char* name;
    std::string file;
    config::RabbitMQ want;
  };
  // An empty text, port 0 and the default port 1883 all count as not set, so the learned value
  // stays. In the last case the file wins for the three fields it names, and only the password and
  // queue are the learned ones.
  const std::vector<Case> cases = {
      {"no broker record",
       R"({"registerurl":"http://p.example"})",
       {"10.1.2.3", 5673, "learned-user", "learned-pw", "learned-queue"}},
      {"a saved form: empty texts and the default port",
       R"({"RM":{"rserverip":"","rserverport":1883,"rusername":"","rpassword":"","rqueuename":""}})",
       {"10.1.2.3", 5673, "learned-user", "learned-pw", "learned-queue"}},
      {"port 0",
       R"({"RM":{"rserverport":0}})",
       {"10.1.2.3", 5673, "learned-user", "learned-pw", "learned-queue"}},
      {"the file names its own broker",
       R"({"RM":{"rserverip":"broker.example","rserverport":5000,"rusername":"file-user"}})",
       {"broker.example", 5000, "file-user", "learned-pw", "learned-queue"}},
  };
  config::LearnBrokerSettings([](config::RabbitMQ& rm) {
    rm.RServerIP = "10.1.2.3";
    rm.RServerPort = 5673;
    rm.RUserName = "learned-user";
    rm.RPassWord = "learned-pw";
  });
  // A separate call that sets one field: the four learned above must survive it, so the callback
  // has to receive the current settings, not blank ones.
  config::LearnBrokerSettings([](config::RabbitMQ& rm) { rm.RQueueName = "learned-queue"; });
  EXPECT_EQ(config::AppConfig()->RM.RServerIP, "10.1.2.3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file);
    config::LoadConfig();
    // Twice: a reload never loses what an earlier reload kept.
    const config::RabbitMQ& rm = config::LoadConfig()->RM;
    // rm refers into the published record, which stays alive until the next load replaces it.
    EXPECT_EQ(rm.RServerIP, c.want.RServerIP);
    EXPECT_EQ(rm.RServerPort, c.want.RServerPort);
    EXPECT_EQ(rm.RUserName, c.want.RUserName);
    EXPECT_EQ(rm.RPassWord, c.want.RPassWord);
    EXPECT_EQ(rm.RQueueName, c.want.RQueueName);
  }
  // Nothing learned: the file as it is.
  config::SetAppConfigForTesting(config::NewConfig());
  // With nothing learned to fall back on, port 0 comes through as written and is not turned into
  // 1883.
  write(R"({"RM":{"rserverport":0}})");
  EXPECT_EQ(config::LoadConfig()->RM.RServerIP, "");
  EXPECT_EQ(config::AppConfig()->RM.RServerPort, 0);
}

}  // namespace
