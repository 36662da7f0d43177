#include "core/records.h"

#include <chrono>

namespace vdb {

const char* document_type_name(DocumentType type) {
  switch (static_cast<uint8_t>(type)) {
    case 0: return "journal";
    case 1: return "chart";
    case 2: return "catalyst_watchlist";
    case 3: return "institutional_matrix";
    case 4: return "economic_calendar";
    case 5: return "weekly_rundown";
    case 6: return "3m_report";
    case 7: return "1y_report";
    case 8: return "monthly_report";
    case 9: return "yearly_report";
    case 10: return "premarket";
    default: return "unknown";
  }
}

std::string asset_from_file_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vdb
