#include "index/hnsw_index_file.h"

#include <algorithm>
#include <cmath>

#include "index/hnsw_index_format.h"

namespace vdb::hnsw_file {

Status Writer::open(const std::string& path) {
  if (!out_.open(path)) return Error{ErrorCode::IoError, index_detail::kOpenWriteFailed};
  return ok_status();
}

void Writer::header(const Header& header) {
  const HnswConfig& c = header.config;
  // A file of version 3 or 4 records the selection; with selection_in_file
  // false a Diverse index without codes is written as version 2, and the
  // caller keeps the selection.
  const bool quantized = c.quantization == Quantization::Int8;
  const bool diverse = c.neighbor_selection == NeighborSelection::Diverse &&
                       (header.selection_in_file || quantized);
  dimension_ = c.dimension;
  coded_ = quantized && header.coded;
  out_.put(kMagic);
  out_.put(quantized ? kVersionQuantized : diverse ? kVersionDiverse : kVersion);
  out_.put(c.dimension);
  out_.put(c.M);
  out_.put(static_cast<uint8_t>(c.metric));
  out_.put(c.max_elements);
  out_.put(c.ef_construction);
  out_.put(c.ef_search);
  out_.put(c.seed);
  if (diverse || quantized) out_.put(static_cast<uint8_t>(c.neighbor_selection));
  if (quantized) out_.put(static_cast<uint8_t>(Quantization::Int8));
  out_.put(header.element_count);
  out_.put(header.max_level);
  out_.put(header.entry_point);
  out_.put(header.node_count);
  if (quantized) {
    out_.put(static_cast<uint8_t>(coded_ ? 1 : 0));
    if (coded_) {
      out_.put(header.quantizer.scale);
      out_.write(header.quantizer.offsets.data(), uint64_t{dimension_} * 4);
    }
  }
}

void Writer::node(uint64_t id, int32_t level, const float* vector, const int8_t* code) {
  out_.put(id);
  out_.put(level);
  out_.write(vector, uint64_t{dimension_} * 4);
  if (coded_) out_.write(code, dimension_);
}

void Writer::links(const uint64_t* ids, uint32_t count) {
  out_.put(count);
  out_.write(ids, uint64_t{count} * 8);
}

Status Writer::finish() {
  return out_.finish();
}

Result<Header> Reader::open(const std::string& path) {
  if (!in_.open(path)) return Error{ErrorCode::IoError, index_detail::kOpenReadFailed};
  uint32_t magic = 0, version = 0;
  if (!in_.get(magic) || magic != kMagic) return index_detail::invalid_format();
  if (!in_.get(version)) return index_detail::invalid_format();
  if (version < kVersionOne || version > kVersionQuantized) {
    return index_detail::unsupported_version(version);
  }
  Header header;
  HnswConfig& config = header.config;
  uint8_t metric = 0;
  bool ok = in_.get(config.dimension) && in_.get(config.M) && in_.get(metric);
  if (ok && version >= kVersion) {
    ok = in_.get(config.max_elements) && in_.get(config.ef_construction) &&
         in_.get(config.ef_search) && in_.get(config.seed);
  }
  uint8_t selection = static_cast<uint8_t>(NeighborSelection::Nearest);
  if (ok && version >= kVersionDiverse) ok = in_.get(selection);
  uint8_t quantization = static_cast<uint8_t>(Quantization::None);
  if (ok && version >= kVersionQuantized) ok = in_.get(quantization);
  ok = ok && in_.get(header.element_count) && in_.get(header.max_level) &&
       in_.get(header.entry_point) && in_.get(header.node_count);
  if (!ok) return index_detail::invalid_format();
  config.metric = static_cast<DistanceMetric>(metric);
  if (selection > static_cast<uint8_t>(NeighborSelection::Diverse)) {
    return index_detail::invalid_format();
  }
  config.neighbor_selection = static_cast<NeighborSelection>(selection);
  header.selection_in_file = version >= kVersionDiverse;
  if (quantization > static_cast<uint8_t>(Quantization::Int8)) return index_detail::invalid_format();
  config.quantization = static_cast<Quantization>(quantization);
  if (config.dimension == 0 || config.dimension > kMaxDimension || config.M < kMinM ||
      config.M > kMaxM || header.max_level < 0 || header.max_level > kMaxLevel) {
    return index_detail::invalid_format();
  }
  // Every record is a counted node, so the count is at least the number of
  // records (more only after replaced ids were removed), and an index never
  // holds more than max_elements. A version-1 file does not store
  // max_elements: one that counts more than the default gets its count as
  // the capacity, so that it is not full from the start and saves as a file
  // that reads back.
  if (header.element_count < header.node_count) return index_detail::invalid_format();
  if (version == kVersionOne) {
    config.max_elements = std::max(config.max_elements, header.element_count);
  } else if (header.element_count > config.max_elements) {
    return index_detail::invalid_format();
  }
  if (version >= kVersionQuantized) {
    uint8_t coded = 0;
    if (!in_.get(coded) || coded > 1) return index_detail::invalid_format();
    header.coded = coded == 1;
    if (header.coded && config.quantization != Quantization::Int8) {
      return index_detail::invalid_format();
    }
    if (header.coded) {
      ScalarQuantizer& q = header.quantizer;
      if (config.dimension > ScalarQuantizer::kMaxDimension || !in_.get(q.scale) || !std::isfinite(q.scale) ||
          !(q.scale > 0.0f) || uint64_t{config.dimension} * 4 > in_.remaining()) {
        return index_detail::invalid_format();
      }
      q.offsets.resize(config.dimension);
      if (!in_.read(q.offsets.data(), uint64_t{config.dimension} * 4)) {
        return index_detail::invalid_format();
      }
      for (float o : q.offsets) {
        if (!std::isfinite(o)) return index_detail::invalid_format();
      }
    }
  }
  if (header.node_count > in_.remaining() / min_record_size(config.dimension)) {
    return index_detail::invalid_format();
  }
  dimension_ = config.dimension;
  m_ = config.M;
  coded_ = header.coded;
  return header;
}

bool Reader::next_node(uint64_t& id, int32_t& level, float* vector, int8_t* code) {
  if (!in_.get(id) || !in_.get(level) || level < 0 || level > kMaxLevel) return false;
  const uint64_t vector_bytes = uint64_t{dimension_} * 4;
  const uint64_t code_bytes = coded_ ? dimension_ : 0;
  if (vector_bytes + code_bytes + 4 * (uint64_t(level) + 1) > in_.remaining()) return false;
  return in_.read(vector, vector_bytes) && (code_bytes == 0 || in_.read(code, code_bytes));
}

bool Reader::next_links(int32_t level, std::vector<uint64_t>& ids) {
  uint32_t count = 0;
  if (!in_.get(count) || count > link_limit(m_, level) || uint64_t{count} * 8 > in_.remaining()) {
    return false;
  }
  ids.resize(count);
  return in_.read(ids.data(), uint64_t{count} * 8);
}

}  // namespace vdb::hnsw_file
