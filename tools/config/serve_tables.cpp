/*
 * Lists the readers of the tables that stand beside the shaping in [serve], at present one for
 * buttons, which keeps what it reads in settings.buttons.
 */
#include "tools/config/serve_tables.h"

#include <vector>

#include "tools/config/button_settings.h"
#include "tools/config/serve_settings.h"

namespace spcball::tools {

std::span<const ServeTable> serveTables() {
  // Static, because the returned span only views the entries: they have to outlive the call.
  static const std::vector<ServeTable> tables{
      {kButtonsKey,
       [](const toml::node& node, const ServeTablePlace& place, ServeSettings& settings,
          std::string& error) {
         return readButtonTable(node, place.sourceName, place.table, place.profile,
                                settings.buttons, error);
       },
       [](const ServeSettings& settings) { return buttonReport(settings.buttons); },
       [](std::string_view) -> std::optional<std::string> {
         return "a key chord or an action in double quotes, such as \"ctrl+z\" or "
                "\"sensitivity-up\"";
       }},
  };
  return tables;
}

}  // namespace spcball::tools
