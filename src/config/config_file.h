// config.json as bytes: where it is, reading it as the loader reads it, telling whether a text is
// a configuration, and replacing it. The monitor reads and writes the file with these for the
// worker, which may not; a process without a monitor uses them itself.
//
//   config::ConfigBytes b = config::ReadConfigFile(config::ConfigFileLocation());
//   if (b.outcome == "ok") ... b.text is the file ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/monitor_link.h"

namespace config {

// Largest config.json read or written: a file the settings page writes is about 1 KiB, and a
// whole file must fit one record between the worker and the monitor, beside the credentials of a
// save. A larger one reads as an error and is not saved.
inline constexpr size_t kMaxConfigBytes = util::monitor_link::kMaxRecordBytes - 8 * 1024;

// How reading config.json went: outcome "ok" (text holds the file's bytes), "missing" (no file:
// defaults apply) or "error" (text says what failed, without anything of the file's content).
struct ConfigBytes {
  std::string outcome;
  std::string text;
};

// config.json in the installation root: the file LoadConfig loads.
std::string ConfigFileLocation();

// Reads path, bounded by kMaxConfigBytes.
ConfigBytes ReadConfigFile(const std::string& path);

// Whether text is a configuration: a JSON object that loads without error by the loading rules
// (config_loader.h); otherwise kInvalid saying why, without a value of the text.
util::Status CheckConfigText(std::string_view text);

// Replaces path with content all or nothing (util::WriteFileAtomic), mode 0600, owned by the
// caller. Errors carry the system's own text: "rename /x/config.json: Is a directory".
[[nodiscard]] util::Status WriteConfigFile(const std::string& path, std::string_view content);

// config.json's bytes for this process: the monitor's read when the channel to it is connected
// and path is the file it keeps (the worker may not open it), ReadConfigFile(path) otherwise.
ConfigBytes ReadConfigBytes(const std::string& path);

// The credentials a save came with, for the monitor to check again itself.
struct SaveCredentials {
  std::string user;
  std::string password;
};

// Replaces path with content: through the monitor, which checks who and the content itself, when
// the channel is connected and path is the file it keeps; WriteConfigFile otherwise. A refusal
// of the monitor is kRefused (not an administrator's credentials) or kInvalid (not a
// configuration).
[[nodiscard]] util::Status SaveConfigBytes(const std::string& path, std::string_view content,
                                           const SaveCredentials& who);

}  // namespace config
