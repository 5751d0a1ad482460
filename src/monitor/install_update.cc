#include "monitor/install_update.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "config/config_loader.h"
#include "monitor/handlers.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/location.h"
#include "util/log.h"
#include "util/meeting_client_paths.h"
#include "util/mutex.h"
#include "util/path.h"
#include "util/strings.h"

namespace monitor {

namespace {

// One install at a time: the staged tree and its digest are one state, and two requests at once
// would build the same staging directory.
util::Mutex& installMutex() {
  static auto* mu = new util::Mutex;
  return *mu;
}

// config.json where every load finds it, read by the monitor itself at each request: the key is
// never a value the worker sends, nor one a record in memory may have been given.
std::string configFile() { return util::JoinPath(util::GetExeUpPath(), "config.json"); }

// A file no other process can name: unnamed in the root-owned installation root (on the file
// system the worker's download already had room on), or in memory where that file system takes
// no unnamed files.
util::StatusOr<util::UniqueFd> privateFile(const std::string& dir) {
  util::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (fd.valid()) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return util::Status::Error(util::Code::kIo, util::PathErrorText("open", dir, errno));
  }
  fd = util::UniqueFd(::memfd_create("update package", MFD_CLOEXEC));
  if (!fd.valid())
    return util::Status::Error(util::Code::kIo, util::PathErrorText("memfd", dir, errno));
  return fd;
}

// The worker's package copied whole into a private file, read from its start whatever its
// offset: from here on the worker can change its file as it likes, it is not what is checked or
// unpacked. Bounded as the download is: the copy must leave the disk reserve free.
util::StatusOr<util::UniqueFd> copyPackage(int package) {
  struct stat st;
  if (::fstat(package, &st) != 0 || !S_ISREG(st.st_mode)) {
    return util::Status::Error(util::Code::kInvalid, "更新包不是普通文件");
  }
  const std::string dir = util::GetExeUpPath();
  uint64_t room = 0;
  if (util::Status s = util::DiskRoom(dir, &room); !s.ok()) {
    return util::Status::Error(util::Code::kIo, "磁盘空间查询失败: " + s.message());
  }
  util::StatusOr<util::UniqueFd> copy = privateFile(dir);
  if (!copy.ok()) return copy.status();
  std::vector<char> buf(1 << 16);
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::pread(package, buf.data(), buf.size(), static_cast<off_t>(copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return util::Status::Error(util::Code::kIo,
                                 util::PathErrorText("read", "update package", errno));
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    if (copied > room) return util::NoRoomForPackage(copied);
    if (int err = util::WriteAll(copy->get(), std::string_view(buf.data(), static_cast<size_t>(n)));
        err != 0) {
      return util::Status::Error(util::Code::kIo,
                                 util::PathErrorText("write", "update package copy", err));
    }
  }
  return copy;
}

void refuse(Reply* reply, const status::Outcome& refusal) {
  LOG_ERROR("{}", refusal.detail);
  reply->code = util::Code::kRefused;
  reply->message = refusal.detail;
  reply->fields = {std::to_string(static_cast<int>(refusal.kind)), ""};
}

}  // namespace

SignatureCheck CheckUpdateSignature(const std::string& keyText, const std::string& signature) {
  if (util::TrimSpace(keyText).empty()) return {};
  util::StatusOr<util::Ed25519Key> key = util::Ed25519Key::Parse(keyText);
  if (!key.ok()) {
    return {std::nullopt,
            status::Outcome{status::Kind::kSignatureBadKey,
                            "配置项updatekey无效，拒绝客户端更新: " + key.status().message()}};
  }
  if (signature.empty()) {
    return {std::nullopt,
            status::Outcome{status::Kind::kSignatureMissing,
                            "更新包未签名（平台应答没有custom.signature），拒绝客户端更新"}};
  }
  if (util::Status st = util::Ed25519Key::CheckSignatureForm(signature); !st.ok()) {
    return {std::nullopt,
            status::Outcome{status::Kind::kSignatureBad, "更新包签名无效: " + st.message()}};
  }
  return {*key, std::nullopt};
}

std::vector<std::string> InstallReplyFields(const InstallOutcome& outcome, bool verified) {
  static constexpr const char* kResults[] = {"installed", "waiting", "failed"};
  return {kResults[outcome.result], std::to_string(static_cast<int>(outcome.shown.kind)),
          outcome.shown.detail, verified ? "verified" : ""};
}

util::StatusOr<InstallOutcome> InstallOutcomeOf(const std::vector<std::string>& fields,
                                                bool* verified) {
  long long kind = 0;
  if (fields.size() != 4 || !util::ParseInt64(fields[1], &kind) || kind < 0 ||
      kind > static_cast<long long>(status::Kind::kNothingRequested) ||
      (fields[3] != "verified" && !fields[3].empty())) {
    return util::Status::Error(util::Code::kInvalid, "not an install reply");
  }
  InstallOutcome o;
  if (fields[0] == "installed") {
    o.result = InstallOutcome::kInstalled;
  } else if (fields[0] == "waiting") {
    o.result = InstallOutcome::kWaiting;
  } else if (fields[0] == "failed") {
    o.result = InstallOutcome::kFailed;
  } else {
    return util::Status::Error(util::Code::kInvalid, "not an install reply");
  }
  o.shown = status::Outcome{static_cast<status::Kind>(kind), fields[2]};
  *verified = !fields[3].empty();
  return o;
}

void RemoveLeftoverClientStaging() { RemoveLeftoverStaging(util::meeting_client::AppDirectory()); }

void HandleInstallUpdate(const WorkerIdentity&, const InstallUpdate& r, util::UniqueFd package,
                         Reply* reply) {
  if (!package.valid()) {
    reply->code = util::Code::kInvalid;
    reply->message = "no package came with the request";
    return;
  }
  util::MutexLock lock(&installMutex());
  util::StatusOr<util::UniqueFd> copy = copyPackage(package.get());
  package = util::UniqueFd();
  InstallStep("copied");
  if (!copy.ok()) {
    InstallOutcome failed{InstallOutcome::kFailed,
                          status::Outcome::Failed("更新失败," + copy.status().message())};
    LOG_ERROR("{}", failed.shown.detail);
    reply->code = util::Code::kOk;
    reply->fields = InstallReplyFields(failed, false);
    return;
  }
  // Not one byte of the package is read as an archive before its signature holds.
  std::shared_ptr<const config::Config> cfg = config::Loader{configFile()}.Load();
  SignatureCheck signing = CheckUpdateSignature(cfg->UpdateKey, r.signature);
  if (signing.refused) return refuse(reply, *signing.refused);
  if (signing.key) {
    if (util::Status st = signing.key->VerifyOpenFile(copy->get(), "update package", r.signature);
        !st.ok()) {
      return refuse(reply,
                    {status::Kind::kSignatureBad, "更新包签名无效，未解压: " + st.message()});
    }
  }
  InstallOutcome outcome = InstallClientPackage(copy->get(), util::meeting_client::AppDirectory());
  reply->code = util::Code::kOk;
  reply->message = status::OutcomeText(outcome.shown);
  reply->fields = InstallReplyFields(outcome, signing.key.has_value());
}

}  // namespace monitor
