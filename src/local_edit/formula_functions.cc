#include "local_edit/formula_functions.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <variant>

#include "formula/engine.h"

namespace local_edit {

namespace calc {

namespace {

bool is_function_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  });
}

// A formula that the engine does not know (#NAME?) or knows but cannot work out (#N/IMPL) marks the name
// unsupported; any other result, an error from missing arguments included, means the engine has it.
bool supported(const formula::CellContent& cell) {
  if (!cell.is_formula) return false;
  const auto* error = std::get_if<formula::ErrorValue>(&cell.value);
  return error == nullptr ||
         (error->kind != formula::ErrorKind::Name && error->kind != formula::ErrorKind::NotImplemented);
}

}  // namespace

util::Expected<std::vector<std::string>> supported_functions(const std::vector<std::string>& names) {
  std::vector<const std::string*> candidates;
  const std::size_t looked_at = std::min(names.size(), kMaxProbedNames);
  for (std::size_t i = 0; i < looked_at; ++i)
    if (is_function_name(names[i])) candidates.push_back(&names[i]);

  auto model = formula::Model::new_empty("functions", "en", "UTC", "en");
  if (!model) return std::unexpected(model.error());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // A call that does not even parse leaves its cell empty, which counts as unsupported below.
    (void)model->set_user_input(0, static_cast<std::int32_t>(i + 1), 1, "=" + *candidates[i] + "()");
  }
  model->evaluate();

  std::vector<std::string> out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto cell = model->cell(0, static_cast<std::int32_t>(i + 1), 1);
    if (!cell) return std::unexpected(cell.error());  // the scratch worksheet itself is not there
    if (*cell && supported(**cell)) out.push_back(*candidates[i]);
  }
  return out;
}

}  // namespace calc

platform::Task<util::Expected<std::vector<std::string>>> cmd_formula_functions(platform::Runtime& runtime,
                                                                               std::vector<std::string> names) {
  auto probe = [names = std::move(names)] { return calc::supported_functions(names); };
  auto ran = co_await runtime.blocking(std::move(probe));
  if (!ran) co_return std::unexpected(ran.error().with_lead_in("the change could not run: "));
  co_return std::move(*ran);
}

}  // namespace local_edit
