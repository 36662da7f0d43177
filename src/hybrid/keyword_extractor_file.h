#pragma once
// Reading and writing the keyword extractor file (constants in
// hybrid/keyword_extractor_format.h). Stateless functions; safe from any
// thread for different paths.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "hybrid/keyword_extractor.h"

namespace vdb::hybrid::keyword_file {

// What the file holds: the configuration and the corpus statistics.
struct Contents {
  KeywordConfig config;
  std::unordered_map<std::string, uint32_t> document_frequency;
  uint64_t total_documents = 0;
  bool trained = false;
};

// Replaces the file at path whole. IoError "Failed to open file for writing:
// <path>" or "Failed to write file: <path>".
Status write(const std::string& path, const Contents& contents);

// IoError "Failed to open file for reading: <path>"; InvalidData "Invalid
// keyword extractor file format" when the first line is not the tag. Missing
// keys keep their defaults; a malformed header number throws the conversion's
// std::invalid_argument / std::out_of_range.
Result<Contents> read(const std::string& path);

}  // namespace vdb::hybrid::keyword_file
