#include "core/records.h"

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

}  // namespace vdb
