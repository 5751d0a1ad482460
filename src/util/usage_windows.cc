#include <windows.h>

#include <string>

#include "util/usage.h"

namespace util {

namespace {

uint64_t ticks(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::string lastErrorText(const char* call) {
  return std::string(call) + " failed: error " + std::to_string(::GetLastError());
}

// The drive Windows runs from stands where "/" does on Linux: "C:\" in most installations.
std::wstring systemDriveRoot() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemWindowsDirectoryW(dir, MAX_PATH);
  if (n >= 2 && n < MAX_PATH && dir[1] == L':') return std::wstring(dir, 2) + L"\\";
  return L"C:\\";
}

}  // namespace

StatSources SystemStatSources() {
  StatSources s;
  s.procStat = [](std::string* out) {
    FILETIME idle, kernel, user;
    if (!::GetSystemTimes(&idle, &kernel, &user)) {
      return Status::Error(lastErrorText("GetSystemTimes"));
    }
    *out = CpuLineOfSystemTimes(ticks(idle), ticks(kernel), ticks(user));
    return Status::OK();
  };
  s.memInfo = [](std::string* out) {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    if (!::GlobalMemoryStatusEx(&m)) return Status::Error(lastErrorText("GlobalMemoryStatusEx"));
    *out = MemInfoOfPhysical(m.ullTotalPhys, m.ullAvailPhys);
    return Status::OK();
  };
  s.rootFs = [](FsBlocks* out) {
    ULARGE_INTEGER available, total, free;
    if (!::GetDiskFreeSpaceExW(systemDriveRoot().c_str(), &available, &total, &free)) {
      return Status::Error(lastErrorText("GetDiskFreeSpaceExW"));
    }
    *out = FsBlocks{1, total.QuadPart, free.QuadPart, available.QuadPart};  // counted in bytes
    return Status::OK();
  };
  return s;
}

}  // namespace util
