/*
 * Tests VectorStore, which keeps float vectors of one dimension in slots of the file vectors.bin
 * under the configured directory: a 64-byte header, then capacity slots of dimension*4 bytes each.
 * Each test opens a store with init or init_writable, drives add, remove, get, compact and sync,
 * and then usually reads the file back directly, decoding header fields with field<T> at fixed
 * offsets. The cases cover slot order and free-slot reuse, doubling growth, header checks on
 * reopen, failures under a file-size limit or on a full tmpfs, residency and disk-block use,
 * moves, and a loop over mutated files. Most file reads come after a sync call.
 */
#include "storage/vector_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_util.h"
#include "test_util.h"

namespace vdb {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Copies sizeof(T) bytes starting at offset into a T; memcpy avoids misaligned reads. Nothing
// checks bounds, so offset+sizeof(T) must lie within bytes.
template <typename T>
T field(const std::string& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

// A vector whose every float encodes its seed, so slots can be told apart.
Vector make_vector(uint32_t dim, float seed) {
  Vector v(dim);
  // Seed 3 with dim 8 gives 3.000, 3.001, ..., 3.007, so vectors with different seeds never match.
  for (uint32_t i = 0; i < dim; ++i) v[i] = seed + static_cast<float>(i) * 0.001f;
  return v;
}

class VectorStoreTest : public ::testing::Test {
 protected:
  // The defaults give 32-byte slots (8 floats) and a 16-slot file.
  VectorStoreConfig config(uint32_t dim = 8, uint64_t capacity = 16) const {
    VectorStoreConfig c;
    c.directory = dir_.path() / "db";
    c.dimension = dim;
    c.initial_capacity = capacity;
    return c;
  }
  fs::path file() const { return dir_.path() / "db" / "vectors.bin"; }

  // The floats of one slot as they are in the file.
  std::vector<float> slot_in_file(uint64_t slot, uint32_t dim) const {
    const std::string bytes = read_bytes(file());
    std::vector<float> out(dim);
    // Slot k starts after the 64-byte header at 64 + k*dim*4; slot 2 at dim 8 starts at byte 128.
    // The slot must lie inside the file.
    std::memcpy(out.data(), bytes.data() + 64 + slot * dim * 4, dim * 4);
    return out;
  }

  TempDir dir_;
};

TEST_F(VectorStoreTest, NewDefaultStoreWritesTheHeader) {
  VectorStoreConfig c;
  c.directory = dir_.path() / "db";
  VectorStore store(c);
  ASSERT_OK(store.init());
  EXPECT_TRUE(store.writable());
  // Default capacity 10000 with dimension 512 (read back at offset 8) gives 10000 slots of 2048
  // bytes; with no ids held, memory_usage is exactly the slot bytes.
  EXPECT_EQ(store.capacity(), 10000u);
  EXPECT_EQ(store.memory_usage(), 10000u * 2048u);
  ASSERT_OK(store.sync());

  const std::string bytes = read_bytes(file());
  // 64 header bytes plus 10000 * 2048 = 20,480,064.
  ASSERT_EQ(bytes.size(), 20480064u);
  // The first eight bytes must match this fixed prefix.
  const unsigned char head[8] = {0x56, 0x44, 0x42, 0x00, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(bytes.data(), head, 8), 0);
  EXPECT_EQ(field<uint32_t>(bytes, 8), 512u);
  EXPECT_EQ(field<uint32_t>(bytes, 12), 0u);
  // Offset 16 holds the live vector count and offset 24 the capacity.
  EXPECT_EQ(field<uint64_t>(bytes, 16), 0u);
  EXPECT_EQ(field<uint64_t>(bytes, 24), 10000u);
  EXPECT_EQ(field<uint64_t>(bytes, 32), 0xFFFFFFFFFFFFFFFFull);
  // Bytes 40 to 63 of the header and every slot byte start as zero.
  EXPECT_EQ(bytes.substr(40, 24), std::string(24, '\0'));
  EXPECT_EQ(bytes.find_first_not_of('\0', 64), std::string::npos);
}

// The first adds take slots 0, 1, 2 in call order, whatever their ids.
TEST_F(VectorStoreTest, AddFillsSlotsInOrderAndReusesLastFreedFirst) {
  VectorStore store(config());
  ASSERT_OK(store.init());
  const Vector v7 = make_vector(8, 7), v3 = make_vector(8, 3), v9 = make_vector(8, 9);
  ASSERT_OK(store.add(7, v7));
  ASSERT_OK(store.add(3, v3));
  ASSERT_OK(store.add(9, v9));
  ASSERT_OK(store.sync());
  EXPECT_EQ(slot_in_file(0, 8), v7.data);
  EXPECT_EQ(slot_in_file(1, 8), v3.data);
  EXPECT_EQ(slot_in_file(2, 8), v9.data);
  EXPECT_EQ(field<uint64_t>(read_bytes(file()), 16), 3u);
  EXPECT_EQ(store.size(), 3u);
  EXPECT_TRUE(store.contains(3));
  auto got = store.get(9);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Vector(*got).data, v9.data);

  // Free slot 1 then slot 2: the next adds take 2, then 1.
  ASSERT_OK(store.remove(3));
  ASSERT_OK(store.remove(9));
  EXPECT_FALSE(store.contains(3));
  EXPECT_FALSE(store.get(3).has_value());
  // The count at offset 16 drops to 1 in the file with no sync in between.
  EXPECT_EQ(field<uint64_t>(read_bytes(file()), 16), 1u);
  const Vector a = make_vector(8, 100), b = make_vector(8, 200);
  ASSERT_OK(store.add(100, a));
  ASSERT_OK(store.add(200, b));
  ASSERT_OK(store.sync());
  EXPECT_EQ(slot_in_file(2, 8), a.data);
  EXPECT_EQ(slot_in_file(1, 8), b.data);
  // 16 slots of 32 bytes plus 16 bytes for each of the 3 held ids: 512 + 48 = 560.
  EXPECT_EQ(store.memory_usage(), 16u * 32u + 3u * 16u);
}

// Each failing call must leave the store as it was: the duplicate add keeps the first vector, and
// size stays 1.
TEST_F(VectorStoreTest, AddAndRemoveErrors) {
  VectorStore store(config(512));
  ASSERT_OK(store.init());
  EXPECT_ERROR(store.add(1, Vector(511)), ErrorCode::DimensionMismatch,
               "Expected dimension 512 but got 511");
  const Vector first = make_vector(512, 1);
  ASSERT_OK(store.add(1, first));
  EXPECT_ERROR(store.add(1, make_vector(512, 2)), ErrorCode::DuplicateId, "Vector ID already exists");
  EXPECT_EQ(Vector(*store.get(1)).data, first.data);
  EXPECT_ERROR(store.remove(2), ErrorCode::NotFound, "Vector ID not found");
  EXPECT_EQ(store.size(), 1u);
}

// 10000 adds fill the default capacity exactly without growing; only the 10001st add doubles it to
// 20000.
TEST_F(VectorStoreTest, TheAddPastCapacityDoublesTheFile) {
  VectorStoreConfig c;
  c.directory = dir_.path() / "db";
  VectorStore store(c);
  ASSERT_OK(store.init());
  Vector v(512);
  for (uint64_t id = 1; id <= 10000; ++id) {
    v[0] = static_cast<float>(id);
    ASSERT_OK(store.add(id, v));
  }
  EXPECT_EQ(store.capacity(), 10000u);
  v[0] = 10001.0f;
  ASSERT_OK(store.add(10001, v));
  EXPECT_EQ(store.capacity(), 20000u);
  ASSERT_OK(store.sync());
  const std::string bytes = read_bytes(file());
  // 64 + 20000 * 2048 = 40,964,096 bytes.
  EXPECT_EQ(bytes.size(), 40964096u);
  EXPECT_EQ(field<uint64_t>(bytes, 24), 20000u);
  EXPECT_EQ(field<uint64_t>(bytes, 16), 10001u);
  // Id s+1 went into slot s, so each slot's first float is s+1; slot 10000 is the first slot past
  // the old capacity.
  for (uint64_t slot : {0u, 4999u, 9999u, 10000u}) {
    EXPECT_EQ(field<float>(bytes, 64 + slot * 2048), static_cast<float>(slot + 1));
  }
}

// Slots 1 and 3 are freed. compact handles the higher free slot 3 first, filling it from slot 4,
// and then fills slot 1 from slot 3, which leaves an old copy in slot 3.
TEST_F(VectorStoreTest, CompactWalksHighestFreeSlotFirst) {
  VectorStore store(config());
  ASSERT_OK(store.init());
  std::vector<Vector> vs;
  for (uint64_t id = 0; id < 5; ++id) {
    vs.push_back(make_vector(8, static_cast<float>(10 + id)));
    ASSERT_OK(store.add(10 + id, vs.back()));
  }
  ASSERT_OK(store.remove(11));  // slot 1
  ASSERT_OK(store.remove(13));  // slot 3
  ASSERT_OK(store.compact());
  ASSERT_OK(store.sync());
  // Slot 4's vector went to slot 3 and then on to slot 1.
  EXPECT_EQ(slot_in_file(0, 8), vs[0].data);
  EXPECT_EQ(slot_in_file(1, 8), vs[4].data);
  EXPECT_EQ(slot_in_file(2, 8), vs[2].data);
  EXPECT_EQ(slot_in_file(3, 8), vs[4].data);
  EXPECT_EQ(Vector(*store.get(14)).data, vs[4].data);
  EXPECT_EQ(Vector(*store.get(12)).data, vs[2].data);
  const Vector next = make_vector(8, 99);
  // Three vectors now sit in slots 0 to 2, so the next add takes slot 3 and overwrites the
  // leftover copy.
  ASSERT_OK(store.add(99, next));
  ASSERT_OK(store.sync());
  EXPECT_EQ(slot_in_file(3, 8), next.data);
  EXPECT_OK(store.compact());  // nothing freed: no change
}

TEST_F(VectorStoreTest, ReopenRejectsBadHeaders) {
  {
    VectorStore store(config(384));
    ASSERT_OK(store.init());
  }
  // The header still records 384 from the first store, so a 512 config fails in both modes.
  VectorStore wrong_dim(config(512));
  EXPECT_ERROR(wrong_dim.init(), ErrorCode::DimensionMismatch,
               "Dimension mismatch: file has 384 but config has 512");
  EXPECT_ERROR(wrong_dim.init_writable(), ErrorCode::DimensionMismatch,
               "Dimension mismatch: file has 384 but config has 512");

  // Each case swaps in a damaged file: a changed first byte, byte 4 set to 2, files cut below 64
  // bytes, and an empty file. Both modes must fail with IoError and leave the bytes as they were.
  const std::string bytes = read_bytes(file());
  std::string bad_magic = bytes;
  bad_magic[0] = 'X';
  std::string version_2 = bytes;
  version_2[4] = 2;
  const struct {
    std::string content;
    const char* message;
  } cases[] = {
      {bad_magic, "Invalid vectors file magic"},
      {version_2, "Unsupported vectors file version"},
      {bytes.substr(0, 10), "Vectors file too small"},
      {bytes.substr(0, 63), "Vectors file too small"},
      {"", "Vectors file too small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    write_bytes(file(), c.content);
    VectorStore store(config(384));
    EXPECT_ERROR(store.init(), ErrorCode::IoError, c.message);
    EXPECT_ERROR(store.init_writable(), ErrorCode::IoError, c.message);
    EXPECT_EQ(read_bytes(file()), c.content);
  }
}

// A read-only init maps the file but learns no ids from it, so stored vectors cannot be seen.
// remove reports NotFound, add is refused, compact and sync succeed without writing, and
// memory_usage counts only the slots.
TEST_F(VectorStoreTest, ReadOnlyReopenKnowsNoIdsAndRefusesAdds) {
  {
    VectorStore store(config());
    ASSERT_OK(store.init());
    ASSERT_OK(store.add(1, make_vector(8, 1)));
  }
  const std::string before = read_bytes(file());
  VectorStore store(config());
  ASSERT_OK(store.init());
  EXPECT_FALSE(store.writable());
  EXPECT_EQ(store.capacity(), 16u);
  EXPECT_FALSE(store.contains(1));
  EXPECT_FALSE(store.get(1).has_value());
  EXPECT_TRUE(store.all_ids().empty());
  EXPECT_ERROR(store.remove(1), ErrorCode::NotFound, "Vector ID not found");
  EXPECT_OK(store.compact());
  EXPECT_OK(store.sync());
  EXPECT_EQ(store.memory_usage(), 16u * 32u);
  EXPECT_ERROR(store.add(2, make_vector(8, 2)), ErrorCode::IoError, "Vectors file is read-only");
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(read_bytes(file()), before);
}

// A writable reopen also starts with no ids but takes capacity 4 from the header. Re-adding the
// same three vectors puts them back in slots 0 to 2, whose bytes are kept for comparison after
// growth.
TEST_F(VectorStoreTest, WritableReopenRefilledByAddsAcceptsAddsAndRemoves) {
  std::vector<Vector> live;
  {
    VectorStore store(config(8, 4));
    ASSERT_OK(store.init());
    for (int i = 0; i < 3; ++i) {
      live.push_back(make_vector(8, static_cast<float>(i + 1)));
      ASSERT_OK(store.add(i + 1, live.back()));
    }
  }
  VectorStore store(config(8, 4));
  ASSERT_OK(store.init_writable());
  EXPECT_TRUE(store.writable());
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.capacity(), 4u);
  for (int i = 0; i < 3; ++i) ASSERT_OK(store.add(i + 1, live[i]));
  EXPECT_EQ(store.size(), 3u);
  const std::string live_bytes = read_bytes(file()).substr(64, 3 * 32);

  // Freeing id 2's slot 1 means the next adds take slot 1, then the unused slot 3, then slot 4,
  // which forces a doubling.
  ASSERT_OK(store.remove(2));
  const Vector v4 = make_vector(8, 4), v5 = make_vector(8, 5), v6 = make_vector(8, 6);
  ASSERT_OK(store.add(4, v4));  // the freed slot 1
  ASSERT_OK(store.add(5, v5));  // slot 3
  ASSERT_OK(store.add(6, v6));  // slot 4: the file doubles to 8 slots
  EXPECT_EQ(store.capacity(), 8u);
  ASSERT_OK(store.sync());
  const std::string bytes = read_bytes(file());
  // Slots 0 and 2 keep their bytes across the doubling.
  EXPECT_EQ(bytes.substr(64, 32), live_bytes.substr(0, 32));
  EXPECT_EQ(bytes.substr(64 + 64, 32), live_bytes.substr(64, 32));
  EXPECT_EQ(slot_in_file(1, 8), v4.data);
  EXPECT_EQ(slot_in_file(3, 8), v5.data);
  EXPECT_EQ(slot_in_file(4, 8), v6.data);
  // Ids 1, 3, 4, 5 and 6 are live, so the count is 5.
  EXPECT_EQ(field<uint64_t>(bytes, 16), 5u);
  EXPECT_EQ(field<uint64_t>(bytes, 24), 8u);
  EXPECT_EQ(Vector(*store.get(3)).data, live[2].data);
}

// A damaged header capacity made a writable reopen extend the file to fit it
// (2^34 slots: 512 GiB) instead of refusing the file.
TEST_F(VectorStoreTest, HeaderThatDoesNotFitTheFileIsRefusedUntouched) {
  // Each case writes a capacity at offset 24 and may truncate the file. 2^62 slots of 32 bytes
  // overflow 64 bits, and in the last case the header's 100 slots need more bytes than the 64 +
  // 320 left. Both modes must fail and leave the file unchanged.
  struct Case {
    const char* name;
    uint64_t capacity;   // written into the header
    size_t keep_bytes;   // the file is cut to this many bytes (0: whole)
  };
  const Case cases[] = {
      {"capacity 2^34", uint64_t{1} << 34, 0},
      {"capacity times slot size overflows", uint64_t{1} << 62, 0},
      {"file cut short", 100, 64 + 10 * 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "db");
    {
      VectorStore store(config(8, 100));
      ASSERT_OK(store.init());
    }
    std::string bytes = read_bytes(file());
    std::memcpy(bytes.data() + 24, &c.capacity, 8);
    if (c.keep_bytes != 0) bytes.resize(c.keep_bytes);
    write_bytes(file(), bytes);
    for (const bool writable : {false, true}) {
      VectorStore store(config(8, 100));
      EXPECT_ERROR(writable ? store.init_writable() : store.init(), ErrorCode::IoError,
                   "Invalid vectors file");
      EXPECT_EQ(read_bytes(file()), bytes);
    }
  }
}

TEST_F(VectorStoreTest, FailedGrowthLeavesTheStoreUsable) {
  // Dimension 4 with capacity 2 makes a 96-byte file; a third add must double it to 64 + 4*16 =
  // 128 bytes, which the 100-byte limit below forbids.
  VectorStore store(config(4, 2));
  ASSERT_OK(store.init());
  ASSERT_OK(store.add(1, make_vector(4, 1)));
  ASSERT_OK(store.add(2, make_vector(4, 2)));

  // Files may not grow past 100 bytes for a moment.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // SIGXFSZ is ignored so that going past RLIMIT_FSIZE makes the write fail with an error instead
  // of ending the process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status failed = store.add(3, make_vector(4, 3));
  // Limit and handler are restored right after the one call, before the checks.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_ERROR(failed, ErrorCode::IoError, "Failed to allocate vector slot");
  // The failed growth changes neither size nor capacity.
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.capacity(), 2u);
  EXPECT_EQ(Vector(*store.get(2)).data, make_vector(4, 2).data);
  ASSERT_OK(store.remove(1));
  // Id 3 reuses the freed slot with no growth; id 4 then doubles the capacity to 4 now that the
  // limit is lifted.
  ASSERT_OK(store.add(3, make_vector(4, 3)));
  ASSERT_OK(store.add(4, make_vector(4, 4)));
  EXPECT_EQ(store.capacity(), 4u);
  EXPECT_EQ(Vector(*store.get(2)).data, make_vector(4, 2).data);
  EXPECT_EQ(Vector(*store.get(4)).data, make_vector(4, 4).data);
}

// Resident bytes of this process's mappings of `path` (from /proc/self/smaps).
uint64_t resident_kb_of(const fs::path& path) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  uint64_t kb = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') != std::string::npos && line.find(' ') > line.find('-')) {
      inside = line.size() >= path.string().size() &&
               line.compare(line.size() - path.string().size(), std::string::npos, path.string()) == 0;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      // The text after "Rss:" is spaces, a number and "kB"; stoull skips the spaces and stops at
      // the unit.
      kb += std::stoull(line.substr(4));
    }
  }
  return kb;
}

// Vectors used to be copied through the shared mapping, so every page of the
// file stayed in the process's resident set beside the index's own copy.
TEST_F(VectorStoreTest, AddedVectorsReachTheFileWithoutStayingResident) {
  constexpr uint32_t kDim = 512;
  // Capacity 256 means the 1000 adds double the file to 512 and then 1024 slots.
  VectorStore store(config(kDim, 256));
  ASSERT_OK(store.init());
  for (uint64_t id = 0; id < 1000; ++id) ASSERT_OK(store.add(id, make_vector(kDim, float(id))));
  // 1000 vectors of 2 KiB: only the header page (and perhaps a neighbour) is
  // mapped in.
  EXPECT_LE(resident_kb_of(file()), 16u);
  EXPECT_EQ(Vector(*store.get(999)).data, make_vector(kDim, 999).data);
  ASSERT_OK(store.sync());
  EXPECT_EQ(slot_in_file(0, kDim), make_vector(kDim, 0).data);
  EXPECT_EQ(slot_in_file(700, kDim), make_vector(kDim, 700).data);
}

// Before init there is no mapping: no slot pointer, no slot to hand out, and add fails with the
// allocation message, while sync still succeeds.
TEST_F(VectorStoreTest, UninitialisedStoreFailsCleanly) {
  VectorStore store(config());
  EXPECT_EQ(store.get_slot_ptr(0), nullptr);
  EXPECT_EQ(store.allocate_slot(), VectorStore::kNoSlot);
  EXPECT_ERROR(store.add(1, make_vector(8, 1)), ErrorCode::IoError, "Failed to allocate vector slot");
  EXPECT_OK(store.sync());
}

// The moved-from store reports capacity 0, size 0 and no ids; b takes over the file and can keep
// adding, with id 2 going to slot 1.
TEST_F(VectorStoreTest, MovesTransferTheFile) {
  VectorStore a(config());
  ASSERT_OK(a.init());
  ASSERT_OK(a.add(1, make_vector(8, 1)));
  VectorStore b(std::move(a));
  EXPECT_EQ(a.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.size(), 0u);
  EXPECT_FALSE(a.get(1).has_value());
  EXPECT_EQ(b.capacity(), 16u);
  ASSERT_OK(b.add(2, make_vector(8, 2)));

  VectorStoreConfig other = config();
  other.directory = dir_.path() / "other";
  VectorStore c(other);
  ASSERT_OK(c.init());
  // Move-assignment replaces c's own store and config under "other" with b's, so c now syncs to
  // the db directory's file.
  c = std::move(b);
  EXPECT_EQ(b.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(b.all_ids().empty());
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.config().directory, dir_.path() / "db");
  ASSERT_OK(c.sync());
  EXPECT_EQ(slot_in_file(1, 8), make_vector(8, 2).data);
}

// Every mutated file opens or fails with the header errors. Whatever opens
// writable can be added to and removed from, and the synced file reopens with
// the same capacity and the vectors in their slots.
TEST_F(VectorStoreTest, MutatedFilesRoundTrip) {
  // The seeds are synced files from capacities 1 and 4; three adds grow the first to 4 slots
  // through 2.
  constexpr uint32_t kDim = 3;
  std::vector<std::string> seeds;
  for (uint64_t capacity : {1u, 4u}) {
    fs::remove_all(dir_.path() / "db");
    VectorStore store(config(kDim, capacity));
    EXPECT_OK(store.init());
    for (uint64_t id = 1; id <= 3; ++id) EXPECT_OK(store.add(id, make_vector(kDim, float(id))));
    EXPECT_OK(store.sync());
    seeds.push_back(read_bytes(file()));
  }
  const Vector a = make_vector(kDim, 10), b = make_vector(kDim, 20), c = make_vector(kDim, 30);
  // A fixed seed makes each round repeatable, and SCOPED_TRACE reports the round's index.
  std::mt19937_64 rng(17);
  // Each round maps, syncs and remaps a file: fewer rounds than the others.
  const uint64_t iterations = testing::fuzz_iterations("VDB_STORE_FUZZ_ITERATIONS", 600);
  uint64_t opened = 0;
  for (uint64_t it = 0; it < iterations && !HasFatalFailure(); ++it) {
    SCOPED_TRACE(it);
    const std::string bytes = testing::mutate_bytes(seeds[rng() % seeds.size()], rng);
    // A header that declares a huge capacity makes a huge (sparse) file; those
    // are left to the header checks.
    if (bytes.size() >= 32 && field<uint64_t>(bytes, 24) > (uint64_t{1} << 20)) continue;
    write_bytes(file(), bytes);
    std::vector<std::pair<uint64_t, const Vector*>> live;
    std::vector<uint64_t> slots;
    uint64_t capacity = 0;
    {
      VectorStore store(config(kDim));
      // A mutated file may fail only with IoError or DimensionMismatch.
      const Status st = store.init_writable();
      if (!st.ok()) {
        EXPECT_TRUE(st.error().code == ErrorCode::IoError ||
                    st.error().code == ErrorCode::DimensionMismatch)
            << st.error().message;
        continue;
      }
      ++opened;
      // Add, add, remove, add: id 3 goes into a slot chosen by free-slot reuse.
      ASSERT_OK(store.add(1, a));
      ASSERT_OK(store.add(2, b));
      ASSERT_OK(store.remove(1));
      ASSERT_OK(store.add(3, c));
      live = {{2, &b}, {3, &c}};
      // Each live vector's slot index is found by walking get_slot_ptr until it equals the pointer
      // get returned; the walk has no bound, so that pointer must point at a slot of the mapping.
      for (const auto& [id, v] : live) {
        const float* at = store.get(id)->data;
        uint64_t slot = 0;
        while (store.get_slot_ptr(slot) != at) ++slot;
        slots.push_back(slot);
      }
      ASSERT_OK(store.sync());
      capacity = store.capacity();
    }
    // After the sync, reopening in either mode must report the same capacity and find each vector
    // in the slot recorded above.
    for (const bool writable : {false, true}) {
      VectorStore again(config(kDim));
      ASSERT_OK(writable ? again.init_writable() : again.init());
      ASSERT_EQ(again.capacity(), capacity);
      for (size_t i = 0; i < live.size(); ++i) {
        const float* p = again.get_slot_ptr(slots[i]);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::vector<float>(p, p + kDim), live[i].second->data);
      }
    }
  }
  // More than one mutated file in twenty must open, so the checks after opening really run.
  EXPECT_GT(opened, iterations / 20);
}

// Every slot of the file took its disk blocks when the file was made or
// grew: a database holding three vectors took 20 MB of disk (10 000 slots of
// 512 floats), and a suite of small databases filled the disk.
TEST_F(VectorStoreTest, DiskBlocksFollowTheVectorsNotTheCapacity) {
  // The file is sized for 10000 slots of 2048 bytes.
  VectorStore store(config(512, 10000));
  ASSERT_OK(store.init());
  const auto disk_bytes = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    // st_blocks counts 512-byte units, so this is the disk space actually allocated.
    return uint64_t(st.st_blocks) * 512;
  };
  for (uint64_t id = 1; id <= 3; ++id) ASSERT_OK(store.add(id, make_vector(512, float(id))));
  ASSERT_OK(store.sync());
  EXPECT_EQ(fs::file_size(file()), 64u + 10000u * 2048u);
  // The logical size is the full 20,480,064 bytes, yet three vectors may take less than 1 MiB of
  // disk, so unwritten slots take no blocks.
  EXPECT_LT(disk_bytes(), uint64_t{1} << 20);
  // Past the first stretch, a write still finds its blocks.
  for (uint64_t id = 4; id <= 1000; ++id) ASSERT_OK(store.add(id, make_vector(512, float(id))));
  ASSERT_OK(store.sync());
  // 1000 vectors need at least 1000 * 2048 bytes of blocks, but the total must stay under 4 MiB.
  EXPECT_GE(disk_bytes(), 1000u * 2048u);
  EXPECT_LT(disk_bytes(), uint64_t{4} << 20);
  EXPECT_EQ(Vector(*store.get(1000)).data, make_vector(512, 1000).data);
}

// vectors.bin grew with ftruncate alone, so a new slot was a page with no
// block behind it: on a full disk the next add died with SIGBUS instead of
// failing.
TEST_F(VectorStoreTest, FullDiskFailsTheGrowthAndKeepsTheStoreUsable) {
  // A 256 KiB tmpfs fills after a few dozen 4 KiB slots, and the test is skipped where one cannot
  // be mounted.
  testing::TmpfsMount disk("256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  VectorStoreConfig c;
  c.directory = disk.path();
  c.dimension = 1024;  // one 4 KiB page per slot
  c.initial_capacity = 4;
  VectorStore store(c);
  ASSERT_OK(store.init());
  uint64_t id = 0;
  Status status = ok_status();
  // Adds run until one fails, with a cap of 1000 in case the disk never fills; that failure must
  // be the IoError for slot allocation.
  while (status.ok() && id < 1000) {
    ++id;
    status = store.add(id, make_vector(1024, static_cast<float>(id)));
  }
  ASSERT_FALSE(status.ok()) << "the disk never filled";
  EXPECT_EQ(status.error().code, ErrorCode::IoError);
  EXPECT_EQ(status.error().message, "Failed to allocate vector slot");
  // id is the add that failed, so ids 1 to id-1 were stored.
  const uint64_t stored = id - 1;
  EXPECT_EQ(store.size(), stored);
  // Earlier vectors keep their bytes; a freed slot takes a new vector.
  for (uint64_t i = 1; i <= stored; ++i) {
    ASSERT_EQ(Vector(*store.get(i)).data, make_vector(1024, static_cast<float>(i)).data);
  }
  // Removing id 1 frees a slot that the next add reuses without growing the file.
  ASSERT_OK(store.remove(1));
  ASSERT_OK(store.add(5000, make_vector(1024, 5000)));
  ASSERT_OK(store.sync());
  EXPECT_EQ(Vector(*store.get(5000)).data, make_vector(1024, 5000).data);
}

}  // namespace
}  // namespace vdb
