#include "database/write_ahead_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "core/crc32c.h"
#include "core/distance.h"
#include "core/file_io.h"

namespace vdb {
namespace {

using file_io::append_le;
using file_io::load_le;
using wal_file::RecordType;

// Messages of this component (all IoError).
constexpr const char* kOpenFailed = "Failed to open log file";
constexpr const char* kWriteFailed = "Failed to write log file";

// kWriteFailed with the file and the system's reason (errno as the failed
// call left it): "Failed to write log file: /d/wal.log: No space left on
// device".
Error write_failed(const std::filesystem::path& path, int err) {
  return Error{ErrorCode::IoError,
               std::string(kWriteFailed) + ": " + path.string() + ": " + std::strerror(err)};
}
constexpr const char* kInvalidFile = "Invalid log file";
// DimensionMismatch; then n " but config has " d.
constexpr const char* kOtherDimension = "Dimension mismatch: log file has ";
// InvalidArgument.
constexpr const char* kRecordTooLarge = "Log record too large";

void append_string(std::string& out, const std::string& s) {
  append_le<uint32_t>(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Refuses a record whose texts alone pass the payload limit, before a copy
// of texts that could never be logged is made.
Status check_texts_fit(const Metadata& m) {
  if (record_text_bytes(m) > wal_file::kMaxPayload) {
    return Error{ErrorCode::InvalidArgument, kRecordTooLarge};
  }
  return ok_status();
}

void append_metadata(std::string& out, const Metadata& m) {
  append_le<uint64_t>(out, m.id);
  out.push_back(static_cast<char>(m.type));
  for (const std::string* text : record_texts(m)) append_string(out, *text);
  // The figures follow the mask in the order market_figures gives them.
  const auto figures = market_figures(m);
  uint8_t mask = 0;
  for (int i = 0; i < 6; ++i) {
    if (figures[i]->has_value()) mask |= static_cast<uint8_t>(1u << i);
  }
  out.push_back(static_cast<char>(mask));
  for (const auto* f : figures) {
    if (f->has_value()) append_le<float>(out, **f);
  }
  append_le<int64_t>(out, m.created_at);
  append_le<int64_t>(out, m.updated_at);
}

// Reads a payload front to back; every get fails once the bytes run out.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view bytes) : bytes_(bytes) {}
  template <typename T>
  bool get(T& v) {
    if (bytes_.size() - pos_ < sizeof(T)) return false;
    v = load_le<T>(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return true;
  }
  bool get_string(std::string& s) {
    uint32_t n = 0;
    if (!get(n) || bytes_.size() - pos_ < n) return false;
    s.assign(bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool get_floats(float* dst, uint64_t count) {
    if ((bytes_.size() - pos_) / sizeof(float) < count) return false;
    std::memcpy(dst, bytes_.data() + pos_, count * sizeof(float));
    pos_ += count * sizeof(float);
    return true;
  }
  bool done() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

bool read_metadata(PayloadReader& r, Metadata& m) {
  uint8_t type = 0, mask = 0;
  if (!r.get(m.id) || !r.get(type) || !r.get_string(m.date) || !r.get_string(m.source_file) ||
      !r.get_string(m.asset) || !r.get_string(m.bias) || !r.get_string(m.content_hash) ||
      !r.get(mask) || (mask >> 6) != 0) {
    return false;
  }
  m.type = static_cast<DocumentType>(type);
  const auto figures = market_figures(m);
  for (int i = 0; i < 6; ++i) {
    figures[i]->reset();
    if (mask & (1u << i)) {
      float f = 0;
      if (!r.get(f)) return false;
      *figures[i] = f;
    }
  }
  return r.get(m.created_at) && r.get(m.updated_at);
}

// What decoding a record found.
enum class Decoded {
  Ok,
  Damaged,
  // An intact add record whose vector has another dimension than the
  // database: written for another configuration, not torn.
  OtherDimension,
};

Decoded decode(RecordType type, std::string_view payload, uint32_t dimension, WalRecord& out) {
  PayloadReader r(payload);
  out.type = type;
  switch (type) {
    case RecordType::Add: {
      uint32_t dim = 0;
      if (!r.get(out.id) || !r.get(dim)) return Decoded::Damaged;
      if (dim != dimension) {
        out.vector.dimension = dim;
        return Decoded::OtherDimension;
      }
      out.vector.data.resize(dim);
      out.vector.dimension = dim;
      if (!r.get_floats(out.vector.data.data(), dim) || !all_finite(out.vector)) {
        return Decoded::Damaged;
      }
      if (!read_metadata(r, out.metadata)) return Decoded::Damaged;
      out.metadata.id = out.id;
      break;
    }
    case RecordType::Remove:
      if (!r.get(out.id)) return Decoded::Damaged;
      break;
    case RecordType::UpdateMetadata:
      if (!read_metadata(r, out.metadata)) return Decoded::Damaged;
      out.id = out.metadata.id;
      break;
    default:
      return Decoded::Damaged;
  }
  return r.done() ? Decoded::Ok : Decoded::Damaged;
}

}  // namespace

WriteAheadLog::WriteAheadLog(std::filesystem::path path, bool fsync_each)
    : path_(std::move(path)), fsync_each_(fsync_each) {}

WriteAheadLog::~WriteAheadLog() { close(); }

WriteAheadLog::WriteAheadLog(WriteAheadLog&& other) noexcept
    : path_(std::move(other.path_)),
      fsync_each_(other.fsync_each_),
      fd_(other.fd_),
      size_(other.size_) {
  other.fd_ = -1;
  other.size_ = 0;
}

WriteAheadLog& WriteAheadLog::operator=(WriteAheadLog&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    fsync_each_ = other.fsync_each_;
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
    other.size_ = 0;
  }
  return *this;
}

void WriteAheadLog::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status WriteAheadLog::replay(const std::filesystem::path& path, uint32_t dimension,
                             const std::function<Status(const WalRecord&)>& apply,
                             uint64_t* valid_bytes) {
  *valid_bytes = 0;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return ok_status();
  std::string bytes;
  if (file_io::read_whole_file(path, bytes) != file_io::ReadStatus::Ok) {
    return Error{ErrorCode::IoError, kOpenFailed};
  }
  // A header cut short by a crash right after the file was created: no
  // records yet.
  if (bytes.size() < wal_file::kHeaderSize) return ok_status();
  if (load_le<uint32_t>(bytes.data()) != wal_file::kMagic ||
      load_le<uint32_t>(bytes.data() + 4) != wal_file::kVersion) {
    return Error{ErrorCode::IoError, kInvalidFile};
  }
  uint64_t pos = wal_file::kHeaderSize;
  WalRecord record;
  while (bytes.size() - pos >= wal_file::kRecordHeaderSize) {
    const char* h = bytes.data() + pos;
    const uint32_t crc = load_le<uint32_t>(h);
    const uint32_t length = load_le<uint32_t>(h + 4);
    if (length > wal_file::kMaxPayload ||
        bytes.size() - pos - wal_file::kRecordHeaderSize < length) {
      break;
    }
    // The checksum covers the type byte and the payload.
    if (crc32c(h + 8, uint64_t{length} + 1) != crc) break;
    const auto type = static_cast<RecordType>(static_cast<uint8_t>(h[8]));
    const Decoded decoded =
        decode(type, std::string_view(h + wal_file::kRecordHeaderSize, length), dimension, record);
    if (decoded == Decoded::OtherDimension) {
      return Error{ErrorCode::DimensionMismatch,
                   kOtherDimension + std::to_string(record.vector.dimension) +
                       " but config has " + std::to_string(dimension)};
    }
    if (decoded != Decoded::Ok) break;
    VDB_RETURN_IF_ERROR(apply(record));
    pos += wal_file::kRecordHeaderSize + length;
  }
  *valid_bytes = pos;
  return ok_status();
}

Status WriteAheadLog::open_existing(uint64_t valid_bytes) {
  close();
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return ok_status();
  // O_APPEND: every record goes to the current end, which a cut-back or a
  // clear() moves.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return Error{ErrorCode::IoError, kOpenFailed};
  if (valid_bytes < wal_file::kHeaderSize) {
    // No complete header: start the file afresh.
    VDB_RETURN_IF_ERROR(write_header());
    valid_bytes = wal_file::kHeaderSize;
  } else if (::ftruncate(fd_, static_cast<off_t>(valid_bytes)) != 0) {
    close();
    return Error{ErrorCode::IoError, kOpenFailed};
  }
  size_ = valid_bytes;
  return ok_status();
}

Status WriteAheadLog::write_header() {
  char header[wal_file::kHeaderSize];
  file_io::store_le<uint32_t>(header, wal_file::kMagic);
  file_io::store_le<uint32_t>(header + 4, wal_file::kVersion);
  // A file shorter than its header is cut first (a device, which cannot be
  // cut, is written as it is).
  struct stat st {};
  const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  if ((regular && ::ftruncate(fd_, 0) != 0) || !file_io::write_all(fd_, header, sizeof header)) {
    const int err = errno;
    close();
    return write_failed(path_, err);
  }
  return ok_status();
}

Status WriteAheadLog::open_for_append() {
  if (fd_ >= 0) return ok_status();
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return Error{ErrorCode::IoError, kOpenFailed};
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    close();
    return Error{ErrorCode::IoError, kOpenFailed};
  }
  size_ = static_cast<uint64_t>(st.st_size);
  if (size_ < wal_file::kHeaderSize) {
    VDB_RETURN_IF_ERROR(write_header());
    size_ = wal_file::kHeaderSize;
    // The new file's name must survive a power loss before its records do.
    if (fsync_each_) (void)file_io::sync_directory(path_.parent_path());
  }
  return ok_status();
}

Status WriteAheadLog::append_record(RecordType type) {
  // record_ holds the header space followed by the payload.
  const uint64_t length = record_.size() - wal_file::kRecordHeaderSize;
  // Reading takes a longer record for damage and stops there.
  if (length > wal_file::kMaxPayload) return Error{ErrorCode::InvalidArgument, kRecordTooLarge};
  record_[8] = static_cast<char>(type);
  file_io::store_le<uint32_t>(record_.data() + 4, static_cast<uint32_t>(length));
  file_io::store_le<uint32_t>(record_.data(), crc32c(record_.data() + 8, length + 1));
  VDB_RETURN_IF_ERROR(open_for_append());
  bool ok = file_io::write_all(fd_, record_.data(), record_.size());
  if (ok && fsync_each_) ok = ::fdatasync(fd_) == 0;
  if (!ok) {
    const int err = errno;
    // Cut a partly written record off, so that later records are not lost
    // behind it; if even that fails, reopen next time.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) close();
    return write_failed(path_, err);
  }
  size_ += record_.size();
  return ok_status();
}

Status WriteAheadLog::append_add(uint64_t id, VectorView vector, const Metadata& metadata) {
  VDB_RETURN_IF_ERROR(check_texts_fit(metadata));
  record_.assign(wal_file::kRecordHeaderSize, '\0');
  append_le<uint64_t>(record_, id);
  append_le<uint32_t>(record_, vector.dimension);
  record_.append(reinterpret_cast<const char*>(vector.data), uint64_t{vector.dimension} * 4);
  append_metadata(record_, metadata);
  return append_record(RecordType::Add);
}

Status WriteAheadLog::append_remove(uint64_t id) {
  record_.assign(wal_file::kRecordHeaderSize, '\0');
  append_le<uint64_t>(record_, id);
  return append_record(RecordType::Remove);
}

Status WriteAheadLog::append_update(const Metadata& metadata) {
  VDB_RETURN_IF_ERROR(check_texts_fit(metadata));
  record_.assign(wal_file::kRecordHeaderSize, '\0');
  append_metadata(record_, metadata);
  return append_record(RecordType::UpdateMetadata);
}

Status WriteAheadLog::cut_back(uint64_t size) {
  size = std::max<uint64_t>(size, wal_file::kHeaderSize);
  if (fd_ < 0 || size >= size_) return ok_status();
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return write_failed(path_, errno);
  size_ = size;
  if (fsync_each_ && ::fdatasync(fd_) != 0) return write_failed(path_, errno);
  return ok_status();
}

Status WriteAheadLog::clear() {
  if (fd_ < 0) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return ok_status();
    VDB_RETURN_IF_ERROR(open_for_append());
  }
  if (size_ <= wal_file::kHeaderSize) return ok_status();
  if (::ftruncate(fd_, static_cast<off_t>(wal_file::kHeaderSize)) != 0) {
    return write_failed(path_, errno);
  }
  size_ = wal_file::kHeaderSize;
  return ok_status();
}

}  // namespace vdb
