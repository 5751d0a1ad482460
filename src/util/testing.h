// Test-only hooks of the util package, in a header of their own so that no production file
// includes them: the overrides of util/seams.h and the replaceable sources of the logger, the
// system statistics and Unzip's path resolution. Tests that set one hold a guard
// (tests/support/scoped_override.h) so a failed assertion never leaves it set.
//
//   testsupport::ScopedOverride os(util::SetOsNameForTesting, "windows");  // nullopt after
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace util {

class Logger;
struct StatSources;

// The overrides of util/seams.h; pass std::nullopt / nullptr to restore the default.
void SetOsNameForTesting(std::optional<std::string> name);
void SetInstallRootForTesting(std::optional<std::string> root);
void SetClientPathPrefixForTesting(std::optional<std::string> prefix);
void SetUnitDirectoryForTesting(std::optional<std::string> dir);
void SetVideoBridgeAddressForTesting(std::optional<std::string> address);
void SetListenHostForTesting(std::optional<std::string> host);
void SetTestCaFileForTesting(std::optional<std::string> path);
void SetPamConfDirForTesting(std::optional<std::string> dir);
void SetSystemdRunningForTesting(std::optional<bool> running);
void SetTimerScaleForTesting(std::optional<double> scale);
void SetClockForTesting(std::function<std::chrono::system_clock::time_point()> clock);
void SetDiskReserveForTesting(std::optional<uint64_t> bytes);
void SetAvailableDiskForTesting(std::optional<uint64_t> bytes);

// The socket of fd stands for another program's: util::FindPeerOwner does not count it as this
// process's own. Tests' clients run inside the test process, beside the agent's code.
void TreatAsAnotherProgramsSocketForTesting(int fd);

// Replaces the process-wide logger; returns the previous one.
Logger* SetLoggerForTesting(Logger* logger);

// Replaces the system statistics util/usage.h reads; std::nullopt restores the real ones.
void SetStatSourcesForTesting(std::optional<StatSources> sources);

namespace internal {
// Makes Unzip resolve paths by its portable component walk (which refuses every symbolic link on
// the way) instead of openat2's RESOLVE_BENEATH, as on kernels without openat2.
void SetBeneathWalkOnlyForTesting(bool walk_only);
}  // namespace internal

}  // namespace util
