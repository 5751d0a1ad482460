// What the agent is doing and what last went wrong, in one small in-memory record that the status
// page reads. Each worker records its own facts where they happen; nothing here is written to
// disk, and nothing here may ever hold a secret (no token, key or password, not even masked).
//
//   status::RecordListening("webconsole", 40222);         // a listener's worker
//   status::RecordBrokerConnected("10.0.0.5:5672", queues);  // the broker worker
//   util::json::Json facts = status::Snapshot();          // the status page
//
// Every call takes one short lock to copy a few values; callers never hold it across I/O, and a
// slow reader never holds up a worker for longer than one copy.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "status/outcomes.h"
#include "util/json.h"

namespace status {

// The agent's own release, fixed at build time.
std::string AgentVersion();

// The service has started its workers. Also takes, once, the facts of the process that keeps
// this record (the worker, where a monitor started one): its id, its user, and how often the
// monitor started a worker before it (ORIQSTEWARD_WORKER_RESTARTS; 0 when unset or not a count).
void RecordStarted();

// Listeners. A listener's request count is a counter of its own, bumped without the record's lock.
std::shared_ptr<std::atomic<unsigned long long>> ListenerRequests(const std::string& name);
void RecordListening(const std::string& name, long long port);
void RecordListenFailed(const std::string& name, long long port, std::string_view error);

// The last registration attempt: registered, or what went wrong.
void RecordRegistration(const Outcome& outcome);

// The command channel. "dialing" becomes "reconnecting" once a connection has been lost, until
// the next connection stands; "off" and "ended" carry their reason.
enum class Broker { kOff, kDialing, kConnected, kReconnecting, kEnded };
void RecordBrokerDialing(const std::string& address);
// A failed dial or channel: stays in its state and keeps the error beside it.
void RecordBrokerError(std::string_view error);
void RecordBrokerConnected(const std::string& address, const std::string& queue_list);
void RecordBrokerLost();
void RecordBrokerStopped(Broker state, const Outcome& reason);
void RecordBrokerCommand(std::string_view body);

// The status report: the platform's HTTP status, or the error when no answer came.
void RecordReport(long http_status, std::string_view error);

// The maintenance cycle: a pass has sent its report and waits wait before the platform duties.
void RecordMaintenancePass(std::chrono::milliseconds wait);
// The platform address the cycle uses; only its host (and port) is kept. trusted is nullopt while
// no trusted platform host is configured (nothing is refused then).
void RecordPlatformHost(std::string_view address, std::optional<bool> trusted);
// The last update check: up to date, updated (to a version), waiting, or the error.
void RecordUpdateCheck(const Outcome& outcome);
// The last signature check of an update package: one of the kSignature kinds.
void RecordUpdateSignature(Kind outcome);
// The last log upload pass: files uploaded, and uploaded, nothing requested or the error.
void RecordLogUpload(int files, const Outcome& outcome);
// The account whose client logs the last pass looked at.
void RecordLogOwner(std::string_view user);

// Everything recorded, times as local "YYYY-MM-DD hh:mm:ss", null for what has not happened yet.
// Members: agent (started; worker: pid, user, restarts), listeners, registration, broker, report,
// maintenance.
util::json::Json Snapshot();

}  // namespace status
