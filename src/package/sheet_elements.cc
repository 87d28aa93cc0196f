/*
 * Classifies each starting element from the kind of its parent and the namespace of its name,
 * using one stack of open elements and one of namespace bindings. take() turns tokenizer tags into
 * start() and end() calls; start() hands the root and declaring tags to start_declaring(), and
 * end() calls leave_scope() once an element with bindings closes. Bindings and default_sheet_
 * cache whether they mean the sheet's namespace, which the root settles, so calls must follow
 * document order.
 */
#include "package/sheet_elements.h"

#include <algorithm>

namespace package {

std::string_view prefix_of(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon + 1);
}

void SheetElements::declare(std::string_view attribute, std::string_view value) {
  // "xmlns:p" gives "p", while plain "xmlns" gives the empty prefix.
  const std::string_view prefix = attribute.size() > 5 ? attribute.substr(6) : std::string_view();
  // An empty value undeclares a prefix, so it must not match a sheet that has no namespace.
  const bool sheet = has_cells_ && value == sheet_namespace_ && (prefix.empty() || !value.empty());
  // The depth is taken before the element is pushed, so it equals the stack size again once that
  // element is popped.
  bindings_.push_back({std::string(prefix), std::string(value), open_.size(), sheet});
}

bool SheetElements::in_sheet_namespace(std::string_view prefix) const {
  // Searched from the back so that the innermost declaration wins.
  for (auto binding = bindings_.rbegin(); binding != bindings_.rend(); ++binding)
    if (binding->prefix == prefix) return binding->sheet;
  return false;  // an undeclared prefix names no namespace of ours
}

void SheetElements::refresh_default() {
  for (auto binding = bindings_.rbegin(); binding != bindings_.rend(); ++binding)
    if (binding->prefix.empty()) {
      default_sheet_ = binding->sheet;
      return;
    }
  default_sheet_ = has_cells_ && sheet_namespace_.empty();
}

SheetElement SheetElements::start_declaring(std::string_view qualified, std::span<const XmlAttribute> attributes) {
  bool declared = false;
  // Declarations come first because they already apply to the name of the element carrying them.
  for (const auto& attribute : attributes)
    if (is_declaration(attribute.name)) {
      declare(attribute.name, attribute.value);
      declared = true;
    }
  if (declared) refresh_default();
  const std::size_t colon = qualified.find(':');
  const std::string_view local = colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
  SheetElement element = SheetElement::other;
  if (open_.empty()) {
    // The root decides which namespace the sheet's elements are in.
    std::optional<std::string_view> name;
    const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon);
    for (auto binding = bindings_.rbegin(); binding != bindings_.rend() && !name; ++binding)
      if (binding->prefix == prefix) name = binding->name;
    if (!name && prefix.empty()) name = std::string_view();
    has_cells_ = name && (*name == kSpreadsheetNamespace || *name == kStrictSpreadsheetNamespace ||
                          (name->empty() && prefix.empty()));
    sheet_namespace_ = has_cells_ ? std::string(*name) : std::string();
    // The root's own bindings were recorded before its namespace was known, so their flags are
    // worked out again.
    for (auto& binding : bindings_)
      binding.sheet =
          has_cells_ && binding.name == sheet_namespace_ && (binding.prefix.empty() || !binding.name.empty());
    refresh_default();
    if (has_cells_) element = SheetElement::worksheet;
  } else if (const SheetElement parent = open_.back(); parent != SheetElement::other) {
    const bool sheet =
        colon == std::string_view::npos ? default_sheet_ : in_sheet_namespace(qualified.substr(0, colon));
    if (sheet) element = child_of(parent, local);
  }
  // Elements of kind `other` are pushed too, so that each end() pops its own start.
  open_.push_back(element);
  return element;
}

void SheetElements::leave_scope() {
  while (!bindings_.empty() && bindings_.back().depth == open_.size()) bindings_.pop_back();
  refresh_default();
}

SheetElement SheetElements::take(const Token& token) {
  if (token.kind == TokenKind::EndTag) return end();
  if (token.kind != TokenKind::StartTag && token.kind != TokenKind::EmptyTag) return SheetElement::other;
  declarations_.clear();
  // A cheap test that may also hit inside a value; is_declaration() then decides by name.
  if (token.raw.find("xmlns") != std::string_view::npos) {
    const auto attributes = tag_attributes(token.raw).attributes;
    declared_values_.clear();
    declared_values_.reserve(attributes.size());  // the views below point into these strings
    for (const auto& attribute : attributes) {
      if (!is_declaration(attribute.name)) continue;
      declared_values_.push_back(attribute_value(attribute.value).value_or(std::string(attribute.value)));
      declarations_.push_back({attribute.name, declared_values_.back()});
    }
  }
  const SheetElement element = start(token.name, declarations_);
  if (token.kind == TokenKind::EmptyTag) end();
  return element;
}

}  // namespace package
