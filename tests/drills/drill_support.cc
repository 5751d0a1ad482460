#include "drill_support.h"

#include "support/admin_account.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/http_client.h"
#include "util/mac.h"

#if defined(__has_feature)
#define ORIQ_HAS_FEATURE(x) __has_feature(x)
#else
#define ORIQ_HAS_FEATURE(x) 0
#endif

namespace drills {

namespace {

#if defined(__SANITIZE_ADDRESS__) || ORIQ_HAS_FEATURE(address_sanitizer)
constexpr bool kUnderAsan = true;
#else
constexpr bool kUnderAsan = false;
#endif
#if defined(__SANITIZE_THREAD__) || ORIQ_HAS_FEATURE(thread_sanitizer)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif

// A field of /proc/<pid>/status in its unit (kB for the memory lines); -1 when absent.
long statusField(pid_t pid, const std::string& name) {
  std::istringstream in(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

// Freed memory AddressSanitizer holds back in the agent to catch use after free.
constexpr long kAgentQuarantineMiB = 4;

// The sanitizer options of the test, with the agent's quarantine made small: by default it holds
// up to 256 MiB of freed blocks, which would make every busy drill look like a leak. Use after
// free is still caught within the smaller quarantine, and the rest of the suite runs with the
// default.
std::string agentAsanOptions() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited != nullptr ? inherited : "";
  if (!options.empty()) options += ":";
  return options + "quarantine_size_mb=" + std::to_string(kAgentQuarantineMiB) +
         ":allocator_release_to_os_interval_ms=500";
}

}  // namespace

std::string BrokerFields(int port) {
  return R"("RM":{"rserverip":"127.0.0.1","rserverport":)" + std::to_string(port) +
         R"(,"rusername":"guest","rpassword":"guest"})";
}

std::string ComputerQueue() { return "mqtt-subscription-" + util::GetMacAddress() + "qos1"; }

DrillAgent::DrillAgent(std::string root, const std::string& configFields, double timerScale)
    : root_(std::move(root)),
      timerScale_(timerScale),
      serverPort_(testsupport::FreePort()),
      yqPort_(testsupport::FreePort()),
      webPort_(testsupport::FreePort()) {
  standIns_.Add("sudo");
  standIns_.Add("pactl");
  std::string json = "{\"serverport\":" + std::to_string(serverPort_) +
                     ",\"yqport\":" + std::to_string(yqPort_) +
                     ",\"webport\":" + std::to_string(webPort_) +
                     (configFields.empty() ? "" : "," + configFields) + "}";
  testsupport::WriteFile(root_ + "/config.json", json, 0600);
  testsupport::MakeDirs(root_ + "/web/html");
  std::filesystem::copy(
      testsupport::SourceDir() + "/web/html", root_ + "/web/html",
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

DrillAgent::~DrillAgent() = default;

void DrillAgent::Start() {
  std::ostringstream scale;
  scale << timerScale_;
  agent_ = std::make_unique<testsupport::Agent>(
      std::vector<std::string>{}, std::map<std::string, std::string>{
                                      {"ORIQSTEWARD_TEST_ROOT", root_},
                                      {"ORIQSTEWARD_TEST_LISTEN_HOST", "127.0.0.1"},
                                      {"ORIQSTEWARD_TEST_CLIENT_PREFIX", root_ + "/client"},
                                      {"ORIQSTEWARD_TEST_UNIT_DIR", root_ + "/units"},
                                      {"ORIQSTEWARD_TEST_VIDEO_BRIDGE", "http://127.0.0.1:1"},
                                      {"ORIQSTEWARD_TEST_TIMER_SCALE", scale.str()},
                                      {"ORIQSTEWARD_TEST_PAM_DIR", testsupport::TestPamDir()},
                                      {"XDG_CONFIG_HOME", root_ + "/xdg"},
                                      {"ASAN_OPTIONS", agentAsanOptions()},
                                      {"PATH", standIns_.Path()},
                                  });
  ASSERT_TRUE(AnswersTest()) << StderrTail();
  bool console = testsupport::WaitFor(
      [&] {
        testsupport::HttpClient cli(webPort_);
        cli.SetTimeout(std::chrono::seconds(10));
        // Not a settings page: those reload config.json, which would drop what the broker worker
        // set in the current record at run time.
        auto res = cli.Get("/pcmac");
        return res && res->status == 200;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(console) << "the web console does not answer\n" << StderrTail();
}

bool DrillAgent::AnswersTest(std::chrono::milliseconds limit) const {
  return testsupport::WaitFor(
      [&] {
        testsupport::HttpClient cli(serverPort_);
        cli.SetTimeout(std::chrono::seconds(10));
        auto res = cli.Get("/test");
        return res && res->status == 200 && res->body.find("\"now\"") != std::string::npos;
      },
      limit);
}

pid_t DrillAgent::worker() const {
  pid_t w = -1;
  testsupport::WaitFor([&] { return (w = testsupport::AgentWorker(agent_->pid())) > 0; });
  return w > 0 ? w : agent_->pid();
}

long DrillAgent::RssKiB() const {
  const pid_t pid = worker();
  long rss = statusField(pid, "VmRSS");
  if (!kUnderAsan) return rss;
  // AddressSanitizer's shadow of a thread stack stays resident after the thread has gone: a burst
  // of a thousand connections (a thread each) leaves tens of MiB of it. It is the sanitizer's
  // bookkeeping, not the agent's memory, so it is not counted. x86-64 layout: the shadow spans
  // 0x7fff8000 to 0x10007fff8000.
  constexpr unsigned long kShadowBegin = 0x7fff8000UL;
  constexpr unsigned long kShadowEnd = 0x10007fff8000UL;
  std::istringstream in(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line;
  bool inShadow = false;
  while (std::getline(in, line)) {
    unsigned long begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2 &&
        line.find(' ') > line.find('-')) {
      inShadow = begin >= kShadowBegin && end <= kShadowEnd;
    } else if (inShadow && line.compare(0, 4, "Rss:") == 0) {
      rss -= std::atol(line.c_str() + 4);
    }
  }
  return rss;
}

uid_t DrillAgent::WorkerUid() const { return static_cast<uid_t>(statusField(worker(), "Uid")); }

long DrillAgent::Threads() const { return statusField(worker(), "Threads"); }

long DrillAgent::OpenFds() const {
  long n = 0;
  std::error_code ec;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(worker()) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

int DrillAgent::Zombies() const {
  const pid_t w = worker();
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string stat = testsupport::ReadFile(it->path().string() + "/stat");
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so go by the last ")".
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 > stat.size()) continue;
    char state = stat[paren + 2];
    long ppid = std::atol(stat.c_str() + paren + 4);
    if ((ppid == agent_->pid() || ppid == w) && state == 'Z') ++n;
  }
  return n;
}

void DrillAgent::ExpectNoSanitizerReport() const {
  std::string err = Stderr();
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "WARNING: ThreadSanitizer", "runtime error:"}) {
    EXPECT_EQ(err.find(mark), std::string::npos) << mark << "\n" << StderrTail();
  }
}

long RssSlackKiB(long asanBurstKiB) {
  // The quarantine may fill up during a drill: that much is held by design.
  return kRssSlackKiB + (kUnderAsan ? kAgentQuarantineMiB * 1024 + asanBurstKiB : 0);
}

void DrillAgent::ExpectBackNearIdle(long idleRssKiB, long asanBurstKiB) const {
  EXPECT_TRUE(AnswersTest()) << "the agent no longer answers GET /test\n" << StderrTail();
  long rss = RssKiB();
  std::printf(
      "[  DRILL   ] RSS %ld KiB idle, %ld KiB after the drill (VmRSS %ld KiB); %ld threads\n",
      idleRssKiB, rss, statusField(worker(), "VmRSS"), Threads());
  ::testing::Test::RecordProperty("idle_rss_kib", std::to_string(idleRssKiB));
  ::testing::Test::RecordProperty("rss_kib_after", std::to_string(rss));
  if (!kUnderTsan) {
    EXPECT_LE(rss, idleRssKiB + RssSlackKiB(asanBurstKiB))
        << "RSS " << rss << " KiB after the drill, " << idleRssKiB << " KiB idle before";
  }
  ExpectNoSanitizerReport();
}

std::string DrillAgent::StderrTail() const {
  if (!agent_) return "";
  std::string err = Stderr();
  constexpr size_t kTail = 6000;
  return err.size() <= kTail ? err : "...\n" + err.substr(err.size() - kTail);
}

}  // namespace drills
