// Streaming XML over expat for the parts of xlsx and ods packages. Document type declarations are refused
// outright, so no DTD, internal entity or external entity is ever processed, and so is XML nested deeper
// than util::kLargestXmlDepth.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "package/xml_scanner.h"
#include "spreadsheet/zip_archive.h"
#include "util/error.h"

namespace spreadsheet {

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // Element names arrive without their namespace prefix; `attributes` is expat's name/value list.
  virtual void start(std::string_view name, const char** attributes) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}
  // A reason set here stops the parse and becomes its failure.
  std::optional<util::Error> stop_reason;
};

// The value of the attribute whose name, without prefix, is `name`; empty when absent.
std::string_view attribute(const char** attributes, std::string_view name);
bool has_attribute(const char** attributes, std::string_view name);

util::Expected<void> parse_xml(ZipArchive::Entry& entry, XmlHandler& handler);
util::Expected<void> parse_xml(std::string_view document, XmlHandler& handler);
// Parses the named part of `archive`; failures name the part.
util::Expected<void> parse_part(const ZipArchive& archive, std::string_view part, XmlHandler& handler);

// The large parts (a worksheet, the shared strings) are read by package::XmlScanner, which refuses what
// this reader refuses; a part in an encoding other than UTF-8 is read here.
util::Expected<void> parse_xml(ZipArchive::Entry& entry, package::XmlEventHandler& handler);
util::Expected<void> parse_part(const ZipArchive& archive, std::string_view part, package::XmlEventHandler& handler);

}  // namespace spreadsheet
