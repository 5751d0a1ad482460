#include "config/config_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "config/config_loader.h"
#include "util/files.h"
#include "util/location.h"
#include "util/path.h"

namespace config {

namespace {

// The save's errors have always carried the system's own text ("Is a directory").
std::string strerrorText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

std::string ConfigFileLocation() { return util::JoinPath(util::GetExeUpPath(), "config.json"); }

ConfigBytes ReadConfigFile(const std::string& path) {
  ConfigBytes out{"ok", ""};
  util::Status read = util::ReadWholeFile(path, &out.text, kMaxConfigBytes);
  if (read.ok()) return out;
  out.text.clear();
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0 && errno == ENOENT) {
    out.outcome = "missing";
  } else {
    out.outcome = "error";
    out.text = read.message();
  }
  return out;
}

util::Status CheckConfigText(std::string_view text) {
  if (text.size() > kMaxConfigBytes) {
    return util::Status::Error(util::Code::kInvalid, "larger than config.json may be");
  }
  LoadReport report;
  DecodeConfig({"ok", std::string(text)}, &report);
  if (report.outcome == "ok") return util::Status::OK();
  return util::Status::Error(util::Code::kInvalid, report.text);
}

util::Status WriteConfigFile(const std::string& path, std::string_view content) {
  return util::WriteFileAtomic(path, content, 0600, strerrorText,
                               util::FailedStepNames::kStepsFile);
}

}  // namespace config
