// The int8 code kernels: every form gives the exact integer sum, since the
// graph's walk must measure the same distances on every machine.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "index/index_kernels.h"
#include "index/scalar_quantizer.h"

namespace vdb {
namespace {

int64_t exact_sum(const std::vector<int8_t>& a, const std::vector<int8_t>& b, bool dot) {
  int64_t s = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int64_t x = a[i], y = b[i];
    s += dot ? x * y : (x - y) * (x - y);
  }
  return s;
}

TEST(CodeKernelTest, WidenedAndPlainSumsAreTheExactIntegerSums) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> any(-127, 127);
  // Random codes, and opposite extremes, which give the largest sums the
  // longest code allows.
  for (const uint64_t n : {uint64_t{32}, uint64_t{128}, uint64_t{384}, uint64_t{512},
                           uint64_t{ScalarQuantizer::kMaxDimension}}) {
    for (const bool extreme : {false, true}) {
      std::vector<int8_t> a(n), b(n);
      for (uint64_t i = 0; i < n; ++i) {
        a[i] = extreme ? 127 : static_cast<int8_t>(any(rng));
        b[i] = extreme ? -127 : static_cast<int8_t>(any(rng));
      }
      std::vector<int16_t> wide(n);
      index_detail::widen_code(a.data(), n, wide.data());
      SCOPED_TRACE(testing::Message() << "n=" << n << " extreme=" << extreme);
      for (const bool dot : {false, true}) {
        const int64_t want = exact_sum(a, b, dot);
        const int32_t plain = dot ? index_detail::code_sum<true>(a.data(), b.data(), n)
                                  : index_detail::code_sum<false>(a.data(), b.data(), n);
        const int32_t widened = dot ? index_detail::code_sum_wide<true>(wide.data(), b.data(), n)
                                    : index_detail::code_sum_wide<false>(wide.data(), b.data(), n);
        EXPECT_EQ(plain, want) << "dot=" << dot;
        EXPECT_EQ(widened, want) << "dot=" << dot;
      }
    }
  }
}

}  // namespace
}  // namespace vdb
