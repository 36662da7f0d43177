#include "hybrid/query_rewriter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace vdb::hybrid {
namespace {

std::string rewrite(const QueryRewriter& r, const std::string& query) {
  auto out = r.rewrite(query);
  EXPECT_TRUE(out.ok());
  return out.ok() ? out.value() : std::string();
}

RewriteConfig config(bool synonyms, bool stems, uint64_t max_synonyms) {
  RewriteConfig c;
  c.expand_synonyms = synonyms;
  c.add_stems = stems;
  c.max_synonyms = max_synonyms;
  return c;
}

TEST(QueryRewriterTest, SynonymFileExample) {
  testing::TempDir dir;
  const std::string path = (dir / "synonyms.txt").string();
  std::ofstream(path) << "#metals\ngold bullion xau\nsilver ag xag\n";
  QueryRewriter r(config(true, true, 1));
  ASSERT_OK(r.load_synonyms(path));
  EXPECT_EQ(rewrite(r, "Rising Gold prices"), "Rising ris Gold bullion prices price");
  EXPECT_EQ(r.synonyms_of("SILVER"), (std::vector<std::string>{"ag", "xag"}));
  EXPECT_TRUE(r.synonyms_of("#metals").empty());
}

TEST(QueryRewriterTest, QueriesWithoutWordsComeBackUnchanged) {
  QueryRewriter r(config(true, true, 3));
  EXPECT_EQ(rewrite(r, ""), "");
  EXPECT_EQ(rewrite(r, "?! ."), "?! .");
  EXPECT_EQ(rewrite(QueryRewriter(config(false, false, 3)), "  gold,silver "), "gold silver");
}

TEST(QueryRewriterTest, StemsAndSynonymLimits) {
  QueryRewriter r(config(true, true, 0));
  r.add_synonym("Gold", {"Bullion", "xau"});
  EXPECT_EQ(r.synonyms_of("gold"), (std::vector<std::string>{"Bullion", "xau"}));
  // "sing" stems to one byte and "gold" to itself: nothing added; max 0.
  EXPECT_EQ(rewrite(r, "sing gold"), "sing gold");
  QueryRewriter two(config(true, false, 5));
  two.add_synonym("gold", {"Bullion", "xau"});
  two.add_synonym("bullion", {"ingot"});  // one way, no recursion
  EXPECT_EQ(rewrite(two, "GOLD gold bullion"), "GOLD Bullion xau gold Bullion xau bullion ingot");
  two.add_synonym("GOLD", {"yellow metal"});  // replaces; may hold a space
  EXPECT_EQ(rewrite(two, "gold"), "gold yellow metal");
}

TEST(QueryRewriterTest, SynonymFileParsing) {
  testing::TempDir dir;
  const std::string path = (dir / "s.txt").string();
  QueryRewriter r(config(true, false, 9));
  r.add_synonym("copper", {"cu"});
  r.add_synonym("gold", {"old"});
  std::ofstream(path) << "Gold Bullion\tXAU\r\n # note\nlonely\n\n   \nsilver ag\nsilver xag\n";
  ASSERT_OK(r.load_synonyms(path));
  EXPECT_EQ(r.synonyms_of("gold"), (std::vector<std::string>{"bullion", "xau"}));
  EXPECT_EQ(r.synonyms_of("#"), (std::vector<std::string>{"note"}));
  EXPECT_TRUE(r.synonyms_of("lonely").empty());
  EXPECT_EQ(r.synonyms_of("silver"), (std::vector<std::string>{"xag"}));
  EXPECT_EQ(r.synonyms_of("copper"), (std::vector<std::string>{"cu"}));  // untouched
  EXPECT_ERROR(r.load_synonyms((dir / "none").string()), ErrorCode::IoError,
               "Failed to open synonym file: " + (dir / "none").string());
}

}  // namespace
}  // namespace vdb::hybrid
