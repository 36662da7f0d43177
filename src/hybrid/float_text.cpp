#include "hybrid/float_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vdb::hybrid {
namespace {

std::string print(const char* format, double value) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof(buf), format, value);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

std::string format_general(double value) { return print("%g", value); }

std::string format_setting(float value) {
  std::string text = format_general(value);
  const int saved_errno = errno;
  const float back = std::strtof(text.c_str(), nullptr);
  errno = saved_errno;
  // Compared as bits: a NaN gives back a NaN of the same sign either way.
  if (std::memcmp(&back, &value, sizeof value) != 0) text = print("%.9g", value);
  return text;
}

}  // namespace vdb::hybrid
