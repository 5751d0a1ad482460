#include "business/usage_report.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "util/log.h"
#include "util/usage.h"

namespace business {

namespace {

double gib(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0); }

// "%.2f" as the report shows it; a mean over no processors is not a number and reads "NaN".
std::string fixed2(double v) {
  // Handled ahead of fmt, which would write these values in lower case, as "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", v);
}

PCUsage failed(util::Status st) {
  LOG_ERROR("{}", st.message());
  return {"", std::move(st)};
}

}  // namespace

PCUsage GetPCUsage() {
  std::vector<double> cpus;
  util::Status st = util::SampleCpuPercents(&cpus);
  if (!st.ok()) return failed(std::move(st));
  std::string lines = "CPU 使用率：\n";
  double sum = 0;
  for (size_t i = 0; i < cpus.size(); ++i) {
    lines += fmt::format("CPU核心 {}: {}%\n", i, fixed2(cpus[i]));
    sum += cpus[i];
  }
  util::ConsoleRaw(lines);
  std::string result = "cpu: " + fixed2(sum / static_cast<double>(cpus.size())) + "%";

  util::DiskUsage disk;
  st = util::ReadDiskUsage(&disk);
  if (!st.ok()) return failed(std::move(st));
  util::ConsoleRaw(
      fmt::format("\n磁盘使用率：\n总空间: {} GB\n已用空间: {} GB\n剩余空间: {} GB\n使用率: {}%\n",
                  fixed2(gib(disk.total)), fixed2(gib(disk.used)), fixed2(gib(disk.free)),
                  fixed2(disk.usedPercent)));
  result += ";磁盘使用率: " + fixed2(disk.usedPercent) + "%";

  util::MemoryUsage mem;
  st = util::ReadMemoryUsage(&mem);
  if (!st.ok()) return failed(std::move(st));
  util::ConsoleRaw(fmt::format(
      "\n内存使用率：\n总内存: {} GB\n已用内存: {} GB\n剩余内存: {} GB\n内存使用率: {}%\n",
      fixed2(gib(mem.total)), fixed2(gib(mem.used)), fixed2(gib(mem.free)),
      fixed2(mem.usedPercent)));
  result += ";内存使用率: " + fixed2(mem.usedPercent) + "%";

  util::ConsoleRaw(result + "\n");
  return {result, util::Status::OK()};
}

}  // namespace business
