#include "tools/config/serve_tables.h"

#include <vector>

namespace spcball::tools {

std::span<const ServeTable> serveTables() {
  static const std::vector<ServeTable> tables;
  return tables;
}

}  // namespace spcball::tools
