#include "database/write_ahead_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crc32c.h"
#include "database/database_test_util.h"
#include "storage/metadata_store.h"
#include "test_util.h"

namespace vdb {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::seeded_vector;
using testing::TempDir;
using testing::write_bytes;
using wal_file::RecordType;

TEST(Crc32cTest, MatchesTheStandardCheckValue) {
  EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c("", 0), 0u);
  // Continuing over a split gives the CRC of the whole.
  EXPECT_EQ(crc32c("6789", 4, crc32c("12345", 5)), 0xE3069283u);
}

class WriteAheadLogTest : public ::testing::Test {
 protected:
  fs::path path() const { return tmp_ / "wal.log"; }

  Metadata full_record(uint64_t id) const {
    Metadata m;
    m.id = id;
    m.type = DocumentType::WeeklyRundown;
    m.date = "2025-03-14";
    m.source_file = "a/b.md";
    m.asset = "GOLD";
    m.bias = "BULLISH";
    m.content_hash = std::string("\xff\x00zz", 4);  // any bytes survive
    m.gold_price = 2650.5f;
    m.yield_10y = 0.1f;
    m.created_at = -5;
    m.updated_at = 1735689600000;
    return m;
  }

  // The records of the file, as lines naming type, id, vector seed check and
  // metadata line.
  std::vector<std::string> replayed(uint64_t* valid_bytes) const {
    std::vector<std::string> out;
    Status s = WriteAheadLog::replay(
        path(), 8,
        [&](const WalRecord& r) {
          std::string line = std::to_string(static_cast<int>(r.type)) + " " + std::to_string(r.id);
          if (r.type == RecordType::Add) line += r.vector.data == seeded_vector(r.id).data ? " v" : " ?";
          if (r.type != RecordType::Remove) {
            line += " " + MetadataStore::format_line(r.metadata) + " " + r.metadata.content_hash;
          }
          out.push_back(line);
          return ok_status();
        },
        valid_bytes);
    EXPECT_TRUE(s.ok()) << s.error().message;
    return out;
  }

  // Writes add 1, update 1, remove 1, add 2; returns the size after each.
  std::vector<uint64_t> write_four() {
    WriteAheadLog log(path(), false);
    std::vector<uint64_t> ends;
    EXPECT_OK(log.append_add(1, seeded_vector(1), full_record(1)));
    ends.push_back(log.size());
    Metadata changed = full_record(1);
    changed.asset = "SILVER";
    changed.gold_price.reset();
    EXPECT_OK(log.append_update(changed));
    ends.push_back(log.size());
    EXPECT_OK(log.append_remove(1));
    ends.push_back(log.size());
    EXPECT_OK(log.append_add(2, seeded_vector(2), Metadata{}));
    ends.push_back(log.size());
    return ends;
  }

  TempDir tmp_;
};

TEST_F(WriteAheadLogTest, RecordsComeBackInOrderWithEveryField) {
  uint64_t valid = 0;
  EXPECT_TRUE(replayed(&valid).empty());  // no file yet
  const std::vector<uint64_t> ends = write_four();
  EXPECT_EQ(read_bytes(path()).substr(0, 8), std::string("VWAL\x01\x00\x00\x00", 8));
  const std::vector<std::string> records = replayed(&valid);
  EXPECT_EQ(valid, ends.back());
  const Metadata first = full_record(1);
  Metadata changed = first;
  changed.asset = "SILVER";
  changed.gold_price.reset();
  Metadata second;
  second.id = 2;
  const std::string hash = first.content_hash;
  EXPECT_EQ(records, (std::vector<std::string>{
                         "1 1 v " + MetadataStore::format_line(first) + " " + hash,
                         "3 1 " + MetadataStore::format_line(changed) + " " + hash,
                         "2 1",
                         "1 2 v " + MetadataStore::format_line(second) + " ",
                     }));
}

// A crash in the middle of an append leaves a torn or garbled last record:
// it is ignored, the records before it replay, and appends after reopening
// follow the good records.
TEST_F(WriteAheadLogTest, DamagedLastRecordIsIgnoredAndCutOff) {
  const std::vector<uint64_t> ends = write_four();
  const std::string whole = read_bytes(path());
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = whole;
  flipped[ends[2] + 20] ^= 0x40;  // inside the last record's vector
  std::string huge_length = whole;
  const uint32_t length = 0xFFFFFFF0u;
  std::memcpy(huge_length.data() + ends[2] + 4, &length, 4);
  std::vector<Case> cases = {{"flipped bit", flipped}, {"huge length", huge_length}};
  for (uint64_t cut : {ends[2] + 1, ends[2] + 9, ends[2] + 40, ends[3] - 1}) {
    cases.push_back({"cut", whole.substr(0, cut)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.bytes.size()));
    write_bytes(path(), c.bytes);
    uint64_t valid = 0;
    EXPECT_EQ(replayed(&valid).size(), 3u);
    EXPECT_EQ(valid, ends[2]);
    WriteAheadLog log(path(), true);
    ASSERT_OK(log.open_existing(valid));
    ASSERT_OK(log.append_remove(9));
    EXPECT_EQ(replayed(&valid).back(), "2 9");
    EXPECT_EQ(valid, ends[2] + 17);
  }
  // A header cut short is an empty log; clear() keeps only the header.
  write_bytes(path(), whole.substr(0, 5));
  uint64_t valid = 0;
  EXPECT_TRUE(replayed(&valid).empty());
  WriteAheadLog log(path(), false);
  ASSERT_OK(log.open_existing(valid));
  ASSERT_OK(log.append_remove(3));
  ASSERT_OK(log.clear());
  EXPECT_EQ(read_bytes(path()), std::string("VWAL\x01\x00\x00\x00", 8));
  // A file that is not a log is refused.
  write_bytes(path(), "not a log file");
  EXPECT_ERROR(WriteAheadLog::replay(path(), 8, [](const WalRecord&) { return ok_status(); }, &valid),
               ErrorCode::IoError, "Invalid log file");
}

// A change refused halfway is cut out of the log, so that a crash before
// the next sync does not replay it; later appends follow the kept records.
TEST_F(WriteAheadLogTest, CutBackDropsTheRecordsSinceTheMark) {
  WriteAheadLog log(path(), false);
  ASSERT_OK(log.cut_back(0));  // nothing written yet: nothing to cut
  const uint64_t empty = log.size();
  ASSERT_OK(log.append_add(1, seeded_vector(1), full_record(1)));
  const uint64_t mark = log.size();
  ASSERT_OK(log.append_add(2, seeded_vector(2), Metadata{}));
  ASSERT_OK(log.append_remove(1));
  ASSERT_OK(log.cut_back(mark));
  EXPECT_EQ(log.size(), mark);
  ASSERT_OK(log.cut_back(mark + 100));  // beyond the end: nothing changes
  ASSERT_OK(log.append_remove(7));
  uint64_t valid = 0;
  const std::vector<std::string> records = replayed(&valid);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].substr(0, 6), "1 1 v ");
  EXPECT_EQ(records[1], "2 7");
  EXPECT_EQ(valid, log.size());
  // A mark from before the file existed keeps the header.
  ASSERT_OK(log.cut_back(empty));
  EXPECT_EQ(read_bytes(path()), std::string("VWAL\x01\x00\x00\x00", 8));
}

// A record above the reader's limit was written all the same; replay took
// it for damage and dropped it and every record after it.
TEST_F(WriteAheadLogTest, RecordTooLargeToReplayIsRefused) {
  WriteAheadLog log(path(), false);
  ASSERT_OK(log.append_remove(1));
  const uint64_t before = log.size();
  Metadata huge;
  huge.source_file.assign(wal_file::kMaxPayload + 1, 'x');
  EXPECT_ERROR(log.append_update(huge), ErrorCode::InvalidArgument, "Log record too large");
  EXPECT_EQ(log.size(), before);
  ASSERT_OK(log.append_remove(2));
  uint64_t valid = 0;
  EXPECT_EQ(replayed(&valid), (std::vector<std::string>{"2 1", "2 2"}));
}

TEST_F(WriteAheadLogTest, AFullDiskFailsTheAppend) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  WriteAheadLog log("/dev/full", false);
  EXPECT_ERROR(log.append_remove(1), ErrorCode::IoError,
               "Failed to write log file: /dev/full: No space left on device");
}

}  // namespace
}  // namespace vdb
