#pragma once
// The process-wide log sink. Each call formats one line, writes it to standard
// error and appends it to "vectordb.log" in the current working directory,
// which is rotated at 10 MiB keeping five numbered backups. "anomalies.log" is
// created beside it but never written. Thread-safe: one mutex serialises
// formatting, writing and rotation.

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace vdb::logging {

// Written into log lines by name; the values never change.
enum class LogLevel : int {
  DEBUG = 0,
  INFO = 1,
  WARN = 2,
  ERROR = 3,
  CRITICAL = 4,
  ANOMALY = 5,
};

// "DEBUG" ... "ANOMALY"; "UNKNOWN" for any other value.
const char* log_level_name(LogLevel level);

class Logger {
 public:
  // The one logger of the process, created on first use, destroyed at exit.
  static Logger& instance();

  // Writes one line when level >= INFO. The first call (whatever its level)
  // opens the log files for appending. An unwritable destination is skipped
  // silently; a failed rename or delete during rotation throws
  // std::filesystem::filesystem_error after the line was written. Takes the
  // logger's mutex.
  void log(LogLevel level, std::string_view message, std::string_view file, int line);

  // "YYYY-MM-DD HH:MM:SS.mmm [thread] [LEVEL] file:line - message" (local
  // time; "file:line - " only when file is not empty). No line terminator.
  std::string format_message(LogLevel level, std::string_view message, std::string_view file,
                             int line) const;

  // Closes stream, shifts path.1..path.4 up by one (dropping path.5), renames
  // path to path.1 and reopens stream on a new, empty path. Called with the
  // logger's mutex held when it rotates its own file.
  void rotate_file(const std::string& path, std::ofstream& stream);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger() = default;
  ~Logger();

  void initialize() REQUIRES(mu_);

  // Settings; always these values.
  LogLevel min_level_ = LogLevel::INFO;
  bool console_output_ = true;
  bool file_output_ = true;
  std::string log_file_ = "vectordb.log";
  std::string anomaly_log_file_ = "anomalies.log";
  uint64_t max_file_size_ = 10485760;
  uint64_t max_files_ = 5;
  bool include_timestamp_ = true;
  bool include_thread_id_ = true;
  bool include_source_location_ = true;

  Mutex mu_;
  std::ofstream file_stream_ GUARDED_BY(mu_);
  std::ofstream anomaly_stream_ GUARDED_BY(mu_);
  std::atomic<bool> initialized_{false};
};

}  // namespace vdb::logging

// Logs through the process-wide logger with the caller's file and line, e.g.
// VDB_LOG(INFO, "Saved BM25 engine to: " + path).
#define VDB_LOG(level, message)                                                     \
  ::vdb::logging::Logger::instance().log(::vdb::logging::LogLevel::level, (message), \
                                         __FILE__, __LINE__)
