/*
 * Tests MetadataStore, which keeps records keyed by id in memory and persists them to a JSON-lines
 * file. add appends one formatted line at once, while update and remove change only memory; every
 * change marks the store dirty, and sync, also run by the destructor, rewrites the whole file only
 * when dirty. load and init read the file leniently: a line that is not a well-formed object with
 * correctly typed known fields is skipped, and a later line for an id replaces an earlier one.
 * format_line sorts keys, leaves out unset or non-finite figures and writes floats as shortest
 * round-trip doubles. A reference loader built on nlohmann::json cross-checks the store's own
 * reader.
 */
#include "storage/metadata_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "test_util.h"

namespace vdb {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Splits at line feeds: a final line without one is kept, a trailing line feed adds no empty
// entry, and blank lines inside stay as empty strings.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sets type, date, bias, both prices and both timestamps; asset, source_file, content_hash and the
// optional dxy, gsr, vix and yield_10y stay unset, so the unset figures are left out of its line.
Metadata sample(uint64_t id) {
  Metadata m;
  m.id = id;
  m.type = DocumentType::Journal;
  m.date = "2025-01-01";
  m.bias = "BULLISH";
  m.gold_price = 2650.5f;
  m.silver_price = 30.25f;
  m.created_at = 1735689600000;
  m.updated_at = 1735689600000;
  return m;
}

class MetadataStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "metadata.jsonl"; }

  // A fresh store over the file, loaded.
  std::vector<Metadata> load_fresh() const {
    // Sorting by id gives a fixed order to compare against, since all() follows the store's own
    // map order.
    MetadataStore store(file());
    EXPECT_OK(store.load());
    auto all = store.all();
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return all;
  }

  TempDir dir_;
};

TEST_F(MetadataStoreTest, LineFormatKeysFiguresAndTheExample) {
  // Keys come out in alphabetical order, the four unset optional figures are left out, and the id,
  // type and timestamps print as integers.
  EXPECT_EQ(MetadataStore::format_line(sample(1)),
            R"({"asset":"","bias":"BULLISH","content_hash":"","created_at":1735689600000,)"
            R"("date":"2025-01-01","gold_price":2650.5,"id":1,"silver_price":30.25,)"
            R"("source_file":"","type":0,"updated_at":1735689600000})");

  // Edge values: the largest uint64_t id prints in full, an unnamed type prints as its number 200,
  // and a negative timestamp keeps its sign. Each float prints as the shortest decimal of its
  // widened double, so 0.1f becomes 0.10000000149011612 while 80.0f keeps a trailing .0.
  Metadata m;
  m.id = 18446744073709551615ull;
  m.type = static_cast<DocumentType>(200);
  m.asset = "XAU";
  m.gold_price = 0.1f;
  m.silver_price = -1e-5f;
  m.gsr = 80.0f;
  m.dxy = 104.25f;
  m.vix = 1e20f;
  m.yield_10y = 4.3f;
  m.created_at = -5;
  EXPECT_EQ(MetadataStore::format_line(m),
            R"({"asset":"XAU","bias":"","content_hash":"","created_at":-5,"date":"","dxy":104.25,)"
            R"("gold_price":0.10000000149011612,"gsr":80.0,"id":18446744073709551615,)"
            R"("silver_price":-9.999999747378752e-06,"source_file":"","type":200,"updated_at":0,)"
            R"("vix":1.0000000200408773e+20,"yield_10y":4.300000190734863})");
}

// Significant digits of a decimal number's text, without leading and trailing zeros.
size_t significant_digits(const std::string& number) {
  // Only the part before an exponent counts. For -9.999999747378752e-06 the digits are
  // 9999999747378752, sixteen of them; for 80.0 the digits 800 lose their trailing zeros and give
  // 1; for 0.10000000149011612 the leading zero goes and 17 remain.
  std::string d;
  for (char c : number.substr(0, number.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') d += c;
  }
  d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
  while (!d.empty() && d.back() == '0') d.pop_back();
  return d.size();
}

TEST_F(MetadataStoreTest, FiguresAreShortestRoundTripDoubles) {
  // Random 32-bit patterns reach floats of every exponent, subnormals included; NaNs and
  // infinities are skipped because format_line leaves them out.
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    const uint32_t b = static_cast<uint32_t>(rng());
    float f;
    std::memcpy(&f, &b, 4);
    if (!std::isfinite(f)) continue;
    Metadata m;
    m.gsr = f;
    const std::string line = MetadataStore::format_line(m);
    const auto start = line.find("\"gsr\":") + 6;
    const std::string text = line.substr(start, line.find(',', start) - start);
    SCOPED_TRACE(text);
    // The text must first parse back to exactly the widened float, and then use no more digits
    // than that requires.
    ASSERT_EQ(nlohmann::json::parse(line).at("gsr").get<double>(), static_cast<double>(f));
    // The fewest significant digits that read back as the same double.
    size_t shortest = 1;
    // Precision rises until the %e output reads back equal; 17 significant digits always suffice
    // for a double, so the search stops there.
    for (; shortest < 17; ++shortest) {
      char buf[64];
      std::snprintf(buf, sizeof(buf), "%.*e", static_cast<int>(shortest) - 1, static_cast<double>(f));
      if (std::strtod(buf, nullptr) == static_cast<double>(f)) break;
    }
    EXPECT_EQ(significant_digits(text), shortest);
  }
}

TEST_F(MetadataStoreTest, TextIsEscapedAndInvalidUtf8Replaced) {
  Metadata m;
  m.source_file = "Z\xC3\xBCrich \xE6\x97\xA5\xE6\x9C\xAC/\"q\"\\\n\t\x01\x7F";
  m.asset = std::string("a\xFF\xFE" "b\xE2\x82", 6);
  m.bias = "\xED\xA0\x80";  // an encoded surrogate is not UTF-8 either
  const std::string line = MetadataStore::format_line(m);
  EXPECT_NE(line.find(R"("source_file":"Z)"
                      "\xC3\xBCrich \xE6\x97\xA5\xE6\x9C\xAC"
                      R"(/\"q\"\\\n\t\u0001)"
                      "\x7F\""),
            std::string::npos)
      << line;
  // Each of the two stray bytes gets its own replacement sequence and the cut-off sequence at the
  // end gets one, giving three replacements around 'a' and 'b'.
  EXPECT_NE(line.find("\"asset\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\""), std::string::npos)
      << line;
  EXPECT_EQ(line.find("\xED\xA0\x80"), std::string::npos);

  // Neither the append nor the rewrite can fail on such a record.
  MetadataStore store(file());
  ASSERT_OK(store.init());
  m.id = 3;
  // add exercises the immediate append, and update followed by sync exercises the full rewrite.
  ASSERT_OK(store.add(m));
  ASSERT_OK(store.update(m));
  ASSERT_OK(store.sync());
  const auto loaded = load_fresh();
  ASSERT_EQ(loaded.size(), 1u);
  // Loading returns the replaced text, not the original bytes, while source_file, which was
  // already valid, comes back identical.
  EXPECT_EQ(loaded[0].asset, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(loaded[0].source_file, m.source_file);
}

TEST_F(MetadataStoreTest, NonFiniteFiguresAreLeftOut) {
  Metadata m = sample(1);
  // NaN and infinity have no JSON form, so their keys are dropped while the finite silver price
  // stays.
  m.gold_price = std::numeric_limits<float>::quiet_NaN();
  m.vix = std::numeric_limits<float>::infinity();
  const std::string line = MetadataStore::format_line(m);
  EXPECT_EQ(line.find("gold_price"), std::string::npos);
  EXPECT_EQ(line.find("vix"), std::string::npos);
  EXPECT_NE(line.find("\"silver_price\":30.25"), std::string::npos);
}

// Each line loaded alone: either skipped, or a record with these checks.
struct LoadCase {
  std::string line;
  bool loads;
  // Run on the loaded record only when loads is true; nullptr when nothing more needs checking.
  std::function<void(const Metadata&)> check;
};

TEST_F(MetadataStoreTest, LenientLoaderTable) {
  // Builds a check that compares only the id.
  auto id_is = [](uint64_t id) { return [id](const Metadata& r) { EXPECT_EQ(r.id, id); }; };
  // The table fixes these rules. Number fields accept integers, decimals and booleans and convert
  // them as a cast would, and text fields accept only strings. Unknown keys may hold any value.
  // For a repeated key only the last value counts, so a bad earlier value is forgiven but a bad
  // later one drops the line. Anything that is not strict JSON drops the line, including leading
  // zeros, a plus sign, trailing commas or text, raw tabs in strings and invalid UTF-8.
  const std::vector<LoadCase> cases = {
      {"{\"id\":7}", true,
       [](const Metadata& r) {
         // An id-only line loads as a default record with type Journal.
         Metadata expected;
         expected.id = 7;
         expected.type = DocumentType::Journal;
         EXPECT_TRUE(r == expected);
       }},
      {"{\"id\":1,\"type\":3.9}", true,
       [](const Metadata& r) { EXPECT_EQ(r.type, DocumentType::InstitutionalMatrix); }},
      {"{\"type\":257}", true, [](const Metadata& r) { EXPECT_EQ(r.type, DocumentType::Chart); }},
      {"{\"type\":-1}", true,
       [](const Metadata& r) { EXPECT_EQ(static_cast<int>(r.type), 255); }},
      {"{\"type\":true}", true, [](const Metadata& r) { EXPECT_EQ(r.type, DocumentType::Chart); }},
      {"{\"gold_price\":true,\"dxy\":-3,\"vix\":1e2,\"gsr\":false}", true,
       [](const Metadata& r) {
         // Booleans read as 1 and 0, integers and exponent forms become floats, and figures absent
         // from the line stay unset.
         EXPECT_EQ(r.gold_price, 1.0f);
         EXPECT_EQ(r.dxy, -3.0f);
         EXPECT_EQ(r.vix, 100.0f);
         EXPECT_EQ(r.gsr, 0.0f);
         EXPECT_FALSE(r.silver_price.has_value());
       }},
      {"{\"id\":1e3,\"created_at\":-2.7,\"updated_at\":true}", true,
       [](const Metadata& r) {
         // 1e3 is accepted for an integer field, fractions truncate toward zero so -2.7 gives -2,
         // and true counts as 1.
         EXPECT_EQ(r.id, 1000u);
         EXPECT_EQ(r.created_at, -2);
         EXPECT_EQ(r.updated_at, 1);
       }},
      {"{\"id\":18446744073709551615,\"created_at\":-9223372036854775808}", true,
       [](const Metadata& r) {
         // Both integer extremes come through exactly.
         EXPECT_EQ(r.id, 18446744073709551615ull);
         EXPECT_EQ(r.created_at, std::numeric_limits<int64_t>::min());
       }},
      {"{\"id\":-1}", true, id_is(18446744073709551615ull)},
      {"{\"id\":18446744073709551616}", true, id_is(18446744073709551615ull)},  // a double
      {" { \"id\" : 5 ,\t\"date\":\"x\" } \r", true, id_is(5)},
      {"\xEF\xBB\xBF{\"id\":6}", true, id_is(6)},
      {"{\"\\u0069d\":8,\"date\":\"a\\u00e9\\n\"}", true,
       [](const Metadata& r) {
         // Escapes are decoded in keys as well as values, so the escaped key still names the id
         // field.
         EXPECT_EQ(r.id, 8u);
         EXPECT_EQ(r.date, "a\xC3\xA9\n");
       }},
      {"{\"id\":9,\"extra\":{\"x\":[1,null]},\"more\":null}", true, id_is(9)},
      {"{\"date\":5,\"date\":\"2025-01-02\",\"id\":10}", true,
       [](const Metadata& r) { EXPECT_EQ(r.date, "2025-01-02"); }},
      {"{\"asset\":\"\xE2\x82\xAC\",\"id\":11}", true,
       [](const Metadata& r) { EXPECT_EQ(r.asset, "\xE2\x82\xAC"); }},
      {"{}", true, id_is(0)},
      {"{\"date\":\"2025-01-02\",\"date\":5}", false, nullptr},
      {"{\"date\":5}", false, nullptr},
      {"{\"id\":null}", false, nullptr},
      {"{\"id\":\"3\"}", false, nullptr},
      {"{\"gold_price\":[1]}", false, nullptr},
      {"{\"bias\":{}}", false, nullptr},
      {"{\"type\":\"1\"}", false, nullptr},
      {"plain words", false, nullptr},
      {"[1,2]", false, nullptr},
      {"7", false, nullptr},
      {"   ", false, nullptr},
      {"{\"id\":1} x", false, nullptr},
      {"{\"id\":1,}", false, nullptr},
      {"{\"id\":01}", false, nullptr},
      {"{\"id\":1.}", false, nullptr},
      {"{\"id\":+1}", false, nullptr},
      {"{\"id\":1", false, nullptr},
      {"{\"asset\":\"\xFF\"}", false, nullptr},
      {"{\"asset\":\"\xED\xA0\x80\"}", false, nullptr},
      {"{\"asset\":\"a\tb\"}", false, nullptr},
      {"{\"id\":NaN}", false, nullptr},
      {"{\"id\":tru}", false, nullptr},
  };
  // Each case rewrites the file with one line and loads a fresh store, so no case leaks into the
  // next. The type keeps its low eight bits, which is why 257 and true both give Chart and -1
  // gives 255.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    write_bytes(file(), c.line + "\n");
    const auto loaded = load_fresh();
    ASSERT_EQ(loaded.size(), c.loads ? 1u : 0u);
    if (c.loads && c.check) c.check(loaded[0]);
  }
}

TEST_F(MetadataStoreTest, LoadSkipsBadLinesAndLastLineWins) {
  // The file mixes a good line, a blank line, plain text, an array and an object with a badly
  // typed date. Only the valid lines load, id 2 is dropped entirely, and of id 4's two lines the
  // last, unterminated one wins.
  const std::string good = MetadataStore::format_line(sample(1));
  Metadata newer = sample(4);
  newer.bias = "BEARISH";
  write_bytes(file(), good + "\n\nplain words\n[1,2]\n{\"id\":2,\"date\":5}\n" +
                          MetadataStore::format_line(sample(4)) + "\n" +
                          MetadataStore::format_line(newer));  // no final newline
  MetadataStore store(file());
  ASSERT_OK(store.init());
  // init leaves the store clean even though the file holds lines it skipped.
  EXPECT_FALSE(store.dirty());
  EXPECT_EQ(store.size(), 2u);
  EXPECT_TRUE(*store.get(1) == sample(1));
  EXPECT_EQ(store.get(4)->bias, "BEARISH");
  EXPECT_FALSE(store.get(2).has_value());
  EXPECT_EQ(store.max_id(), 4u);
}

// The loader's quick reader and the full JSON parser must agree on every
// line: random edits of valid lines, loaded by the store, against records
// built straight from the JSON library's parse. Each line starts with its own
// id, so one file holds them all.
TEST_F(MetadataStoreTest, LoaderMatchesTheJsonLibraryOnMutatedLines) {
  // Values beyond int64_t clamp to its ends instead of going through an out-of-range cast.
  auto to_i64 = [](double d) -> int64_t {
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  };
  // For an id, values of 2^64 and above clamp to the maximum, values from 2^63 up are cast
  // directly, and smaller values go through int64_t so negatives wrap, with -1.0 giving the
  // largest uint64_t.
  auto to_u64 = [&](double d) -> uint64_t {
    if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    if (d >= 9223372036854775808.0) return static_cast<uint64_t>(d);
    return static_cast<uint64_t>(to_i64(d));
  };
  // The record the JSON library's DOM describes, or nothing for a skipped line.
  auto reference = [&](const std::string& line) -> std::optional<Metadata> {
    // Parsing without exceptions marks failures as discarded; a line that is not an object is
    // skipped, as the store skips it.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    Metadata ref;
    ref.type = DocumentType::Journal;
    for (const auto& [key, v] : j.items()) {
      // Booleans count as numbers for every numeric field, matching the table above.
      const bool number = v.is_number() || v.is_boolean();
      if (key == "id") {
        if (!number) return std::nullopt;
        ref.id = v.is_number_float() ? to_u64(v.get<double>()) : v.get<uint64_t>();
      } else if (key == "type") {
        if (!number) return std::nullopt;
        const int64_t t = v.is_number_float() ? to_i64(v.get<double>()) : v.get<int64_t>();
        // The type keeps only its low eight bits.
        ref.type = static_cast<DocumentType>(static_cast<uint8_t>(t));
      } else if (key == "created_at" || key == "updated_at") {
        if (!number) return std::nullopt;
        (key == "created_at" ? ref.created_at : ref.updated_at) =
            v.is_number_float() ? to_i64(v.get<double>()) : v.get<int64_t>();
      } else if (key == "date" || key == "source_file" || key == "asset" || key == "bias" ||
                 key == "content_hash") {
        if (!v.is_string()) return std::nullopt;
        std::string& field = key == "date"          ? ref.date
                             : key == "source_file" ? ref.source_file
                             : key == "asset"       ? ref.asset
                             : key == "bias"        ? ref.bias
                                                    : ref.content_hash;
        field = v.get<std::string>();
      } else if (key == "gold_price" || key == "silver_price" || key == "gsr" || key == "dxy" ||
                 key == "vix" || key == "yield_10y") {
        if (!number) return std::nullopt;
        std::optional<float>& field = key == "gold_price"     ? ref.gold_price
                                      : key == "silver_price" ? ref.silver_price
                                      : key == "gsr"          ? ref.gsr
                                      : key == "dxy"          ? ref.dxy
                                      : key == "vix"          ? ref.vix
                                                              : ref.yield_10y;
        field = v.get<float>();
      }
    }
    return ref;
  };

  // dxy and asset are set so the base line offers more fields for the edits to hit.
  Metadata base = sample(0);
  base.dxy = 0.1f;
  base.asset = "XAU";
  std::string body = MetadataStore::format_line(base);
  body.erase(body.find("\"id\":0,"), 7);
  body.erase(0, 1);  // the lines below supply "{" and their id
  // Edit characters include JSON punctuation, digits, the letters of the literals true, false and
  // null, a backslash, a valid two-byte sequence and a stray 0xFF byte.
  const std::string alphabet = "{}[]\":,.-+eE0123456789 tfnul\\ab\xC3\xA9\xFF";
  std::mt19937 rng(11);
  std::string file_text;
  std::unordered_map<uint64_t, Metadata> expected;
  // Each of the 4000 lines gets one to three random replacements, insertions or deletions in the
  // part after its id.
  for (uint64_t i = 1; i <= 4000; ++i) {
    std::string rest = body;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t pos = rng() % rest.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: rest[pos] = c; break;
        case 1: rest.insert(rest.begin() + static_cast<long>(pos), c); break;
        default: rest.erase(pos, 1); break;
      }
    }
    const std::string line = "{\"id\":" + std::to_string(i) + "," + rest;
    file_text += line + "\n";
    // Only lines the reference accepts are expected; a later accepted line for the same id
    // replaces the earlier one, as in the store.
    if (auto ref = reference(line)) expected.insert_or_assign(ref->id, *ref);
  }
  write_bytes(file(), file_text);
  MetadataStore store(file());
  ASSERT_OK(store.load());
  EXPECT_EQ(store.size(), expected.size());
  // Guards against edits so damaging that nearly every line is skipped and the comparison proves
  // little.
  EXPECT_GT(expected.size(), 200u);
  for (const auto& [id, ref] : expected) {
    const auto got = store.get(id);
    ASSERT_TRUE(got.has_value()) << id;
    EXPECT_TRUE(*got == ref) << MetadataStore::format_line(*got) << "\n"
                                 << MetadataStore::format_line(ref);
  }
}

TEST_F(MetadataStoreTest, NoFileUntilTheFirstAdd) {
  // init on a missing file succeeds with an empty store and creates nothing, and a sync while the
  // store is clean creates nothing either.
  MetadataStore store(file());
  ASSERT_OK(store.init());
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_OK(store.sync());  // not dirty
  EXPECT_FALSE(fs::exists(file()));
  Metadata m = sample(1);
  m.dxy = 104.25f;
  // add writes its line at once, so the file now exists, and it also marks the store dirty.
  ASSERT_OK(store.add(m));
  EXPECT_TRUE(store.dirty());
  EXPECT_EQ(read_bytes(file()), MetadataStore::format_line(m) + "\n");
  // dxy sorts before gold_price in the key order.
  EXPECT_NE(read_bytes(file()).find("\"dxy\":104.25,\"gold_price\":2650.5,"), std::string::npos);
}

TEST_F(MetadataStoreTest, AddOfAHeldIdAppendsASecondLineThatWinsOnLoad) {
  MetadataStore store(file());
  ASSERT_OK(store.init());
  ASSERT_OK(store.add(sample(4)));
  Metadata newer = sample(4);
  newer.asset = "XAG";
  // A second add of the same id replaces the record in memory but appends a second line, so the
  // file holds two lines for one record until a rewrite.
  ASSERT_OK(store.add(newer));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.get(4)->asset, "XAG");
  EXPECT_EQ(lines_of(read_bytes(file())).size(), 2u);
  const auto loaded = load_fresh();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].asset, "XAG");
}

TEST_F(MetadataStoreTest, SyncRewritesOnlyWhenDirty) {
  // The second line is not JSON; a sync on the clean store must leave it in place.
  write_bytes(file(), MetadataStore::format_line(sample(1)) + "\nnot json\n");
  MetadataStore store(file());
  ASSERT_OK(store.init());
  ASSERT_OK(store.sync());
  EXPECT_EQ(read_bytes(file()), MetadataStore::format_line(sample(1)) + "\nnot json\n");

  // remove marks the store dirty even for an id it does not hold, so the next sync rewrites the
  // file and drops the bad line.
  ASSERT_OK(store.remove(99));  // not held, still dirty
  EXPECT_TRUE(store.dirty());
  ASSERT_OK(store.sync());
  EXPECT_FALSE(store.dirty());
  EXPECT_EQ(read_bytes(file()), MetadataStore::format_line(sample(1)) + "\n");

  Metadata changed = sample(2);
  changed.vix = 15.5f;
  ASSERT_OK(store.update(changed));  // inserts a new id
  // update writes nothing itself; the change reaches the file only on sync.
  EXPECT_EQ(read_bytes(file()), MetadataStore::format_line(sample(1)) + "\n");
  ASSERT_OK(store.sync());
  auto lines = lines_of(read_bytes(file()));
  // The lines are sorted because the rewrite order follows the map, not the order of insertion.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{MetadataStore::format_line(sample(1)),
                                             MetadataStore::format_line(changed)}));
  // The rewrite goes through a .tmp file, which is gone once sync returns.
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

// A rewrite lists the records in the order of a std::unordered_map keyed by
// id that saw the same loads, adds, updates and removals, so that a file the
// store rewrites keeps the bytes it has always had.
TEST_F(MetadataStoreTest, RewriteKeepsTheStandardMapsOrder) {
  // The oracle is a std::unordered_map given the same operations; its iteration order is the
  // expected line order.
  std::unordered_map<uint64_t, Metadata> oracle;
  std::string text;
  // Ids run from 3000 down to 3 in steps of 3, and the loop ends when id reaches 0 because 3000
  // divides by 3. Multiples of 600 (3000, 2400, 1800, 1200 and 600) are written twice, so
  // duplicate lines are part of the loaded history.
  for (uint64_t id = 3000; id >= 1; id -= 3) {  // loaded, a few twice
    text += MetadataStore::format_line(sample(id)) + "\n";
    oracle.insert_or_assign(id, sample(id));
    if (id % 200 == 0) text += MetadataStore::format_line(sample(id)) + "\n";
  }
  write_bytes(file(), text);
  MetadataStore store(file());
  ASSERT_OK(store.init());
  std::mt19937_64 rng(5);
  // There are 4000 random adds, updates and removals over ids 0 to 5999; updated_at records the
  // step so that each write changes bytes.
  for (int step = 0; step < 4000; ++step) {
    Metadata m = sample(rng() % 6000);
    m.updated_at = step;
    switch (rng() % 3) {
      case 0: ASSERT_OK(store.add(m)); oracle.insert_or_assign(m.id, m); break;
      case 1: ASSERT_OK(store.update(m)); oracle.insert_or_assign(m.id, m); break;
      default: ASSERT_OK(store.remove(m.id)); oracle.erase(m.id); break;
    }
  }
  ASSERT_OK(store.sync());
  std::string expected;
  for (const auto& [id, m] : oracle) expected += MetadataStore::format_line(m) + "\n";
  // Comparing exact bytes checks both the order and that each record is written once.
  EXPECT_EQ(read_bytes(file()), expected);
}

// The loader reads the file in pieces: a line longer than several pieces,
// and a last line with no newline, must each come through whole.
TEST_F(MetadataStoreTest, LoadJoinsLinesAcrossReads) {
  // A 200000-byte source_file makes one line far longer than any single read; a blank line and an
  // unterminated last line follow it.
  Metadata long_line = sample(1);
  long_line.source_file = std::string(200000, 'x');
  const std::string text = MetadataStore::format_line(sample(2)) + "\n" +
                           MetadataStore::format_line(long_line) + "\n\n" +
                           MetadataStore::format_line(sample(3));
  write_bytes(file(), text);
  MetadataStore store(file());
  ASSERT_OK(store.load());
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.get(1), long_line);
  EXPECT_EQ(store.get(3), sample(3));
}

// After the sync rewrites the file, later adds must land in the rewritten file.
TEST_F(MetadataStoreTest, AppendsAfterARewriteReachTheNewFile) {
  {
    MetadataStore store(file());
    ASSERT_OK(store.init());
    for (uint64_t id = 1; id <= 3; ++id) ASSERT_OK(store.add(sample(id)));
    Metadata changed = sample(2);
    changed.bias = "NEUTRAL";
    ASSERT_OK(store.update(changed));
    ASSERT_OK(store.remove(3));
    ASSERT_OK(store.sync());
    ASSERT_OK(store.add(sample(4)));
    ASSERT_OK(store.add(sample(5)));
    // Read while the store is still alive: nothing rests on the destructor.
    const auto loaded = load_fresh();
    // Ids 1, 2, 4 and 5 remain: 3 was removed and 2 carries the update.
    ASSERT_EQ(loaded.size(), 4u);
    EXPECT_EQ(loaded[0].id, 1u);
    EXPECT_EQ(loaded[1].bias, "NEUTRAL");
    EXPECT_EQ(loaded[2].id, 4u);
    EXPECT_EQ(loaded[3].id, 5u);
  }
  // The destructor's sync rewrites the file with the same four records.
  EXPECT_EQ(lines_of(read_bytes(file())).size(), 4u);
  EXPECT_EQ(load_fresh().size(), 4u);
}

TEST_F(MetadataStoreTest, AppendAfterATornLastLineStartsANewLine) {
  // A 30-byte prefix of a whole line, with no line feed, stands for a write cut off mid-line.
  const std::string whole = MetadataStore::format_line(sample(1));
  write_bytes(file(), whole + "\n" + whole.substr(0, 30));
  MetadataStore store(file());
  ASSERT_OK(store.init());
  EXPECT_EQ(store.size(), 1u);
  // The append must start on a fresh line; otherwise sample(2) would join the torn prefix and both
  // would be skipped.
  ASSERT_OK(store.add(sample(2)));
  const auto loaded = load_fresh();
  ASSERT_EQ(loaded.size(), 2u);
  // After sorting, index 1 is id 2; the torn line was skipped.
  EXPECT_TRUE(loaded[1] == sample(2));
}

TEST_F(MetadataStoreTest, FileErrors) {
  // load needs the file to exist, unlike init, which accepts a missing file.
  MetadataStore missing(dir_.path() / "none.jsonl");
  EXPECT_ERROR(missing.load(), ErrorCode::IoError, "Failed to open metadata file");

  fs::create_directories(dir_.path() / "is_a_dir");
  {
    // Its destructor's failing sync must neither throw nor disturb anything.
    MetadataStore on_dir(dir_.path() / "is_a_dir");
    // With a directory at the path, both init and add's append fail.
    EXPECT_ERROR(on_dir.init(), ErrorCode::IoError, "Failed to open metadata file");
    EXPECT_ERROR(on_dir.add(sample(1)), ErrorCode::IoError,
                 "Failed to open metadata file for append");
    EXPECT_EQ(on_dir.size(), 1u);  // kept for the next sync
    EXPECT_TRUE(on_dir.dirty());
  }
  EXPECT_TRUE(fs::is_directory(dir_.path() / "is_a_dir"));

  MetadataStore no_dir(dir_.path() / "gone" / "metadata.jsonl");
  // update touches only memory, so it succeeds although the directory does not exist yet; sync
  // then fails and the store stays dirty.
  ASSERT_OK(no_dir.update(sample(1)));
  EXPECT_ERROR(no_dir.sync(), ErrorCode::IoError, "Failed to open metadata file for writing");
  EXPECT_TRUE(no_dir.dirty());
  // append_to_file is called directly to check that it fails with its own message.
  EXPECT_ERROR(no_dir.append_to_file(sample(1)), ErrorCode::IoError,
               "Failed to open metadata file for append");
  // Once the directory exists the same store syncs.
  fs::create_directories(dir_.path() / "gone");
  // Once the directory exists, the same store syncs and a later add appends, so a fresh load sees
  // both records.
  ASSERT_OK(no_dir.sync());
  ASSERT_OK(no_dir.add(sample(2)));
  MetadataStore reread(dir_.path() / "gone" / "metadata.jsonl");
  ASSERT_OK(reread.load());
  EXPECT_EQ(reread.size(), 2u);
}

TEST_F(MetadataStoreTest, LookupsFilterByField) {
  MetadataStore store(file());
  ASSERT_OK(store.init());
  // max_id of an empty store is 0.
  EXPECT_EQ(store.max_id(), 0u);
  for (uint64_t id = 1; id <= 6; ++id) {
    Metadata m = sample(id);
    m.date = id % 2 ? "2025-01-01" : "2025-01-02";
    m.asset = id <= 2 ? "XAU" : "XAG";
    m.type = id == 6 ? DocumentType::Chart : DocumentType::Journal;
    ASSERT_OK(store.add(m));
  }
  auto ids = [](std::vector<Metadata> v) {
    std::vector<uint64_t> out;
    for (const auto& m : v) out.push_back(m.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(store.find_by_date("2025-01-02")), (std::vector<uint64_t>{2, 4, 6}));
  // find_by_date matches whole strings only, so a prefix of the dates finds nothing.
  EXPECT_EQ(ids(store.find_by_date("2025-01-0")), std::vector<uint64_t>{});
  EXPECT_EQ(ids(store.find_by_asset("XAU")), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(ids(store.find_by_type(DocumentType::Chart)), (std::vector<uint64_t>{6}));
  EXPECT_EQ(ids(store.all()), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(store.max_id(), 6u);
  EXPECT_FALSE(store.get(7).has_value());
}

TEST_F(MetadataStoreTest, MovedFromStoreLeavesTheFileAlone) {
  {
    MetadataStore a(file());
    ASSERT_OK(a.init());
    ASSERT_OK(a.add(sample(1)));
    // Two adds of id 1 leave two lines in the file and the store dirty.
    ASSERT_OK(a.add(sample(1)));
    {
      MetadataStore b(std::move(a));
      // The moved-from store is empty and clean, so its destructor writes nothing; b takes over
      // the dirty flag and the path.
      EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move)
      EXPECT_FALSE(a.dirty());
      EXPECT_TRUE(b.dirty());
      ASSERT_OK(b.add(sample(2)));
    }  // b's sync rewrites the file with two lines
    // b's rewrite collapsed the two id-1 lines and added id 2, giving two lines.
    EXPECT_EQ(lines_of(read_bytes(file())).size(), 2u);
    // The sentinel shows that a's later destructor leaves the file alone.
    write_bytes(file(), "sentinel\n");
  }  // a has nothing to write
  EXPECT_EQ(read_bytes(file()), "sentinel\n");

  MetadataStore c(dir_.path() / "other.jsonl");
  ASSERT_OK(c.update(sample(9)));
  MetadataStore d(file());
  ASSERT_OK(d.init());
  d = std::move(c);  // d had nothing to write; c's record moves over
  EXPECT_EQ(d.size(), 1u);
  // d now writes to c's path, other.jsonl, because the path moved along with the records.
  ASSERT_OK(d.sync());
  MetadataStore other(dir_.path() / "other.jsonl");
  ASSERT_OK(other.load());
  EXPECT_EQ(other.size(), 1u);
}

// Every mutated file loads (bad lines are skipped). Whatever it holds can be
// added to, removed from and synced, and the file then reads back as the same
// records.
TEST_F(MetadataStoreTest, MutatedFilesRoundTrip) {
  // The seed lines cover a quoted and escaped asset, optional figures, a negative timestamp and a
  // later line for id 1 that should win.
  std::string seed;
  {
    Metadata a = sample(1);
    a.dxy = 104.25f;
    a.vix = 0.1f;
    a.source_file = "reports/2025-03-10_premarket.md";
    Metadata b = sample(2);
    b.type = DocumentType::Chart;
    b.asset = "GOLD \"spot\" \\ \xC3\xA9\t";
    b.yield_10y = 4.25f;
    b.gsr = 84.8f;
    b.created_at = -5;
    Metadata c = sample(1);  // a later line for id 1
    c.bias = "BEARISH";
    seed = MetadataStore::format_line(a) + "\n" + MetadataStore::format_line(b) + "\n" +
           MetadataStore::format_line(c) + "\n";
  }
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \n\\tfnul";
  auto by_id = [](std::vector<Metadata> v) {
    std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
    return v;
  };
  std::mt19937_64 rng(13);
  // Each sync rewrites the file in place, which ext4 flushes: fewer rounds.
  const uint64_t iterations = testing::fuzz_iterations("VDB_TEXT_FUZZ_ITERATIONS", 1000);
  // HasFatalFailure ends the loop at the first failed assertion rather than repeating it every
  // round.
  for (uint64_t it = 0; it < iterations && !HasFatalFailure(); ++it) {
    SCOPED_TRACE(it);
    // mutate_bytes gets either the JSON-flavoured alphabet or an empty view, chosen at random each
    // round.
    write_bytes(file(), testing::mutate_bytes(seed, rng, rng() % 2 ? std::string_view(alphabet) : ""));
    std::vector<Metadata> kept;
    {
      MetadataStore store(file());
      // Whatever the mutated file holds, init must succeed; then id 1000 is added, id 2 is removed
      // whether present or not, and sync rewrites the file.
      ASSERT_OK(store.init());
      Metadata added = sample(1000);
      added.dxy = 99.5f;
      ASSERT_OK(store.add(added));
      ASSERT_OK(store.remove(2));
      ASSERT_OK(store.sync());
      // kept is taken before the destructor runs, and a fresh store must then load exactly these
      // records in id order.
      kept = by_id(store.all());
    }
    const std::vector<Metadata> loaded = load_fresh();
    ASSERT_EQ(loaded.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      ASSERT_TRUE(loaded[i] == kept[i]) << MetadataStore::format_line(loaded[i]) << "\n"
                                            << MetadataStore::format_line(kept[i]);
    }
  }
}

}  // namespace
}  // namespace vdb
