#include "util/usage.h"

#include <chrono>

#include <fmt/format.h>

#include "util/mutex.h"
#include "util/seams.h"
#include "util/strings.h"
#include "util/testing.h"

namespace util {

namespace {

constexpr std::chrono::milliseconds kCpuWindow{5000};

Mutex& sourcesMu() {
  static Mutex* mu = new Mutex;
  return *mu;
}
std::optional<StatSources>& sourcesOverride() REQUIRES(sourcesMu()) {
  static auto* s = new std::optional<StatSources>;
  return *s;
}

StatSources currentSources() {
  MutexLock lock(&sourcesMu());
  return sourcesOverride().value_or(SystemStatSources());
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
  Status st = src.procStat(&text);
  if (st.ok()) st = parseCpuTimes(text, &first);
  if (!st.ok()) return st;
  SleepFor(kCpuWindow);
  st = src.procStat(&text);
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

Status readMemory(const StatSources& src, MemoryUsage* m) {
  std::string text;
  Status st = src.memInfo(&text);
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

}  // namespace

std::string CpuLineOfSystemTimes(uint64_t idle, uint64_t kernel, uint64_t user) {
  return fmt::format("cpu0 {} 0 {} {}\n", user, kernel > idle ? kernel - idle : 0, idle);
}

std::string MemInfoOfPhysical(uint64_t total, uint64_t available) {
  return fmt::format("MemTotal: {}\nMemFree: {}\n", total, available);
}

void SetStatSourcesForTesting(std::optional<StatSources> sources) {
  MutexLock lock(&sourcesMu());
  sourcesOverride() = std::move(sources);
}

Status SampleCpuPercents(std::vector<double>* percents) {
  return sampleCpu(currentSources(), percents);
}

Status ReadDiskUsage(DiskUsage* out) {
  FsBlocks fs;
  Status st = currentSources().rootFs(&fs);
  if (!st.ok()) return st;
  out->total = fs.blocks * fs.frsize;
  out->used = (fs.blocks > fs.bfree ? fs.blocks - fs.bfree : 0) * fs.frsize;
  out->free = fs.bavail * fs.frsize;
  out->usedPercent =
      out->used + out->free == 0
          ? 0.0
          : static_cast<double>(out->used) / static_cast<double>(out->used + out->free) * 100;
  return Status::OK();
}

Status ReadMemoryUsage(MemoryUsage* out) { return readMemory(currentSources(), out); }

}  // namespace util
