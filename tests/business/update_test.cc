// The meeting-client update against a fake platform, with the installation root and the client's
// fixed paths moved into temporary directories.
#include "business/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "business/app_info.h"
#include "business/meeting_client.h"
#include "config/config.h"
#include "config/config_edit.h"
#include "config/config_loader.h"
#include "monitor/client_install.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/netns.h"
#include "support/support.h"
#include "update_fixture.h"
#include "util/json.h"
#include "util/log.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/testing.h"

namespace business {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// The lines that say a hop was refused for its host.
std::vector<std::string> RefusalLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : util::SplitAll(text, '\n')) {
    // Either wording marks a refusal, and a line holding both is still counted once, so the size
    // of the result is the number of refusing lines.
    if (line.find("不受信任") != std::string::npos || line.find("refused") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Runs one pass in which everything succeeds: the client's version is read, the check is answered,
// the package is fetched and then unpacked over the existing files. The assertions follow that
// order, so the first one to fail shows how far the pass got.
TEST_F(UpdateTest, DueUpdateReplacesPackageFilesAndKeepsTheRest) {
  answer_ = DueAnswer();
  // PlatformAddress ends in "?room=1?x=2", yet the check has to arrive at kCheckPath, so
  // everything from the first question mark on must be dropped before the path is added. Cutting
  // at the second one would leave "page?room=1" in front of the path.
  Run(PlatformAddress());

  // The count is asserted, not just expected, because checks_[0] on an empty vector would be
  // undefined behaviour.
  ASSERT_EQ(Checks(), 1) << err_;
  EXPECT_EQ(checks_[0], R"({"params":{"exeType":"P","os":"linux-arm64","version":"3.2.1"}})");
  EXPECT_THAT(contentType_, HasSubstr("application/json"));
  EXPECT_EQ(Downloads(), 1);
  EXPECT_EQ(ReadFile(root_ / "update.zip"), package_);
  EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "new a");
  EXPECT_EQ(ReadFile(appDir_ + "/sub/b.txt"), "new b");
  // The package has no keep.txt, so this shows that unpacking merges into the directory instead of
  // replacing it.
  EXPECT_EQ(ReadFile(appDir_ + "/keep.txt"), "kept");
  EXPECT_THAT(err_, HasSubstr("INFO - 更新成功\n"));
  EXPECT_THAT(err_, Not(HasSubstr("更新失败")));
}

TEST_F(UpdateTest, AnswerKeysMatchWithoutRegardToCase) {
  // Answer() writes its own keys in lower case, so the whole text is spelled out here to vary the
  // outer keys as well.
  answer_ = R"({"Custom":{"URL":")" + PackageUrl() + R"(","AttachSize":"10"},"STATUS":{"Code":1}})";
  Run(PlatformAddress());
  EXPECT_EQ(Downloads(), 1);
  EXPECT_THAT(err_, HasSubstr("更新成功"));
}

TEST_F(UpdateTest, AddressesThatAreNotHttpSendNothing) {
  answer_ = DueAnswer();
  // PlatformAddress begins with "http", so substr(4) swaps in an upper-case scheme. That form and
  // the one with a leading space must be turned away, which means the prefix is compared exactly,
  // with no case folding or trimming.
  for (std::string address : {std::string(""), "HTTP" + PlatformAddress().substr(4),
                              " " + PlatformAddress(), std::string("ftp://127.0.0.1/")}) {
    Run(address);
    EXPECT_EQ(Checks(), 0) << address;
    EXPECT_THAT(out_, IsEmpty()) << address;
    EXPECT_THAT(err_, IsEmpty()) << address;
  }
}

// Answers that end the update before anything is downloaded, and what each prints.
TEST_F(UpdateTest, AnswersThatDoNotLeadToADownload) {
  const std::string url = PackageUrl();
  struct Case {
    const char* name;
    std::string answer;
    std::string printed;  // expected on standard output; empty means nothing at all
  };
  // Two kinds of ending are covered. A well-formed answer that offers nothing (size zero or below,
  // another status code, no status, no url) ends the pass silently; one whose fields cannot be
  // used prints a single line. attachsize must be decimal text that fits an int64, and "1k" or a
  // number beyond that range is reported with the offending text.
  const std::vector<Case> cases = {
      {"size zero", Answer(R"({"url":")" + url + R"(","attachsize":"0"})"), ""},
      {"size negative", Answer(R"({"url":")" + url + R"(","attachsize":"-4"})"), ""},
      {"status code 2", Answer(R"({"url":")" + url + R"(","attachsize":"9"})", R"({"code":2})"),
       ""},
      {"status missing", R"({"custom":{"url":")" + url + R"(","attachsize":"9"}})", ""},
      {"no url", Answer(R"({"attachsize":"9"})"), ""},
      {"size as a number", Answer(R"({"url":")" + url + R"(","attachsize":1024})"),
       "json: cannot unmarshal number 1024 into field attachsize of type string"},
      {"code as text", Answer(R"({"url":")" + url + R"(","attachsize":"9"})", R"({"code":"1"})"),
       "into field code of type int64"},
      {"not json", "<html>502 Bad Gateway</html>", "json: "},
      {"size missing", Answer(R"({"url":")" + url + R"("})"), "未返回附件信息字段AttachSize"},
      {"size empty", Answer(R"({"url":")" + url + R"(","attachsize":""})"),
       "未返回附件信息字段AttachSize"},
      {"size not decimal", Answer(R"({"url":")" + url + R"(","attachsize":"1k"})"), "\"1k\""},
      {"size beyond int64",
       Answer(R"({"url":")" + url + R"(","attachsize":"99999999999999999999"})"),
       "99999999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ = c.answer;
    Run(PlatformAddress());
    EXPECT_EQ(Downloads(), 0);
    if (c.printed.empty()) {
      EXPECT_THAT(out_, IsEmpty());
    } else {
      EXPECT_THAT(out_, HasSubstr(c.printed));
      // One newline means one printed line, so an error is neither repeated nor spread over
      // several lines.
      EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 1) << out_;
    }
    // Success and failure messages of the update both contain this word, so its absence rules out
    // either.
    EXPECT_THAT(err_, Not(HasSubstr("更新")));
  }
  EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "old a");
  EXPECT_FALSE(std::filesystem::exists(root_ / "update.zip"));
}

// A refused or broken download prints DownFile's error and unpacks nothing, not even the package
// an earlier pass left behind.
TEST_F(UpdateTest, FailedDownloadsUnpackNothing) {
  // makeZip writes to the same built.zip each time but returns the bytes, so building this archive
  // does not disturb the package_ made in SetUp.
  const std::string earlier = makeZip(scratch_, {{"a.txt", "earlier a"}});
  struct Case {
    const char* name;
    int status;
    std::string disposition;
    bool truncated;
    std::string printed;
  };
  // The file name test looks for "exe" anywhere in the name, which is why executor.zip is refused
  // like setup.exe. The cut-off case announces the full package and sends half, so it fails after
  // writing has begun, not at the headers.
  const std::vector<Case> cases = {
      {"not found", 404, "", false, "服务器返回错误状态: 404"},
      {"exe package", 200, "attachment; filename=setup.exe", false, "更新包为exe，更新包错误"},
      {"exe inside a word", 200, "attachment; filename=executor.zip", false,
       "更新包为exe，更新包错误"},
      {"cut off", 200, "", true, "下载失败"},
  };
  answer_ = DueAnswer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back for each case, so a refusal is judged against an intact older package that would
    // unpack if the pass went on after the error.
    WriteFile(root_ / "update.zip", earlier);
    {
      // The package handler reads these three fields under the same mutex while it serves a
      // request.
      std::lock_guard<std::mutex> lock(mu_);
      packageStatus_ = c.status;
      disposition_ = c.disposition;
      truncated_ = c.truncated;
    }
    Run(PlatformAddress());
    EXPECT_THAT(out_, HasSubstr(c.printed));
    // A broken transfer has already overwritten update.zip with what arrived, so only the cases
    // refused at the headers can keep the earlier bytes.
    if (!c.truncated) {
      EXPECT_EQ(ReadFile(root_ / "update.zip"), earlier);
    }
    // Three contents tell the outcomes apart: "old a" is untouched, "earlier a" would mean the old
    // package was unpacked, and "new a" the served one.
    EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "old a");
    EXPECT_FALSE(std::filesystem::exists(appDir_ + "/sub"));
    EXPECT_THAT(err_, Not(HasSubstr("更新")));
  }
}

// Every hop of the update goes to a trusted host: the check, the package address the answer
// names, and every redirect of either. A refused hop sends nothing there, writes and unpacks
// nothing, and says so in one line that names the host.
TEST_F(UpdateTest, HopsToUntrustedHostsAreRefused) {
  FakeServer elsewhere;  // loopback: never a platform host
  elsewhere.Answer(200, package_, "application/zip");
  ASSERT_TRUE(elsewhere.Start());
  const std::string elsewhereCheck = elsewhere.Url("/oriq/page/rest/videomeeting/IsUpdate");
  platform_.Post("/moved/page/rest/videomeeting/IsUpdate",
                 [&](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
                   // Status 307 keeps the method and body, so a client that followed it would
                   // repeat the check as a POST to the other server and show up in its
                   // RequestCount.
                   res.Redirect(elsewhereCheck, 307);
                 });
  platform_.Get("/moved.zip", [&](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
    res.Redirect(elsewhere.Url("/pkg.zip"));
  });
  struct Case {
    const char* name;
    std::string address;  // handed to AutoUpdateMeet
    std::string answer;   // the trusted platform's answer to the check
    int checks;           // checks the trusted platform answers
  };
  // The expected checks are those recorded at kCheckPath. The redirecting route has a handler of
  // its own that does not add to checks_, so "check redirected" expects 0 although the platform is
  // contacted.
  const std::vector<Case> cases = {
      {"check on an untrusted host", elsewhere.Url("/oriq/page?room=1"), DueAnswer(), 0},
      {"check redirected", platform_.Url("/moved/page"), DueAnswer(), 0},
      {"package on an untrusted host", PlatformAddress(),
       Answer(R"({"url":")" + elsewhere.Url("/pkg.zip") + R"(","attachsize":"1024"})"), 1},
      {"package redirected", PlatformAddress(),
       Answer(R"({"url":")" + platform_.Url("/moved.zip") + R"(","attachsize":"1024"})"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // checks_ grows over the whole test, so each case compares with the count taken before its
    // run.
    int checksBefore = Checks();
    answer_ = c.answer;
    Run(c.address);
    EXPECT_EQ(Checks() - checksBefore, c.checks);
    EXPECT_EQ(elsewhere.RequestCount(), 0u);
    EXPECT_EQ(Downloads(), 0);
    // The two streams are joined because the hops need not report on the same one; the test only
    // fixes that there is one line in all.
    std::vector<std::string> refusals = RefusalLines(out_ + err_);
    ASSERT_EQ(refusals.size(), 1u) << out_ << err_;
    EXPECT_THAT(refusals[0], HasSubstr("127.0.0.1"));
    std::string said = out_ + err_;
    EXPECT_THAT(said, Not(HasSubstr("更新成功")));
    EXPECT_FALSE(std::filesystem::exists(root_ / "update.zip"));
    EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "old a");
    EXPECT_FALSE(std::filesystem::exists(appDir_ + "/sub"));
  }
}

TEST_F(UpdateTest, VersionFileMissingSendsNothingAndSaysNothing) {
  // An absent file ends the pass in silence, unlike one that is present but does not parse, which
  // is logged.
  std::filesystem::remove(appDir_ + "/package.json");
  answer_ = DueAnswer();
  Run(PlatformAddress());
  EXPECT_EQ(Checks(), 0);
  EXPECT_THAT(out_, IsEmpty());
  EXPECT_THAT(err_, IsEmpty());
}

TEST_F(UpdateTest, VersionFileWithoutVersionSendsEmptyText) {
  // "Version2" must not be taken for the version: letter case is ignored, but the name has to
  // match as a whole.
  WriteFile(appDir_ + "/package.json", R"({"name":"client","Version2":"9"})");
  // No url and a size of zero end the pass right after the check, which is the part under test
  // here.
  answer_ = Answer(R"({"attachsize":"0"})");
  Run(PlatformAddress());
  ASSERT_EQ(Checks(), 1);
  EXPECT_EQ(checks_[0], R"({"params":{"exeType":"P","os":"linux-arm64","version":""}})");
}

// A version file that does not read (for instance half-written by an interrupted unpack) is
// reported on the plain process log and skips this pass; the agent keeps running, which the test
// process surviving the call shows.
TEST_F(UpdateTest, UnreadableVersionFileSkipsThePassWithoutEndingTheProcess) {
  answer_ = DueAnswer();
  // Text cut inside a string, a version of the wrong type, an empty file and an array in place of
  // an object: four ways to fail decoding, one outcome.
  for (std::string content : {R"({"name":"client","vers)", R"({"version":321})", "", "[1]"}) {
    SCOPED_TRACE(content);
    WriteFile(appDir_ + "/package.json", content);
    Run(PlatformAddress());
    EXPECT_EQ(Checks(), 0);
    EXPECT_THAT(out_, IsEmpty());
    // The pattern has the slashed date of the plain process log, not the "ERROR - " form that the
    // update's own messages use.
    EXPECT_THAT(err_, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                   "Error unmarshalling JSON: .+\n"));
  }
}

TEST_F(UpdateTest, PackageThatEscapesTheApplicationDirectoryIsStopped) {
  const std::string parent = util::DirName(appDir_);
  package_ = makeZip(scratch_, {{"a.txt", "new a"}, {"../outside.txt", "escaped"}});
  answer_ = DueAnswer();
  Run(PlatformAddress());
  EXPECT_THAT(err_, HasSubstr("ERROR - 更新失败,非法文件路径: "));
  EXPECT_THAT(err_, Not(HasSubstr("更新成功")));
  EXPECT_FALSE(std::filesystem::exists(parent + "/outside.txt"));
  // The package is unpacked beside the client, so the entries before the bad one never reach it.
  EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "old a");
  EXPECT_FALSE(std::filesystem::exists(monitor::StagingDirectory(appDir_)));
}

TEST_F(UpdateTest, LinkEntriesNeverLeadOutsideTheApplicationDirectory) {
  TempDir victim;
  // The first entry makes link point at victim, and the second is then named through it. The name
  // "link/evil.txt" contains no "..", so looking at names alone would not stop it.
  package_ =
      makeZip(scratch_, {{"link", victim.path(), /*symlink=*/true}, {"link/evil.txt", "escaped"}});
  answer_ = DueAnswer();
  Run(PlatformAddress());
  // The test fixes the outcome, not the step at which the package is turned away.
  EXPECT_TRUE(std::filesystem::is_empty(victim.path()));
  EXPECT_THAT(err_, Not(HasSubstr("更新成功")));
}

TEST_F(UpdateTest, DamagedPackageIsReportedAsFailedUpdate) {
  const std::string payload(4096, 'x');
  package_ = makeZip(scratch_, {{"a.txt", payload}});
  // The entry is stored without compression, so the payload appears in the archive byte for byte
  // and its offset can be searched for.
  size_t at = package_.find(payload);
  ASSERT_NE(at, std::string::npos);
  package_[at + 100] = 'y';  // the stored CRC no longer matches
  answer_ = DueAnswer();
  Run(PlatformAddress());
  EXPECT_THAT(err_, HasSubstr("ERROR - 更新失败,文件解压失败: "));
  EXPECT_THAT(err_, Not(HasSubstr("更新成功")));
}

// A package the disk cannot take is refused before anything of the client is touched: by the
// download at the length the platform announces, or by the unpacking at the total it declares.
TEST_F(UpdateTest, PackageThatWouldFillTheDiskLeavesTheClientAsItWas) {
  const uint64_t reserve = 1u << 20;
  util::SetDiskReserveForTesting(reserve);
  const std::string earlier = makeZip(scratch_, {{"a.txt", "earlier a"}});
  // Two MiB of zeros deflate to a few kilobytes, so this archive passes the download check and can
  // be caught only by the total size it declares.
  const std::string bomb =
      makeZip(scratch_, {{"a.txt", std::string(2u << 20, '\0'), false, 0644, /*deflate=*/true},
                         {"sub/b.txt", "new b"}});
  const std::string plain = makeZip(scratch_, {{"a.txt", "new a"}, {"sub/b.txt", "new b"}});
  struct Case {
    const char* name;
    std::string package;
    // plain.size() - 1 is one byte short of the announced length, the smallest shortage that must
    // refuse the download. For the bomb the room is its own size plus 1024 bytes: enough to fetch
    // it, far below the 2097157 bytes (2097152 and 5) it unpacks to.
    uint64_t room;        // free beyond the reserve
    std::string printed;  // on standard output, from the download
    std::string logged;   // on the log, from the unpacking
  } cases[] = {
      {"download longer than the room", plain, plain.size() - 1, "磁盘空间不足: 更新包 ", ""},
      {"unpacked total beyond the room", bomb, bomb.size() + 1024, "",
       "ERROR - 更新失败,磁盘空间不足: 解压需要 "},
  };
  answer_ = DueAnswer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(root_ / "update.zip", earlier);
    {
      std::lock_guard<std::mutex> lock(mu_);
      package_ = c.package;
    }
    util::SetAvailableDiskForTesting(reserve + c.room);
    Run(PlatformAddress());
    // Both cases count as one download, because even the first refusal comes after the platform
    // has answered the request.
    EXPECT_EQ(Downloads(), 1);
    if (!c.printed.empty()) {
      EXPECT_THAT(out_, HasSubstr(c.printed));
      EXPECT_EQ(ReadFile(root_ / "update.zip"), earlier);
    }
    if (!c.logged.empty()) {
      EXPECT_THAT(err_, HasSubstr(c.logged));
    }
    EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "old a");
    EXPECT_FALSE(std::filesystem::exists(appDir_ + "/sub"));
    EXPECT_THAT(err_, Not(HasSubstr("更新成功")));
    // Downloads() takes the same mutex, which is not recursive, so it must not be called below
    // this line within the iteration. The reset lets the next case expect 1 again.
    std::lock_guard<std::mutex> lock(mu_);
    downloads_ = 0;
  }
}

// Every file an update pass and the agent's own bookkeeping write, with the umask cleared so that
// only the agent's code can account for the modes.
TEST_F(UpdateTest, FilesTheAgentWritesHaveTheirModesWhateverTheUmask) {
  // umask returns the previous mask, which the destructor puts back on every exit from the test, a
  // failed ASSERT included.
  struct UmaskScope {
    mode_t old = ::umask(0);
    ~UmaskScope() { ::umask(old); }
  } noMask;
  // These files exist beforehand with wider modes, because a creation mode applies only to a new
  // file: bringing update.zip from 0644 to 0600 takes a further step.
  WriteFile(root_ / "update.zip", "an older package", 0644);
  WriteFile(appDir_ + "/old.sh", "old", 0777);
  WriteFile(appDir_ + "/old.txt", "old", 0666);
  // New files lose write permission for group and others: 0777 becomes 0755, 0666 becomes 0644,
  // and 0600 stays. A file already there keeps its own bits under the same cut, whatever the entry
  // says: old.sh goes from 0777 to 0755 despite its 0644, old.txt from 0666 to 0644 despite its
  // 0755.
  package_ = makeZip(scratch_, {{"run.sh", "x", false, 0777},
                                {"data.txt", "x", false, 0666},
                                {"private.txt", "x", false, 0600},
                                {"plugins/", "", false, 0777},
                                {"made/f.txt", "x", false, 0644},
                                {"old.sh", "new", false, 0644},
                                {"old.txt", "new", false, 0755}});
  answer_ = DueAnswer();
  Run(PlatformAddress());
  ASSERT_THAT(err_, HasSubstr("更新成功")) << out_;
  {
    OutputCapture quiet;
    util::Logger logger(root_ / "logs");
    // Logging one entry is what makes the logs directory and its day file, two of the paths
    // checked below.
    util::Entry e;
    e.time = std::chrono::system_clock::now();
    e.message = "x";
    logger.Log(e);
    config::LoadConfig();
    // "1" is a valid value for every field, the checked numbers included.
    ASSERT_TRUE(config::SaveSettingsForm([](std::string_view) {
                  return std::optional<std::string>("1");
                }).ok());
  }
  std::string dayFile;
  for (const auto& f : std::filesystem::directory_iterator(root_ / "logs")) dayFile = f.path();
  struct Want {
    std::string path;
    mode_t mode;
  } wants[] = {
      {root_ / "update.zip", 0600},
      {appDir_ + "/run.sh", 0755},
      {appDir_ + "/data.txt", 0644},
      {appDir_ + "/private.txt", 0600},
      {appDir_ + "/plugins", 0755},
      {appDir_ + "/made", 0755},
      {appDir_ + "/made/f.txt", 0644},
      {appDir_ + "/old.sh", 0755},
      {appDir_ + "/old.txt", 0644},
      {root_ / "logs", 0750},
      {dayFile, 0640},
      {root_ / "config.json", 0600},
  };
  for (const Want& w : wants) {
    // lstat reports on the path itself, so a link in its place could not pass with the mode of its
    // target.
    struct stat st;
    ASSERT_EQ(::lstat(w.path.c_str(), &st), 0) << w.path;
    // The mask 07777 includes set-user-ID, set-group-ID and sticky, so an unexpected special bit
    // fails too.
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
  }
}

TEST(AppInfoTest, ReadsVersionByTheJsonRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string version;
  };
  // Decoding tolerates unknown names, other letter case and null, which leaves the text empty, but
  // a wrong type or an object that is not closed fails.
  const std::vector<Case> cases = {
      {R"({"name":"x","version":"1.2.3"})", true, "1.2.3"},
      {R"({"VERSION":"2"})", true, "2"},
      {R"({"version":"1","Version":"2"})", true, "2"},  // a later key wins
      {R"({"version":null})", true, ""},
      {R"({"version":1})", false, ""},
      {R"({"version":"1")", false, ""},
  };
  for (const Case& c : cases) {
    AppInfo info;
    util::Status st = util::json::Decode(c.text, &info);
    EXPECT_EQ(st.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(info.Version, c.version) << c.text;
    }
  }
}

}  // namespace
}  // namespace business
