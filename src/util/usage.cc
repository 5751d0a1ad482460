#include "util/usage.h"

#include "util/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "util/log.h"
#include "util/seams.h"
#include "util/strings.h"

namespace util {

namespace {

constexpr std::chrono::milliseconds kCpuWindow{5000};
constexpr double kGB = 1024.0 * 1024.0 * 1024.0;

std::mutex& sourcesMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::optional<StatSources>& sourcesOverride() {
  static auto* s = new std::optional<StatSources>;
  return *s;
}


StatSources systemSources() {
  StatSources s;
  s.ProcStat = [](std::string* out) { return ReadWholeFile("/proc/stat", out); };
  s.MemInfo = [](std::string* out) { return ReadWholeFile("/proc/meminfo", out); };
  s.RootFs = [](FsBlocks* out) {
    struct statvfs st;
    if (::statvfs("/", &st) != 0)
      return Status::Error(fmt::format("statvfs /: {}", std::strerror(errno)));
    out->frsize = st.f_frsize;
    out->blocks = st.f_blocks;
    out->bfree = st.f_bfree;
    out->bavail = st.f_bavail;
    return Status::OK();
  };
  return s;
}

StatSources currentSources() {
  std::lock_guard<std::mutex> lock(sourcesMu());
  return sourcesOverride().value_or(systemSources());
}

// "%.2f" as the report shows it; a mean over no processors is not a number and reads "NaN".
std::string fixed2(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", v);
}

struct CpuTimes {
  std::string name;
  uint64_t busy = 0;
  uint64_t total = 0;
};

// The per-processor lines ("cpu0 ...", "cpu1 ..."), in the order the kernel lists them.
Status parseCpuTimes(const std::string& text, std::vector<CpuTimes>* out) {
  out->clear();
  for (const std::string& line : SplitAll(text, '\n')) {
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') {
      continue;
    }
    std::vector<uint64_t> v;
    std::string name;
    for (const std::string& field : SplitAll(line, ' ')) {
      if (field.empty()) continue;
      if (name.empty()) {
        name = field;
        continue;
      }
      long long n = 0;
      if (!ParseInt64(field, &n) || n < 0) {
        return Status::Error(
            fmt::format("parse /proc/stat: bad value \"{}\" for {}", EscapeControl(field), name));
      }
      v.push_back(static_cast<uint64_t>(n));
    }
    if (v.size() < 4)
      return Status::Error(fmt::format("parse /proc/stat: short line for {}", name));
    v.resize(8, 0);
    // user nice system idle iowait irq softirq steal; guest time is already inside user.
    CpuTimes t;
    t.name = name;
    for (size_t i = 0; i < 8; ++i) t.total += v[i];
    t.busy = t.total - v[3] - v[4];
    out->push_back(std::move(t));
  }
  return Status::OK();
}

double busyPercent(const CpuTimes& a, const CpuTimes& b) {
  if (b.busy <= a.busy) return 0;
  if (b.total <= a.total) return 100;
  double p = static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total) * 100;
  return std::min(100.0, std::max(0.0, p));
}

Status sampleCpu(const StatSources& src, std::vector<double>* percents) {
  std::string text;
  std::vector<CpuTimes> first, second;
  Status st = src.ProcStat(&text);
  if (st.ok()) st = parseCpuTimes(text, &first);
  if (!st.ok()) return st;
  SleepFor(kCpuWindow);
  st = src.ProcStat(&text);
  if (st.ok()) st = parseCpuTimes(text, &second);
  if (!st.ok()) return st;
  percents->clear();
  for (const CpuTimes& a : first) {
    for (const CpuTimes& b : second) {
      if (b.name == a.name) {
        percents->push_back(busyPercent(a, b));
        break;
      }
    }
  }
  return Status::OK();
}

struct Memory {
  uint64_t total = 0, used = 0, free = 0;
  double usedPercent = 0;
};

Status readMemory(const StatSources& src, Memory* m) {
  std::string text;
  Status st = src.MemInfo(&text);
  if (!st.ok()) return st;
  bool haveTotal = false;
  uint64_t free = 0, buffers = 0, cached = 0, reclaimable = 0;
  for (const std::string& line : SplitAll(text, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    uint64_t* dest = nullptr;
    if (key == "MemTotal") {
      dest = &m->total;
      haveTotal = true;
    } else if (key == "MemFree") {
      dest = &free;
    } else if (key == "Buffers") {
      dest = &buffers;
    } else if (key == "Cached") {
      dest = &cached;
    } else if (key == "SReclaimable") {
      dest = &reclaimable;
    } else {
      continue;
    }
    std::string value = TrimSpace(line.substr(colon + 1));
    bool kb = value.size() > 3 && value.compare(value.size() - 3, 3, " kB") == 0;
    if (kb) value = TrimSpace(value.substr(0, value.size() - 3));
    long long n = 0;
    if (!ParseInt64(value, &n) || n < 0) {
      return Status::Error(fmt::format("parse /proc/meminfo: bad value for {}", key));
    }
    *dest = static_cast<uint64_t>(n) * (kb ? 1024 : 1);
  }
  if (!haveTotal) return Status::Error("parse /proc/meminfo: MemTotal missing");
  uint64_t notUsed = free + buffers + cached + reclaimable;
  m->free = free;
  m->used = m->total > notUsed ? m->total - notUsed : 0;
  m->usedPercent = static_cast<double>(m->used) / static_cast<double>(m->total) * 100;
  return Status::OK();
}

PCUsage failed(Status st) {
  LOG_ERROR("{}", st.message());
  return {"", std::move(st)};
}

}  // namespace

void SetStatSourcesForTesting(std::optional<StatSources> sources) {
  std::lock_guard<std::mutex> lock(sourcesMu());
  sourcesOverride() = std::move(sources);
}

PCUsage GetPCUsage() {
  StatSources src = currentSources();

  std::vector<double> cpus;
  Status st = sampleCpu(src, &cpus);
  if (!st.ok()) return failed(std::move(st));
  std::string lines = "CPU 使用率：\n";
  double sum = 0;
  for (size_t i = 0; i < cpus.size(); ++i) {
    lines += fmt::format("CPU核心 {}: {}%\n", i, fixed2(cpus[i]));
    sum += cpus[i];
  }
  ConsoleRaw(lines);
  std::string result = "cpu: " + fixed2(sum / static_cast<double>(cpus.size())) + "%";

  FsBlocks fs;
  st = src.RootFs(&fs);
  if (!st.ok()) return failed(std::move(st));
  uint64_t diskTotal = fs.blocks * fs.frsize;
  uint64_t diskUsed = (fs.blocks > fs.bfree ? fs.blocks - fs.bfree : 0) * fs.frsize;
  uint64_t diskFree = fs.bavail * fs.frsize;
  double diskPercent =
      diskUsed + diskFree == 0
          ? 0.0
          : static_cast<double>(diskUsed) / static_cast<double>(diskUsed + diskFree) * 100;
  ConsoleRaw(
      fmt::format("\n磁盘使用率：\n总空间: {} GB\n已用空间: {} GB\n剩余空间: {} GB\n使用率: {}%\n",
                  fixed2(diskTotal / kGB), fixed2(diskUsed / kGB), fixed2(diskFree / kGB),
                  fixed2(diskPercent)));
  result += ";磁盘使用率: " + fixed2(diskPercent) + "%";

  Memory mem;
  st = readMemory(src, &mem);
  if (!st.ok()) return failed(std::move(st));
  ConsoleRaw(fmt::format(
      "\n内存使用率：\n总内存: {} GB\n已用内存: {} GB\n剩余内存: {} GB\n内存使用率: {}%\n",
      fixed2(mem.total / kGB), fixed2(mem.used / kGB), fixed2(mem.free / kGB),
      fixed2(mem.usedPercent)));
  result += ";内存使用率: " + fixed2(mem.usedPercent) + "%";

  ConsoleRaw(result + "\n");
  return {result, Status::OK()};
}

}  // namespace util
