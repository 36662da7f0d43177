#include "hybrid/lexical_index_file.h"

#include <exception>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "core/file_io.h"

namespace vdb::hybrid {
namespace fs = std::filesystem;

namespace {

namespace msg {
constexpr const char* kOpenForReading = "Failed to open file for reading: ";
constexpr const char* kWriteFailed = "Failed to write file: ";
constexpr const char* kInvalidFormat = "Invalid BM25 engine file format";
}  // namespace msg

}  // namespace

fs::path lexical_index_path(const fs::path& db_dir) { return db_dir / kLexicalIndexFileName; }

Result<BM25Engine> load_lexical_index(const fs::path& db_dir) {
  const fs::path path = lexical_index_path(db_dir);
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return BM25Engine();
  Result<file_io::SequentialFile> file = file_io::SequentialFile::open(path);
  if (!file.ok()) return Error{ErrorCode::IoError, msg::kOpenForReading + path.string()};
  file_io::FileStreamBuffer buffer(std::move(file).value());
  std::istream in(&buffer);
  try {
    Result<BM25Engine> engine = BM25Engine::read(in);
    if (buffer.failed()) return Error{ErrorCode::IoError, msg::kOpenForReading + path.string()};
    return engine;
  } catch (const std::exception&) {
    // A header number that does not parse: the file is damaged.
    return Error{ErrorCode::InvalidData, msg::kInvalidFormat};
  }
}

Status save_lexical_index(const BM25Engine& engine, const fs::path& db_dir) {
  const fs::path target = lexical_index_path(db_dir);
  // Built in memory, then a temporary file beside the target is flushed and
  // renamed over it: a crash leaves the old or the new index whole.
  std::ostringstream out;
  engine.write(out);
  Result<file_io::ReplacementFile> file = file_io::ReplacementFile::open(target);
  Status written = file.ok() ? file->append(out.view()) : Status(std::move(file).error());
  if (written.ok()) written = file->commit();
  if (!written.ok()) {
    // The file layer names the step, the file and the system's reason.
    return Error{ErrorCode::IoError,
                 msg::kWriteFailed + target.string() + ": " + written.error().message};
  }
  return ok_status();
}

}  // namespace vdb::hybrid
