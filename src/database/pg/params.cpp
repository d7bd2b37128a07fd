#include "database/pg/params.h"

#include "util/time.h"

namespace orlane::database::pg {

Param ToParam(std::chrono::system_clock::time_point t) { return util::FormatRfc3339(t); }

Param ToParam(const std::vector<std::int64_t>& numbers) {
  std::string out = "{";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(numbers[i]);
  }
  out.push_back('}');
  return out;
}

}  // namespace orlane::database::pg
