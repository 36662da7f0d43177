/*
 * Writes a flat index to disk and reads it back. write streams the header, then each id and its
 * row, into a replacement file, and commits it only if every append succeeded. Reader::open checks
 * the header and that the records exactly fill the remaining bytes before returning it. next then
 * reads one record at a time using the dimension open stored, so each call to next needs a
 * successful open first.
 */
#include "index/flat_index_file.h"

#include "core/file_io.h"
#include "index/flat_index_format.h"

namespace vdb::flat_file {

Status write(const std::string& path, uint32_t dimension, DistanceMetric metric,
             const std::vector<uint64_t>& ids, const float* rows, uint64_t stride) {
  // Written beside the target and renamed over it once complete.
  Result<file_io::ReplacementFile> file = file_io::ReplacementFile::open(path);
  if (!file.ok()) return Error{ErrorCode::IoError, index_detail::kOpenWriteFailed};
  bool ok = true;
  // Once one append fails, ok stays false and later puts write nothing, so a single check at the
  // end covers every write.
  const auto put = [&](const void* data, size_t size) {
    if (ok) ok = file->append(data, size).ok();
  };
  const uint64_t count = ids.size();
  const uint8_t metric_byte = static_cast<uint8_t>(metric);
  put(&kMagic, sizeof kMagic);
  put(&kVersion, sizeof kVersion);
  put(&dimension, sizeof dimension);
  put(&metric_byte, sizeof metric_byte);
  put(&count, sizeof count);
  for (uint64_t i = 0; i < count; ++i) {
    put(&ids[i], sizeof ids[i]);
    // Only dimension floats go to disk, not the stride padding. With dimension 5 and stride 8,
    // each row writes 20 bytes.
    put(rows + i * stride, uint64_t{dimension} * 4);
  }
  // A failed write leaves the temporary file to the destructor, which
  // removes it.
  if (!ok || !file->commit().ok()) return Error{ErrorCode::IoError, index_detail::kWriteFailed};
  return ok_status();
}

Result<Header> Reader::open(const std::string& path) {
  if (!in_.open(path)) return Error{ErrorCode::IoError, index_detail::kOpenReadFailed};
  uint32_t magic = 0, version = 0;
  uint8_t metric = 0;
  Header header;
  if (!in_.get(magic) || magic != kMagic) return index_detail::invalid_format();
  if (!in_.get(version)) return index_detail::invalid_format();
  if (version != kVersion) return index_detail::unsupported_version(version);
  if (!in_.get(header.dimension) || !in_.get(metric) || !in_.get(header.count)) {
    return index_detail::invalid_format();
  }
  if (header.dimension == 0 || header.dimension > kMaxDimension) {
    return index_detail::invalid_format();
  }
  // The division test comes first so that a huge count cannot overflow count * record in the
  // exact-fit test. With dimension 3, a record is 20 bytes, so 100 remaining bytes accept only a
  // count of 5.
  const uint64_t record = record_size(header.dimension);
  // The records must fill the rest of the file exactly.
  if (header.count > in_.remaining() / record || header.count * record != in_.remaining()) {
    return index_detail::invalid_format();
  }
  header.metric = static_cast<DistanceMetric>(metric);
  // next reads this many floats per record; before a successful open it is 0.
  dimension_ = header.dimension;
  return header;
}

bool Reader::next(uint64_t& id, float* dst) {
  return in_.get(id) && in_.read(dst, uint64_t{dimension_} * 4);
}

}  // namespace vdb::flat_file
