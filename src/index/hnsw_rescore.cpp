// The rescoring of a search on int8 codes: the candidates the walk found are
// measured again on the floats, and the k nearest by the float distance are
// the answer. Most of them cannot come near the k-th: each candidate's code
// distance, with the coding errors of the query and of its row, bounds its
// float distance from below. The candidates are taken in code order; one
// whose bound lies beyond the k-th float distance found so far is passed
// over, and the measuring stops once every bound left does. The answer is
// the one measuring every candidate gives, ids, order and distances alike.
//
// The bounds, with x the row times its factor (1, or 1 / norm for cosine),
// x' its decoded code, e = |x - x'|, q and q' likewise for the query, s the
// scale and C the integer sum over the codes:
//   l2:     |q - x| >= s * sqrt(C) - e_q - e_x       (triangle inequality;
//                                                     the offsets cancel)
//   dot:    q.x <= s^2 * S + e_q * |x'| + |q| * e_x  (S = -C, offsets zero;
//           q.x = q'.x' + (q - q').x' + q.(x - x'))
//   cosine: as dot on the unit vectors, 1 - q.x / (|q| |x|) >= 1 - that,
//           and q.x = (|q|^2 + |x|^2 - |q - x|^2) / 2 with |q - x| bounded
//           as for l2 (the offsets are zero: |q' - x'|^2 = s^2 * the l2 sum
//           over the codes); the nearer bound of the two is taken.
// Each is then lowered by what the float kernel's rounding can take off a
// sum of `dim` terms, and by the rounding of C to a float.

#include <algorithm>
#include <cmath>

#include "index/hnsw_graph.h"

namespace vdb {

namespace {

using hnsw_detail::Cand;
using index_detail::Kind;

// What the bounds need from the query: its coding error and norms, and the
// slack the rounding of a float sum of dim terms asks for.
struct QueryBound {
  double scale2;   // scale squared
  double scale;
  double err;      // |q * factor - q'|
  double scaled;   // |q * factor|
  double norm;     // |q| (dot)
  double gamma;    // relative rounding of a float sum
};

constexpr double kUnit = 0x1p-24;
constexpr uint64_t kStopFrom = 8;

}  // namespace

void HnswIndex::Impl::rescore(const float* q, float qn, uint64_t k, Scratch& s) const {
  auto& found = s.found;
  const uint64_t keep = std::min<uint64_t>(k, found.size());
  auto by_distance = [this](const Cand& a, const Cand& b) REQUIRES_SHARED(mu) {
    return cand_less(a, b);
  };
  // A short query under cosine measures distance 1 to every row; the bounds
  // assume unit vectors. With fewer than kStopFrom candidates per answer the
  // candidates mostly lie too near the k-th for a bound to pass them over,
  // and computing the bounds costs more than it saves.
  const bool usable = bounded && found.size() >= kStopFrom * keep &&
                      (kind != Kind::Cosine || qn >= 1e-9f);
  if (!usable) {
    for (Cand& c : found) c.d = distance_to_slot(q, qn, c.slot);
    std::sort(found.begin(), found.end(), by_distance);
    s.rescored = found.size();
    return;
  }

  QueryBound b;
  b.scale = quantizer.scale;
  b.scale2 = b.scale * b.scale;
  b.err = quantizer.error(q, code_factor(qn), s.query_code.data(), nullptr, &b.scaled);
  b.norm = kind == Kind::Dot ? b.scaled : 0.0;
  b.gamma = 2.0 * (dim + 16.0) * kUnit;

  // The lower bound of each candidate's float distance, rounded down to a
  // float; NaN (an overflowing row) counts as no bound at all.
  auto& order = s.candidates;
  order.clear();
  const size_t n = found.size();
  for (const Cand& c : found) {
    const double ex = code_error[c.slot];
    const double code_d = c.d;
    double lb;
    if (kind == Kind::L2 || kind == Kind::L2Sq) {
      const double apart = b.scale * std::sqrt(code_d * (1.0 - 2 * kUnit));
      const double base = std::max(0.0, apart - b.err - ex - 1e-12 * (apart + b.err + ex));
      lb = kind == Kind::L2 ? base * (1.0 - b.gamma) : base * base * (1.0 - 2 * b.gamma);
    } else {
      const double approx = -b.scale2 * code_d;
      const double spread = b.err * decoded_max + b.scaled * ex + std::fabs(approx) * 4 * kUnit;
      const double upper = approx + spread;
      if (kind == Kind::Dot) {
        lb = -upper - b.gamma * b.norm * scaled_max * (1.0 + b.gamma) - 1e-12 * (std::fabs(upper) + spread);
      } else {
        // Near the query the distance between the unit vectors bounds
        // closer: q.x = (|q|^2 + |x|^2 - |q - x|^2) / 2.
        const double apart = b.scale * std::sqrt(static_cast<double>(index_detail::code_sum<false>(
                                            s.query_code.data(), code(c.slot), code_size)));
        const double reach = std::max(0.0, apart - b.err - ex - 1e-12 * (apart + b.err + ex));
        const double near = (b.scaled * b.scaled + scaled_max * scaled_max - reach * reach) / 2;
        const double closest = std::min(upper, near);
        lb = 1.0 - closest - 4 * kUnit * std::fabs(closest) -
             3.0 * b.gamma * std::max(1.0, std::fabs(closest)) - 16 * kUnit;
      }
    }
    // Lowered before the rounding to a float, which then cannot rise above
    // lb (its error is below 2^-24 of the value plus the least subnormal).
    const float f = static_cast<float>(lb - std::fabs(lb) * 0x1p-22 - 1e-37);
    order.push_back({f == f ? f : -INFINITY, c.slot});
  }
  // The least bound from each candidate on.
  auto& least = s.batch_d;
  if (least.size() < n) least.resize(n);
  float low = INFINITY;
  for (size_t i = n; i-- > 0;) least[i] = low = std::min(low, order[i].d);

  // The keep nearest so far, worst at the front. A candidate whose bound
  // equals the worst distance may still tie it and win on its id, so only a
  // bound strictly beyond it passes it over.
  auto& best = s.results;
  best.clear();
  uint64_t measured = 0;
  for (size_t i = 0; i < n; ++i) {
    const Cand& o = order[i];
    if (best.size() == keep) {
      if (least[i] > best.front().d) break;
      if (o.d > best.front().d) continue;
    }
    const Cand c{distance_to_slot(q, qn, o.slot), o.slot};
    ++measured;
    if (best.size() < keep) {
      best.push_back(c);
      std::push_heap(best.begin(), best.end(), by_distance);
    } else if (cand_less(c, best.front())) {
      std::pop_heap(best.begin(), best.end(), by_distance);
      best.back() = c;
      std::push_heap(best.begin(), best.end(), by_distance);
    }
  }
  std::sort_heap(best.begin(), best.end(), by_distance);
  found.assign(best.begin(), best.end());
  s.rescored = measured;
}

}  // namespace vdb
