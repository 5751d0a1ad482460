#include "business/registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "business/mask.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "config/testing.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "util/testing.h"
#include "util/usage.h"

namespace business {
namespace {

// Tokens expire 300 seconds after they are made, so this gives 1700000300 in the registration
// test. The expected signatures there and in the upload test were worked out for times based on
// this value; changing it means recomputing them.
constexpr long long kNow = 1700000000;
// The password holds an escaped quote, so masking that stopped at the first quote character would
// leave w0rd in the log.
const std::string kAnswer =
    R"({"custom":{"code":"1","rabbitmqusername":"u1","rabbitmqpassword":"p@ss\"w0rd",)"
    R"("rabbitmqpc":{"rabbitip":"10.0.0.1","rabbitport":"5672"}},"status":{"code":0,"text":"ok"}})";

// The clock stands still at the given second until the next call, so code under test sees no time
// pass on its own.
void setClock(long long unix) {
  util::SetClockForTesting(
      [unix] { return std::chrono::system_clock::time_point(std::chrono::seconds(unix)); });
}

// A fake platform that records the registration and status requests.
class PlatformTest : public ::testing::Test {
 protected:
  struct Call {
    std::string path, body, contentType;
  };

  void SetUp() override {
    setClock(kNow);
    util::SetTimerScaleForTesting(0.001);
    for (const char* path : {"/registerdevice", "/getCurrentStatus"}) {
      platform_.Post(path,
                     [this](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
                       // The handler shares calls_ with the test body, hence the lock. Tests set
                       // status_ and answer_ before they trigger a request.
                       std::lock_guard<std::mutex> lock(mu_);
                       calls_.push_back({req.path, req.body, req.Header("Content-Type")});
                       res.status = status_;
                       res.SetContent(answer_, "application/json");
                     });
    }
    // Started before the configuration is built, because the address put into it comes from the
    // running server.
    ASSERT_TRUE(platform_.Start());
    config::Config cfg = config::NewConfig();
    cfg.RegisterUrl = platform_.Url();
    cfg.UploadUrl = platform_.Url();
    cfg.Mac = "aa:bb:cc:dd:ee:ff";
    cfg.TerminalType = "<27>&";
    cfg.TokenID = "tid";
    cfg.TokenKey = "tkey-secret";
    config::SetAppConfigForTesting(cfg);

    util::StatSources s;
    // The first sample totals 1000 ticks with 800 idle, the second 1100 with 850 idle. Of the 100
    // ticks between them 50 were idle, which gives the expected cpu figure of 50.00%.
    s.procStat = [this](std::string* out) {
      ++statReads_;
      // The second sample ends the window: the clock has moved on by the time the token is made.
      if (statReads_ == 2) setClock(kNow + 100);
      *out = statReads_ == 1 ? "cpu0 100 0 100 800 0\n" : "cpu0 125 0 125 850 0\n";
      return util::Status::OK();
    };
    // 131072 of 262144 blocks are free, so disk usage is 50.00%.
    s.rootFs = [](util::FsBlocks* out) {
      *out = {4096, 262144, 131072, 131072};
      return util::Status::OK();
    };
    // Half of the memory is free, giving 50.00%, unless memFails_ makes the read fail.
    s.memInfo = [this](std::string* out) {
      if (memFails_) return util::Status::Error("open /proc/meminfo: gone");
      *out = "MemTotal: 4194304 kB\nMemFree: 2097152 kB\n";
      return util::Status::OK();
    };
    util::SetStatSourcesForTesting(s);
  }

  // The overrides are set through free functions and outlive the fixture, while the statistics
  // lambdas capture this. Left installed, they would point at a destroyed object in the next test.
  void TearDown() override {
    util::SetStatSourcesForTesting(std::nullopt);
    util::SetTimerScaleForTesting(std::nullopt);
    util::SetClockForTesting(nullptr);
    config::SetAppConfigForTesting(config::NewConfig());
  }

  // Changes a copy of the current configuration and installs it, so the fields SetUp filled in
  // stay as they were.
  void withConfig(const std::function<void(config::Config&)>& change) {
    config::Config cfg = *config::AppConfig();
    change(cfg);
    config::SetAppConfigForTesting(cfg);
  }

  // Returns a copy taken under the lock, so the caller can inspect it without holding mu_.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  testsupport::FakeServer platform_;
  std::mutex mu_;
  std::vector<Call> calls_;
  int status_ = 200;
  std::string answer_ = kAnswer;
  // Counts processor samples: it selects which sample procStat returns, and a value of zero shows
  // that no sampling began.
  int statReads_ = 0;
  bool memFails_ = false;
};

TEST_F(PlatformTest, RegisterSendsTheEnvelopeAndLogsOnlyMaskedSecrets) {
  testsupport::LogCapture logs;
  std::string answer = Register();
  EXPECT_EQ(answer, kAnswer);

  // HMAC-SHA1 with "tkey-secret" over base64("1700000300"), worked out with the openssl tool.
  const std::string token = "tid@rCtPmR7UElcJveHbFVySWt93mLw=@MTcwMDAwMDMwMA==";
  // The keys are in alphabetical order, and the body is compared as text, so a change of order
  // fails the test.
  const std::string params = R"({"ipaddress":"","macaddress":"aa:bb:cc:dd:ee:ff","position":"",)"
                             R"("terminaltype":"\u003c27\u003e\u0026"})";
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].path, "/registerdevice");
  EXPECT_EQ(calls()[0].contentType, "text/plain");
  EXPECT_EQ(calls()[0].body, R"({"params":)" + params + R"(,"token":")" + token + R"("})");

  std::string log = logs.Text();
  EXPECT_NE(log.find("INFO - register请求地址:" + platform_.Url("/registerdevice") + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(INFO - register请求参数:{"params":)" + params + R"(,"token":"******"})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(INFO - registerdevice接口返回：{"custom":{"code":"1",)"
                     R"("rabbitmqusername":"u1","rabbitmqpassword":"******","rabbitmqpc")"),
            std::string::npos)
      << log;
  // The substring is the signature alone: "tid@" takes 4 characters, and the 20 bytes of an
  // HMAC-SHA1 make 28 in base64. "p@ss" stops before the quote, so it is found whether or not the
  // quote is escaped.
  for (const std::string& secret :
       {token, token.substr(4, 28), std::string("tkey-secret"), std::string("p@ss")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(PlatformTest, RegisterReturnsAnErrorAnswerUnchanged) {
  status_ = 500;
  // Not JSON, with a capitalised key and spaces around the colon: masking must still work on the
  // logged copy, while the caller gets the original text.
  answer_ = R"(<html>broken "RabbitMQPassword" : "hunter2" </html>)";
  testsupport::LogCapture logs;
  EXPECT_EQ(Register(), answer_);
  EXPECT_NE(logs.Text().find(
                R"(registerdevice接口返回：<html>broken "RabbitMQPassword" : "******" </html>)"),
            std::string::npos)
      << logs.Text();
  EXPECT_EQ(logs.Text().find("hunter2"), std::string::npos);
}

TEST_F(PlatformTest, RegisterFailureIsAConsoleLineAndEmptyText) {
  withConfig([](config::Config& c) {
    // Nothing is expected to listen on a free port, so the connection itself fails and no answer
    // arrives.
    c.RegisterUrl = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  });
  testsupport::LogCapture logs;
  testsupport::OutputCapture out;
  EXPECT_EQ(Register(), "");
  std::string printed = out.Stop();
  EXPECT_EQ(printed.rfind("registerdevice接口调用异常: Post \"", 0), 0u) << printed;
  EXPECT_NE(logs.Text().find("ERROR - POST request failed:"), std::string::npos);
  EXPECT_EQ(logs.Text().find("registerdevice接口返回"), std::string::npos);
}

TEST_F(PlatformTest, RegisterWithAnEmptyAnswerGivesEmptyText) {
  answer_ = "";
  EXPECT_EQ(Register(), "");
  // An empty result also stands for failure, so the recorded request shows that the exchange did
  // take place.
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(PlatformTest, UploadDeviceReportsUsageWithATokenMadeAfterSampling) {
  testsupport::LogCapture logs;
  testsupport::OutputCapture out;
  answer_ = "received";
  UploadDevice();
  out.Stop();
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].path, "/getCurrentStatus");
  EXPECT_EQ(calls()[0].contentType, "text/plain");
  const std::string params =
      R"({"currentstatus":"3","macaddress":"aa:bb:cc:dd:ee:ff","terminaltype":"\u003c27\u003e\u0026",)"
      R"("text":"cpu: 50.00%;磁盘使用率: 50.00%;内存使用率: 50.00%"})";
  // Made at kNow + 100, when sampling ended: valid until 1700000400, base64 "MTcwMDAwMDQwMA==".
  EXPECT_EQ(calls()[0].body,
            R"({"params":)" + params +
                R"(,"token":"tid@SOMC4dnE62AXQBddBh2cKzpuBS8=@MTcwMDAwMDQwMA=="})");

  std::string log = logs.Text();
  EXPECT_NE(
      log.find(R"(INFO - getCurrentStatus请求参数:{"params":)" + params + R"(,"token":"******"})"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("DEBUG - getCurrentStatus接口返回：received"), std::string::npos) << log;
  // Unlike registration, this path leaves the platform's address out of the log.
  EXPECT_EQ(log.find(platform_.Url()), std::string::npos);
  EXPECT_EQ(log.find("tkey-secret"), std::string::npos);
}

TEST_F(PlatformTest, UploadDeviceDoesNothingWithoutAnHttpAddress) {
  // The scheme test is case-sensitive and does not trim: capitals and a leading space are both
  // refused, as is text shorter than "http".
  for (const char* url : {"", "htt", "HTTP://127.0.0.1:1", "ftp://127.0.0.1/x", " http://x"}) {
    withConfig([url](config::Config& c) { c.UploadUrl = url; });
    testsupport::LogCapture logs;
    testsupport::OutputCapture out;
    UploadDevice();
    EXPECT_EQ(out.Stop(), "") << url;
    EXPECT_EQ(logs.Text(), "") << url;
  }
  // The address is checked before sampling, so a missing one costs no statistics reads.
  EXPECT_EQ(statReads_, 0);
  EXPECT_TRUE(calls().empty());
}

TEST_F(PlatformTest, UploadDeviceFailuresAreLoggedOnce) {
  {
    // A failed memory read ends the pass before any request is built. The flag is cleared
    // afterwards so that the second half gets as far as the network.
    memFails_ = true;
    testsupport::LogCapture logs;
    testsupport::OutputCapture out;
    UploadDevice();
    out.Stop();
    EXPECT_NE(logs.Text().find("ERROR - open /proc/meminfo: gone"), std::string::npos);
    EXPECT_EQ(logs.Text().find("getCurrentStatus"), std::string::npos);
    EXPECT_TRUE(calls().empty());
    memFails_ = false;
  }
  withConfig([](config::Config& c) {
    c.UploadUrl = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  });
  testsupport::LogCapture logs;
  testsupport::OutputCapture out;
  UploadDevice();
  out.Stop();
  EXPECT_NE(logs.Text().find("ERROR - getCurrentStatus接口异常：Post \""), std::string::npos)
      << logs.Text();
  EXPECT_EQ(logs.Text().find("getCurrentStatus接口返回"), std::string::npos);
}

TEST(MaskKeyValues, HidesEveryValueOfTheKeyAndKeepsTheRest) {
  struct {
    std::string in, out;
  } cases[] = {
      {R"({"rabbitmqpassword":"x"})", R"({"rabbitmqpassword":"******"})"},
      {R"({"a":{"b":[{"RabbitMqPassword" : "x\"y"}]},"rabbitmqpassword":"z"})",
       R"({"a":{"b":[{"RabbitMqPassword" : "******"}]},"rabbitmqpassword":"******"})"},
      {R"({"rabbitmqpassword":12345,"n":1})", R"({"rabbitmqpassword":"******","n":1})"},
      {R"({"rabbitmqpassword":{"x":"}"},"n":1})", R"({"rabbitmqpassword":"******","n":1})"},
      {R"({"rabbitmq\u0070assword":"x"})", R"({"rabbitmq\u0070assword":"******"})"},
      {R"({"note":"rabbitmqpassword","rabbitmqpasswordx":"keep"})",
       R"({"note":"rabbitmqpassword","rabbitmqpasswordx":"keep"})"},
      {R"({"custom":{"rabbitmqpassword":"cut-off)", R"({"custom":{"rabbitmqpassword":"******")"},
      {R"({"rabbitmqpassword":)", R"({"rabbitmqpassword":)"},
      {"中文 {\"a\": \"\\\\\"} \"rabbitmqpassword\":\"q\"",
       "中文 {\"a\": \"\\\\\"} \"rabbitmqpassword\":\"******\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskKeyValues(c.in, "rabbitmqpassword"), c.out) << c.in;
}

}  // namespace
}  // namespace business
