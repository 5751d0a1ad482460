// The clean-up and upload tests' fixtures: XDG_CONFIG_HOME pointing at a temporary directory, a
// fixed clock, and (LogUploadTest) a fake platform on a test address that counts as trusted.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "business/meetlog.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "config/testing.h"
#include "monitor/client_user.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/netns.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/testing.h"

namespace business::meetlogtest {

using Clock = std::chrono::system_clock;
using testsupport::FakeServer;
using testsupport::LocalTime;
using testsupport::MakeDirs;
using testsupport::OutputCapture;
using testsupport::TempDir;
using testsupport::WriteFile;

// Sets the modification time of the path itself (a link, not what it points to).
inline void setMtime(const std::string& path, Clock::time_point t) {
  // One nanosecond count is split for both timestamps, access and modification: 1.25 s is
  // 1250000000 ns, which gives tv_sec 1 and tv_nsec 250000000.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  // A failed ASSERT leaves only this helper. The test is marked as failed, but its body runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Looks at the name itself through lstat, so a link counts as present even if its target is gone.
inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class MeetLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xdg_.Set(cfg_.path());
    data_ = cfg_ / "oriqwebclient-meeting";
    web_ = data_ + "/meetlogs/weblogs";
    cons_ = data_ + "/meetlogs/conslogs";
    MakeDirs(web_);
    MakeDirs(cons_);
    now_ = LocalTime(2024, 11, 20, 12, 0, 0);
    // Six calendar months before now_, at the same time of day. Tests stamp files relative to this
    // value to place them on a known side of the cut-off.
    cutoff_ = LocalTime(2024, 5, 20, 12, 0, 0);
    // The lambda reads now_ through this on each call, so the hook must not outlive the fixture;
    // TearDown removes it.
    util::SetClockForTesting([this] { return now_; });
    config::Config cfg = config::NewConfig();
    // A known address makes the body of the log request predictable, so a test can compare it as a
    // whole.
    cfg.Mac = "aa:bb:cc:dd:ee:ff";
    config::SetAppConfigForTesting(cfg);
  }

  void TearDown() override { util::SetClockForTesting(nullptr); }

  // A log file of the client, modified a day before the fixed clock unless told otherwise.
  std::string Log(const std::string& path, const std::string& content,
                  std::optional<Clock::time_point> mtime = std::nullopt) {
    WriteFile(path, content);
    // Stamped after the write, which would itself set the modification time. The default is
    // 2024-11-19 12:00, well after the cut-off, so the clean-up keeps such a file.
    setMtime(path, mtime.value_or(now_ - std::chrono::hours(24)));
    return path;
  }

  // One pass for the agent's own logs (the monitor has started the client for no one); an address
  // that is not http only cleans up.
  void Run(const std::string& address) {
    monitor::RememberClientUser("", 0);
    OutputCapture cap;
    GetUploadLogInfo(address);
    cap.Stop();
    out_ = cap.out();
    err_ = cap.err();
  }

  testsupport::ScopedEnv xdg_{"XDG_CONFIG_HOME"};
  testsupport::ScopedEnv home_{"HOME"};
  TempDir cfg_;
  std::string data_, web_, cons_;
  Clock::time_point now_, cutoff_;
  std::string out_, err_;  // of the last Run
};

// One upload as the fake platform received it, taken apart from its form fields.
struct Upload {
  std::string part;
  std::string filename;
  std::string content;
  std::string logType;
  std::string operateGuid;
};

class LogUploadTest : public MeetLogTest {
 protected:
  void SetUp() override {
    // Runs first because the configuration copied below is the one it stores; the copy keeps the
    // Mac and adds only the host.
    MeetLogTest::SetUp();
    // The platform must count as trusted, and loopback never does.
    host_ = testsupport::TestPlatformAddress();
    if (host_.empty()) GTEST_SKIP() << "cannot add a test address to lo here";
    config::Config cfg = *config::AppConfig();
    cfg.TrustedHosts = host_;
    config::SetAppConfigForTesting(cfg);
    platform_.Post("/oriq/rest/videoMonitor/getUploadFileInfo",
                   [this](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
                     // Handlers lock mu_ around the shared state. Tests touch that state without
                     // the lock, but only before Run starts or after it has returned.
                     std::lock_guard<std::mutex> lock(mu_);
                     queries_.push_back(req.body);
                     res.SetContent(answer_, "application/json");
                   });
    platform_.Post("/oriq/rest/videoMonitor/uploadClientLog",
                   [this](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
                     std::lock_guard<std::mutex> lock(mu_);
                     // Works once: the address is cleared, so the next upload is handled normally.
                     // The redirected upload is not recorded in uploads_. A 307 asks the client to
                     // repeat the same POST, body included, at the new address.
                     if (!redirectFirstUpload_.empty()) {
                       res.status = 307;
                       res.SetHeader("Location", redirectFirstUpload_);
                       redirectFirstUpload_.clear();
                       return;
                     }
                     Upload u;
                     for (const auto& part : req.parts) {
                       // The part with a file name is the log file; plain form fields have none
                       // and are read by name below.
                       if (!part.filename.empty()) {
                         u.part = part.name;
                         u.filename = part.filename;
                         u.content = part.content;
                       }
                     }
                     u.logType = req.PartContent("logType");
                     u.operateGuid = req.PartContent("operateguid");
                     // Recorded whatever status is answered, so an upload that gets a 500 still
                     // counts.
                     uploads_.push_back(u);
                     res.status = uploadStatus_;
                     res.SetContent(uploadBody_, "text/plain");
                   });
    ASSERT_TRUE(platform_.StartOn(host_));
  }

  // The handlers sit under /oriq/rest, so the code under test has to keep the path of this address
  // and drop the query.
  std::string Address() const { return platform_.Url() + "/oriq?room=7"; }

  // The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. The type
  // may name several logs, as in "1;2".
  static std::string Item(const std::string& time, const std::string& type,
                          const std::string& guid) {
    return R"({"userguid":"u","biaoduanguid":"b","operatetime":")" + time + R"(","filetype":")" +
           type + R"(","operateguid":")" + guid + R"("})";
  }
  // Takes items already joined by commas; an empty string gives an empty list.
  static std::string Wanted(const std::string& items) {
    return R"({"custom":{"code":1,"text":"","uploadinfo":[)" + items +
           R"(]},"status":{"code":1,"text":"ok"}})";
  }

  std::mutex mu_;
  std::string answer_;
  std::vector<std::string> queries_;
  std::vector<Upload> uploads_;
  int uploadStatus_ = 200;
  std::string uploadBody_ = "ok";
  std::string redirectFirstUpload_;  // the next upload is answered with a 307 to this address
  std::string host_;
  // Members are destroyed in reverse order, which is why the position matters.
  FakeServer platform_;  // last, so it stops before what its handlers use goes
};

}  // namespace business::meetlogtest
