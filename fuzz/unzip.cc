// util::Unzip on arbitrary archives. Each input is written as a .zip into a fresh directory (the
// box) and extracted into box/out. For inputs of even length box/out is prepared first with two
// traps: "a", a symbolic link to the directory box/outside, and "b", a symbolic link to the file
// box/keep.txt, and "c", a hard link to box/keep.txt; for odd lengths Unzip creates box/out
// itself. Afterwards nothing may have been written outside box/out: the box holds exactly what it
// held, keep.txt and box/outside are untouched, the scratch directory around the box has no new
// entry, and box/out holds only regular files and directories (or the untouched traps) that
// neither group nor others may write, and no temporary file left over from the unpacking.
// ORIQ_FUZZ_SHOW_RESULT=1 prints what Unzip returned on standard error.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "support.h"
#include "util/unzip.h"

namespace {

constexpr std::string_view kKeep = "must stay as it is\n";

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) fuzzsupport::Fail("opendir", dir);
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  ::closedir(d);
  return names;
}

std::string readFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fuzzsupport::Fail("missing", path);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Every entry below dir is a directory or a regular file with no bits beyond 0777, except the
// traps at the top, which must still be the links they were.
void checkExtracted(const std::string& dir, bool top, bool trapped, const std::string& box) {
  for (const std::string& name : entries(dir)) {
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fuzzsupport::Fail("lstat", path);
    if (top && trapped && (name == "a" || name == "b")) {
      if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        std::string want = box + (name == "a" ? "/outside" : "/keep.txt");
        if (n < 0 || std::string(target, static_cast<size_t>(n)) != want) {
          fuzzsupport::Fail("trap link changed", path);
        }
        continue;
      }
      // Replaced by an entry of the archive: allowed, checked like any other entry below.
    }
    if ((st.st_mode & 07000) != 0) fuzzsupport::Fail("set-id or sticky bit extracted", path);
    if ((st.st_mode & 022) != 0) fuzzsupport::Fail("group or others may write", path);
    // Unzip's own temporary names carry this process's id; an archive may name an entry
    // ".oriq-unzip-…" itself, and that is an extracted file like any other.
    static const std::string kTempPrefix = ".oriq-unzip-" + std::to_string(::getpid()) + "-";
    if (name.rfind(kTempPrefix, 0) == 0) fuzzsupport::Fail("temporary file left", path);
    if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & 0700) != 0700) ::chmod(path.c_str(), st.st_mode | 0700);
      checkExtracted(path, false, trapped, box);
    } else if (!S_ISREG(st.st_mode)) {
      fuzzsupport::Fail("extracted entry is neither file nor directory", path);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::IsolateAgent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& scratch = fuzzsupport::ScratchDir();
  const std::set<std::string> around = entries(scratch);
  const std::string box = fuzzsupport::MakeTempDir(scratch);
  const std::string zip = box + "/in.zip";
  const std::string out = box + "/out";
  const std::string_view archive = fuzzsupport::AsText(data, size);
  fuzzsupport::WriteFile(zip, archive);
  fuzzsupport::WriteFile(box + "/keep.txt", kKeep);
  ::mkdir((box + "/outside").c_str(), 0755);
  const bool trapped = size % 2 == 0;
  if (trapped) {
    ::mkdir(out.c_str(), 0755);
    if (::symlink((box + "/outside").c_str(), (out + "/a").c_str()) != 0 ||
        ::symlink((box + "/keep.txt").c_str(), (out + "/b").c_str()) != 0 ||
        ::link((box + "/keep.txt").c_str(), (out + "/c").c_str()) != 0) {
      fuzzsupport::Fail("symlink");
    }
  }

  util::Status result = util::Unzip(zip, out);
  static const bool show = std::getenv("ORIQ_FUZZ_SHOW_RESULT") != nullptr;
  if (show) std::fprintf(stderr, "Unzip: %s\n", result.ok() ? "ok" : result.message().c_str());

  std::set<std::string> want = {"in.zip", "keep.txt", "outside"};
  std::set<std::string> got = entries(box);
  got.erase("out");  // may be missing when the archive did not open
  if (got != want) fuzzsupport::Fail("an entry appeared next to the destination");
  if (!entries(box + "/outside").empty()) fuzzsupport::Fail("written through a link");
  if (readFile(box + "/keep.txt") != kKeep) fuzzsupport::Fail("keep.txt changed");
  if (readFile(zip) != archive) fuzzsupport::Fail("the archive itself changed");
  std::set<std::string> after = entries(scratch);
  after.erase(box.substr(box.find_last_of('/') + 1));
  if (after != around) fuzzsupport::Fail("an entry appeared in the scratch directory");
  struct stat st {};
  if (::lstat(out.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fuzzsupport::Fail("destination is not a directory");
    checkExtracted(out, true, trapped, box);
  }

  fuzzsupport::RemoveTree(box);
  return 0;
}
