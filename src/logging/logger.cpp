#include "logging/logger.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>

namespace vdb::logging {

const char* log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARN: return "WARN";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
    case LogLevel::ANOMALY: return "ANOMALY";
  }
  return "UNKNOWN";
}

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

Logger::~Logger() {
  {
    MutexLock lock(mu_);
    if (file_stream_.is_open()) file_stream_.flush();
    if (anomaly_stream_.is_open()) anomaly_stream_.flush();
  }
  file_stream_.close();
  anomaly_stream_.close();
}

void Logger::initialize() {
  min_level_ = LogLevel::INFO;
  console_output_ = true;
  file_output_ = true;
  log_file_ = "vectordb.log";
  anomaly_log_file_ = "anomalies.log";
  max_file_size_ = 10485760;
  max_files_ = 5;
  include_timestamp_ = true;
  include_thread_id_ = true;
  include_source_location_ = true;
  if (file_output_) {
    file_stream_.open(log_file_, std::ios::out | std::ios::app | std::ios::binary);
    anomaly_stream_.open(anomaly_log_file_, std::ios::out | std::ios::app | std::ios::binary);
  }
}

void Logger::log(LogLevel level, std::string_view message, std::string_view file, int line) {
  if (!initialized_.load(std::memory_order_acquire)) {
    MutexLock lock(mu_);
    if (!initialized_.load(std::memory_order_relaxed)) {
      initialize();
      initialized_.store(true, std::memory_order_release);
    }
  }
  if (static_cast<int>(level) < static_cast<int>(min_level_)) return;

  MutexLock lock(mu_);
  const std::string text = format_message(level, message, file, line);
  if (console_output_) {
    std::cerr << text << '\n';
    std::cerr.flush();
  }
  if (file_output_ && file_stream_.is_open()) {
    file_stream_ << text << '\n';
    file_stream_.flush();
    file_stream_.seekp(0, std::ios::end);
    const std::streamoff size = file_stream_.tellp();
    if (size >= 0 && static_cast<uint64_t>(size) >= max_file_size_) {
      rotate_file(log_file_, file_stream_);
    }
  }
}

std::string Logger::format_message(LogLevel level, std::string_view message,
                                   std::string_view file, int line) const {
  std::string out;
  out.reserve(64 + message.size() + file.size());
  if (include_timestamp_) {
    const auto now = std::chrono::system_clock::now();
    const auto ms_since_epoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    const size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    out.append(stamp, n);
    char millis[8];
    std::snprintf(millis, sizeof(millis), ".%03d ", static_cast<int>(ms_since_epoch % 1000));
    out += millis;
  }
  if (include_thread_id_) {
    out += '[';
    out += std::to_string(static_cast<unsigned long>(pthread_self()));
    out += "] ";
  }
  out += '[';
  out += log_level_name(level);
  out += "] ";
  if (include_source_location_ && !file.empty()) {
    out += file;
    out += ':';
    out += std::to_string(line);
    out += " - ";
  }
  out += message;
  return out;
}

void Logger::rotate_file(const std::string& path, std::ofstream& stream) {
  namespace fs = std::filesystem;
  stream.close();
  for (uint64_t i = max_files_ - 1; i >= 1; --i) {
    const std::string older = path + "." + std::to_string(i);
    const std::string newer = path + "." + std::to_string(i + 1);
    if (fs::exists(older)) {
      if (i + 1 == max_files_) fs::remove(newer);
      fs::rename(older, newer);
    }
  }
  if (fs::exists(path)) fs::rename(path, path + ".1");
  stream.open(path, std::ios::out | std::ios::app | std::ios::binary);
}

}  // namespace vdb::logging
