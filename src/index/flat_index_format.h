#pragma once
// The constants of the flat index file (layout in
// doc/flat_index_file_format.md): a header, then one record per vector in
// insertion order, each the id followed by the vector's floats. All values
// are little-endian and packed.

#include <cstdint>

namespace vdb::flat_file {

inline constexpr uint32_t kMagic = 0x464C4154;  // "TALF"
inline constexpr uint32_t kVersion = 1;
// magic u32, version u32, dimension u32, metric u8, count u64.
inline constexpr uint64_t kHeaderSize = 21;
// Largest dimension a reader accepts; a larger one marks a damaged file.
inline constexpr uint32_t kMaxDimension = 1u << 24;

// Bytes of one record: the id, then dimension floats.
inline constexpr uint64_t record_size(uint32_t dimension) { return 8 + 4 * uint64_t{dimension}; }

}  // namespace vdb::flat_file
