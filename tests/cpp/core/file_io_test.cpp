#include "core/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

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

TEST(FileIoTest, WritableFileKeepsTheOrderOfSmallAndLargePieces) {
  TempDir tmp;
  const fs::path path = tmp / "f";
  // A piece larger than the buffer goes past it: the small pieces before it
  // must reach the file first.
  const std::string large((1 << 20) + 17, 'L');
  std::string expected;
  {
    Result<file_io::WritableFile> f = file_io::WritableFile::open(path, file_io::WritableFile::Mode::Truncate);
    ASSERT_OK(f);
    for (const std::string& piece : {std::string("ab"), large, std::string("cd"), large}) {
      ASSERT_OK(f->append(piece));
      expected += piece;
    }
    ASSERT_OK(f->sync());
    ASSERT_OK(f->append("tail"));
    expected += "tail";
    ASSERT_OK(f->close());
    EXPECT_FALSE(f->is_open());
  }
  EXPECT_EQ(read_bytes(path), expected);
  {
    Result<file_io::WritableFile> f = file_io::WritableFile::open(path, file_io::WritableFile::Mode::Append);
    ASSERT_OK(f);
    ASSERT_OK(f->append("+more"));
    // Dropped without close: the destructor still writes the buffer out.
  }
  EXPECT_EQ(read_bytes(path), expected + "+more");
  {
    Result<file_io::WritableFile> f = file_io::WritableFile::open(path, file_io::WritableFile::Mode::Truncate);
    ASSERT_OK(f);
  }
  EXPECT_EQ(read_bytes(path), "");
}

TEST(FileIoTest, WritableFileReportsTheStepThePathAndTheReason) {
  TempDir tmp;
  const fs::path missing = tmp / "no" / "f";
  EXPECT_ERROR(file_io::WritableFile::open(missing, file_io::WritableFile::Mode::Append),
               ErrorCode::IoError, "open " + missing.string() + ": No such file or directory");
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Result<file_io::WritableFile> f = file_io::WritableFile::open("/dev/full", file_io::WritableFile::Mode::Truncate);
  ASSERT_OK(f);
  // The small piece waits in the buffer; the flush is where the disk is full.
  ASSERT_OK(f->append("x"));
  EXPECT_ERROR(f->flush(), ErrorCode::IoError, "write /dev/full: No space left on device");
  EXPECT_ERROR(f->append(std::string((1 << 20) + 1, 'y')), ErrorCode::IoError,
               "write /dev/full: No space left on device");
  ASSERT_OK(f->append("z"));
  EXPECT_ERROR(f->close(), ErrorCode::IoError, "write /dev/full: No space left on device");
}

TEST(FileIoTest, ReplacementFileChangesTheTargetOnlyAtCommit) {
  TempDir tmp;
  const fs::path target = tmp / "f";
  ASSERT_EQ(file_io::replace_file(target, "old"), file_io::ReplaceStatus::Ok);
  {
    Result<file_io::ReplacementFile> r = file_io::ReplacementFile::open(target);
    ASSERT_OK(r);
    ASSERT_OK(r->append("half"));
    // Dropped before commit: the old file stays, the temporary goes.
  }
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_FALSE(fs::exists(tmp / "f.tmp"));

  Result<file_io::ReplacementFile> r = file_io::ReplacementFile::open(target);
  ASSERT_OK(r);
  ASSERT_OK(r->append("new "));
  ASSERT_OK(r->append(std::string(3 << 20, 'n')));
  EXPECT_EQ(read_bytes(target), "old");
  ASSERT_OK(r->commit());
  EXPECT_EQ(read_bytes(target), "new " + std::string(3 << 20, 'n'));
  EXPECT_FALSE(fs::exists(tmp / "f.tmp"));

  const fs::path nowhere = tmp / "no" / "f";
  EXPECT_ERROR(file_io::ReplacementFile::open(nowhere), ErrorCode::IoError,
               "open " + nowhere.string() + ".tmp: No such file or directory");
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // A device is written in place and never renamed over.
  Result<file_io::ReplacementFile> device = file_io::ReplacementFile::open("/dev/full");
  ASSERT_OK(device);
  ASSERT_OK(device->append("x"));
  EXPECT_ERROR(device->commit(), ErrorCode::IoError, "write /dev/full: No space left on device");
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST(FileIoTest, StreamBufferReadsTheWholeFileAcrossItsBuffer) {
  TempDir tmp;
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "line " + std::to_string(i) + "\n";  // ~260 KB
  ASSERT_EQ(file_io::replace_file(tmp / "f", text), file_io::ReplaceStatus::Ok);
  Result<file_io::SequentialFile> file = file_io::SequentialFile::open(tmp / "f");
  ASSERT_OK(file);
  EXPECT_EQ(file->size(), text.size());
  file_io::FileStreamBuffer buffer(std::move(file).value());
  std::istream in(&buffer);
  std::string back;
  for (std::string line; std::getline(in, line);) back += line + "\n";
  EXPECT_EQ(back, text);
  EXPECT_FALSE(buffer.failed());
  EXPECT_ERROR(file_io::SequentialFile::open(tmp.path()), ErrorCode::IoError,
               "open " + tmp.path().string() + ": not a regular file");
}

TEST(FileIoTest, LineReaderSplitsAsGetlineDoes) {
  for (const std::string text : {"", "\n", "a", "a\n", "a\nb", "a\n\nb\n", "\n\n", "x\r\ny\n\n\nz"}) {
    std::vector<std::string> expected;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) expected.push_back(line);
    std::vector<std::string> got;
    file_io::LineReader reader(text);
    for (std::string_view line; reader.next(line);) got.emplace_back(line);
    EXPECT_EQ(got, expected) << "text: " << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace vdb
