#pragma once
// Mutation of valid files for the loader fuzz tests: a few random edits
// (byte changes, bit flips, truncation, inserted or deleted runs, extreme
// 32- and 64-bit words) of a seed file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "test_util.h"

namespace vdb::testing {

// One to four random edits of `s`. Bytes written come from `alphabet` when it
// is not empty (for text formats), else from the whole byte range.
inline std::string mutate_bytes(std::string s, std::mt19937_64& rng,
                                std::string_view alphabet = {}) {
  auto byte = [&] { return alphabet.empty() ? char(rng()) : alphabet[rng() % alphabet.size()]; };
  const int edits = 1 + rng() % 4;
  for (int e = 0; e < edits; ++e) {
    const uint32_t kind = rng() % 6;
    if (s.empty()) s.push_back(byte());
    const size_t pos = rng() % s.size();
    switch (kind) {
      case 0: s[pos] = byte(); break;                            // random byte
      case 1: s[pos] ^= char(1u << (rng() % 8)); break;          // bit flip
      case 2: s.resize(pos); break;                               // truncate
      case 3: s.insert(pos, 1 + rng() % 8, byte()); break;       // insert bytes
      case 4: {                                                   // extreme word
        static const uint64_t words[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                         uint64_t{1} << 40, ~uint64_t{0}};
        const uint64_t w = words[rng() % 7];
        const size_t n = std::min<size_t>(rng() % 2 ? 4 : 8, s.size() - pos);
        s.replace(pos, n, std::string(reinterpret_cast<const char*>(&w), n));
        break;
      }
      default: s.erase(pos, 1 + rng() % 8); break;                // delete bytes
    }
  }
  return s;
}

// The iteration count of a fuzz test: the environment variable `name` when
// set, else `fallback`.
inline uint64_t fuzz_iterations(const char* name, uint64_t fallback) {
  const char* env = std::getenv(name);
  return env ? std::strtoull(env, nullptr, 10) : fallback;
}

// The loop of a text-format loader fuzz test: writes `iterations` mutated
// copies of the seeds to `path` (bytes written from `alphabet` half of the
// time) and loads each with load(path). A load may throw the loader's number
// conversion (std::logic_error) or fail with InvalidData; whatever loads goes
// to round_trip(loaded, out), which saves it to `out` and compares the reload.
// Returns how many files loaded.
template <typename Load, typename RoundTrip>
uint64_t fuzz_text_loader(const std::vector<std::string>& seeds, std::string_view alphabet,
                          uint64_t rng_seed, uint64_t iterations, const std::string& path,
                          const std::string& out, const Load& load, const RoundTrip& round_trip) {
  std::mt19937_64 rng(rng_seed);
  uint64_t loaded_count = 0;
  for (uint64_t it = 0; it < iterations && !::testing::Test::HasFatalFailure(); ++it) {
    SCOPED_TRACE(it);
    const std::string& seed = seeds[rng() % seeds.size()];
    // Files are removed before they are written again: a file truncated and
    // rewritten in place is flushed on close, which makes the loop slow.
    write_bytes(path, mutate_bytes(seed, rng, rng() % 2 ? alphabet : ""));
    std::remove(out.c_str());
    std::optional<decltype(load(path))> r;
    try {
      r.emplace(load(path));
    } catch (const std::logic_error&) {  // a header number that is not one
      continue;
    }
    if (!r->ok()) {
      EXPECT_EQ(r->error().code, ErrorCode::InvalidData) << r->error().message;
      continue;
    }
    ++loaded_count;
    round_trip(r->value(), out);
  }
  return loaded_count;
}

}  // namespace vdb::testing
