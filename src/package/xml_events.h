// The one reader of XML events for the parts of office packages, over expat, fed a whole text or an entry
// streamed out of its package. It never loads a DTD or an external entity: a document type declaration
// is refused outright, so no entity can be declared and expanded (the "billion laughs"), and XML nested
// deeper than util::kLargestXmlDepth is refused as well (kind too_large).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "package/xml_scanner.h"
#include "package/zip_package.h"
#include "util/error.h"

namespace package {

// What the text is read for, which decides names, entities and the words of a failure.
enum class XmlReading {
  // Parts of workbooks: element names without their namespace prefix, every entity must be declared,
  // faults are "malformed XML at line N: <expat's description>".
  workbook_part,
  // Documents whose text is taken: names as written, prefix included; the XML declaration is left out
  // (its standalone="yes" would make every undeclared entity an error), the text is read as UTF-8
  // whatever it says, and a reference to an undeclared entity yields nothing instead of failing; faults
  // are "<expat's description> at line N".
  document_text,
};

class XmlEvents {
 public:
  virtual ~XmlEvents() = default;
  // `attributes` is expat's name/value list.
  virtual void start(std::string_view name, const char** attributes) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}
  // A reason set here stops the parse and becomes its failure.
  std::optional<util::Error> stop_reason;

 protected:
  // Whether the element just started, or just ended, was written as <x/> rather than <x></x>.
  bool empty_element() const { return empty_element_; }

 private:
  friend struct XmlSession;
  bool empty_element_ = false;
};

// The value of the attribute whose name, without prefix, is `name`; empty when absent.
std::string_view attribute(const char** attributes, std::string_view name);
bool has_attribute(const char** attributes, std::string_view name);

util::Expected<void> parse_xml(std::string_view document, XmlEvents& events,
                               XmlReading reading = XmlReading::workbook_part);
util::Expected<void> parse_xml(EntryStream& entry, XmlEvents& events, XmlReading reading = XmlReading::workbook_part);
// A large workbook part (a worksheet, the shared strings), read by XmlScanner, which refuses what this reader
// refuses; a part in an encoding other than UTF-8 is read by expat as a workbook part.
util::Expected<void> parse_xml(EntryStream& entry, XmlEventHandler& handler);

}  // namespace package
