#pragma once
// UTF-8 well-formedness of byte strings: no overlong forms, no surrogates,
// nothing above U+10FFFF. Pure functions; safe from any thread.

#include <cstddef>
#include <string_view>

namespace vdb {

// Bytes of `text` that belong to no well-formed sequence (a broken sequence
// counts its first byte; scanning resumes at the next byte).
size_t invalid_utf8_bytes(std::string_view text);

// True when every byte of `text` belongs to a well-formed sequence.
inline bool valid_utf8(std::string_view text) { return invalid_utf8_bytes(text) == 0; }

}  // namespace vdb
