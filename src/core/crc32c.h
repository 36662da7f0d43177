#pragma once
// CRC-32C (Castagnoli polynomial, as in iSCSI and LevelDB's log), computed
// with the SSE4.2 crc32 instruction. Stateless; safe from any thread.

#include <cstddef>
#include <cstdint>

namespace vdb {

// The CRC-32C of `size` bytes, continuing from `crc` (0 to start).
uint32_t crc32c(const void* data, size_t size, uint32_t crc = 0);

}  // namespace vdb
