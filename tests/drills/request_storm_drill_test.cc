// Drill: a thousand launch and settings requests arrive at once on the client-launch listener and
// the web console, while another client saves the settings in a loop and a reader keeps reading
// config.json. Every request must be answered as it would be alone; config.json must always be a
// whole record of one save; every launch starts the meeting client (a recording stand-in) exactly
// once; and afterwards the agent's threads, children and memory must come back to idle.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drill_support.h"
#include "support/admin_account.h"
#include "support/http_client.h"
#include "support/support.h"
#include "util/json.h"

namespace {

using std::chrono::seconds;

constexpr int kRequests = 1000;
constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr const char* kClient = "oriqwebclient-meeting";

enum class Kind { kLaunch, kSupervisorLaunch, kConfigPage, kCheckPage, kSave };

Kind kindOf(int i) { return static_cast<Kind>(i % 5); }

std::string platformAddress(int i) {
  return "http://127.0.0.1:9/p" + std::to_string(i) + "?clienttype=pw";
}

// The settings form as the page posts it; tokenid tells the saves apart.
std::string form(const drills::DrillAgent& agent, const std::string& tokenid) {
  return "serverport=" + std::to_string(agent.serverPort()) +
         "&webport=" + std::to_string(agent.webPort()) + "&tokenid=" + tokenid +
         "&tokenkey=&transtimeout=5&version=1.0&admingroup=sudo&" + testsupport::kSettingsNumbers;
}

// Each listener holds at most 64 connections of one local user, and every client here runs as
// root: a connection beyond that cap is closed at once, before a byte of it is read, and its
// client tries again, as a page would. A request that was read is never sent twice, so the
// counts below still catch a launch started twice.
testsupport::HttpResult pastTheCap(const std::function<testsupport::HttpResult()>& request) {
  for (auto deadline = std::chrono::steady_clock::now() + seconds(120);;) {
    auto start = std::chrono::steady_clock::now();
    testsupport::HttpResult res = request();
    if (res || std::chrono::steady_clock::now() - start > seconds(5) ||
        std::chrono::steady_clock::now() > deadline) {
      return res;
    }
    const std::string& why = res.error();
    if (why != "send failed" && why != "connection closed" && why != "read failed or timed out") {
      return res;
    }
    // Paced, so the clients refused at the cap do not spin against the listener.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// One request of the storm on a connection of its own; empty text when it was answered as
// expected, otherwise what went wrong.
std::string send(const drills::DrillAgent& agent, int i) {
  Kind kind = kindOf(i);
  bool launch = kind == Kind::kLaunch || kind == Kind::kSupervisorLaunch;
  testsupport::HttpClient cli(kind == Kind::kLaunch ? agent.serverPort() : agent.webPort());
  cli.SetTimeout(std::chrono::seconds(60));
  cli.SetDefaultHeaders(testsupport::AdminHeaders());
  auto request = [&]() -> testsupport::HttpResult {
    switch (kind) {
      case Kind::kLaunch:
      case Kind::kSupervisorLaunch: {
        std::string body = R"({"roomid":"room)" + std::to_string(i) +
                           R"(","username":"user","password":"pw)" + std::to_string(i) +
                           R"(","serverip":")" + platformAddress(i) + R"("})";
        return cli.Post(kind == Kind::kLaunch ? "/OpenNewClient" : "/OpenJGClient", body,
                        "application/json");
      }
      case Kind::kConfigPage:
        return cli.Get("/config");
      case Kind::kCheckPage:
        return cli.Get("/check");
      case Kind::kSave:
        break;
    }
    return cli.Post("/updateConf", form(agent, "storm-" + std::to_string(i)), kForm);
  };
  testsupport::HttpResult res = pastTheCap(request);
  if (!res) return "no answer: " + res.error();
  if (res->status != 200) return "status " + std::to_string(res->status);
  if (launch) {
    if (res->body.find(R"("custom":{"code":1,"text":"success"})") == std::string::npos) {
      return "launch answer " + res->body;
    }
  } else if (res->body.find("<html") == std::string::npos) {
    return "no page: " + res->body.substr(0, 200);
  }
  return "";
}

// Waits until the agent's serving threads have gone idle and ended, and its children are reaped.
bool settles(const drills::DrillAgent& agent, long idleThreads) {
  return testsupport::WaitFor(
      [&] { return agent.Threads() <= idleThreads && agent.Zombies() == 0; }, seconds(60));
}

// What one storm left behind.
struct Storm {
  std::vector<std::string> failures;  // "request <i>: <what>"
  int loopSaves = 0;
  std::vector<std::string> loopFailures;
  int reads = 0;
  std::vector<std::string> torn;  // config.json texts that were not a whole record
};

// Requests first..first+kRequests-1 at once, with the save loop and the reader running beside.
Storm storm(const drills::DrillAgent& agent, const std::string& root, int first) {
  Storm result;
  std::atomic<bool> over{false};
  std::thread saver([&] {
    testsupport::HttpClient cli(agent.webPort());
    cli.SetTimeout(std::chrono::seconds(60));
    cli.SetDefaultHeaders(testsupport::AdminHeaders());
    while (!over) {
      int n = result.loopSaves++;
      auto res = pastTheCap(
          [&] { return cli.Post("/updateConf", form(agent, "loop-" + std::to_string(n)), kForm); });
      if (!res || res->status != 200 || res->body.find("<html") == std::string::npos) {
        result.loopFailures.push_back("save " + std::to_string(n));
      }
    }
  });
  std::thread reader([&] {
    while (!over) {
      std::string text = testsupport::ReadFile(root + "/config.json");
      util::json::OrderedJson doc;
      ++result.reads;
      if (!util::json::Parse(text, &doc).ok() || !doc.is_object() || !doc.contains("tokenid") ||
          doc["tokenkey"] != "tk-kept") {
        result.torn.push_back(text);
      }
    }
  });

  // Every request on a thread of its own, all let go at once.
  std::vector<std::string> outcome(kRequests);
  std::mutex mu;
  std::condition_variable go;
  bool released = false;
  std::vector<std::thread> clients;
  clients.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mu);
        go.wait(lock, [&] { return released; });
      }
      outcome[i] = send(agent, first + i);
    });
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  go.notify_all();
  for (auto& t : clients) t.join();
  over = true;
  saver.join();
  reader.join();
  for (int i = 0; i < kRequests; ++i) {
    if (!outcome[i].empty())
      result.failures.push_back("request " + std::to_string(first + i) + ": " + outcome[i]);
  }
  return result;
}

TEST(RequestStormDrill, AThousandLaunchAndSettingsRequestsWhileTheSettingsAreSavedInALoop) {
  testsupport::TempDir root;
  drills::DrillAgent agent(root.path(), R"("tokenid":"initial","tokenkey":"tk-kept")");
  agent.standIns().Add(kClient);
  testsupport::MakeDirs(root / "client/usr/bin");
  std::filesystem::create_symlink(agent.standIns().dir() + "/" + kClient,
                                  root / ("client/usr/bin/" + std::string(kClient)));
  agent.Start();

  // Each kind once, so the idle reading comes after every path of the storm has run.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(send(agent, kRequests + i), "");
  const long idleThreads = agent.Threads();
  ASSERT_TRUE(settles(agent, idleThreads));
  // The settings pages sign in through PAM on the worker threads: a burst of them as wide as the
  // worker pool first, so the idle reading holds the heaps every worker keeps after any burst and
  // the check below sees what the storm leaves beyond that.
  std::vector<std::thread> burst;
  std::atomic<int> burstFailures{0};
  for (int k = 0; k < 64; ++k) {
    burst.emplace_back([&, k] {
      if (!send(agent, kRequests + 5 * (k + 1) + 3).empty()) ++burstFailures;  // a check page
    });
  }
  for (auto& t : burst) t.join();
  ASSERT_EQ(burstFailures, 0);
  ASSERT_TRUE(settles(agent, idleThreads));
  const long idleRss = agent.RssKiB();
  const size_t warmLaunches = agent.standIns().Calls(kClient).size();

  Storm s = storm(agent, root.path(), 0);
  for (size_t i = 0; i < s.failures.size() && i < 10; ++i) ADD_FAILURE() << s.failures[i];
  EXPECT_EQ(s.failures.size(), 0u);
  EXPECT_TRUE(s.loopFailures.empty()) << s.loopFailures.size() << " saves of the loop failed";
  EXPECT_TRUE(s.torn.empty()) << s.torn.size() << " of " << s.reads << " reads, e.g.\n"
                              << (s.torn.empty() ? "" : s.torn.front());
  std::printf("[  DRILL   ] %d requests, %d saves in the loop, %d reads of config.json\n",
              kRequests, s.loopSaves, s.reads);

  // Every launch started the client once, with its own page address, and unmuted the output.
  const size_t launches = warmLaunches + kRequests * 2 / 5;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return agent.standIns().Calls(kClient).size() == launches; }, seconds(60)))
      << agent.standIns().Calls(kClient).size() << " client starts";
  std::set<std::string> rooms;
  for (const auto& call : agent.standIns().Calls(kClient)) {
    size_t at = call.find("roomid=room");
    if (at != std::string::npos) rooms.insert(call.substr(at, call.find('&', at) - at));
  }
  EXPECT_EQ(rooms.size(), launches);
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return agent.standIns().Calls("pactl").size() == 2 * launches; }, seconds(60)));
  // The kept platform address is one launch's address, whole.
  std::string address = testsupport::ReadFile(root / "updateurl.txt");
  EXPECT_EQ(address.rfind("http://127.0.0.1:9/p", 0), 0u) << address;
  EXPECT_EQ(address.find("?clienttype=pw"), address.size() - 14) << address;

  EXPECT_TRUE(settles(agent, idleThreads)) << agent.Threads() << " threads (" << idleThreads
                                           << " idle), " << agent.Zombies() << " unreaped children";
  // AddressSanitizer's allocator keeps the free lists that the peak of a thousand requests at
  // once filled: 20 to 37 MiB more than idle, flat over four storms in a row. Without it the
  // agent comes back within the plain slack (about 6 MiB measured).
  agent.ExpectBackNearIdle(idleRss, /*asanBurstKiB=*/48 * 1024);
}

}  // namespace
