#pragma once
// QueryFilter: the filters of one QueryOptions as one object, so that every
// search mode (the graph search's candidate test, the exact scan, the
// attached-record steps of apply_filters, lexical and document searches)
// judges a record the same way. Built once per query; immutable afterwards
// and safe to share between threads. It keeps views into the options, which
// must outlive it.

#include <array>
#include <optional>
#include <string_view>

#include "core/records.h"

namespace vdb {

class PackedRecord;

class QueryFilter {
 public:
  explicit QueryFilter(const QueryOptions& options);

  // Whether the options set a kind, date, asset or figure-range filter: the
  // tests every search candidate is held to.
  bool has_candidate_tests() const { return candidate_tests_; }
  // Whether the options set a date-range or bias filter: the tests of the
  // records attached to results.
  bool has_record_tests() const { return record_tests_; }

  // The kind, date, asset and figure-range tests.
  bool passes_candidate(const PackedRecord& record) const;
  bool passes_candidate(const Metadata& record) const;
  // The date-range (byte-wise, bounds included) and bias tests.
  bool passes_record(const PackedRecord& record) const;
  bool passes_record(const Metadata& record) const;
  // Both groups of tests.
  template <typename Record>
  bool passes(const Record& record) const {
    return passes_candidate(record) && passes_record(record);
  }

 private:
  // The fields the tests read, whichever form the record has.
  struct Fields {
    DocumentType type;
    std::string_view date;
    std::string_view asset;
    std::string_view bias;
    std::array<std::optional<float>, 6> figures;
  };
  // The figures are read only when `figures` is set.
  static Fields fields_of(const PackedRecord& record, bool figures);
  static Fields fields_of(const Metadata& record, bool figures);
  bool candidate(const Fields& f) const;
  bool record(const Fields& f) const;

  const QueryOptions* options_;
  bool candidate_tests_ = false;
  bool record_tests_ = false;
  bool figure_tests_ = false;
};

}  // namespace vdb
