#pragma once
// The constants of the HNSW index file (layout in doc/index_file_format.md):
// a header with the configuration and the graph's entry point, then one
// record per node that is not removed, in insertion order, each the id, the
// level, the vector and a list of linked ids per level. All values are
// little-endian and packed.

#include <cstdint>

namespace vdb::hnsw_file {

inline constexpr uint32_t kMagic = 0x00564442;  // "BDV\0"
// Version 1 lacks max_elements, ef_construction, ef_search and seed.
inline constexpr uint32_t kVersionOne = 1;
inline constexpr uint32_t kVersion = 2;
// Written only by indexes with Diverse neighbour selection: version 2 plus one
// byte for the selection after seed.
inline constexpr uint32_t kVersionDiverse = 3;
// Written only by indexes with int8 codes: version 3 plus one byte for the
// quantization after the selection; after the header the quantizer (whether
// it is fitted, u8; when fitted the scale f32 and one offset f32 per
// dimension), and when fitted each node record holds the node's code
// (dimension bytes) after its vector.
inline constexpr uint32_t kVersionQuantized = 4;

// Bytes of the header: magic u32, version u32, dimension u32, M u64, metric
// u8; from version 2 max_elements, ef_construction, ef_search and seed, u64
// each; from version 3 the neighbour selection u8; in version 4 the
// quantization u8; then element_count u64, max_level i32, entry_point u64 and
// node_count u64. 49, 81, 82 and 83 bytes.
inline constexpr uint64_t header_size(uint32_t version) {
  return 21 + (version >= kVersion ? 32 : 0) + (version >= kVersionDiverse ? 1 : 0) +
         (version >= kVersionQuantized ? 1 : 0) + 28;
}

// An index keeps M within [kMinM, kMaxM]; a stored M outside marks a damaged
// file.
inline constexpr uint64_t kMinM = 2;
inline constexpr uint64_t kMaxM = 1024;
// Bounds the reader applies to stored values; an index built through add
// never comes near them.
inline constexpr int32_t kMaxLevel = 64;
inline constexpr uint32_t kMaxDimension = 1u << 24;

// Bytes of the smallest node record: id, level, the vector and one empty
// list.
inline constexpr uint64_t min_record_size(uint32_t dimension) {
  return 8 + 4 + 4 * uint64_t{dimension} + 4;
}

// Most links a node's list holds on a level: 2 * M on level 0, M above.
inline constexpr uint64_t link_limit(uint64_t m, int32_t level) { return level == 0 ? 2 * m : m; }

}  // namespace vdb::hnsw_file
