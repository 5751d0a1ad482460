#include "monitor/client_install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include "monitor/testing.h"
#include "util/dir_tree.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/log.h"
#include "util/meeting_client_paths.h"
#include "util/mutex.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/unzip.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace monitor {

namespace {

std::function<void(std::string_view)>& stepHook() {
  static auto* hook = new std::function<void(std::string_view)>;
  return *hook;
}

// The tree staged and waiting, by the digest of the package it came from: a pass that downloads
// the same package again finds it staged, a different one replaces it. Kept in memory only: a
// restart removes the staging directory, and the next due answer stages it anew.
struct StagedState {
  util::Mutex mu;
  std::string appDir GUARDED_BY(mu);
  std::string digest GUARDED_BY(mu);
};

StagedState& staged() {
  static auto* s = new StagedState;
  return *s;
}

void remember(const std::string& appDir, const std::string& digest) {
  util::MutexLock lock(&staged().mu);
  staged().appDir = appDir;
  staged().digest = digest;
}

void forget() { remember("", ""); }

// SHA-256 of the whole package, read with pread so its offset stays where it was.
util::StatusOr<std::string> digestOf(int fd) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return util::Status::Error("sha256: cannot start");
  }
  std::vector<char> buf(1 << 16);
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Status::Error(util::PathErrorText("read", "update package", errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    at += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

int renameAt2(int dir, const std::string& from, const std::string& to, unsigned flags) {
  return static_cast<int>(::syscall(SYS_renameat2, dir, from.c_str(), dir, to.c_str(), flags));
}

// Why the application directory cannot be exchanged as a whole; empty when it can.
std::string whyNoExchange(const std::string& appDir) {
  struct stat st, parent;
  if (::lstat(appDir.c_str(), &st) != 0) return util::ErrnoText(errno);
  if (S_ISLNK(st.st_mode)) return "它是符号链接";
  if (!S_ISDIR(st.st_mode)) return "它不是目录";
  struct statx sx;
  if (::statx(AT_FDCWD, appDir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
    return "它是挂载点";
  }
  if (::stat(util::DirName(appDir).c_str(), &parent) != 0) return util::ErrnoText(errno);
  if (st.st_dev != parent.st_dev) return "它与上级目录不在同一文件系统";
  return "";
}

// The version in the tree's version file, or why there is none that reads.
util::StatusOr<std::string> versionIn(const std::string& dir) {
  const std::string file = dir + "/package.json";
  std::string text;
  if (util::Status st = util::ReadWholeFile(file, &text); !st.ok()) {
    return util::Status::Error("版本文件无法读取: " + st.message());
  }
  util::StatusOr<std::string> version = util::meeting_client::DecodeVersion(text);
  if (!version.ok()) {
    return util::Status::Error("版本文件无效: " + file + ": " +
                               util::LogValue(version.status().message()));
  }
  return version;
}

InstallOutcome failed(const std::string& error) {
  LOG_ERROR("更新失败,{}", error);
  return {InstallOutcome::kFailed, status::Outcome::Failed("更新失败," + error)};
}

InstallOutcome installed(const std::string& appDir) {
  LOG_INFO("更新成功");
  util::StatusOr<std::string> version = versionIn(appDir);
  if (!version.ok()) return {InstallOutcome::kInstalled, {status::Kind::kUpdated}};
  return {InstallOutcome::kInstalled, {status::Kind::kUpdatedTo, *version}};
}

// The steps on the application directory's parent, all by name in that one directory.
class Transaction {
 public:
  explicit Transaction(const std::string& appDir)
      : appDir_(appDir),
        base_(appDir.substr(appDir.find_last_of('/') + 1)),
        stagingBase_(base_ + ".staging"),
        previousBase_(base_ + ".previous"),
        staging_(StagingDirectory(appDir)) {}

  util::Status Open() {
    const std::string parent = util::DirName(appDir_);
    parent_ = util::UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_.valid()) return util::Status::Error(util::PathErrorText("open", parent, errno));
    return util::Status::OK();
  }

  bool Staged() const {
    struct stat st;
    return ::fstatat(parent_.get(), stagingBase_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
  }

  // A fresh staging directory holding the package over the installed tree, checked.
  util::Status Stage(int packageFd) {
    if (util::Status st = Discard(); !st.ok()) return st;
    if (util::Status st = util::UnzipFrom(packageFd, staging_); !st.ok()) return st;
    InstallStep("unpacked");
    if (util::Status st = carry(); !st.ok()) return st;
    InstallStep("carried");
    if (util::StatusOr<std::string> v = versionIn(staging_); !v.ok()) return v.status();
    InstallStep("checked");
    return util::Status::OK();
  }

  // Puts the staged tree in place and keeps the replaced one as the previous version. Once the
  // exchange is done the install stands, whatever fails after it.
  util::Status Exchange() {
    // Anything the installed tree gained while the tree waited comes along too.
    if (util::Status st = carry(); !st.ok()) return st;
    util::UniqueFd staged = openStaged();
    // Every file and directory of the staged tree reaches the disk before the rename that makes
    // it the client: after a power loss the directory is one tree or the other, never a tree of
    // names whose data was still in memory.
    if (!staged.valid() || ::syncfs(staged.get()) != 0) {
      return util::Status::Error(util::PathErrorText("sync", staging_, errno));
    }
    InstallStep("synced");
    if (renameAt2(parent_.get(), stagingBase_, base_, RENAME_EXCHANGE) != 0) {
      return util::Status::Error(util::PathErrorText("exchange", staging_, errno));
    }
    InstallStep("exchanged");
    ::fsync(parent_.get());
    // The replaced tree now has the staging name: it becomes the previous version, and the one
    // before it takes the staging name and goes.
    if (renameAt2(parent_.get(), stagingBase_, previousBase_, RENAME_NOREPLACE) != 0 &&
        renameAt2(parent_.get(), stagingBase_, previousBase_, RENAME_EXCHANGE) != 0) {
      LOG_WARNING("旧版本未能保留为 {}: {}", PreviousDirectory(appDir_), util::ErrnoText(errno));
    }
    InstallStep("kept");
    if (util::Status st = Discard(); !st.ok()) LOG_WARNING("{}", st.message());
    ::fsync(parent_.get());
    InstallStep("cleaned");
    return util::Status::OK();
  }

  util::Status Discard() { return util::RemoveTreeAt(parent_.get(), stagingBase_, staging_); }

 private:
  util::UniqueFd openStaged() const { return util::OpenDirAt(parent_.get(), stagingBase_); }

  // The installed tree's files the package does not carry, into the staged tree, whose root
  // takes the installed root's bits and owner.
  util::Status carry() {
    util::UniqueFd app = util::OpenDirAt(parent_.get(), base_);
    if (!app.valid()) return util::Status::Error(util::PathErrorText("open", appDir_, errno));
    util::UniqueFd staged = openStaged();
    if (!staged.valid()) return util::Status::Error(util::PathErrorText("open", staging_, errno));
    struct stat root;
    if (::fstat(app.get(), &root) == 0) util::TakeDirectoryOf(staged.get(), root);
    return util::CarryMissing(app.get(), staged.get(), appDir_);
  }

  std::string appDir_, base_, stagingBase_, previousBase_, staging_;
  util::UniqueFd parent_;
};

// Exchanges the staged tree unless the client runs; announce says the tree was staged just now.
InstallOutcome exchangeOrWait(Transaction& t, const std::string& appDir, bool announce) {
  if (pid_t pid = util::meeting_client::RunningClientProcess(); pid != 0) {
    if (announce) LOG_INFO("客户端更新已暂存，等待会议客户端（进程 {}）关闭后替换", pid);
    return {InstallOutcome::kWaiting, {status::Kind::kStagedWaiting}};
  }
  util::Status st = t.Exchange();
  forget();
  if (!st.ok()) {
    (void)t.Discard();
    return failed(st.message());
  }
  return installed(appDir);
}

// Where no exchange can work: the package over the directory, file by file, as ever.
InstallOutcome unpackOver(int packageFd, const std::string& appDir, const std::string& why) {
  LOG_WARNING("客户端目录 {} 无法整体替换（{}），改为逐个文件解压覆盖", appDir, why);
  if (util::meeting_client::RunningClientProcess() != 0) {
    return {InstallOutcome::kWaiting, {status::Kind::kUnpackWaiting}};
  }
  if (util::Status st = util::UnzipFrom(packageFd, appDir); !st.ok()) return failed(st.message());
  return installed(appDir);
}

}  // namespace

void InstallStep(std::string_view done) {
  if (const auto& hook = stepHook()) hook(done);
}

void SetInstallStepHookForTesting(std::function<void(std::string_view)> hook) {
  stepHook() = std::move(hook);
}

std::string StagingDirectory(const std::string& appDir) { return appDir + ".staging"; }
std::string PreviousDirectory(const std::string& appDir) { return appDir + ".previous"; }

InstallOutcome InstallClientPackage(int packageFd, const std::string& appDir) {
  if (std::string why = whyNoExchange(appDir); !why.empty()) {
    forget();
    return unpackOver(packageFd, appDir, why);
  }
  Transaction t(appDir);
  if (util::Status st = t.Open(); !st.ok()) return failed(st.message());
  util::StatusOr<std::string> digest = digestOf(packageFd);
  if (!digest.ok()) return failed(digest.status().message());
  bool same = false;
  {
    util::MutexLock lock(&staged().mu);
    same = staged().appDir == appDir && staged().digest == *digest;
  }
  if (same && t.Staged()) return exchangeOrWait(t, appDir, /*announce=*/false);
  forget();
  if (util::Status st = t.Stage(packageFd); !st.ok()) {
    if (util::Status removed = t.Discard(); !removed.ok()) LOG_WARNING("{}", removed.message());
    return failed(st.message());
  }
  remember(appDir, *digest);
  return exchangeOrWait(t, appDir, /*announce=*/true);
}

void RemoveLeftoverStaging(const std::string& appDir) {
  const std::string staging = StagingDirectory(appDir);
  struct stat st;
  if (::lstat(staging.c_str(), &st) != 0) return;
  Transaction t(appDir);
  util::Status done = t.Open();
  if (done.ok()) done = t.Discard();
  if (!done.ok()) {
    LOG_ERROR("清除中断的客户端更新失败: {}", done.message());
    return;
  }
  LOG_WARNING("已清除上次中断的客户端更新留下的暂存目录 {}", staging);
}

}  // namespace monitor
