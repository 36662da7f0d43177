/*
 * Exercises MemoryMappedFile's three ways of opening a file (read-only, create-and-truncate for
 * writing, and shared writing over an existing file) along with resize, sync, close and moves.
 * Each test checks the state visible after every call: data, fd, file_size, mapped_size, writable
 * and path. Failed opens leave no descriptor or mapping behind. Growth rounds up to whole pages,
 * while a request at or below the current size changes nothing. Written bytes reach the file
 * through sync, close, move assignment or the destructor.
 */
#include "storage/memory_mapped_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace vdb {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// A default object has no descriptor (-1), no mapping and is not writable, yet sync on it still
// succeeds, so callers need not check whether anything is open first.
TEST(MemoryMappedFileTest, DefaultObjectIsEmpty) {
  MemoryMappedFile f;
  EXPECT_EQ(f.data(), nullptr);
  EXPECT_EQ(f.file_size(), 0u);
  EXPECT_EQ(f.mapped_size(), 0u);
  EXPECT_FALSE(f.writable());
  EXPECT_EQ(f.fd(), -1);
  EXPECT_OK(f.sync());
}

// An empty file is not mapped and its descriptor is not kept, so fd reads -1 afterwards.
TEST(MemoryMappedFileTest, OpenReadOfEmptyFileMapsNothing) {
  TempDir dir;
  write_bytes(dir / "empty", "");
  MemoryMappedFile f;
  ASSERT_OK(f.open_read(dir / "empty"));
  EXPECT_EQ(f.data(), nullptr);
  EXPECT_EQ(f.file_size(), 0u);
  EXPECT_EQ(f.fd(), -1);
}

TEST(MemoryMappedFileTest, OpenReadMapsContentReadOnly) {
  TempDir dir;
  write_bytes(dir / "f", "hello");
  MemoryMappedFile f;
  ASSERT_OK(f.open_read(dir / "f"));
  ASSERT_NE(f.data(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()), 5), "hello");
  EXPECT_EQ(f.file_size(), 5u);
  EXPECT_EQ(f.mapped_size(), 5u);
  EXPECT_FALSE(f.writable());
  EXPECT_NE(f.fd(), -1);
  EXPECT_EQ(f.path(), dir / "f");
  // Flushing a read-only mapping is a no-op; growing it is refused and the
  // mapping stays readable.
  EXPECT_OK(f.sync());
  // The pointer is saved so the refused resize can be shown not to have remapped anything.
  const uint8_t* before = f.data();
  EXPECT_ERROR(f.resize(1 << 20), ErrorCode::IoError, "Cannot resize read-only mapping");
  EXPECT_EQ(f.data(), before);
  EXPECT_EQ(f.mapped_size(), 5u);
  EXPECT_EQ(f.data()[4], 'o');
}

// Each failure message names the path, and path() keeps the attempted path even though the open
// failed.
TEST(MemoryMappedFileTest, OpenFailuresReportPathAndLeaveNothingOpen) {
  TempDir dir;
  const fs::path missing = dir / "missing.bin";
  const fs::path a_dir = dir / "sub";
  fs::create_directories(a_dir);

  MemoryMappedFile f;
  EXPECT_ERROR(f.open_read(missing), ErrorCode::IoError, "File does not exist: " + missing.string());
  EXPECT_EQ(f.data(), nullptr);
  EXPECT_EQ(f.fd(), -1);
  EXPECT_EQ(f.path(), missing);

  EXPECT_ERROR(f.open_existing(missing), ErrorCode::IoError,
               "File does not exist: " + missing.string());
  // A directory passes the existence check, but open_existing cannot open it for writing, which
  // gives the second message.
  EXPECT_ERROR(f.open_existing(a_dir), ErrorCode::IoError, "Failed to open file: " + a_dir.string());
  EXPECT_EQ(f.fd(), -1);

  // A directory opens for reading but cannot be mapped.
  EXPECT_ERROR(f.open_read(a_dir), ErrorCode::IoError, "Failed to mmap file");
  EXPECT_EQ(f.data(), nullptr);
  EXPECT_EQ(f.fd(), -1);

  // Creating a file over a directory fails; writable reads true afterwards while fd and
  // mapped_size stay empty.
  EXPECT_ERROR(f.open_write(a_dir, 100), ErrorCode::IoError,
               "Failed to create file: " + a_dir.string());
  EXPECT_TRUE(f.writable());
  EXPECT_EQ(f.fd(), -1);
  EXPECT_EQ(f.mapped_size(), 0u);

  // A character device opens but cannot be sized.
  EXPECT_ERROR(f.open_write("/dev/null", 100), ErrorCode::IoError, "Failed to set file size");
  EXPECT_EQ(f.fd(), -1);
}

// Old content is discarded: the 9000-byte file becomes exactly 5001 zero bytes, so open_write does
// not round up to whole pages the way resize does. file_size stays 0 for a file opened this way,
// while mapped_size holds the requested size.
TEST(MemoryMappedFileTest, OpenWriteTruncatesToExactZeroedSizeAndCreatesParents) {
  TempDir dir;
  write_bytes(dir / "old.bin", std::string(9000, 'x'));
  MemoryMappedFile f;
  ASSERT_OK(f.open_write(dir / "old.bin", 5001));
  EXPECT_TRUE(f.writable());
  EXPECT_EQ(f.mapped_size(), 5001u);
  EXPECT_EQ(f.file_size(), 0u);
  f.close();
  EXPECT_EQ(read_bytes(dir / "old.bin"), std::string(5001, '\0'));

  const fs::path deep = dir / "a" / "b" / "c" / "file.bin";
  // Missing parent directories are created on the way, three levels deep here.
  ASSERT_OK(f.open_write(deep, 10));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_EQ(fs::file_size(deep), 10u);
}

// Parent creation goes through std::filesystem, so a regular file in the middle of the path
// surfaces as a thrown fs::filesystem_error rather than as an error status.
TEST(MemoryMappedFileTest, OpenWriteThrowsWhenParentCannotBeCreated) {
  TempDir dir;
  write_bytes(dir / "plain", "x");
  MemoryMappedFile f;
  EXPECT_THROW((void)f.open_write(dir / "plain" / "sub" / "f.bin", 10), fs::filesystem_error);
}

// Marker bytes at both ends of the 20480064-byte first mapping show that growth keeps content in
// place.
TEST(MemoryMappedFileTest, ResizeGrowsToWholePagesAndKeepsBytes) {
  TempDir dir;
  const fs::path p = dir / "v.bin";
  MemoryMappedFile f;
  ASSERT_OK(f.open_write(p, 20480064));
  std::memcpy(f.data(), "head", 4);
  std::memcpy(f.data() + 20480060, "tail", 4);

  const uint8_t* before = f.data();
  // Requests at or below the mapped size are no-ops: the pointer and the unaligned size 20480064
  // stay unchanged, so resize never shrinks.
  ASSERT_OK(f.resize(20480064));
  ASSERT_OK(f.resize(100));
  EXPECT_EQ(f.data(), before);
  EXPECT_EQ(f.mapped_size(), 20480064u);

  // 40960064 is 10000 pages of 4096 bytes plus 64, so it rounds up to 10001 pages, 40964096 bytes,
  // for both the mapping and the file.
  ASSERT_OK(f.resize(40960064));
  EXPECT_EQ(f.mapped_size(), 40964096u);
  EXPECT_EQ(fs::file_size(p), 40964096u);
  EXPECT_EQ(std::memcmp(f.data(), "head", 4), 0);
  EXPECT_EQ(std::memcmp(f.data() + 20480060, "tail", 4), 0);
  // The last four bytes of the grown mapping are written and synced, then read back through the
  // file rather than through the mapping.
  std::memcpy(f.data() + 40964092, "end!", 4);
  ASSERT_OK(f.sync());
  const std::string bytes = read_bytes(p);
  EXPECT_EQ(bytes.substr(40964092), "end!");
  EXPECT_EQ(bytes.substr(20480060, 4), "tail");
}

// Growth to 2^63 bytes or to the largest uint64_t fails at the file extension step. The old
// 4096-byte mapping keeps its bytes, takes new writes and can still grow afterwards.
TEST(MemoryMappedFileTest, FailedGrowthKeepsTheMappingUsable) {
  TempDir dir;
  MemoryMappedFile f;
  ASSERT_OK(f.open_write(dir / "v.bin", 4096));
  f.data()[7] = 42;
  EXPECT_ERROR(f.resize(uint64_t{1} << 63), ErrorCode::IoError, "Failed to extend file");
  EXPECT_ERROR(f.resize(~uint64_t{0}), ErrorCode::IoError, "Failed to extend file");
  ASSERT_NE(f.data(), nullptr);
  EXPECT_EQ(f.mapped_size(), 4096u);
  EXPECT_EQ(f.data()[7], 42);
  f.data()[8] = 43;
  ASSERT_OK(f.resize(8192));
  EXPECT_EQ(f.data()[8], 43);
}

// open_existing maps the file shared and writable at its current size, so writes through the
// mapping reach the file; resize(5000) rounds up to two pages, 8192, and extends the file to
// match.
TEST(MemoryMappedFileTest, OpenExistingMapsSharedWithoutTruncating) {
  TempDir dir;
  const fs::path p = dir / "v.bin";
  write_bytes(p, "abcdefgh");
  MemoryMappedFile f;
  ASSERT_OK(f.open_existing(p));
  EXPECT_TRUE(f.writable());
  EXPECT_EQ(f.file_size(), 8u);
  EXPECT_EQ(f.mapped_size(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()), 8), "abcdefgh");
  f.data()[0] = 'X';
  ASSERT_OK(f.resize(5000));
  EXPECT_EQ(f.mapped_size(), 8192u);
  EXPECT_EQ(f.data()[1], 'b');
  f.close();
  const std::string bytes = read_bytes(p);
  EXPECT_EQ(bytes.size(), 8192u);
  EXPECT_EQ(bytes.substr(0, 8), "Xbcdefgh");

  // An empty file opens with nothing mapped; growing maps it.
  write_bytes(dir / "empty", "");
  ASSERT_OK(f.open_existing(dir / "empty"));
  EXPECT_EQ(f.data(), nullptr);
  // Unlike open_read on an empty file, the descriptor stays open, so the later resize(10) can
  // extend the file and map one page of 4096 bytes.
  EXPECT_NE(f.fd(), -1);
  ASSERT_OK(f.resize(10));
  ASSERT_NE(f.data(), nullptr);
  EXPECT_EQ(f.mapped_size(), 4096u);
}

// close releases the mapping and the descriptor but keeps path and the writable flag; sync
// afterwards succeeds with nothing to flush.
TEST(MemoryMappedFileTest, CloseKeepsPathAndWritable) {
  TempDir dir;
  MemoryMappedFile f;
  ASSERT_OK(f.open_write(dir / "v.bin", 64));
  f.close();
  EXPECT_EQ(f.data(), nullptr);
  EXPECT_EQ(f.fd(), -1);
  EXPECT_EQ(f.mapped_size(), 0u);
  EXPECT_TRUE(f.writable());
  EXPECT_EQ(f.path(), dir / "v.bin");
  EXPECT_OK(f.sync());
}

// A moved-from object is reset completely, including path and writable, so closing or destroying
// it touches no file.
TEST(MemoryMappedFileTest, MovesLeaveAnEmptySource) {
  TempDir dir;
  const fs::path p = dir / "v.bin";
  MemoryMappedFile a;
  ASSERT_OK(a.open_write(p, 4096));
  a.data()[0] = 'A';
  const uint8_t* mapping = a.data();

  MemoryMappedFile b(std::move(a));
  EXPECT_EQ(b.data(), mapping);
  EXPECT_TRUE(b.writable());
  EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.fd(), -1);
  EXPECT_EQ(a.mapped_size(), 0u);
  EXPECT_FALSE(a.writable());
  EXPECT_TRUE(a.path().empty());
  a.close();  // touches nothing

  MemoryMappedFile c;
  ASSERT_OK(c.open_write(dir / "other.bin", 4096));
  c.data()[0] = 'C';
  c = std::move(b);  // flushes and releases other.bin first
  EXPECT_EQ(read_bytes(dir / "other.bin")[0], 'C');
  EXPECT_EQ(c.data(), mapping);
  EXPECT_EQ(b.fd(), -1);  // NOLINT(bugprone-use-after-move)
  c.data()[1] = 'B';
  { MemoryMappedFile sink(std::move(c)); }
  // The sink's destructor has already flushed the byte written through c, so the file holds both
  // 'A' from before the moves and 'B' from after.
  const std::string bytes = read_bytes(p);
  EXPECT_EQ(bytes.substr(0, 2), "AB");
}

}  // namespace
}  // namespace vdb
