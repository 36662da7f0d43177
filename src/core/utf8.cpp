#include "core/utf8.h"

#include <cstdint>

namespace vdb {

namespace {

// The length of the well-formed sequence at text[i], or 0.
size_t sequence_length(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  size_t len = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

size_t invalid_utf8_bytes(std::string_view text) {
  size_t invalid = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = sequence_length(text, i);
    if (len == 0) {
      ++invalid;
      ++i;
    } else {
      i += len;
    }
  }
  return invalid;
}

}  // namespace vdb
