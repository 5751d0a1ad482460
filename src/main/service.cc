#include "main/service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "util/error.h"
#include "util/fd.h"
#include "util/location.h"
#include "util/log.h"
#include "util/meeting_client_paths.h"
#include "util/path.h"
#include "util/process.h"
#include "util/seams.h"
#include "util/strings.h"

namespace main_pkg {

namespace {

// A restart loop of a crashing agent should neither hammer the machine nor leave the room PC
// without its agent for long.
constexpr int kRestartSec = 10;

// The target the unit is enabled for.
constexpr std::string_view kWantedBy = "multi-user.target";

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Unit names end up in a file path and in systemctl's argument list.
bool validName(const std::string& name) {
  if (name.empty() || name[0] == '-' || name[0] == '.') return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':' || c == '@')) {
      return false;
    }
  }
  return true;
}

// systemd expands "%" specifiers in every value.
std::string escapeSpecifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A one-line unit value: line breaks and other control characters would start new settings.
std::string unitValue(std::string_view s) {
  std::string out = escapeSpecifiers(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// A path as one word of a unit setting (ExecStart, ReadWritePaths), after the setting's prefix
// ("-": a missing path is no error); a path with blanks is double-quoted so it can never turn into
// extra arguments or paths. Characters systemd refuses in an executable name are ruled out before.
std::string pathWord(const std::string& path, std::string_view prefix = "") {
  bool blank = path.find_first_of(" ;") != std::string::npos;
  std::string word = std::string(prefix) + escapeSpecifiers(path);
  return blank ? "\"" + word + "\"" : word;
}

// What systemd accepts as an executable name.
bool usableExecPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

// What the unit takes away beyond that, all of it within what the root process (the monitor) and
// the programs it starts do. systemd-run --scope, a child of the agent, moves itself into the
// scope and execs the meeting client, so the client keeps the service's mount namespace, system
// call filters and capability bounding set (only its cgroup is its own): whatever is set here
// applies to the client too.
//
// Left out on purpose: ProtectHostname (the name would stay as it was at start, and the agent
// answers pages addressed by this computer's current name); ProtectProc and ProcSubset (the
// monitor reads the processes of every user: owners of connections, whether the client runs);
// RestrictNamespaces (the meeting client's sandbox makes namespaces); MemoryDenyWriteExecute (its
// script engine compiles to executable memory); RestrictRealtime (its and the video player's
// audio threads ask for realtime scheduling).
std::string hardening(const std::string& execPath) {
  // /usr, /boot and /etc read-only, but for the client's installation, which updates rewrite, and
  // the installation root (config.json, logs, update files) should it lie below them. A client
  // installed after the service started is writable only from the service's next start on.
  std::string clientDir =
      util::DirName(util::DirName(util::meeting_client::AppDirectoryFor(false)));
  std::string out = "ProtectSystem=full\n";
  out += "ReadWritePaths=" + pathWord(clientDir, "-") + " " +
         pathWord(util::DirName(util::DirName(execPath)), "-") + "\n";
  // The mounts of the client and everything else started here stay out of the host's view.
  out += "PrivateMounts=yes\n";
  out += "ProtectClock=yes\n";
  out += "ProtectKernelLogs=yes\n";
  // ProtectClock already closes the service's device list to the pseudo devices; said outright.
  // The client, in a scope of its own, keeps its camera, sound and screen.
  out += "DevicePolicy=closed\n";
  out += "SystemCallArchitectures=native\n";
  // Nothing here or in the client calls these; a call fails instead of killing the caller.
  out += "SystemCallFilter=~@cpu-emulation @obsolete @raw-io @reboot @swap\n";
  out += "SystemCallErrorNumber=EPERM\n";
  // Local sockets (the worker's channel, D-Bus, the journal), IP, and netlink (interface
  // addresses, the audit records of sudo and PAM).
  out += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  // The monitor: ids and groups for the worker, programs started as users and their logs read as
  // them (SETUID, SETGID), the worker's bounding set emptied (SETPCAP), the worker signalled
  // (KILL), its files handed over and the log written in its directory (CHOWN, FOWNER, DAC_*),
  // other users' /proc entries (SYS_PTRACE). sudo and PAM: the audit record (AUDIT_WRITE) and
  // pam_limits (SYS_RESOURCE). The meeting client's setuid sandbox helper, used where user
  // namespaces are off, takes its namespaces and root directory with SYS_ADMIN and SYS_CHROOT.
  // Without SYS_ADMIN systemd would also imply NoNewPrivileges for the filters above.
  out +=
      "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_KILL "
      "CAP_SETGID CAP_SETUID CAP_SETPCAP CAP_SYS_PTRACE CAP_AUDIT_WRITE CAP_SYS_RESOURCE "
      "CAP_SYS_ADMIN CAP_SYS_CHROOT\n";
  return out;
}

}  // namespace

Service::Service(ServiceCallbacks callbacks, ServiceConfig config)
    : callbacks_(std::move(callbacks)), config_(std::move(config)) {}

util::Status NewService(ServiceCallbacks callbacks, ServiceConfig config,
                        std::unique_ptr<Service>* out) {
  if (config.Name.empty()) return util::Status::Error("no name specified for service");
  if (!validName(config.Name)) {
    return util::Status::Error(fmt::format("invalid service name \"{}\"", config.Name));
  }
  *out = std::make_unique<Service>(std::move(callbacks), std::move(config));
  return util::Status::OK();
}

std::string Service::String() const {
  return config_.DisplayName.empty() ? config_.Name : config_.DisplayName;
}

std::string Service::UnitPath() const {
  return util::JoinPath(util::UnitDirectory(), config_.Name + ".service");
}

util::Status Service::Run() {
  sigset_t set = stopSignals();
  // Normally done by main before any thread exists; repeated so the wait below cannot miss.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (callbacks_.Start) {
    util::Status st = callbacks_.Start(*this);
    if (!st.ok()) return st;
  }
  int sig = 0;
  int rc = sigwait(&set, &sig);
  if (rc != 0) return util::Status::Error("sigwait: " + util::ErrnoText(rc));
  if (callbacks_.Stop) return callbacks_.Stop(*this);
  return util::Status::OK();
}

util::Status Service::systemctl(const std::vector<std::string>& args) const {
  util::Status st = util::RunAndWait("systemctl", args);
  if (st.ok()) return st;
  std::string command = "systemctl";
  for (const auto& a : args) command += " " + a;
  return util::Status::Error(fmt::format("{}: {}", command, st.message()));
}

util::Status RenderUnit(const ServiceConfig& config, const std::string& execPath,
                        std::string* unit) {
  if (!usableExecPath(execPath)) {
    return util::Status::Error(fmt::format(
        "executable path \"{}\" cannot be used in a systemd unit", util::EscapeControl(execPath)));
  }
  std::string description = config.Description.empty() ? config.DisplayName : config.Description;
  std::string out = "[Unit]\n";
  out += "Description=" + unitValue(description) + "\n";
  for (const auto& dep : config.Dependencies) out += unitValue(dep) + "\n";
  out += "\n[Service]\n";
  out += "ExecStart=" + pathWord(execPath) + "\n";
  out += "Restart=always\n";
  out += fmt::format("RestartSec={}\n", kRestartSec);
  // Files the agent creates get their modes in code; this only keeps a stray creation from being
  // world-writable whatever umask systemd was started with.
  out += "UMask=0022\n";
  // Every browser connection is a descriptor; the listeners cap connections below this.
  out += "LimitNOFILE=65536\n";
  // Hardening that costs no feature. Left out on purpose: NoNewPrivileges (the shutdown command
  // goes through sudo, and the meeting client, which would inherit it, through its setuid sandbox
  // helper), PrivateTmp, ProtectHome and PrivateDevices (the meeting client, a child of the agent,
  // needs the desktop's /tmp, home directories and devices).
  out += "ProtectKernelModules=yes\n";
  out += "ProtectKernelTunables=yes\n";
  out += "ProtectControlGroups=yes\n";
  out += "LockPersonality=yes\n";
  out += "RestrictSUIDSGID=yes\n";
  out += hardening(execPath);
  out += "\n[Install]\n";
  out += "WantedBy=" + std::string(kWantedBy) + "\n";
  *unit = std::move(out);
  return util::Status::OK();
}

util::Status Service::Install() {
  std::string exe = util::ExecutableFile();
  if (exe.empty()) return util::Status::Error("cannot find the path of the running executable");
  std::string unit;
  util::Status rendered = RenderUnit(config_, exe, &unit);
  if (!rendered.ok()) return rendered;
  std::string path = UnitPath();
  // O_EXCL makes the "already installed" check and the creation one step.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      return util::Status::Error(
          fmt::format("service {} is already installed ({} exists)", config_.Name, path));
    }
    return util::Status::Error(util::PathErrorText("create", path, errno));
  }
  int err = util::WriteAll(fd, unit);
  // The mode is meant as given, not narrowed by an unusual umask: systemd wants it readable.
  if (err == 0 && ::fchmod(fd, 0644) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return util::Status::Error(util::PathErrorText("write", path, err));
  }
  util::Status reloaded = systemctl({"daemon-reload"});
  util::Status st = reloaded.ok() ? systemctl({"enable", config_.Name}) : reloaded;
  if (st.ok()) return st;
  // No half installation: a unit systemd did not take would make the next install fail as
  // "already installed" and an uninstall stumble over the same systemctl.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return util::Status::Error(fmt::format("{}; the unit file is left behind: {}", st.message(),
                                           util::PathErrorText("remove", path, errno)));
  }
  if (reloaded.ok()) (void)systemctl({"daemon-reload"});
  return util::Status::Error(fmt::format("{}; {} removed again", st.message(), path));
}

util::Status Service::Uninstall() {
  std::string path = UnitPath();
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT) {
      return util::Status::Error(
          fmt::format("service {} is not installed ({} not found)", config_.Name, path));
    }
    return util::Status::Error(util::PathErrorText("stat", path, errno));
  }
  // The unit goes whatever systemctl manages: a unit left behind would keep the next install
  // from working. What enable made, disable would have taken away: done by hand when it fails.
  util::Status disabled = systemctl({"disable", config_.Name});
  if (!disabled.ok()) {
    util::PlainLog(fmt::format("{}; removing the unit anyway", disabled.message()));
    std::string wants =
        util::JoinPath(util::JoinPath(util::UnitDirectory(), std::string(kWantedBy) + ".wants"),
                       config_.Name + ".service");
    if (::lstat(wants.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) ::unlink(wants.c_str());
  }
  if (::unlink(path.c_str()) != 0) {
    return util::Status::Error(util::PathErrorText("remove", path, errno));
  }
  util::Status reloaded = systemctl({"daemon-reload"});
  if (!reloaded.ok()) {
    util::PlainLog(fmt::format("{}; {} is removed, systemd sees it at its next reload",
                               reloaded.message(), path));
  }
  return util::Status::OK();
}

util::Status Service::Start() { return systemctl({"start", config_.Name}); }
util::Status Service::Stop() { return systemctl({"stop", config_.Name}); }
util::Status Service::Restart() { return systemctl({"restart", config_.Name}); }

util::Status Control(Service& service, std::string_view action) {
  util::Status st;
  if (action == "start") {
    st = service.Start();
  } else if (action == "stop") {
    st = service.Stop();
  } else if (action == "restart") {
    st = service.Restart();
  } else if (action == "install") {
    st = service.Install();
  } else if (action == "uninstall") {
    st = service.Uninstall();
  } else {
    st = util::Status::Error(fmt::format("Unknown action {}", action));
  }
  if (st.ok()) return st;
  return util::Status::Error(
      fmt::format("Failed to {} {}: {}", action, service.String(), st.message()));
}

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace main_pkg
