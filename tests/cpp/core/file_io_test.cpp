#include "core/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>

#include "test_util.h"

namespace vdb {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;

TEST(FileIoTest, ReadWholeFileReadsRegularFilesOnly) {
  TempDir tmp;
  std::string out = "stale";
  EXPECT_EQ(file_io::read_whole_file(tmp / "missing", out), file_io::ReadStatus::OpenFailed);
  EXPECT_EQ(file_io::read_whole_file(tmp.path(), out), file_io::ReadStatus::OpenFailed);
  const std::string bytes(200000, '\x07');
  ASSERT_EQ(file_io::replace_file(tmp / "f", bytes), file_io::ReplaceStatus::Ok);
  EXPECT_EQ(file_io::read_whole_file(tmp / "f", out), file_io::ReadStatus::Ok);
  EXPECT_EQ(out, bytes);
}

TEST(FileIoTest, ReplaceFileSwapsTheWholeFileAndLeavesNoTemporary) {
  TempDir tmp;
  ASSERT_EQ(file_io::replace_file(tmp / "f", "old content"), file_io::ReplaceStatus::Ok);
  ASSERT_EQ(file_io::replace_file(tmp / "f", "new"), file_io::ReplaceStatus::Ok);
  EXPECT_EQ(read_bytes(tmp / "f"), "new");
  EXPECT_FALSE(fs::exists(tmp / "f.tmp"));
  EXPECT_EQ(file_io::replace_file(tmp / "no" / "f", "x"), file_io::ReplaceStatus::OpenFailed);
}

// Replacing a file atomically renamed a plain file over its target even when
// the target was a device: saving to /dev/full put a regular file in its place.
TEST(FileIoTest, DeviceTargetIsWrittenInPlaceNeverRenamedOver) {
  TempDir tmp;
  const fs::path full = tmp / "full";
  if (::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make a device node here";
  }
  EXPECT_EQ(file_io::replace_file(full, "bytes"), file_io::ReplaceStatus::WriteFailed);
  EXPECT_TRUE(fs::is_character_file(full));
  ASSERT_EQ(file_io::replace_file(tmp / "t", "x"), file_io::ReplaceStatus::Ok);
  fs::copy_file(tmp / "t", tmp / "t.tmp");
  EXPECT_FALSE(file_io::commit_replacement(tmp / "t.tmp", full));
  EXPECT_TRUE(fs::is_character_file(full));
  EXPECT_FALSE(fs::exists(tmp / "t.tmp"));
}

}  // namespace
}  // namespace vdb
