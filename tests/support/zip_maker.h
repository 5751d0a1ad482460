// ZIP archives built in a test with libzip, entry by entry, as an update package would hold them.
//
//   std::string zip = testsupport::makeZip(scratch, {{"package.json", R"({"version":"2"})"}});
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace testsupport {

struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;  // data is the link target
  mode_t mode = 0644;    // permission bits; a name ending in "/" is a directory
  bool deflate = false;
};

// Builds an archive with libzip; entries are stored uncompressed (unless deflate is asked for) so a
// test can damage their bytes.
inline std::string makeZip(const TempDir& dir, const std::vector<ZipEntry>& entries) {
  std::string path = dir / "built.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const ZipEntry& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(idx, 0) << zip_strerror(za);
    zip_set_file_compression(za, idx, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    zip_uint32_t type = e.symlink ? S_IFLNK : e.name.back() == '/' ? S_IFDIR : S_IFREG;
    zip_uint32_t mode = type | (e.symlink ? 0777 : e.mode);
    zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  EXPECT_EQ(zip_close(za), 0);
  return ReadFile(path);
}

}  // namespace testsupport
