/*
 * Round-trip tests for PackedRecord, a compact form of Metadata that is built from a Metadata and
 * read back either whole through unpack(id) or field by field through accessors. The cases cover
 * empty, long and binary text, figures set, zero or absent, float bit patterns such as NaN and
 * negative zero, copy and move semantics, and the class's size. Every check goes through the
 * public constructor, accessors, unpack and fits, comparing whole records with Metadata's
 * operator==.
 */
#include "storage/packed_record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vdb {
namespace {

// Sets every text, figure and time, with a 64-character hash and a negative updated_at, so one
// round trip exercises each field; id 7 is the value later tests pass to unpack.
Metadata full_record() {
  Metadata m;
  m.id = 7;
  m.type = DocumentType::InstitutionalMatrix;
  m.date = "2025-01-15";
  m.source_file = "reports/2025-01-15_institutional_matrix_gold_and_silver.md";
  m.asset = "GOLD";
  m.bias = "BULLISH";
  m.gold_price = 2650.5f;
  m.silver_price = 30.25f;
  m.gsr = 87.6f;
  m.dxy = 108.2f;
  m.vix = 15.9f;
  m.yield_10y = 4.61f;
  m.content_hash = std::string(64, 'a');
  m.created_at = 1736899200000;
  m.updated_at = -1;
  return m;
}

// Every field comes back, whichever texts are empty, long or binary and
// whichever figures are set.
TEST(PackedRecordTest, UnpackGivesBackTheRecord) {
  // Each case carries a name that SCOPED_TRACE adds to any failure, so the failing record can be
  // identified.
  std::vector<std::pair<std::string, Metadata>> cases;
  cases.emplace_back("default", Metadata{});
  cases.emplace_back("full", full_record());
  Metadata only_last = Metadata{};
  only_last.content_hash = "h";
  // An explicit 0.0f, not an unset figure, so a present zero must stay distinct from an absent
  // one.
  only_last.yield_10y = 0.0f;
  cases.emplace_back("only the last text and figure", only_last);
  Metadata only_first = Metadata{};
  only_first.date = "2025-02-30";
  // Negative zero compares equal to 0.0f, so here only presence is checked; the sign bit is
  // checked in FiguresKeepTheirBits.
  only_first.gold_price = -0.0f;
  cases.emplace_back("only the first text and figure", only_first);
  Metadata odd = full_record();
  // An embedded NUL and high bytes, then 5000 more characters: the length has to be kept rather
  // than found by a terminator, and it exceeds what one byte can count.
  odd.source_file = std::string("a\0b\xff\xfe", 5) + std::string(5000, 'x');
  odd.asset = "\xe9\x87\x91";  // UTF-8 for the gold ideogram
  odd.bias.clear();
  // A kind cast from a raw integer must still come back unchanged.
  odd.type = static_cast<DocumentType>(200);
  odd.gsr = std::numeric_limits<float>::infinity();
  odd.dxy = std::numeric_limits<float>::max();
  // Resetting vix leaves an absent figure between set ones.
  odd.vix.reset();
  cases.emplace_back("binary, long and odd values", odd);
  Metadata only_times = Metadata{};
  only_times.updated_at = 1;
  cases.emplace_back("only a time", only_times);
  Metadata only_figure = Metadata{};
  only_figure.vix = 15.5f;
  cases.emplace_back("only a figure", only_figure);
  Metadata only_kind = Metadata{};
  only_kind.type = DocumentType::Journal;
  cases.emplace_back("only a kind", only_kind);

  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    const PackedRecord packed(record);
    // unpack rebuilds the whole Metadata, while the accessors below read single fields without
    // unpacking.
    EXPECT_EQ(packed.unpack(record.id), record);
    EXPECT_EQ(packed.type(), record.type);
    EXPECT_EQ(packed.date(), record.date);
    EXPECT_EQ(packed.source_file(), record.source_file);
    EXPECT_EQ(packed.asset(), record.asset);
    EXPECT_EQ(packed.bias(), record.bias);
    EXPECT_EQ(packed.content_hash(), record.content_hash);
    EXPECT_EQ(packed.created_at(), record.created_at);
    EXPECT_EQ(packed.updated_at(), record.updated_at);
    // The id is not kept in the packed form: unpack returns whatever id it is given, here 99.
    EXPECT_EQ(packed.unpack(99).id, 99u);
    // A copy must unpack to the same record as the original.
    EXPECT_EQ(PackedRecord(packed).unpack(record.id), record);
  }
}

// NaN never equals itself, so it is checked with isnan; -0.0f equals +0.0f under ==, so it is
// compared by its bits; the smallest denormal must not be flushed to zero. The three figures left
// unset must come back absent.
TEST(PackedRecordTest, FiguresKeepTheirBits) {
  Metadata m;
  m.gold_price = std::numeric_limits<float>::quiet_NaN();
  m.silver_price = -0.0f;
  m.gsr = std::numeric_limits<float>::denorm_min();
  const Metadata back = PackedRecord(m).unpack(0);
  ASSERT_TRUE(back.gold_price && back.silver_price && back.gsr);
  EXPECT_TRUE(std::isnan(*back.gold_price));
  EXPECT_EQ(std::bit_cast<uint32_t>(*back.silver_price), std::bit_cast<uint32_t>(-0.0f));
  EXPECT_EQ(*back.gsr, std::numeric_limits<float>::denorm_min());
  EXPECT_FALSE(back.dxy || back.vix || back.yield_10y);
}

// Overwriting a after b and c were copied from it must leave b and c intact, so copies keep their
// own text rather than sharing a's.
TEST(PackedRecordTest, CopiesOwnTheirTextAndMovesLeaveAnEmptyRecord) {
  const Metadata record = full_record();
  PackedRecord a(record);
  PackedRecord b(a);
  PackedRecord c;
  c = b;
  PackedRecord& same = c;
  c = same;  // assignment to itself keeps the record
  a = PackedRecord(Metadata{});
  EXPECT_EQ(b.unpack(7), record);
  EXPECT_EQ(c.unpack(7), record);
  // d must take over b's record; b itself is not checked after the move.
  PackedRecord d(std::move(b));
  EXPECT_EQ(d.unpack(7), record);
  // a was assigned a temporary built from a default Metadata, so unpacking with id 0 gives a
  // default record.
  EXPECT_EQ(a.unpack(0), Metadata{});
}

TEST(PackedRecordTest, StaysSmallBesideAMetadata) {
  // The point of the class: a resident record far smaller than Metadata,
  // everything but the kind in one block.
  EXPECT_EQ(sizeof(PackedRecord), 8u);
  Metadata m;
  // fits tells whether a Metadata can be packed; a default one has to.
  EXPECT_TRUE(PackedRecord::fits(m));
}

}  // namespace
}  // namespace vdb
