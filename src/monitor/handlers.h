// One handler per request kind. Each checks its request on its own (the worker's judgement counts
// for nothing), acts, and fills the reply: code kOk or why not, a text for the log, the kind's
// fields. Handlers run on the monitor's request threads: safe to call from several at once.
#pragma once

#include <sys/types.h>

#include "monitor/request.h"
#include "util/fd.h"
#include "util/monitor_link.h"

namespace monitor {

// Who the worker is, as the monitor knows it (never as the worker says).
struct WorkerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // The worker runs as another user than the monitor (a root monitor that dropped it).
  bool separated = false;
};

using util::monitor_link::Reply;

// Runs the host's power-off command. Reply: no fields.
void HandlePowerOff(const WorkerIdentity& worker, const PowerOff& r, Reply* reply);
// Starts the program for the owner of the connection. Reply fields: the owner's account name
// ("" for root).
void HandleStartProgram(const WorkerIdentity& worker, const StartProgram& r, Reply* reply);
// Reply fields: "admin", "not-in-group" or "bad", then the account PAM settled on (or "").
void HandleCheckAdmin(const WorkerIdentity& worker, const CheckAdmin& r, Reply* reply);
// Reply: kOk when written; kRefused for credentials that are not an administrator's; kInvalid
// for content that is not a configuration.
void HandleSaveConfig(const WorkerIdentity& worker, const SaveConfig& r, Reply* reply);
// Reply fields: outcome "ok", "missing" or "error", then the file's bytes (or the error's text).
void HandleReadConfig(const WorkerIdentity& worker, const ReadConfig& r, Reply* reply);
// package is the descriptor that came with the request; it is copied whole before anything else,
// and only the copy is checked and unpacked. Reply: kOk with the install's outcome in the fields
// of monitor::InstallReplyFields (install_update.h), or kRefused for a package the configured key
// does not vouch for.
void HandleInstallUpdate(const WorkerIdentity& worker, const InstallUpdate& r,
                         util::UniqueFd package, Reply* reply);
// list: the directory's path, then its entries packed in one field (client_logs.cc says how);
// open: the file as reply->fd; delete: no fields. A failed step: kNotFound, kRefused or kIo with
// fields step, errno and path.
void HandleClientLogs(const WorkerIdentity& worker, const ClientLogs& r, Reply* reply);
// Reply fields: uid, "worker" when the worker itself holds the client socket, "monitor" when the
// monitor does, "" otherwise; then the account name ("" for root or unknown).
void HandlePeerOwner(const WorkerIdentity& worker, const PeerOwnerQuery& r, Reply* reply);

}  // namespace monitor
