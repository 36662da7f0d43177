#include "hybrid/lexical_index_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <string>
#include <system_error>

namespace vdb::hybrid {
namespace fs = std::filesystem;

namespace {

namespace msg {
constexpr const char* kOpenForReading = "Failed to open file for reading: ";
constexpr const char* kWriteFailed = "Failed to write file: ";
constexpr const char* kInvalidFormat = "Invalid BM25 engine file format";
}  // namespace msg

// Flushes a file's (or a directory's) data to disk.
bool fsync_path(const fs::path& path, bool directory) {
  const int fd = ::open(path.c_str(), directory ? (O_RDONLY | O_DIRECTORY) : O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

fs::path lexical_index_path(const fs::path& db_dir) { return db_dir / kLexicalIndexFileName; }

Result<BM25Engine> load_lexical_index(const fs::path& db_dir) {
  const fs::path path = lexical_index_path(db_dir);
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return BM25Engine();
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return Error{ErrorCode::IoError, msg::kOpenForReading + path.string()};
  try {
    return BM25Engine::read(in);
  } catch (const std::exception&) {
    // A header number that does not parse: the file is damaged.
    return Error{ErrorCode::InvalidData, msg::kInvalidFormat};
  }
}

Status save_lexical_index(const BM25Engine& engine, const fs::path& db_dir) {
  const fs::path target = lexical_index_path(db_dir);
  fs::path tmp = target;
  tmp += ".tmp";
  const Error failed{ErrorCode::IoError, msg::kWriteFailed + target.string()};
  {
    std::ofstream out(tmp, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open()) return failed;
    engine.write(out);
    out.close();
    if (out.fail()) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return failed;
    }
  }
  std::error_code ec;
  if (!fsync_path(tmp, false)) ec = std::make_error_code(std::errc::io_error);
  if (!ec) fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return failed;
  }
  fsync_path(db_dir.empty() ? fs::path(".") : db_dir, true);
  return ok_status();
}

}  // namespace vdb::hybrid
