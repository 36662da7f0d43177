#include "core/error.h"

#include <string_view>

namespace vdb {
namespace {

constexpr std::string_view kFailedAt = "Failed at index ";
constexpr std::string_view kReasonSeparator = ": ";

}  // namespace

Error failed_at(uint64_t row, const Error& inner) {
  std::string message(kFailedAt);
  message += std::to_string(row);
  message += kReasonSeparator;
  message += inner.message;
  return Error{ErrorCode::InvalidData, std::move(message)};
}

std::optional<BatchFailure> batch_failure(const Error& error) {
  const std::string_view text = error.message;
  if (error.code != ErrorCode::InvalidData || !text.starts_with(kFailedAt)) return std::nullopt;
  size_t end = kFailedAt.size();
  uint64_t row = 0;
  // Twenty digits hold every 64-bit row; failed_at writes no leading zero.
  while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - kFailedAt.size() < 20) {
    const uint64_t digit = static_cast<uint64_t>(text[end] - '0');
    if (row > (UINT64_MAX - digit) / 10) return std::nullopt;
    row = row * 10 + digit;
    ++end;
  }
  const size_t digits = end - kFailedAt.size();
  if (digits == 0 || (digits > 1 && text[kFailedAt.size()] == '0')) return std::nullopt;
  if (!text.substr(end).starts_with(kReasonSeparator)) return std::nullopt;
  return BatchFailure{row, std::string(text.substr(end + kReasonSeparator.size()))};
}

}  // namespace vdb
