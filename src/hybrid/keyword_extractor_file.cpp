#include "hybrid/keyword_extractor_file.h"

#include <map>
#include <sstream>
#include <string_view>

#include "core/file_io.h"
#include "hybrid/float_text.h"
#include "hybrid/keyword_extractor_format.h"

namespace vdb::hybrid::keyword_file {
namespace {

constexpr char kOpenForWriting[] = "Failed to open file for writing: ";
constexpr char kWriteFailed[] = "Failed to write file: ";
constexpr char kOpenForReading[] = "Failed to open file for reading: ";
constexpr char kInvalidFormat[] = "Invalid keyword extractor file format";

}  // namespace

Status write(const std::string& path, const Contents& c) {
  // The file is built in memory and replaces the old one whole.
  std::ostringstream out;
  out << kMagic << '\n';
  out << kKeyMaxKeywords << '=' << c.config.max_keywords << '\n';
  out << kKeyMinScore << '=' << format_setting(c.config.min_score) << '\n';
  out << kKeyUseTfidf << '=' << (c.config.use_tfidf ? "1" : "0") << '\n';
  out << kKeyUsePositionWeight << '=' << (c.config.use_position_weight ? "1" : "0") << '\n';
  out << kKeyTotalDocuments << '=' << c.total_documents << '\n';
  out << kKeyTrained << '=' << (c.trained ? "1" : "0") << '\n';
  out << kFrequencyStart << '\n';
  for (const auto& [word, count] : c.document_frequency) out << word << '\t' << count << '\n';
  out << kFrequencyEnd << '\n';
  switch (file_io::replace_file(path, out.view())) {
    case file_io::ReplaceStatus::Ok:
      return ok_status();
    case file_io::ReplaceStatus::OpenFailed:
      return Error{ErrorCode::IoError, kOpenForWriting + path};
    case file_io::ReplaceStatus::WriteFailed:
      break;
  }
  return Error{ErrorCode::IoError, kWriteFailed + path};
}

Result<Contents> read(const std::string& path) {
  std::string text;
  if (file_io::read_whole_file(path, text) != file_io::ReadStatus::Ok) {
    return Error{ErrorCode::IoError, kOpenForReading + path};
  }

  file_io::LineReader lines(text);
  std::string_view line;
  if (!lines.next(line) || line != kMagic) {
    return Error{ErrorCode::InvalidData, kInvalidFormat};
  }
  std::map<std::string, std::string, std::less<>> header;
  while (lines.next(line)) {
    if (line == kFrequencyStart) break;
    const size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    header[std::string(line.substr(0, eq))] = line.substr(eq + 1);
  }

  Contents c;
  if (auto it = header.find(kKeyMaxKeywords); it != header.end()) {
    c.config.max_keywords = std::stoull(it->second);
  }
  if (auto it = header.find(kKeyMinScore); it != header.end()) {
    c.config.min_score = std::stof(it->second);
  }
  if (auto it = header.find(kKeyUseTfidf); it != header.end()) {
    c.config.use_tfidf = it->second == "1";
  }
  if (auto it = header.find(kKeyUsePositionWeight); it != header.end()) {
    c.config.use_position_weight = it->second == "1";
  }
  if (auto it = header.find(kKeyTotalDocuments); it != header.end()) {
    c.total_documents = std::stoull(it->second);
  }
  if (auto it = header.find(kKeyTrained); it != header.end()) c.trained = it->second == "1";

  while (lines.next(line)) {
    if (line == kFrequencyEnd) break;
    std::istringstream fields{std::string(line)};
    std::string word;
    uint32_t count = 0;
    if (fields >> word >> count) c.document_frequency[word] = count;
  }
  return c;
}

}  // namespace vdb::hybrid::keyword_file
