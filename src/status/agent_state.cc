#include "status/agent_state.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "status/testing.h"
#include "util/account.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/seams.h"
#include "util/strings.h"
#include "util/url.h"

#ifndef ORIQSTEWARD_VERSION
// Fallback for builds that do not define the macro; a build that does must pass a quoted string,
// since AgentVersion returns it as a std::string.
#define ORIQSTEWARD_VERSION "unknown"
#endif

namespace status {

namespace {

using Clock = std::chrono::system_clock;
using util::json::Json;

// Texts from outside (broker messages, platform errors) are kept only this long, so a flood of
// large messages cannot grow the record or the page.
constexpr size_t kMaxText = 300;

// A text with the moment it was recorded; an unset time means the event has not happened yet and
// is shown as null.
struct Stamped {
  std::optional<Clock::time_point> time;
  std::string text;
};

// An entry can exist before its listener has reported anything, because asking for its counter
// creates it; state is then still empty.
struct Listener {
  long long port = 0;
  std::string state;  // "listening" or "failed"
  std::string error;
  std::optional<Clock::time_point> since;
  // Shared ownership lets a listener keep counting through its own pointer, whatever happens to
  // this entry. Copies of a Listener point to the same counter.
  std::shared_ptr<std::atomic<unsigned long long>> requests =
      std::make_shared<std::atomic<unsigned long long>>(0);
};

struct Worker {
  long long pid = 0;
  std::string user;
  long long restarts = 0;
};

struct State {
  std::optional<Clock::time_point> started;
  std::optional<Worker> worker;
  std::map<std::string, Listener> listeners;  // by name, so the page's order is fixed

  Stamped registration;

  Broker broker = Broker::kOff;
  std::string brokerReason;
  std::string brokerAddress;
  std::vector<std::string> queues;
  std::optional<Clock::time_point> connectedSince;
  long long connections = 0;
  Stamped brokerError;
  Stamped command;

  std::optional<Clock::time_point> reportTime;
  long reportStatus = 0;
  std::string reportError;

  std::optional<Clock::time_point> lastPass;
  std::optional<Clock::time_point> nextPass;
  std::string platformHost;
  std::optional<bool> trusted;
  Stamped update;
  Stamped signature;
  Stamped logUpload;
  int logFiles = 0;
  std::string logOwner;
};

util::Mutex g_mu;

State& state() REQUIRES(g_mu) {
  static State* s = new State;
  return *s;
}

// Cut at a character boundary: a UTF-8 sequence is never split.
std::string bounded(std::string_view text) {
  if (text.size() <= kMaxText) return std::string(text);
  // Steps back while the first dropped byte is a continuation byte (10xxxxxx). With one ASCII
  // letter followed by three-byte characters, byte 300 is the last byte of a character starting at
  // 298, so the cut moves to 298. The dots come on top, so a result has at most 303 bytes.
  size_t cut = kMaxText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

Json when(const std::optional<Clock::time_point>& t) {
  if (!t) return nullptr;
  return util::FormatDateTime(*t);
}

Json textOrNull(const std::string& s) {
  if (s.empty()) return nullptr;
  return s;
}

const char* brokerName(Broker b) {
  switch (b) {
    case Broker::kOff:
      return "off";
    case Broker::kDialing:
      return "dialing";
    case Broker::kConnected:
      return "connected";
    case Broker::kReconnecting:
      return "reconnecting";
    case Broker::kEnded:
      return "ended";
  }
  // Reached only by a value outside the enumerators; it keeps the function from ending without a
  // result.
  return "off";
}

// The map's operator[] adds a missing name with default values, so recording and counting may
// happen in either order. The caller must hold g_mu.
Listener& listener(State& s, const std::string& name) { return s.listeners[name]; }

Worker thisWorker() {
  Worker w;
  w.pid = ::getpid();
  uid_t uid = ::geteuid();
  util::StatusOr<util::Account> account = util::AccountFor(uid, {});
  w.user = account.ok() ? bounded(account->name) : std::to_string(uid);
  const char* restarts = std::getenv("ORIQSTEWARD_WORKER_RESTARTS");
  long long n = 0;
  if (restarts != nullptr && util::ParseInt64(restarts, &n) && n >= 0) w.restarts = n;
  return w;
}

Json workerFacts(const std::optional<Worker>& w) {
  if (!w) return {{"pid", nullptr}, {"user", nullptr}, {"restarts", nullptr}};
  return {{"pid", w->pid}, {"user", w->user}, {"restarts", w->restarts}};
}

}  // namespace

std::string AgentVersion() { return ORIQSTEWARD_VERSION; }

void RecordStarted() {
  Worker w = thisWorker();
  util::MutexLock lock(&g_mu);
  State& s = state();
  s.started = util::Now();
  s.worker = std::move(w);
}

std::shared_ptr<std::atomic<unsigned long long>> ListenerRequests(const std::string& name) {
  util::MutexLock lock(&g_mu);
  return listener(state(), name).requests;
}

void RecordListening(const std::string& name, long long port) {
  util::MutexLock lock(&g_mu);
  Listener& l = listener(state(), name);
  l.port = port;
  l.state = "listening";
  l.error.clear();
  l.since = util::Now();
}

void RecordListenFailed(const std::string& name, long long port, std::string_view error) {
  util::MutexLock lock(&g_mu);
  Listener& l = listener(state(), name);
  l.port = port;
  l.state = "failed";
  l.error = bounded(error);
  l.since = util::Now();
}

void RecordRegistration(const Outcome& outcome) {
  util::MutexLock lock(&g_mu);
  state().registration = {util::Now(), bounded(OutcomeText(outcome))};
}

void RecordBrokerDialing(const std::string& address) {
  util::MutexLock lock(&g_mu);
  State& s = state();
  s.brokerAddress = address;
  if (s.broker != Broker::kReconnecting) s.broker = Broker::kDialing;
  s.brokerReason.clear();
}

void RecordBrokerError(std::string_view error) {
  util::MutexLock lock(&g_mu);
  state().brokerError = {util::Now(), bounded(error)};
}

void RecordBrokerConnected(const std::string& address, const std::string& queue_list) {
  util::MutexLock lock(&g_mu);
  State& s = state();
  s.broker = Broker::kConnected;
  s.brokerReason.clear();
  s.brokerAddress = address;
  s.queues = util::SplitAll(queue_list, ';');
  s.connectedSince = util::Now();
  ++s.connections;
}

void RecordBrokerLost() {
  util::MutexLock lock(&g_mu);
  State& s = state();
  s.broker = Broker::kReconnecting;
  s.connectedSince.reset();
}

void RecordBrokerStopped(Broker b, const Outcome& reason) {
  util::MutexLock lock(&g_mu);
  State& s = state();
  s.broker = b;
  s.brokerReason = bounded(OutcomeText(reason));
  s.connectedSince.reset();
}

void RecordBrokerCommand(std::string_view body) {
  util::MutexLock lock(&g_mu);
  state().command = {util::Now(), bounded(body)};
}

void RecordReport(long http_status, std::string_view error) {
  util::MutexLock lock(&g_mu);
  State& s = state();
  s.reportTime = util::Now();
  s.reportStatus = http_status;
  s.reportError = bounded(error);
}

void RecordMaintenancePass(std::chrono::milliseconds wait) {
  util::MutexLock lock(&g_mu);
  State& s = state();
  s.lastPass = util::Now();
  s.nextPass = *s.lastPass + wait;
}

void RecordPlatformHost(std::string_view address, std::optional<bool> trusted) {
  std::string host = util::ShownHost(address);
  util::MutexLock lock(&g_mu);
  State& s = state();
  s.platformHost = bounded(host);
  s.trusted = trusted;
}

void RecordUpdateCheck(const Outcome& outcome) {
  util::MutexLock lock(&g_mu);
  state().update = {util::Now(), bounded(OutcomeText(outcome))};
}

void RecordUpdateSignature(Kind outcome) {
  util::MutexLock lock(&g_mu);
  state().signature = {util::Now(), OutcomeText({outcome})};
}

void RecordLogUpload(int files, const Outcome& outcome) {
  util::MutexLock lock(&g_mu);
  State& s = state();
  s.logUpload = {util::Now(), bounded(OutcomeText(outcome))};
  s.logFiles = files;
}

void RecordLogOwner(std::string_view user) {
  util::MutexLock lock(&g_mu);
  state().logOwner = bounded(user);
}

Json Snapshot() {
  State s;
  {
    util::MutexLock lock(&g_mu);
    s = state();
  }
  Json listeners = Json::array();
  for (const auto& [name, l] : s.listeners) {
    if (l.state.empty()) continue;  // counted but not yet listening
    listeners.push_back({{"name", name},
                         {"port", l.port},
                         {"state", l.state},
                         {"error", textOrNull(l.error)},
                         {"since", when(l.since)},
                         {"requests", l.requests->load()}});
  }
  Json queues = Json::array();
  for (const auto& q : s.queues) queues.push_back(q);
  return Json{
      {"agent", {{"started", when(s.started)}, {"worker", workerFacts(s.worker)}}},
      {"listeners", listeners},
      {"registration",
       {{"time", when(s.registration.time)}, {"outcome", textOrNull(s.registration.text)}}},
      {"broker",
       {{"state", brokerName(s.broker)},
        {"reason", textOrNull(s.brokerReason)},
        {"address", textOrNull(s.brokerAddress)},
        {"queues", queues},
        {"connectedsince", when(s.connectedSince)},
        {"reconnections", s.connections > 0 ? s.connections - 1 : 0},
        {"lasterror",
         {{"time", when(s.brokerError.time)}, {"text", textOrNull(s.brokerError.text)}}},
        {"lastcommand", {{"time", when(s.command.time)}, {"body", textOrNull(s.command.text)}}}}},
      {"report",
       {{"time", when(s.reportTime)},
        {"httpstatus", s.reportTime && s.reportStatus > 0 ? Json(s.reportStatus) : Json(nullptr)},
        {"error", textOrNull(s.reportError)}}},
      {"maintenance",
       {{"lastpass", when(s.lastPass)},
        {"nextpass", when(s.nextPass)},
        {"platformhost", textOrNull(s.platformHost)},
        {"trusted", s.trusted ? Json(*s.trusted) : Json(nullptr)},
        {"update", {{"time", when(s.update.time)}, {"outcome", textOrNull(s.update.text)}}},
        {"signature",
         {{"time", when(s.signature.time)}, {"outcome", textOrNull(s.signature.text)}}},
        {"logupload",
         {{"time", when(s.logUpload.time)},
          {"files", s.logFiles},
          {"user", textOrNull(s.logOwner)},
          {"outcome", textOrNull(s.logUpload.text)}}}}},
  };
}

void ResetForTesting() {
  util::MutexLock lock(&g_mu);
  state() = State{};
}

}  // namespace status
