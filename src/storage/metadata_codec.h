#pragma once
// The line codec of metadata.jsonl (format in doc/metadata_file_format.md):
// one Metadata record as one compact JSON object with its keys in ascending
// order, and the reader that turns such a line back into a record. The reader
// takes a fast path for the lines this writer produces and falls back to the
// JSON library for anything else. Stateless functions; safe from any thread.

#include <string>
#include <string_view>

#include "core/records.h"

namespace vdb {

// Appends the record's line, without the newline, to `out`: keys in
// ascending order, compact, figures only when present, invalid UTF-8 in
// texts replaced by U+FFFD.
void append_metadata_line(std::string& out, const Metadata& record);

// Reads one line (no newline) into `record`. False, with `record` in an
// unspecified state, for a line that is not a JSON object or whose values do
// not have the types the file format allows.
bool parse_metadata_line(std::string_view line, Metadata* record);

}  // namespace vdb
