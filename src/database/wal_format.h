#pragma once
// The constants of the write-ahead log, wal.log (layout in
// doc/wal_file_format.md). All integers are little-endian.

#include <cstdint>

namespace vdb::wal_file {

inline constexpr const char* kFileName = "wal.log";
// File header: magic, then version.
inline constexpr uint32_t kMagic = 0x4C415756;  // "VWAL"
inline constexpr uint32_t kVersion = 1;
inline constexpr uint64_t kHeaderSize = 8;

// Record header: CRC-32C of the type byte and the payload, then the payload
// length, then the type byte.
inline constexpr uint64_t kRecordHeaderSize = 9;
// Longest payload a reader accepts; a length above it marks a damaged record.
inline constexpr uint32_t kMaxPayload = 1u << 30;

enum class RecordType : uint8_t {
  Add = 1,             // id u64, dimension u32, floats, metadata record
  Remove = 2,          // id u64
  UpdateMetadata = 3,  // metadata record (its id is the id updated)
};

// Bits of the figure mask of a metadata record, in the order the present
// figures follow it.
inline constexpr uint8_t kGoldPrice = 1 << 0;
inline constexpr uint8_t kSilverPrice = 1 << 1;
inline constexpr uint8_t kGsr = 1 << 2;
inline constexpr uint8_t kDxy = 1 << 3;
inline constexpr uint8_t kVix = 1 << 4;
inline constexpr uint8_t kYield10y = 1 << 5;

}  // namespace vdb::wal_file
