#include "config/config_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "config/config_loader.h"
#include "util/files.h"
#include "util/location.h"
#include "util/monitor_link.h"
#include "util/path.h"

namespace config {

namespace {

// The save's errors have always carried the system's own text ("Is a directory").
std::string strerrorText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Whether path is asked of the monitor: the one file it reads and writes, while it answers.
bool throughMonitor(const std::string& path) {
  return util::monitor_link::Connected() && path == ConfigFileLocation();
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

ConfigBytes ReadConfigBytes(const std::string& path) {
  if (!throughMonitor(path)) return ReadConfigFile(path);
  namespace link = util::monitor_link;
  link::Reply reply;
  util::Status st = link::Call({link::Verb::kReadConfig, {}}, &reply);
  if (!st.ok()) return {"error", "read " + path + " through the monitor: " + st.message()};
  if (reply.code != util::Code::kOk) return {"error", reply.message};
  if (reply.fields.size() != 2 ||
      (reply.fields[0] != "ok" && reply.fields[0] != "missing" && reply.fields[0] != "error")) {
    return {"error", "read " + path + " through the monitor: an answer of another shape"};
  }
  return {std::move(reply.fields[0]), std::move(reply.fields[1])};
}

util::Status SaveConfigBytes(const std::string& path, std::string_view content,
                             const SaveCredentials& who) {
  if (!throughMonitor(path)) return WriteConfigFile(path, content);
  namespace link = util::monitor_link;
  link::Request request{link::Verb::kSaveConfig, {who.user, who.password, std::string(content)}};
  link::Reply reply;
  util::Status st = link::Call(request, &reply);
  explicit_bzero(request.fields[1].data(), request.fields[1].size());
  if (!st.ok()) return st;
  if (reply.code != util::Code::kOk) return util::Status::Error(reply.code, reply.message);
  return util::Status::OK();
}

}  // namespace config
