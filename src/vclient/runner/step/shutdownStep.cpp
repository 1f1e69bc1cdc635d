/*
 * Interprets the job setting that asks for a shutdown, and carries the shutdown out from the
 * step's end hook. The step does not consult the setting itself, so whoever builds the chain has
 * to decide whether to add it.
 */
#include "vclient/runner/step/shutdownStep.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "vclient/lib/backupOs.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/strings.hpp"

namespace vclient::step {

bool shutdown_requested(const Value& setting) noexcept {
  if (setting.is_boolean()) return setting.get<bool>();
  if (setting.is_number_unsigned()) return setting.get<std::uint64_t>() != 0;
  if (setting.is_number_integer()) return setting.get<std::int64_t>() != 0;
  // Fractions count as well: 0.5 asks for a shutdown.
  if (setting.is_number_float()) return setting.get<double>() != 0.0;
  if (!setting.is_string()) return false;
  std::string_view text = setting.get_ref<const std::string&>();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Line ends are trimmed here too, so " Yes\r\n" is compared as "Yes" and matches.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  constexpr std::array<std::string_view, 4> kYes = {"1", "true", "yes", "on"};
  for (const std::string_view yes : kYes) {
    if (iequals(text, yes)) return true;
  }
  return false;
}

void ShutdownStep::on_end(RunContext&) {
  logging::getLogger("Shutdown").warning("Shutting down computer");
  bos().shutdown_computer();
}

}  // namespace vclient::step
