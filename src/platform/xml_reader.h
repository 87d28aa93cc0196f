// A streaming XML reader over expat for the parts of office files. It never loads a DTD or an external
// entity: a document type declaration is refused outright, so no entity can be declared and expanded
// (the "billion laughs"), and a reference to an undeclared entity yields nothing instead of failing.
// XML nested deeper than util::kLargestXmlDepth is refused as well.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform {

struct XmlEvents {
  virtual ~XmlEvents() = default;
  // `empty` tells <x/> from <x></x>; an empty element's end follows its start at once.
  virtual void start(std::string_view name, const char** attributes, bool empty) = 0;
  virtual void end(std::string_view name, bool empty) = 0;
  virtual void text(std::string_view text) = 0;
};

// Names are reported as written, prefix included. Fails with the reader's description of the fault.
std::expected<void, std::string> parse_xml(std::string_view xml, XmlEvents& events);

}  // namespace platform
