// The secure extraction of a ZIP archive: how the meeting-client update is unpacked into the
// client's application directory. The archive comes from the platform, so it is hostile input:
// nothing it holds can write outside the destination, exhaust the disk or set special bits.
//
//   util::Status st = util::Unzip(zip_path, app_dir);  // Unzip neither logs nor prints
//   if (!st.ok()) LOG_ERROR("{}", st.message());
#pragma once

#include <sys/types.h>

#include <string>

#include "util/error.h"

namespace util {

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

// The same for an archive already open for reading at archiveFd. The descriptor stays the
// caller's; the archive is read from the file's start, and the descriptor's offset moves.
Status UnzipFrom(int archiveFd, const std::string& dest);

// The permission bits an unpacked file keeps of perm: execute bits only on executables, nothing
// writable beyond the owner.
mode_t UnpackedFileBits(mode_t perm);

}  // namespace util
