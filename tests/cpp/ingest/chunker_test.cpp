#include "ingest/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace vdb {
namespace {

using Chunks = std::vector<std::string>;

ChunkConfig fixed(uint64_t size, uint64_t overlap) {
  return ChunkConfig{ChunkStrategy::FixedSize, size, overlap};
}

// Start offsets of FixedSize chunks, recovered from their lengths and the
// overlap rule, to state the examples as positions.
std::vector<size_t> starts_of(const std::string& text, const Chunks& chunks) {
  std::vector<size_t> starts;
  size_t from = 0;
  for (const std::string& c : chunks) {
    const size_t at = text.find(c, from);
    starts.push_back(at);
    from = at + 1;
  }
  return starts;
}

TEST(ChunkerTest, ByParagraph) {
  const ChunkConfig para{ChunkStrategy::ByParagraph, 1, 0};
  EXPECT_EQ(chunk_text("A\n\nB\n\n\n  C  \n", para), (Chunks{"A", "B", "C"}));
  EXPECT_EQ(chunk_text("A\r\n\r\nB", para), (Chunks{"A\r\n\r\nB"}));
  EXPECT_EQ(chunk_text("\n\n\n", para), Chunks{});
  EXPECT_EQ(chunk_text("", para), Chunks{});
  EXPECT_EQ(chunk_text(" \vx\v \n\ny", para), (Chunks{"\vx\v", "y"}));
}

TEST(ChunkerTest, FixedSizeExamples) {
  const std::string letters = "abcdefghijklmnopqrstuvwxy";  // 25 bytes, no "."
  Chunks chunks = chunk_text(letters, fixed(10, 0));
  EXPECT_EQ(chunks, (Chunks{"abcdefghij", "klmnopqrst", "uvwxy"}));

  chunks = chunk_text(letters, fixed(10, 3));
  EXPECT_EQ(starts_of(letters, chunks), (std::vector<size_t>{0, 7, 14, 21}));
  EXPECT_EQ(chunks.back(), "vwxy");

  EXPECT_EQ(chunk_text("abcdefg. hijklmnopqrstuvwxyz", fixed(10, 0)).front(), "abcdefg.");
  EXPECT_EQ(chunk_text("ab. cdefghijklmnop", fixed(10, 0)).front(), "ab. cdefgh");
  // A "." just past a full-length chunk makes it size + 1 bytes long.
  EXPECT_EQ(chunk_text("abcdefghij.klm", fixed(10, 0)).front(), "abcdefghij.");
  // A "." exactly at size/2 is not after it.
  EXPECT_EQ(chunk_text("abcde.ghijklmn", fixed(10, 0)).front(), "abcde.ghij");
}

TEST(ChunkerTest, FixedSizeEdges) {
  for (uint64_t overlap : {0u, 3u, 10u, 50u}) {
    EXPECT_EQ(chunk_text("short", fixed(10, overlap)), (Chunks{"short"}));
    EXPECT_EQ(chunk_text("exactly 10", fixed(10, overlap)), (Chunks{"exactly 10"}));
    EXPECT_EQ(chunk_text("", fixed(10, overlap)), Chunks{});
  }
  // An overlap as large as the chunk cannot move the start back: no overlap.
  EXPECT_EQ(chunk_text("abcdefghijklmnopqrstuvwxy", fixed(10, 10)),
            (Chunks{"abcdefghij", "klmnopqrst", "uvwxy"}));
  // A zero size would never advance; the text stays whole.
  EXPECT_EQ(chunk_text("abc. def", fixed(0, 0)), (Chunks{"abc. def"}));
  EXPECT_EQ(chunk_text("", fixed(0, 0)), Chunks{});
  // Every chunk is a piece of the text and the last one reaches its end.
  std::string text;
  for (int i = 0; i < 500; ++i) text += (i % 7 == 0) ? ". " : "word ";
  for (uint64_t size : {1u, 2u, 7u, 64u}) {
    for (uint64_t overlap : {0u, 1u, 5u, 63u}) {
      const Chunks chunks = chunk_text(text, fixed(size, overlap));
      ASSERT_FALSE(chunks.empty());
      for (const std::string& c : chunks) {
        ASSERT_FALSE(c.empty());
        ASSERT_LE(c.size(), size + 1);
      }
      EXPECT_TRUE(std::string_view(text).ends_with(chunks.back()));
    }
  }
}

TEST(ChunkerTest, OtherStrategiesKeepTheTextWhole) {
  for (auto strategy : {ChunkStrategy::WholeDocument, ChunkStrategy::BySection,
                        ChunkStrategy::Unsplit, static_cast<ChunkStrategy>(99)}) {
    EXPECT_EQ(chunk_text("a\n\nb", ChunkConfig{strategy, 1, 0}), (Chunks{"a\n\nb"}));
    EXPECT_EQ(chunk_text("", ChunkConfig{strategy, 1, 0}), (Chunks{""}));
  }
}

TEST(ChunkerTest, ChunkDocument) {
  auto doc = parse_markdown("# T\nintro\n## A\nalpha\n\n## B\nbeta", "x.md");
  ASSERT_OK(doc);
  EXPECT_EQ(chunk_document(*doc, {ChunkStrategy::BySection, 1, 0}),
            (Chunks{"## A\nalpha\n\n", "## B\nbeta"}));
  EXPECT_EQ(chunk_document(*doc, {ChunkStrategy::WholeDocument, 1, 0}), (Chunks{doc->content}));
  EXPECT_EQ(chunk_document(*doc, {ChunkStrategy::ByParagraph, 1, 0}),
            (Chunks{"# T\nintro\n## A\nalpha", "## B\nbeta"}));
  EXPECT_EQ(chunk_document(*doc, {ChunkStrategy::Unsplit, 1, 0}), (Chunks{doc->content}));
  EXPECT_EQ(chunk_document(*doc, {static_cast<ChunkStrategy>(7), 1, 0}), Chunks{});

  auto flat = parse_markdown("no headings here", "");
  ASSERT_OK(flat);
  EXPECT_EQ(chunk_document(*flat, {ChunkStrategy::BySection, 1, 0}), (Chunks{"no headings here"}));
  // Zero-length sections are dropped, others are kept untrimmed.
  ParsedDocument made;
  made.content = "c";
  made.sections = {"", " s ", ""};
  EXPECT_EQ(chunk_document(made, {ChunkStrategy::BySection, 1, 0}), (Chunks{" s "}));
}

TEST(HashTest, Sha256Vectors) {
  EXPECT_EQ(content_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(content_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(content_hash("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(content_hash(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(content_hash(std::string("\0\xff", 2)).size(), 64u);
}

TEST(HashTest, FileHash) {
  testing::TempDir dir;
  {
    std::ofstream out(dir / "f.bin", std::ios::binary);
    out << "abc";
  }
  auto hash = file_hash(dir / "f.bin");
  ASSERT_OK(hash);
  EXPECT_EQ(*hash, content_hash("abc"));
  EXPECT_ERROR(file_hash(dir / "missing"), ErrorCode::IoError, "Failed to open file");
  // A directory has no bytes to hash.
  EXPECT_ERROR(file_hash(dir.path()), ErrorCode::IoError, "Failed to open file");
  // Reading this process's memory file at offset 0 fails.
  EXPECT_ERROR(file_hash("/proc/self/mem"), ErrorCode::IoError, "Failed to read file");
}

// Passages cut by the encoder's word pieces as well as by words: every
// passage fits both budgets (a word longer than the piece budget stands
// alone), the passages cover every word in order and always move forward.
TEST(PassageSpansTest, WordPiecesBoundEveryPassage) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const size_t n = rng() % 60;
    std::string text;
    std::vector<uint64_t> pieces;
    for (size_t i = 0; i < n; ++i) {
      text += (i % 9 == 8 ? "\n#h" : " w") + std::to_string(i);
      pieces.push_back(1 + rng() % (round % 5 == 0 ? 12 : 4));
    }
    PassageConfig config{1 + rng() % 12, rng() % 6, round % 2 == 0, 1 + rng() % 10};
    const std::vector<std::string> words = passage_words(text);
    ASSERT_EQ(words.size(), n);
    const std::vector<PassageSpan> spans = passage_spans(text, config, &pieces);
    size_t next = 0;  // the first word no passage has held yet
    uint64_t last_begin = 0;
    for (size_t s = 0; s < spans.size(); ++s) {
      // The passage's words, by their offsets.
      size_t first = n, count = 0;
      uint64_t sum = 0;
      size_t at = 0;
      for (size_t w = 0; w < n; ++w) {
        at = text.find(words[w], w == 0 ? 0 : at + words[w - 1].size());
        if (at >= spans[s].begin && at + words[w].size() <= spans[s].end) {
          first = std::min(first, w);
          ++count;
          sum += pieces[w];
        }
      }
      ASSERT_LT(first, n);
      EXPECT_LE(first, next) << "a word left out";
      EXPECT_TRUE(s == 0 || spans[s].begin > last_begin) << "no progress";
      EXPECT_LE(count, std::max<uint64_t>(config.max_words, 1));
      EXPECT_TRUE(sum <= config.max_pieces || count == 1) << sum << " pieces";
      next = std::max(next, first + count);
      last_begin = spans[s].begin;
    }
    EXPECT_EQ(next, n);
  }
  // Without counts, or with a wrong number of them, words alone decide.
  const std::vector<uint64_t> few = {1};
  EXPECT_EQ(passage_spans("a b c d", {2, 0, false, 1}, &few).size(), 2u);
  EXPECT_EQ(passage_spans("a b c d", {2, 0, false, 1}).size(), 2u);
  const std::vector<uint64_t> four = {1, 1, 1, 1};
  EXPECT_EQ(passage_spans("a b c d", {2, 0, false, 1}, &four).size(), 4u);
}

}  // namespace
}  // namespace vdb
