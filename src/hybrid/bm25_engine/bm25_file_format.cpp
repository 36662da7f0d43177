#include "hybrid/bm25_engine/bm25_file_format.h"

#include "hybrid/float_text.h"

namespace vdb::hybrid::bm25_file {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads blanks then at least one decimal digit from line[pos...]; advances pos.
std::optional<uint64_t> read_unsigned(std::string_view line, size_t& pos) {
  while (pos < line.size() && is_blank(line[pos])) ++pos;
  const size_t start = pos;
  uint64_t value = 0;
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(line[pos] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

}  // namespace

std::string format_float(double value) { return format_general(value); }

std::string escape_content(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (char c : content) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape_content(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

std::string format_document_line(uint64_t id, uint64_t length, std::string_view content) {
  std::string line = std::to_string(id);
  line += '\t';
  line += std::to_string(length);
  line += '\t';
  line += escape_content(content);
  return line;
}

std::optional<DocumentLine> parse_document_line(std::string_view line) {
  size_t pos = 0;
  const std::optional<uint64_t> id = read_unsigned(line, pos);
  if (!id) return std::nullopt;
  const std::optional<uint64_t> length = read_unsigned(line, pos);
  if (!length) return std::nullopt;
  if (pos < line.size()) ++pos;  // the tab after the length
  return DocumentLine{*id, *length, unescape_content(line.substr(pos))};
}

}  // namespace vdb::hybrid::bm25_file
