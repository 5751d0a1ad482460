#include <sys/statvfs.h>

#include <cerrno>

#include "util/files.h"
#include "util/usage.h"

namespace util {

StatSources SystemStatSources() {
  StatSources s;
  s.procStat = [](std::string* out) { return ReadWholeFile("/proc/stat", out); };
  s.memInfo = [](std::string* out) { return ReadWholeFile("/proc/meminfo", out); };
  s.rootFs = [](FsBlocks* out) {
    struct statvfs st;
    if (::statvfs("/", &st) != 0) return Status::Error(PathErrorText("statvfs", "/", errno));
    out->frsize = st.f_frsize;
    out->blocks = st.f_blocks;
    out->bfree = st.f_bfree;
    out->bavail = st.f_bavail;
    return Status::OK();
  };
  return s;
}

}  // namespace util
