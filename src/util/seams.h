// The host facts, fixed paths, waits and clock that tests replace, as the agent reads them. The
// in-process overrides are in util/testing.h, which only tests include. Tests that run the real
// binary set the environment variables below; the binary honours them only when built with
// ORIQSTEWARD_TEST_SEAMS (packaged builds are not), so a production agent reads nothing from its
// environment but XDG_CONFIG_HOME.
//
//   ORIQSTEWARD_TEST_OS            host system name ("linux", "windows", "darwin", ...)
//   ORIQSTEWARD_TEST_ROOT          installation root
//   ORIQSTEWARD_TEST_CLIENT_PREFIX directory prefixed to every meeting-client path
//   ORIQSTEWARD_TEST_UNIT_DIR      systemd unit directory
//   ORIQSTEWARD_TEST_TIMER_SCALE   factor applied to the fixed waits (0.001: 300 s become 300 ms)
//   ORIQSTEWARD_TEST_VIDEO_BRIDGE  address of the video bridge instead of http://127.0.0.1:10001
//   ORIQSTEWARD_TEST_LISTEN_HOST   address the listeners bind to, whatever listenhost says
//   ORIQSTEWARD_TEST_CA_FILE       certificate authorities the HTTP client trusts (a test CA)
//   ORIQSTEWARD_TEST_SYSTEMD       "1" or "0": whether systemd runs, instead of looking for
//                                  /run/systemd/system
//   ORIQSTEWARD_TEST_WORKER_USER   the account a root monitor drops its worker to (a name that
//                                  does not exist keeps the worker root, unseparated)
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace util {

// The host operating system's name in lower case: "linux" on this build unless overridden.
std::string OsName();
bool IsLinux();
bool IsWindows();

// Installation root override; empty when none is set.
std::string InstallRootOverride();

// Prefix for the meeting client's fixed paths; empty when none is set.
std::string ClientPathPrefix();

// The systemd unit directory ("/etc/systemd/system" unless overridden).
std::string UnitDirectory();

// Address of the video bridge ("http://127.0.0.1:10001" unless overridden).
std::string VideoBridgeAddress();

// Address the local listeners bind to in tests, in place of what the configuration says; empty when
// none is set.
std::string ListenHostOverride();

// Directory PAM reads the agent's service file from instead of its own; empty when none is set.
std::string PamConfDir();

// CA bundle to verify servers with instead of the system's trusted roots; empty when none is set.
std::string TestCaFile();

// The system account a root monitor runs its worker as ("oriqsteward" unless overridden).
std::string WorkerUserName();

// Whether systemd is the running service manager (/run/systemd/system exists unless overridden).
bool SystemdRunning();

// Moves on whenever a test changes an override (never in a build without them): what is worked
// out from the overrides, such as a path, holds while this stays the same.
uint64_t OverridesGeneration();

// A fixed wait of the agent, scaled for tests.
std::chrono::milliseconds TimerLength(std::chrono::milliseconds nominal);

// Sleeps for TimerLength(nominal).
void SleepFor(std::chrono::milliseconds nominal);

// The clock the logger and the log clean-up read.
std::chrono::system_clock::time_point Now();

// Free space an update must leave on the file system it is downloaded or unpacked to: 512 MiB.
uint64_t DiskReserveBytes();

// The free-space figure tests impose in place of what statvfs reports; nullopt when none is set.
std::optional<uint64_t> AvailableDiskOverride();

}  // namespace util
