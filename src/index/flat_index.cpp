#include "index/flat_index.h"

namespace vdb {

FlatIndex::FlatIndex(uint32_t dimension, DistanceMetric metric)
    : dimension_(dimension), metric_(metric), stride_((uint64_t{dimension} + 7) / 8 * 8) {}
Status FlatIndex::add(uint64_t, VectorView) { return Error{ErrorCode::NotSupported, "not built"}; }
std::vector<SearchResult> FlatIndex::search(VectorView, uint64_t) const { return {}; }
bool FlatIndex::contains(uint64_t id) const { return id_to_index_.contains(id); }
std::optional<Vector> FlatIndex::get_vector(uint64_t) const { return std::nullopt; }
uint64_t FlatIndex::size() const { return ids_.size(); }
Status FlatIndex::save(const std::string&) const { return Error{ErrorCode::NotSupported, "not built"}; }
Result<FlatIndex> FlatIndex::load(const std::string&) {
  return Error{ErrorCode::NotSupported, "not built"};
}

}  // namespace vdb
