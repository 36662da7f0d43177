#pragma once
// Mutation of valid files for the loader fuzz tests: a few random edits
// (byte changes, bit flips, truncation, inserted or deleted runs, extreme
// 32- and 64-bit words) of a seed file.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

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

}  // namespace vdb::testing
