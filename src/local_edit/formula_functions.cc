/*
 * Reduces a list of names to those the engine's function table marks as implemented, and offers
 * this as a command that runs on the blocking pool. Names with unsuitable characters are dropped
 * before the table is asked.
 */
#include "local_edit/formula_functions.h"

#include <algorithm>
#include <string_view>

#include "formula/function_registry.h"

namespace local_edit {

namespace calc {

namespace {

// Spelled-out ranges keep this to ASCII; `std::isalnum` depends on the locale and is undefined for
// negative `char` values.
bool is_function_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  });
}

}  // namespace

std::vector<std::string> supported_functions(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // Limits the names examined, not those kept: rejected names use up the limit too.
  const std::size_t looked_at = std::min(names.size(), kMaxProbedNames);
  for (std::size_t i = 0; i < looked_at; ++i)
    if (is_function_name(names[i]) && formula::is_implemented_function(names[i])) out.push_back(names[i]);
  return out;
}

}  // namespace calc

platform::Task<util::Expected<std::vector<std::string>>> cmd_formula_functions(platform::Runtime& runtime,
                                                                               std::vector<std::string> names) {
  auto probe = [names = std::move(names)] { return calc::supported_functions(names); };
  auto ran = co_await runtime.blocking(std::move(probe));
  // An error here means the probe did not run; finding no supported name is a success with an
  // empty list.
  if (!ran) co_return std::unexpected(ran.error().with_lead_in("the change could not run: "));
  co_return std::move(*ran);
}

}  // namespace local_edit
