#include "support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/strings.h"
#include "util/testing.h"

namespace fuzzsupport {

namespace {

// Adds owner access while keeping the other mode bits, so 0555 becomes 0755. A failed chmod is not
// reported here; returning 0 keeps the walk going.
int openUp(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D && (st->st_mode & 0700) != 0700) ::chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}

// FTW_DP marks a directory whose contents were already visited, so rmdir can succeed; symbolic
// links are unlinked themselves. An entry already gone counts as removed, while -1 stops the walk.
int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
  int rc = (type == FTW_DP) ? ::rmdir(path) : ::unlink(path);
  if (rc != 0 && errno != ENOENT) {
    std::fprintf(stderr, "fuzz: cannot remove %s: %s\n", path, std::strerror(errno));
  }
  return rc != 0 && errno != ENOENT ? -1 : 0;
}

void removeScratch() { RemoveTree(ScratchDir()); }

}  // namespace

void Fail(std::string_view what, std::string_view detail) {
  // Through the sanitizer's report descriptor: with -close_fd_mask=2 libFuzzer keeps that one
  // open on the real standard error while the agent's own lines there are discarded.
  std::string text = "fuzz: " + std::string(what);
  if (!detail.empty()) text += ": " + util::EscapeControl(detail);
  __sanitizer_report_error_summary(text.c_str());
  std::abort();
}

const std::string& ScratchDir() {
  // The string is never freed, so the path is still valid when the exit handler runs.
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    std::string tmpl = base + "/oriq-fuzz-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) Fail("mkdtemp", std::strerror(errno));
    auto* s = new std::string(name.data());
    std::atexit(removeScratch);
    return s;
  }();
  return *dir;
}

std::string MakeTempDir(const std::string& parent) {
  std::string tmpl = parent + "/d-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) Fail("mkdtemp", std::strerror(errno));
  return std::string(name.data());
}

void RemoveTree(const std::string& path) {
  // lstat also finds a dangling link, which must still be removed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  // Directories extracted with mode 0 or 0500 cannot be read or emptied by a user other than
  // root: give their owner the rights back on the way down (pre-order), then remove bottom-up.
  (void)::nftw(path.c_str(), openUp, 16, FTW_PHYS);
  if (::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
    Fail("remove tree", path);
  }
}

void WriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("open", path);
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so done advances by what was accepted.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("write", path);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void IsolateAgent() {
  const std::string& scratch = ScratchDir();
  std::string root = scratch + "/root";
  std::string client = scratch + "/client";
  ::mkdir(root.c_str(), 0755);
  ::mkdir(client.c_str(), 0755);
  util::SetInstallRootForTesting(root);
  util::SetClientPathPrefixForTesting(client);
  util::SetVideoBridgeAddressForTesting(std::string("http://127.0.0.1:9"));
  util::SetOsNameForTesting(std::string("fuzz"));
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // If /dev/null cannot be opened, standard output stays as it was.
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

}  // namespace fuzzsupport
