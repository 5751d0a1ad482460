// Scripted system statistics for the tests of the usage figures and of the report made of them:
// /proc/stat samples handed out in turn, one file system, one meminfo text, and an error for any
// of them on demand. The CPU window runs on a timer scaled down for the fake's lifetime.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/testing.h"
#include "util/usage.h"

namespace testsupport {

class FakeStatSources {
 public:
  FakeStatSources() { util::SetTimerScaleForTesting(0.001); }
  ~FakeStatSources() {
    util::SetStatSourcesForTesting(std::nullopt);
    util::SetTimerScaleForTesting(std::nullopt);
  }
  FakeStatSources(const FakeStatSources&) = delete;
  FakeStatSources& operator=(const FakeStatSources&) = delete;

  // Makes the figures come from the members below (read at each reading, not copied).
  void Install() {
    util::StatSources s;
    s.procStat = [this](std::string* out) {
      if (statCalls >= stat.size()) return util::Status::Error("no more samples");
      *out = stat[statCalls++];
      return util::Status::OK();
    };
    s.rootFs = [this](util::FsBlocks* out) {
      if (!fsError.empty()) return util::Status::Error(fsError);
      *out = fs;
      return util::Status::OK();
    };
    s.memInfo = [this](std::string* out) {
      if (!memError.empty()) return util::Status::Error(memError);
      *out = mem;
      return util::Status::OK();
    };
    util::SetStatSourcesForTesting(s);
  }

  std::vector<std::string> stat;
  size_t statCalls = 0;
  util::FsBlocks fs{4096, 262144, 131072, 131072};  // 1 GiB, half used
  std::string fsError;
  std::string mem =
      "MemTotal:        4194304 kB\nMemFree:         1048576 kB\nMemAvailable:    2000000 kB\n"
      "Buffers:          262144 kB\nCached:           524288 kB\nSwapCached:            0 kB\n"
      "SReclaimable:     262144 kB\n";
  std::string memError;
};

}  // namespace testsupport
