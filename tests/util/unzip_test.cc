#include "util/unzip.h"
#include "util/testing.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.h"
#include "util/file_modes.h"

namespace {

using testing::StartsWith;
using testsupport::ModeOf;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::UmaskScope;
using testsupport::WriteFile;

bool isRegular(const std::string& path) { return S_ISREG(ModeOf(path)); }
// Gives 0 when the name does not exist, a count no existing file reached by name would show here.
nlink_t linkCount(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}
// The names in a directory, "." and ".." left out.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}
// lstat does not follow a final link, so a dangling link counts as existing and a file wrongly
// created as a link is noticed too.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct Entry {
  std::string name;
  std::string data;
  zip_uint8_t opsys = ZIP_OPSYS_UNIX;
  // The Unix type and permission bits sit in the upper 16 bits of the external attributes: 0100644
  // is 0x81A4, so the default is 0x81A40000. Entries made as DOS keep their attributes in the low
  // bits and are given unshifted.
  zip_uint32_t attr = (S_IFREG | 0644u) << 16;
  bool store = false;  // keep the bytes uncompressed so a test can find and damage them
};

Entry unixFile(std::string name, std::string data, mode_t mode) {
  return Entry{std::move(name), std::move(data), ZIP_OPSYS_UNIX,
               static_cast<zip_uint32_t>(S_IFREG | mode) << 16};
}
// No slash is added to the name, so callers write it themselves where they want the usual form of
// a directory entry.
Entry unixDir(std::string name, mode_t mode) {
  return Entry{std::move(name), "", ZIP_OPSYS_UNIX,
               static_cast<zip_uint32_t>(S_IFDIR | mode) << 16};
}

// Writes an archive with the entries in order, each with its made-by system and attributes.
void makeZip(const std::string& path, const std::vector<Entry>& entries) {
  // A failed ASSERT only leaves this helper, not the test that called it, so callers wrap the call
  // in ASSERT_NO_FATAL_FAILURE to stop there.
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(nullptr, za) << err;
  for (const auto& e : entries) {
    // The last argument 0 tells libzip not to free the buffer. It is not copied either and is read
    // only at zip_close, so the entries must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    ASSERT_NE(nullptr, src);
    // On success the archive takes over the source, so it is not freed here.
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    ASSERT_EQ(0, zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, e.opsys,
                                                  e.attr));
    if (e.store) {
      ASSERT_EQ(0, zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0));
    }
  }
  ASSERT_EQ(0, zip_close(za)) << zip_strerror(za);
}

// Runs every test twice: through openat2 and through the portable component walk.
class UnzipTest : public testing::TestWithParam<bool> {
 protected:
  // The switch is global, so it is set before each test and cleared after it; otherwise the choice
  // would leak into tests outside this fixture.
  void SetUp() override { util::internal::SetBeneathWalkOnlyForTesting(GetParam()); }
  void TearDown() override { util::internal::SetBeneathWalkOnlyForTesting(false); }
  bool walkOnly() const { return GetParam(); }

  // A fixed umask makes expected modes such as 0755 and 0644 independent of the shell that starts
  // the tests.
  UmaskScope mask_{022};
  TempDir tmp_;
  // These paths are built from tmp_ when the fixture is constructed, so tmp_ has to stay declared
  // above them.
  const std::string zip_ = tmp_ / "update.zip";
  const std::string dest_ = tmp_ / "install/app";
  const std::string outside_ = tmp_ / "outside";
};

INSTANTIATE_TEST_SUITE_P(Resolution, UnzipTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "ComponentWalk" : "Openat2";
                         });

TEST_P(UnzipTest, ExtractsFilesAndDirectoriesWithTheirPermissionBits) {
  std::string big(200 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  ASSERT_NO_FATAL_FAILURE(makeZip(
      zip_, {
                unixDir("bin/", 0750),
                unixFile("bin/run.sh", "#!/bin/sh\necho hi\n", 0755),
                unixFile("docs/guide/readme.txt", "read me", 0640),  // parents not listed
                unixFile("big.bin", big, 0644),                      // several copy buffers
                unixFile("setuid", "x", 04755),                      // no set-id on new files
                Entry{"modedir", "", ZIP_OPSYS_UNIX, (S_IFDIR | 0700u) << 16},  // dir by mode
                Entry{"mac.txt", "m", ZIP_OPSYS_OS_X, (S_IFREG | 0600u) << 16},
                Entry{"dos.txt", "d", ZIP_OPSYS_DOS, 0x20},
                Entry{"dos-ro.txt", "d", ZIP_OPSYS_DOS, 0x01},
                Entry{"dosdir", "", ZIP_OPSYS_DOS, 0x10},
                Entry{"ntfs-ro.txt", "n", 11, 0x01},
                Entry{"vfat.txt", "v", ZIP_OPSYS_VFAT, 0x00},
                Entry{"amiga.txt", "a", ZIP_OPSYS_AMIGA, 0xFFFFFFFF},
            }));

  util::Status st = util::Unzip(zip_, dest_);
  ASSERT_TRUE(st.ok()) << st.message();

  // Both levels were missing, so this shows that the parents of the destination are created as
  // well, with the same mode.
  EXPECT_EQ(0755, ModeOf(tmp_ / "install") & 07777);
  EXPECT_EQ(0755, ModeOf(dest_) & 07777);
  struct Want {
    std::string rel;
    mode_t mode;  // type and permission bits
    std::optional<std::string> data;
  } wants[] = {
      {"bin", S_IFDIR | 0750, std::nullopt},
      {"bin/run.sh", S_IFREG | 0755, "#!/bin/sh\necho hi\n"},
      {"docs", S_IFDIR | 0755, std::nullopt},
      {"docs/guide", S_IFDIR | 0755, std::nullopt},
      {"docs/guide/readme.txt", S_IFREG | 0640, "read me"},
      {"big.bin", S_IFREG | 0644, big},
      {"setuid", S_IFREG | 0755, "x"},
      {"modedir", S_IFDIR | 0700, std::nullopt},
      {"mac.txt", S_IFREG | 0600, "m"},
      {"dos.txt", S_IFREG | 0644, "d"},  // 0666 less the umask
      {"dos-ro.txt", S_IFREG | 0444, "d"},
      {"dosdir", S_IFDIR | 0755, std::nullopt},
      {"ntfs-ro.txt", S_IFREG | 0444, "n"},
      {"vfat.txt", S_IFREG | 0644, "v"},
      {"amiga.txt", S_IFREG | 0000, "a"},  // other systems give no permission bits
  };
  for (const auto& w : wants) {
    const std::string path = dest_ + "/" + w.rel;
    // The type bits are compared along with the permissions, which is what proves that "modedir"
    // and "dosdir", named without a slash, became directories. The mask 07777 also keeps the
    // set-id bits in view: 04755 must come out as 0755.
    EXPECT_EQ(w.mode, ModeOf(path) & (S_IFMT | 07777)) << w.rel;
    if (w.data) {
      // A plain comparison inside EXPECT_TRUE keeps a mismatch in big.bin from printing 200 KiB
      // twice.
      EXPECT_TRUE(ReadFile(path) == *w.data) << w.rel;
    }
  }
}

TEST_P(UnzipTest, NamesOutsideTheDestinationStopTheExtraction) {
  struct Case {
    std::string name;
    std::string target;  // as the error shows it
  } cases[] = {
      {"../evil.txt", tmp_ / "install/evil.txt"},
      {"a/../../evil.txt", tmp_ / "install/evil.txt"},
      {"../app2/evil.txt", tmp_ / "install/app2/evil.txt"},  // shares the prefix, not the dir
      {"./", dest_},
      {".", dest_},
      {"", dest_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own, so a first.txt left by an earlier case cannot satisfy
    // the check below.
    TempDir tmp;
    const std::string zip = tmp / "u.zip", dest = tmp / "install/app";
    std::string target = c.target;
    // The expected path was written for the fixture's directory; swapping that leading part gives
    // the same place under this case's directory.
    target.replace(0, tmp_.path().size(), tmp.path());
    ASSERT_NO_FATAL_FAILURE(
        makeZip(zip, {unixFile("first.txt", "1", 0644), unixFile(c.name, "evil", 0644),
                      unixFile("after.txt", "2", 0644)}));
    util::Status st = util::Unzip(zip, dest);
    // The message shows the cleaned path, not the name in the archive: "a/../../evil.txt" climbs
    // out of a and then out of app, ending at install/evil.txt. A name that cleans to the
    // destination itself is refused as well.
    EXPECT_EQ("非法文件路径: " + target, st.message());
    // Entries are handled in archive order: those before the bad name stay on disk and those after
    // it are not reached.
    EXPECT_EQ("1", ReadFile(dest + "/first.txt"));
    EXPECT_FALSE(exists(dest + "/after.txt"));
    EXPECT_FALSE(exists(tmp / "install/evil.txt"));
    EXPECT_FALSE(exists(tmp / "install/app2"));
  }
}

TEST_P(UnzipTest, NamesThatStayInsideAreCleaned) {
  ASSERT_NO_FATAL_FAILURE(
      makeZip(zip_, {unixFile("/abs.txt", "a", 0644), unixFile("x/../b.txt", "b", 0644),
                     unixFile("c//./d.txt", "d", 0644)}));
  util::Status st = util::Unzip(zip_, dest_);
  ASSERT_TRUE(st.ok()) << st.message();
  // A leading slash does not make the name absolute; it is taken from the destination.
  EXPECT_EQ("a", ReadFile(dest_ + "/abs.txt"));
  EXPECT_EQ("b", ReadFile(dest_ + "/b.txt"));
  EXPECT_EQ("d", ReadFile(dest_ + "/c/d.txt"));
  // The name is reduced to b.txt before any directory is made, so x is not created on the way.
  EXPECT_FALSE(exists(dest_ + "/x"));
}

TEST_P(UnzipTest, SymbolicLinkEntryBecomesARegularFile) {
  ASSERT_NO_FATAL_FAILURE(
      makeZip(zip_, {Entry{"link", "/etc/passwd", ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16},
                     Entry{"fifo", "", ZIP_OPSYS_UNIX, (S_IFIFO | 0644u) << 16},
                     Entry{"dev", "", ZIP_OPSYS_UNIX, (S_IFCHR | 0666u) << 16}}));
  util::Status st = util::Unzip(zip_, dest_);
  ASSERT_TRUE(st.ok()) << st.message();
  // The entry's type is not carried over: what would be the link's target becomes ordinary
  // content, and 0777 is cut to 0755.
  EXPECT_EQ(S_IFREG | 0755, ModeOf(dest_ + "/link") & (S_IFMT | 07777));
  EXPECT_EQ("/etc/passwd", ReadFile(dest_ + "/link"));
  EXPECT_TRUE(isRegular(dest_ + "/fifo"));
  EXPECT_TRUE(isRegular(dest_ + "/dev"));
}

TEST_P(UnzipTest, ExistingLinkOrSpecialFileIsReplacedNotWrittenThrough) {
  WriteFile(outside_ + "/secret.txt", "secret");
  WriteFile(outside_ + "/shadow", "root:x:0:0", 0600);
  testsupport::MakeDirs(dest_);
  ASSERT_EQ(0, ::symlink((outside_ + "/secret.txt").c_str(), (dest_ + "/conf").c_str()));
  // Creating a file through this link would make new.txt outside the destination, which is checked
  // below.
  ASSERT_EQ(0, ::symlink((outside_ + "/new.txt").c_str(), (dest_ + "/dangling").c_str()));
  // Opening a pipe for writing normally waits for a reader, so an extraction that opened the
  // target directly would hang here.
  ASSERT_EQ(0, ::mkfifo((dest_ + "/pipe").c_str(), 0644));
  // A hard link is a file like any other at the target: only a new file keeps the other name safe.
  ASSERT_EQ(0, ::link((outside_ + "/shadow").c_str(), (dest_ + "/hard").c_str()));
  ASSERT_NO_FATAL_FAILURE(
      makeZip(zip_, {unixFile("conf", "new conf", 0600), unixFile("dangling", "new", 0644),
                     unixFile("pipe", "no hang", 0644), unixFile("hard", "overwritten", 0644)}));

  util::Status st = util::Unzip(zip_, dest_);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ("secret", ReadFile(outside_ + "/secret.txt"));
  EXPECT_EQ("root:x:0:0", ReadFile(outside_ + "/shadow"));
  EXPECT_EQ("overwritten", ReadFile(dest_ + "/hard"));
  // The count falls from 2 to 1 because the name in the destination now belongs to a new file,
  // leaving the outside file with its own name only.
  EXPECT_EQ(1u, linkCount(outside_ + "/shadow"));
  EXPECT_FALSE(exists(outside_ + "/new.txt"));
  // The mode comes from the entry here. Keeping the old mode applies to an existing regular file,
  // not to a link that is replaced.
  EXPECT_EQ(S_IFREG | 0600, ModeOf(dest_ + "/conf") & (S_IFMT | 07777));
  EXPECT_EQ("new conf", ReadFile(dest_ + "/conf"));
  EXPECT_EQ("new", ReadFile(dest_ + "/dangling"));
  EXPECT_TRUE(isRegular(dest_ + "/pipe"));
  EXPECT_EQ("no hang", ReadFile(dest_ + "/pipe"));
}

TEST_P(UnzipTest, LinkedDirectoryLeadingOutIsRefused) {
  testsupport::MakeDirs(outside_);
  testsupport::MakeDirs(dest_);
  ASSERT_EQ(0, ::symlink(outside_.c_str(), (dest_ + "/plugins").c_str()));
  // A relative link is resolved from the directory holding it, so two steps up from install/app
  // reach the temporary directory and then its outside folder. Together with the absolute link
  // above, both forms of target are covered.
  ASSERT_EQ(0, ::symlink("../../outside", (dest_ + "/rel").c_str()));
  struct Case {
    std::string name;
    std::string created;  // what must not appear outside
  } cases[] = {
      {"plugins/x.so", outside_ + "/x.so"},      {"plugins/deep/x.so", outside_ + "/deep"},
      {"plugins/newdir/", outside_ + "/newdir"}, {"rel/y.so", outside_ + "/y.so"},
      {"rel/sub/", outside_ + "/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The archive is truncated and rewritten for each case, while the destination with its links
    // is kept.
    ASSERT_NO_FATAL_FAILURE(makeZip(
        zip_, {c.name.back() == '/' ? unixDir(c.name, 0755) : unixFile(c.name, "x", 0644)}));
    util::Status st = util::Unzip(zip_, dest_);
    std::string target = dest_ + "/" + c.name;
    // The error shows the cleaned path, which has no slash at the end even for a directory entry.
    if (target.back() == '/') target.pop_back();
    EXPECT_EQ("非法文件路径: " + target, st.message());
    // For plugins/deep/x.so the thing to look for is the directory deep, since it would have to be
    // made before the file.
    EXPECT_FALSE(exists(c.created));
  }
}

TEST_P(UnzipTest, LinkedDirectoryInsideIsFollowedOnlyWhereItCanBeProven) {
  testsupport::MakeDirs(dest_ + "/lib/real");
  // The target is relative to the destination, so following the link stays inside it.
  ASSERT_EQ(0, ::symlink("lib/real", (dest_ + "/current").c_str()));
  ASSERT_NO_FATAL_FAILURE(makeZip(zip_, {unixFile("current/a.so", "a", 0644)}));
  util::Status st = util::Unzip(zip_, dest_);
  if (walkOnly()) {
    // Without openat2 no link on the way can be proven to stay inside, so none is followed.
    EXPECT_EQ("非法文件路径: " + dest_ + "/current/a.so", st.message());
    EXPECT_FALSE(exists(dest_ + "/lib/real/a.so"));
  } else {
    // With openat2 the link is followed and the file lands in the real directory behind it.
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ("a", ReadFile(dest_ + "/lib/real/a.so"));
  }
}

TEST_P(UnzipTest, ExistingFileKeepsItsModeAndExistingDirectoryStaysAsItIs) {
  // The old text is longer than the new one, so any bytes left over from it would show up in the
  // comparison.
  WriteFile(dest_ + "/keep.txt", "a much longer old content", 0600);
  testsupport::MakeDirs(dest_ + "/d");
  ASSERT_EQ(0, ::chmod((dest_ + "/d").c_str(), 0700));
  ASSERT_NO_FATAL_FAILURE(makeZip(zip_, {unixFile("keep.txt", "new", 0755), unixDir("d/", 0755)}));
  util::Status st = util::Unzip(zip_, dest_);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ("new", ReadFile(dest_ + "/keep.txt"));
  // The replaced file keeps 0600 although its entry says 0755; likewise the existing directory
  // keeps 0700 below.
  EXPECT_EQ(0600, ModeOf(dest_ + "/keep.txt") & 07777);
  EXPECT_EQ(0700, ModeOf(dest_ + "/d") & 07777);
}

TEST_P(UnzipTest, DamagedDataFailsAfterTheFileWasWritten) {
  const std::string content = "DAMAGE-ME:" + std::string(100, 'z');
  Entry bad = unixFile("bad.txt", content, 0644);
  // Uncompressed data appears in the archive exactly as given, so the marker can be found by a
  // plain search.
  bad.store = true;
  ASSERT_NO_FATAL_FAILURE(
      makeZip(zip_, {unixFile("first.txt", "1", 0644), bad, unixFile("last.txt", "2", 0644)}));
  std::string bytes = ReadFile(zip_);
  size_t at = bytes.find("DAMAGE-ME:");
  ASSERT_NE(std::string::npos, at);
  // One letter of the content changes and no length or header does. The archive still opens, and
  // the damage shows only when the entry's data is checked against its recorded checksum.
  bytes[at + 3] = 'X';
  WriteFile(zip_, bytes);

  WriteFile(dest_ + "/bad.txt", "old");
  util::Status st = util::Unzip(zip_, dest_);
  EXPECT_THAT(st.message(), StartsWith("文件解压失败: "));
  EXPECT_EQ("1", ReadFile(dest_ + "/first.txt"));
  EXPECT_EQ("old", ReadFile(dest_ + "/bad.txt"));  // the partial copy never took its place
  EXPECT_FALSE(exists(dest_ + "/last.txt"));
  // The full listing also proves that no temporary file is left behind under another name.
  EXPECT_THAT(Names(dest_), testing::UnorderedElementsAre("first.txt", "bad.txt"));
}

TEST_P(UnzipTest, EntryDataThatCannotBeOpenedIsReported) {
  if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1)) GTEST_SKIP() << "no AES in libzip";
  int err = 0;
  zip_t* za = zip_open(zip_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(nullptr, za);
  // The array must outlive zip_close, which is when libzip reads it. The size less one leaves out
  // the closing NUL, so the entry holds six bytes.
  static const char kData[] = "locked";
  zip_int64_t idx =
      zip_file_add(za, "locked.txt", zip_source_buffer(za, kData, sizeof kData - 1, 0), 0);
  ASSERT_GE(idx, 0);
  // The password is given only to the writer. Opening the archive and listing its entries still
  // works without it, but opening this entry's data does not.
  ASSERT_EQ(0, zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "pw"));
  ASSERT_EQ(0, zip_close(za));

  util::Status st = util::Unzip(zip_, dest_);
  EXPECT_THAT(st.message(), StartsWith("打开压缩文件失败: "));
  // Listing needs the directory to exist, so this also shows that the destination is made before
  // the entry fails.
  EXPECT_THAT(Names(dest_), testing::IsEmpty());  // neither the target nor its temporary file
}

TEST_P(UnzipTest, ArchiveAndDestinationFailures) {
  WriteFile(tmp_ / "not-a.zip", "this is not an archive");
  WriteFile(tmp_ / "plainfile", "x");
  // The link's target does not exist, yet the link itself occupies the name, so mkdir on it
  // reports that the file exists.
  ASSERT_EQ(0, ::symlink((tmp_ / "gone/deeper").c_str(), (tmp_ / "dangling").c_str()));
  ASSERT_NO_FATAL_FAILURE(makeZip(zip_, {unixFile("x.txt", "x", 0644)}));
  ASSERT_NO_FATAL_FAILURE(makeZip(tmp_ / "nested.zip", {unixFile("plainfile/x.txt", "x", 0644)}));
  struct Case {
    std::string src;
    std::string dest;
    std::string message;
  } cases[] = {
      {tmp_ / "not-a.zip", dest_, "打开ZIP文件失败: zip: not a valid zip file"},
      {tmp_ / "missing.zip", dest_,
       "打开ZIP文件失败: open " + (tmp_ / "missing.zip") + ": no such file or directory"},
      // Below a file the destination counts as existing, so the entry reports the failure.
      {zip_, tmp_ / "plainfile/app",
       "创建文件失败: open " + (tmp_ / "plainfile/app/x.txt") + ": not a directory"},
      {zip_, tmp_ / "dangling/app", "创建目录失败: mkdir " + (tmp_ / "dangling") + ": file exists"},
      {zip_, tmp_ / "plainfile",
       "创建文件失败: open " + (tmp_ / "plainfile/x.txt") + ": not a directory"},
      {tmp_ / "nested.zip", tmp_.path(),
       "创建文件失败: open " + (tmp_ / "plainfile/x.txt") + ": not a directory"},
  };
  for (const auto& c : cases) {
    util::Status st = util::Unzip(c.src, c.dest);
    EXPECT_EQ(c.message, st.message()) << c.src << " -> " << c.dest;
  }
  EXPECT_FALSE(exists(dest_));  // nothing is created for an archive that cannot be opened
}

// Packages refused whole: nothing is written, not even the destination directory.
class UnzipRefusalTest : public testing::Test {
 protected:
  void TearDown() override {
    // Both overrides are cleared after every test, including the ones that set neither, so a
    // failed assertion cannot leave a made-up figure for later tests.
    util::SetDiskReserveForTesting(std::nullopt);
    util::SetAvailableDiskForTesting(std::nullopt);
  }
  TempDir tmp_;
  const std::string zip_ = tmp_ / "update.zip";
  const std::string dest_ = tmp_ / "install/app";
};

// An archive of n empty stored files "f0", "f1", ..., written byte by byte: libzip takes minutes to
// build one this large. More than 65 535 entries need the ZIP64 end records.
std::string emptyEntriesZip(uint32_t n) {
  // Local headers go straight to out while the central directory is gathered beside it, because
  // every central record needs the offset of its local header.
  std::string out, central;
  // Appends the low bytes of a value, least significant first, as the ZIP format requires:
  // 0x04034b50 in four bytes becomes 50 4b 03 04.
  auto put = [](std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (uint32_t i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i);
    // Taken before the header is written. A local header is 30 bytes plus the name, so f0 starts
    // at 0 and f1 at 32.
    const uint64_t offset = out.size();
    put(out, 0x04034b50, 4);  // local header: version, flags, method, time, date, crc, sizes
    // Checksum and sizes may all be zero because the entries are empty, and the CRC-32 of no bytes
    // is 0.
    put(out, 20, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 4), put(out, 0, 4);
    put(out, 0, 4), put(out, 0, 4), put(out, name.size(), 2), put(out, 0, 2);
    out += name;
    put(central, 0x02014b50, 4);  // central header, made by Unix, mode 0644
    put(central, (3 << 8) | 20, 2), put(central, 20, 2), put(central, 0, 2), put(central, 0, 2);
    put(central, 0, 4), put(central, 0, 4), put(central, 0, 4), put(central, 0, 4);
    put(central, name.size(), 2), put(central, 0, 2), put(central, 0, 2), put(central, 0, 2);
    // Four bytes are enough for the offset: even 100001 entries of at most 37 bytes each take
    // under 4 MB.
    put(central, 0, 2), put(central, (S_IFREG | 0644u) << 16, 4), put(central, offset, 4);
    central += name;
  }
  const uint64_t cdOffset = out.size(), cdSize = central.size();
  out += central;
  const uint64_t eocd64 = out.size();
  // The ZIP64 end record states the size of what follows that field: 2+2+4+4+8+8+8+8 = 44 bytes.
  // The entry count is written twice, for this disk and in total.
  put(out, 0x06064b50, 4), put(out, 44, 8), put(out, 45, 2), put(out, 45, 2);
  put(out, 0, 4), put(out, 0, 4), put(out, n, 8), put(out, n, 8), put(out, cdSize, 8);
  put(out, cdOffset, 8);
  // The locator holds the position of the ZIP64 record and must stand directly before the ordinary
  // end record, where readers look for it.
  put(out, 0x07064b50, 4), put(out, 0, 4), put(out, eocd64, 8), put(out, 1, 4);
  // Fields filled with ones tell the reader to take the count, size and offset from the ZIP64
  // record. This is done for small n too, so every size goes through the same layout.
  put(out, 0x06054b50, 4), put(out, 0, 2), put(out, 0, 2), put(out, 0xffff, 2);
  put(out, 0xffff, 2), put(out, 0xffffffff, 4), put(out, 0xffffffff, 4), put(out, 0, 2);
  return out;
}

TEST_F(UnzipRefusalTest, MoreThanAHundredThousandEntries) {
  // One above the limit of 100000, the smallest count that must be refused.
  WriteFile(zip_, emptyEntriesZip(100001));
  EXPECT_EQ("更新包条目过多: 100001 个, 上限 100000 个", util::Unzip(zip_, dest_).message());
  // Looking at the parent shows that the refusal comes before any directory is made.
  EXPECT_FALSE(exists(tmp_ / "install"));
  // The same writer at a size libzip reads whole, so the refusal above is the count's alone.
  WriteFile(zip_, emptyEntriesZip(3));
  ASSERT_TRUE(util::Unzip(zip_, dest_).ok());
  EXPECT_EQ("", ReadFile(dest_ + "/f2"));
}

TEST_F(UnzipRefusalTest, UncompressedTotalMustLeaveTheReserveFree) {
  // 4 MiB of zeros compress to a few kilobytes: only the declared total reveals the bomb.
  const std::string zeros(4u << 20, '\0');
  ASSERT_NO_FATAL_FAILURE(
      makeZip(zip_, {unixFile("bomb.bin", zeros, 0644), unixFile("small.txt", "abc", 0644)}));
  const uint64_t total = zeros.size() + 3, reserve = 1u << 20;
  util::SetDiskReserveForTesting(reserve);
  struct Case {
    uint64_t available;
    bool refused;
  } cases[] = {
      {reserve + total - 1, true},
      {reserve, true},
      {0, true},
      {reserve + total, false},  // leaves exactly the reserve
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available);
    util::SetAvailableDiskForTesting(c.available);
    util::Status st = util::Unzip(zip_, dest_);
    if (c.refused) {
      // The shortfall is what the room beyond the reserve lacks.
      const uint64_t room = c.available > reserve ? c.available - reserve : 0;
      EXPECT_EQ(fmt::format("磁盘空间不足: 解压需要 {} 字节, 须保留 {} 字节空闲, 尚缺 {} 字节",
                            total, reserve, total - room),
                st.message());
      EXPECT_FALSE(exists(tmp_ / "install"));
    } else {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(zeros.size(), ReadFile(dest_ + "/bomb.bin").size());
    }
  }
}

// Modes come from code, not from the umask: with none at all the bits are still bounded.
TEST_F(UnzipRefusalTest, UnpackedModesAreBoundedWithoutAUmask) {
  // Set before the old files are made, so the umask takes nothing from their 0777 and 0666 and any
  // bits removed later were removed by the extraction.
  UmaskScope noMask(0);
  WriteFile(dest_ + "/old-exe", "old", 0777);
  WriteFile(dest_ + "/old-data", "old", 0666);
  ASSERT_NO_FATAL_FAILURE(makeZip(
      zip_,
      {unixFile("run", "x", 0777), unixFile("data", "x", 0666), unixFile("own", "x", 0700),
       unixFile("ro", "x", 0444), unixDir("open/", 0777), unixFile("made/f", "x", 0600),
       unixFile("old-exe", "new", 0644), unixFile("old-data", "new", 0755),
       Entry{"dos.txt", "d", ZIP_OPSYS_DOS, 0x20}, Entry{"dosdir", "", ZIP_OPSYS_DOS, 0x10}}));
  ASSERT_TRUE(util::Unzip(zip_, dest_).ok());
  struct Want {
    std::string rel;
    mode_t mode;
  } wants[] = {
      {"run", 0755},
      {"data", 0644},
      {"own", 0700},
      {"ro", 0444},
      {"open", 0755},
      {"made", 0755},
      {"made/f", 0600},
      {"dos.txt", 0644},
      {"dosdir", 0755},
      {"old-exe", 0755},  // an existing file keeps its bits, bounded like any
                          // other
      {"old-data", 0644},
  };
  // In every row the group and other write bits are gone: 0777 becomes 0755 and 0666 becomes 0644,
  // while 0700 and 0444 have none to lose. For old-data the starting point is its own 0666, not
  // the 0755 of the entry.
  for (const auto& w : wants) EXPECT_EQ(w.mode, ModeOf(dest_ + "/" + w.rel) & 07777) << w.rel;
}

}  // namespace
