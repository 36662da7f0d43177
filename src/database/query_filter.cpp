#include "database/query_filter.h"

#include "storage/packed_record.h"

namespace vdb {

QueryFilter::QueryFilter(const QueryOptions& options) : options_(&options) {
  for (const auto& [low, high] : figure_bounds(options)) {
    if (*low || *high) figure_tests_ = true;
  }
  candidate_tests_ =
      options.type_filter || options.date_filter || options.asset_filter || figure_tests_;
  record_tests_ = options.date_from || options.date_to || options.bias_filter;
}

QueryFilter::Fields QueryFilter::fields_of(const PackedRecord& record, bool figures) {
  Fields f{record.type(), record.date(), record.asset(), record.bias(), {}};
  if (!figures) return f;
  for (int i = 0; i < 6; ++i) f.figures[i] = record.figure(i);
  return f;
}

QueryFilter::Fields QueryFilter::fields_of(const Metadata& record, bool with_figures) {
  Fields f{record.type, record.date, record.asset, record.bias, {}};
  if (!with_figures) return f;
  const auto figures = market_figures(record);
  for (size_t i = 0; i < figures.size(); ++i) f.figures[i] = *figures[i];
  return f;
}

bool QueryFilter::candidate(const Fields& f) const {
  const QueryOptions& o = *options_;
  if (o.type_filter && f.type != *o.type_filter) return false;
  if (o.date_filter && f.date != *o.date_filter) return false;
  if (o.asset_filter && f.asset != *o.asset_filter) return false;
  if (figure_tests_) {
    const auto bounds = figure_bounds(o);
    for (size_t i = 0; i < bounds.size(); ++i) {
      const std::optional<float>& low = *bounds[i].first;
      const std::optional<float>& high = *bounds[i].second;
      if (!low && !high) continue;
      if (!f.figures[i]) return false;
      // Written so that a NaN figure (or bound) fails the range.
      if (low && !(*f.figures[i] >= *low)) return false;
      if (high && !(*f.figures[i] <= *high)) return false;
    }
  }
  return true;
}

bool QueryFilter::record(const Fields& f) const {
  const QueryOptions& o = *options_;
  if (o.date_from && f.date < *o.date_from) return false;
  if (o.date_to && f.date > *o.date_to) return false;
  if (o.bias_filter && f.bias != *o.bias_filter) return false;
  return true;
}

bool QueryFilter::passes_candidate(const PackedRecord& r) const {
  return !candidate_tests_ || candidate(fields_of(r, figure_tests_));
}
bool QueryFilter::passes_candidate(const Metadata& r) const {
  return !candidate_tests_ || candidate(fields_of(r, figure_tests_));
}
bool QueryFilter::passes_record(const PackedRecord& r) const {
  return !record_tests_ || record(fields_of(r, false));
}
bool QueryFilter::passes_record(const Metadata& r) const {
  return !record_tests_ || record(fields_of(r, false));
}

}  // namespace vdb
