#pragma once
// Error values and the result type every fallible operation returns.
//
// Errors are values: an operation returns either its value (or nothing) or one
// Error with a fixed code and an English message. Result<T> holds one of the
// two; Status is Result<void>. Both are cheap to move and safe to use from any
// thread (they are plain values).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vdb {

// Stored in no file; the numeric values are fixed all the same.
enum class ErrorCode : uint8_t {
  DimensionMismatch = 1,
  DuplicateId = 2,
  InvalidData = 5,
  NotFound = 6,
  CapacityExceeded = 7,
  InvalidFormat = 8,
  IoError = 10,
  InvalidArgument = 13,
  NotSupported = 15,
  Cancelled = 16,  // a batch stopped by its caller before it finished
};

struct Error {
  ErrorCode code;
  std::string message;

  bool operator==(const Error&) const = default;
};

// Holds either a T or an Error. Test ok() (or the bool conversion) before
// reaching for value().
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// The result of an operation that has no value: success, or one Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

// The Error of a batch refused at `row` (0-based): InvalidData "Failed at
// index " + row + ": " + the row's own message.
Error failed_at(uint64_t row, const Error& inner);

// Where a batch was refused and why, as failed_at wrote it.
struct BatchFailure {
  uint64_t row = 0;
  std::string reason;  // the row's own message
};

// The row and reason of an Error made by failed_at; nothing for any other
// Error.
std::optional<BatchFailure> batch_failure(const Error& error);

}  // namespace vdb

// Returns the Error of a failed Result or Status from the enclosing function.
#define VDB_RETURN_IF_ERROR(expr)                      \
  do {                                                 \
    auto vdb_status_ = (expr);                         \
    if (!vdb_status_.ok()) {                           \
      return std::move(vdb_status_).error();           \
    }                                                  \
  } while (false)
