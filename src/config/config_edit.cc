#include "config/config_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "config/config_loader.h"
#include "util/fd.h"
#include "util/location.h"
#include "util/mac.h"
#include "util/strings.h"

namespace config {

namespace {

util::Status osError(std::string_view op, const std::string& path, int err) {
  return util::Status::Error(err == ENOENT ? util::Code::kNotFound : util::Code::kIo,
                             fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Saves of one process are serialised so that reading the stored secrets and writing the new file
// belong together; other readers need no lock because the file is only ever replaced whole.
std::mutex& saveMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

Config ConfigFromForm(const FormLookup& form, const std::string& mac, const Config& stored) {
  Config c;
  for (const ConfigField& f : kConfigFields) {
    std::optional<std::string> posted;
    if (!f.formKey.empty()) posted = form(f.formKey);
    if (long long* v = IntOf(c, f)) {
      *v = util::ParseInt64Clamped(posted.value_or(std::string()));
    } else if (f.kind == FieldKind::kSecret && posted.has_value() && posted->empty()) {
      // Posted empty means "leave as it is": the page never shows the stored value, so a form
      // sent back unchanged must not wipe it. Absent means empty text, like every other field.
      *TextOf(c, f) = *TextOf(stored, f);
    } else {
      *TextOf(c, f) = posted.value_or(std::string());
    }
  }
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
  if (int err = util::WriteAll(fd, content)) return fail("write", err);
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
  Json settings = Json::object();
  Json broker = Json::object();
  for (const ConfigField& f : kConfigFields) {
    Json& into = InBroker(f) ? broker : settings;
    std::string name(f.name);
    if (const long long* v = IntOf(cfg, f)) {
      into[name] = *v;
    } else if (f.kind == FieldKind::kSecret) {
      into[name] = "";
      into[name + "Set"] = !TextOf(cfg, f)->empty();
    } else {
      into[name] = *TextOf(cfg, f);
    }
  }
  settings[std::string(kBrokerKey)] = std::move(broker);
  return Json{{"settings", std::move(settings)}};
}

}  // namespace config
