// The agent's few file operations: an existence test, whole-text write and read, ZIP extraction
// (the meeting-client update) and the Windows power-off.
//
//   if (!util::FilesIsExist(path)) return;
//   util::WriteTxt(util::JoinPath(util::GetExeUpPath(), "updateurl.txt"), address);
//   util::Status st = util::Unzip(zip_path, app_dir);  // Unzip neither logs nor prints
//   if (!st.ok()) LOG_ERROR("{}", st.message());
//
// Errors of these helpers read like "open /x/y: no such file or directory" (operation, path,
// system error text in lower case); PathErrorText builds that form for other packages too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// False only when the path does not exist (symbolic links are followed, so a dangling link does
// not exist). Any other failed query, such as access denied or a component that is not a
// directory, counts as existing.
bool FilesIsExist(const std::string& path);

// Writes the whole text to the file, created 0644 (before umask) or truncated. A failure is
// printed as the console line "写入失败: <error>"; the caller is not told.
void WriteTxt(const std::string& filename, std::string_view data);

// Reads the whole file into *out. O_NONBLOCK is used so a FIFO put in the file's place cannot
// hang the caller. Errors read like "open /x: no such file or directory".
Status ReadWholeFile(const std::string& path, std::string* out);

// The whole file as text. On failure prints the console line "读取失败: <error>" and returns
// empty text.
std::string ReadTxt(const std::string& filename);

// Extracts every entry of the ZIP archive at src below dest, in central-directory order, creating
// dest (0755) when missing. The package is refused before anything is written when it holds more
// than 100 000 entries or its uncompressed total would leave less than DiskReserveBytes() free on
// dest's file system. Otherwise stops at the first failure and returns it; entries extracted
// before stay on disk. Nothing is ever written outside dest: names that leave it are refused
// ("非法文件路径: ..."), and so are symbolic links on the way that lead out of it. Each file is
// written to a temporary file beside its target and renamed over it, so an existing link, hard
// link or special file there is replaced, never written through, and a failed entry leaves its
// target as it was. Files get at most 0755 when executable and 0644 otherwise (an existing file
// keeps its own bits within that), directories at most 0755; no set-id bits. CRC-32 and size of
// every entry are checked.
Status Unzip(const std::string& src, const std::string& dest);

// Sets *room to the bytes that may still be written on the file system holding path (its nearest
// existing ancestor when path does not exist yet) while leaving DiskReserveBytes() free; 0 when
// less than that is free already. The free figure is statvfs's for unprivileged writers.
Status DiskRoom(const std::string& path, uint64_t* room);

// Runs "shutdown /s /f /t 0" found through PATH and waits for it. A failure is logged at error
// level as "Error shutdown:<error>".
void ExecWinPowerOff();

// "<op> <path>: <system error text>", e.g. "open /x: no such file or directory".
std::string PathErrorText(std::string_view op, std::string_view path, int err);

// The system's text for an errno value, starting in lower case ("permission denied").
std::string ErrnoText(int err);

namespace internal {
// Makes Unzip resolve paths by its portable component walk (which refuses every symbolic link on
// the way) instead of openat2's RESOLVE_BENEATH, as on kernels without openat2.
void SetBeneathWalkOnlyForTesting(bool walk_only);
}  // namespace internal

}  // namespace util
