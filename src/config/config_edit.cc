#include "config/config_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "util/location.h"
#include "util/mac.h"
#include "util/strings.h"

namespace config {

namespace {

util::Status osError(std::string_view op, const std::string& path, int err) {
  return util::Status::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Saves of one process are serialised so that reading the stored secrets and writing the new file
// belong together; other readers need no lock because the file is only ever replaced whole.
std::mutex& saveMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

Config ConfigFromForm(const FormLookup& form, const std::string& mac, const Config& stored) {
  auto text = [&](std::string_view key) { return form(key).value_or(std::string()); };
  auto integer = [&](std::string_view key) { return util::ParseInt64Clamped(text(key)); };
  // Posted empty means "leave as it is": the page never shows the stored value, so a form sent
  // back unchanged must not wipe it. Absent means empty text, like every other field.
  auto secret = [&](std::string_view key, const std::string& kept) {
    std::optional<std::string> v = form(key);
    if (!v.has_value()) return std::string();
    return v->empty() ? kept : *v;
  };

  // Every field below is assigned; Frequency is not on the form and is saved as 0.
  Config c;
  c.Frequency = 0;
  c.Version = text("version");
  c.WebPort = integer("webport");
  c.CheckPort = integer("checkport");
  c.RegisterUrl = text("registerurl");
  c.ServerPort = integer("serverport");
  c.YQPort = integer("yqport");
  c.UploadUrl = text("uploadurl");
  c.TerminalType = text("terminaltype");
  c.RM.RServerIP = text("rserverip");
  c.RM.RServerPort = integer("rserverport");
  c.RM.RUserName = text("rusername");
  c.RM.RPassWord = secret("rpassword", stored.RM.RPassWord);
  c.RM.RQueueName = text("rqueuename");
  c.TokenID = text("tokenid");
  c.TokenKey = secret("tokenkey", stored.TokenKey);
  c.TransferUrl = text("transferurl");
  c.TransTimeout = integer("transtimeout");
  c.AllowHeaders = text("allowheaders");
  c.TrustedHosts = text("trustedhosts");
  c.Mac = mac;
  return c;
}

util::Status WriteFileAtomic(const std::string& path, std::string_view content) {
  if (path.empty()) return osError("open", path, ENOENT);
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // Close-on-exec: the agent starts other programs, which must not inherit the file.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return osError("open", tmpl, errno);
  std::string tmp(name.data());
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return osError(op, tmp, err);
  };
  // The umask may have taken bits from mkostemp's 0600; the file holds secrets, so set it exactly.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return osError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return osError("rename", path, err);
  }
  // Make the rename itself durable; a failure here leaves a good file either way.
  int dir = ::open(util::DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return util::Status::OK();
}

util::Status SaveSettingsForm(const FormLookup& form) {
  std::lock_guard<std::mutex> lock(saveMutex());
  Loader stored;
  stored.FilePath = ConfigFilePath();
  // Secrets come from the file, not from AppConfig: the broker bootstrap writes broker settings
  // it received from the platform into the current record, and those must not end up on disk.
  std::shared_ptr<const Config> kept = stored.Load();
  Config record = ConfigFromForm(form, util::GetMacAddress(), *kept);
  return WriteFileAtomic(stored.FilePath, util::json::Encode(record));
}

util::json::Json SettingsPageData(const Config& cfg) {
  using util::json::Json;
  Json rm = Json::object();
  rm["RServerIP"] = cfg.RM.RServerIP;
  rm["RServerPort"] = cfg.RM.RServerPort;
  rm["RUserName"] = cfg.RM.RUserName;
  rm["RPassWord"] = "";
  rm["RPassWordSet"] = !cfg.RM.RPassWord.empty();
  rm["RQueueName"] = cfg.RM.RQueueName;

  Json s = Json::object();
  s["ServerPort"] = cfg.ServerPort;
  s["YQPort"] = cfg.YQPort;
  s["WebPort"] = cfg.WebPort;
  s["CheckPort"] = cfg.CheckPort;
  s["RegisterUrl"] = cfg.RegisterUrl;
  s["Frequency"] = cfg.Frequency;
  s["Version"] = cfg.Version;
  s["UploadUrl"] = cfg.UploadUrl;
  s["Mac"] = cfg.Mac;
  s["TerminalType"] = cfg.TerminalType;
  s["TokenID"] = cfg.TokenID;
  s["TokenKey"] = "";
  s["TokenKeySet"] = !cfg.TokenKey.empty();
  s["RM"] = std::move(rm);
  s["TransferUrl"] = cfg.TransferUrl;
  s["TransTimeout"] = cfg.TransTimeout;
  s["AllowHeaders"] = cfg.AllowHeaders;
  s["TrustedHosts"] = cfg.TrustedHosts;
  return Json{{"settings", std::move(s)}};
}

}  // namespace config
