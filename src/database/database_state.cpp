#include "database/database_state.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "core/file_io.h"

namespace vdb {
namespace {

using Json = nlohmann::json;

Error invalid(const std::filesystem::path& path, const std::string& what) {
  return Error{ErrorCode::IoError, "Invalid state file: " + path.string() + ": " + what +
                                       "; run `zuziz repair --db " +
                                       path.parent_path().string() + "`"};
}

}  // namespace

Result<DatabaseState> read_database_state(const std::filesystem::path& path) {
  DatabaseState state;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return state;
  std::string text;
  if (file_io::read_whole_file(path, text) != file_io::ReadStatus::Ok) {
    return invalid(path, "cannot be read");
  }
  const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return invalid(path, "not a JSON object");
  const auto next = json.find("next_id");
  const auto passages = json.find("passages");
  if (next == json.end() || !next->is_number_unsigned() || next->get<uint64_t>() == 0) {
    return invalid(path, "next_id must be a positive integer");
  }
  if (passages == json.end() || !passages->is_boolean()) {
    return invalid(path, "passages must be true or false");
  }
  state.next_id = next->get<uint64_t>();
  state.passages = passages->get<bool>();
  return state;
}

Status write_database_state(const std::filesystem::path& path, const DatabaseState& state) {
  Json json = Json::object();
  json["next_id"] = state.next_id;
  json["passages"] = state.passages;
  const std::string text = json.dump(2) + "\n";
  Result<file_io::ReplacementFile> file = file_io::ReplacementFile::open(path);
  Status written = file.ok() ? file->append(text) : Status(std::move(file).error());
  if (written.ok()) written = file->commit();
  if (!written.ok()) {
    return Error{ErrorCode::IoError, "Failed to write state file: " + written.error().message};
  }
  return ok_status();
}

}  // namespace vdb
