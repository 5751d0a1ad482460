// What every fault drill needs: the real agent binary on an installation root of the drill's own,
// with its listeners on free loopback ports and recording stand-ins first on PATH; its liveness
// (GET /test), its memory and threads, and a check that no sanitizer reported anything.
//
//   drills::DrillAgent agent(root.path(), R"("uploadurl":"http://127.0.0.1:8080")");
//   agent.Start();
//   long idle = agent.RssKiB();          // after a warm-up of the paths the drill drives
//   ... the fault, and the agent's way back ...
//   agent.ExpectBackNearIdle(idle);      // answers GET /test, RSS near idle, no sanitizer report
//
// A drill is a test of its own: no timing is asserted, only outcomes, and every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/support.h"

namespace drills {

// How far VmRSS may stand above the idle reading once a drill is over (plus, under
// AddressSanitizer, the agent's quarantine of freed memory). A leak check, not a footprint
// target: a leak of a few kilobytes per request, message or reconnection crosses it within a drill.
inline constexpr long kRssSlackKiB = 8 * 1024;

// kRssSlackKiB, plus under AddressSanitizer the agent's quarantine and asanBurstKiB: how far RSS
// may stand above idle at any time of a drill.
long RssSlackKiB(long asanBurstKiB = 0);

class DrillAgent {
 public:
  // root: the installation root (config.json, logs/, web/html/ live there); it must exist.
  // configFields: JSON members put into config.json beside the three listener ports, e.g.
  // "\"uploadurl\":\"http://127.0.0.1:8080\"". timerScale shortens the agent's fixed waits.
  DrillAgent(std::string root, const std::string& configFields, double timerScale = 0.02);
  ~DrillAgent();
  DrillAgent(const DrillAgent&) = delete;
  DrillAgent& operator=(const DrillAgent&) = delete;

  // Starts the binary and waits until the client-launch listener and the web console answer.
  // Fails the test (fatally) when they do not.
  void Start();

  testsupport::Agent& agent() { return *agent_; }
  // sudo and pactl are there from the start; add others before Start().
  testsupport::StandIns& standIns() { return standIns_; }
  const std::string& root() const { return root_; }
  int serverPort() const { return serverPort_; }
  int webPort() const { return webPort_; }
  std::string Stderr() const { return agent_->Stderr(); }
  std::string Stdout() const { return agent_->Stdout(); }

  // True when GET /test on the client-launch listener answers 200 with the liveness envelope
  // within the limit.
  bool AnswersTest(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // The figures below are the worker's (the agent's monitor reads nothing from outside), or the
  // agent's own when it runs without one.
  // Resident memory in KiB: VmRSS, less AddressSanitizer's shadow memory in a build with it.
  long RssKiB() const;
  // The number of threads.
  long Threads() const;
  // Open file descriptors of the agent.
  long OpenFds() const;
  // The account the worker runs as: the system user under a root agent, else the agent's own.
  uid_t WorkerUid() const;
  // Children of the agent or its worker that ended and were not reaped.
  int Zombies() const;

  // Fails the test when the agent's standard error carries a sanitizer report.
  void ExpectNoSanitizerReport() const;
  // The state every drill ends with: the agent answers GET /test, its RSS stands within the slack
  // of idleRssKiB (not checked under ThreadSanitizer, whose shadow memory follows the threads'
  // history), and no sanitizer reported anything. asanBurstKiB is added to the slack under
  // AddressSanitizer, whose allocator keeps the free lists a burst of concurrent requests filled.
  void ExpectBackNearIdle(long idleRssKiB, long asanBurstKiB = 0) const;

  // The last part of the agent's standard error, for failure messages.
  std::string StderrTail() const;

 private:
  pid_t worker() const;

  std::string root_;
  double timerScale_;
  testsupport::StandIns standIns_;
  int serverPort_;
  int yqPort_;
  int webPort_;
  std::unique_ptr<testsupport::Agent> agent_;
};

// The config.json members that point the agent at a broker on 127.0.0.1, user guest.
std::string BrokerFields(int port);

// The computer's own broker queue, named as the agent names it.
std::string ComputerQueue();

using testsupport::Count;

}  // namespace drills
