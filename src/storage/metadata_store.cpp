#include "storage/metadata_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/file_io.h"
#include "storage/metadata_codec.h"

namespace vdb {
namespace {

// Messages of this component (all IoError).
constexpr const char* kOpenFailed = "Failed to open metadata file";
constexpr const char* kAppendFailed = "Failed to open metadata file for append";
constexpr const char* kRewriteOpenFailed = "Failed to open metadata file for writing";
constexpr const char* kRewriteFailed = "Failed to write metadata file";
// InvalidArgument.
constexpr const char* kTooLarge = "Metadata record too large";

constexpr size_t kRewriteChunk = 1 << 20;
// Bytes per read while loading.
constexpr size_t kReadPiece = 1 << 16;

// ---------------------------------------------------------------------------
// Files.

// True when the file exists, is not empty and does not end with "\n": a line
// torn by a crash, which the next appended line must not be glued onto.
bool ends_in_torn_line(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  }
  ::close(fd);
  return last != '\n';
}

// Calls fn with every line of the file, split at "\n" (not part of the line),
// the last one also without a final "\n"; a line may span reads. False when
// the file cannot be opened or a read fails (fn saw the lines before).
template <typename Fn>
bool for_each_line(const std::filesystem::path& path, const Fn& fn) {
  Result<file_io::SequentialFile> file = file_io::SequentialFile::open(path);
  if (!file.ok()) return false;
  std::string piece(kReadPiece, '\0');
  std::string partial;  // a line begun in an earlier piece
  for (;;) {
    Result<size_t> got = file->read_some(piece.data(), piece.size());
    if (!got.ok()) return false;
    if (*got == 0) break;
    const std::string_view data(piece.data(), *got);
    for (size_t pos = 0;;) {
      const size_t nl = data.find('\n', pos);
      if (nl == std::string_view::npos) {
        partial.append(data.substr(pos));
        break;
      }
      if (partial.empty()) {
        fn(data.substr(pos, nl - pos));
      } else {
        partial.append(data.substr(pos, nl - pos));
        fn(std::string_view(partial));
        partial.clear();
      }
      pos = nl + 1;
    }
  }
  if (!partial.empty()) fn(std::string_view(partial));
  return true;
}

}  // namespace

MetadataStore::MetadataStore(std::filesystem::path path) : path_(std::move(path)) {}

MetadataStore::~MetadataStore() {
  (void)sync();
  (void)append_file_.close();
}

MetadataStore::MetadataStore(MetadataStore&& other) noexcept
    : path_(std::move(other.path_)),
      records_(std::move(other.records_)),
      append_file_(std::move(other.append_file_)),
      dirty_(other.dirty_) {
  other.records_.clear();
  other.dirty_ = false;
}

MetadataStore& MetadataStore::operator=(MetadataStore&& other) noexcept {
  if (this == &other) return *this;
  (void)sync();
  path_ = std::move(other.path_);
  records_ = std::move(other.records_);
  append_file_ = std::move(other.append_file_);
  dirty_ = other.dirty_;
  other.records_.clear();
  other.dirty_ = false;
  return *this;
}

std::string MetadataStore::format_line(const Metadata& record) {
  std::string line;
  line.reserve(256);
  append_metadata_line(line, record);
  return line;
}

Status MetadataStore::init() {
  std::error_code ec;
  if (std::filesystem::exists(path_, ec)) return load();
  return ok_status();
}

Status MetadataStore::load() {
  // The file is read a piece at a time, twice: once to count its lines, so
  // that the entries are allocated once (doubling would leave the freed
  // smaller arrays behind in the heap), then to parse them. Holding the
  // whole file in memory instead would cost its size for the open's length.
  size_t lines = 0;
  if (!for_each_line(path_, [&](std::string_view) { ++lines; })) {
    return Error{ErrorCode::IoError, kOpenFailed};
  }
  records_.reserve(records_.size() + lines);
  Metadata record;
  const bool read = for_each_line(path_, [&](std::string_view line) {
    if (line.empty()) return;
    // A line whose texts are too large to hold counts as malformed.
    if (parse_metadata_line(line, &record) && PackedRecord::fits(record)) {
      records_.insert_or_assign(record.id, PackedRecord(record));
    }
  });
  // Many lines that were skipped or named an id again leave room unused.
  if (records_.capacity() - records_.size() > records_.size() / 8) records_.shrink_to_fit();
  if (!read) return Error{ErrorCode::IoError, kOpenFailed};
  return ok_status();
}

Status MetadataStore::add(const Metadata& record) {
  if (!PackedRecord::fits(record)) return Error{ErrorCode::InvalidArgument, kTooLarge};
  records_.insert_or_assign(record.id, PackedRecord(record));
  dirty_ = true;
  return append_to_file(record);
}

Status MetadataStore::append_to_file(const Metadata& record) {
  line_.clear();
  if (!append_file_.is_open()) {
    Result<file_io::WritableFile> file =
        file_io::WritableFile::open(path_, file_io::WritableFile::Mode::Append);
    if (!file.ok()) return Error{ErrorCode::IoError, kAppendFailed};
    if (ends_in_torn_line(path_)) line_.push_back('\n');
    append_file_ = std::move(file).value();
  }
  append_metadata_line(line_, record);
  line_.push_back('\n');
  Status written = append_file_.append(line_);
  if (written.ok()) written = append_file_.flush();
  if (!written.ok()) {
    // The record stays in memory and reaches the file at the next sync; the
    // next append opens the file afresh.
    (void)append_file_.close();
    return Error{ErrorCode::IoError, kAppendFailed};
  }
  return ok_status();
}

Status MetadataStore::update(const Metadata& record) {
  if (!PackedRecord::fits(record)) return Error{ErrorCode::InvalidArgument, kTooLarge};
  records_.insert_or_assign(record.id, PackedRecord(record));
  dirty_ = true;
  return ok_status();
}

Status MetadataStore::remove(uint64_t id) {
  records_.erase(id);
  dirty_ = true;
  return ok_status();
}

Status MetadataStore::sync() {
  if (!dirty_) return ok_status();

  // The new content goes to a file beside the old one and replaces it only
  // once it is complete and on disk, so a crash leaves one of the two whole.
  Result<file_io::ReplacementFile> file = file_io::ReplacementFile::open(path_);
  if (!file.ok()) return Error{ErrorCode::IoError, kRewriteOpenFailed};
  Status written = ok_status();
  // Lines gather in a chunk that the file takes without copying.
  std::string chunk;
  chunk.reserve(kRewriteChunk + 4096);
  Metadata record;  // its strings keep their buffers from line to line
  records_.for_each([&](uint64_t id, const PackedRecord& packed) {
    if (!written.ok()) return;
    packed.unpack_into(id, &record);
    append_metadata_line(chunk, record);
    chunk.push_back('\n');
    if (chunk.size() >= kRewriteChunk) {
      written = file->append(chunk);
      chunk.clear();
    }
  });
  if (written.ok()) written = file->append(chunk);
  if (written.ok()) written = file->commit();
  if (!written.ok()) {
    // The file layer's message names the step, the file and the reason.
    return Error{ErrorCode::IoError, std::string(kRewriteFailed) + ": " + written.error().message};
  }

  // The append file still points at the replaced file; the next append opens
  // the new one.
  (void)append_file_.close();
  dirty_ = false;
  return ok_status();
}

std::optional<Metadata> MetadataStore::get(uint64_t id) const {
  const PackedRecord* record = records_.find(id);
  if (record == nullptr) return std::nullopt;
  return record->unpack(id);
}

const PackedRecord* MetadataStore::find(uint64_t id) const {
  return records_.find(id);
}

std::vector<const PackedRecord*> MetadataStore::sample(size_t n) const {
  std::vector<const PackedRecord*> out;
  const size_t buckets = records_.bucket_count();
  auto keep = [&](uint64_t, const PackedRecord& record) { out.push_back(&record); };
  if (records_.size() <= n) {
    records_.for_each(keep);
    return out;
  }
  // Buckets spread evenly over the table: ids hash to buckets with no regard
  // to their records, so the records found are a fair sample.
  for (size_t i = 0; i < n; ++i) {
    const size_t b = static_cast<size_t>(static_cast<unsigned __int128>(i) * buckets / n);
    records_.for_each_in_bucket(b, keep);
  }
  return out;
}

void MetadataStore::for_each(
    const std::function<void(uint64_t, const PackedRecord&)>& fn) const {
  records_.for_each(fn);
}

std::vector<Metadata> MetadataStore::all() const {
  return select([](const PackedRecord&) { return true; });
}

std::vector<Metadata> MetadataStore::find_by_date(const std::string& date) const {
  return select([&](const PackedRecord& r) { return r.date() == date; });
}

std::vector<Metadata> MetadataStore::find_by_type(DocumentType type) const {
  return select([&](const PackedRecord& r) { return r.type() == type; });
}

std::vector<Metadata> MetadataStore::find_by_asset(const std::string& asset) const {
  return select([&](const PackedRecord& r) { return r.asset() == asset; });
}

uint64_t MetadataStore::max_id() const {
  uint64_t max = 0;
  records_.for_each([&](uint64_t id, const PackedRecord&) { max = std::max(max, id); });
  return max;
}

}  // namespace vdb
