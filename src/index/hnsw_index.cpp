#include "index/hnsw_index.h"

#include <mutex>

namespace vdb {

struct HnswIndex::Impl {
  HnswConfig config;
};

HnswIndex::HnswIndex(const HnswConfig& config) : impl_(std::make_unique<Impl>()) {
  impl_->config = config;
}
HnswIndex::~HnswIndex() = default;
HnswIndex::HnswIndex(HnswIndex&& other) noexcept {
  std::unique_lock lock(other.mu_);
  impl_ = std::move(other.impl_);
}
HnswIndex& HnswIndex::operator=(HnswIndex&& other) noexcept {
  if (this != &other) {
    std::scoped_lock lock(mu_, other.mu_);
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Status HnswIndex::add(uint64_t, VectorView) { return Error{ErrorCode::NotSupported, "not built"}; }
Status HnswIndex::add_batch(const std::vector<uint64_t>&, const std::vector<Vector>&) {
  return Error{ErrorCode::NotSupported, "not built"};
}
std::vector<SearchResult> HnswIndex::search(VectorView, uint64_t) const { return {}; }
std::vector<SearchResult> HnswIndex::search_filtered(VectorView, uint64_t,
                                                     const std::function<bool(uint64_t)>&) const {
  return {};
}
Status HnswIndex::remove(uint64_t) { return Error{ErrorCode::NotFound, "Vector ID not found"}; }
bool HnswIndex::contains(uint64_t) const { return false; }
std::optional<Vector> HnswIndex::get_vector(uint64_t) const { return std::nullopt; }
uint64_t HnswIndex::size() const { return 0; }
void HnswIndex::set_ef_search(uint64_t) {}
uint64_t HnswIndex::ef_search() const { return 0; }
Status HnswIndex::resize(uint64_t) { return ok_status(); }
void HnswIndex::optimize() {}
IndexStats HnswIndex::stats() const { return {}; }
HnswConfig HnswIndex::config() const { return impl_->config; }
std::vector<uint64_t> HnswIndex::live_ids() const { return {}; }
Status HnswIndex::save(const std::string&) const { return Error{ErrorCode::NotSupported, "not built"}; }
Result<HnswIndex> HnswIndex::load(const std::string&) {
  return Error{ErrorCode::NotSupported, "not built"};
}

}  // namespace vdb
