// A fast event reader for the large parts of a workbook (a worksheet's cells, the shared strings), fed
// with the document in pieces of any size as they are inflated. It checks well-formedness as the general
// XML reader does: UTF-8 and XML characters, names, tags balanced and one root element, attributes quoted
// and not repeated, character and entity references, comments, processing instructions and CDATA
// sections; a document type declaration is refused, so no entity is ever defined, and elements nest no
// deeper than util::kLargestXmlDepth. Line ends read as "\n" and white space in attribute values as
// spaces, as XML prescribes.
//
// Names are not namespace-processed: an element arrives as its name after the prefix (or as written, for a
// handler that resolves namespaces itself), an attribute as written. Text arrives in pieces; the handler
// joins them. Views handed to the handler live until the call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace package {

struct XmlAttribute {
  std::string_view name;   // as written, prefix included
  std::string_view value;  // references resolved, white space normalised
};

class XmlEventHandler {
 public:
  virtual ~XmlEventHandler() = default;
  // `name` is the element's name without its prefix, or as written when `qualified_names` is set.
  virtual void start(std::string_view name, std::span<const XmlAttribute> attributes) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}
  // A reason set here stops the read and becomes its failure.
  std::optional<util::Error> stop_reason;
  // Set before the read by a handler that tells namespaces apart (see package/sheet_elements.h).
  bool qualified_names = false;
};

// The value of the attribute whose name, without prefix, is `name`; empty when absent.
std::string_view attribute(std::span<const XmlAttribute> attributes, std::string_view name);
bool has_attribute(std::span<const XmlAttribute> attributes, std::string_view name);

class XmlScanner {
 public:
  explicit XmlScanner(XmlEventHandler& handler);

  // Whether a document that begins with `head` (its first piece, or all of it when shorter) is one this
  // reader takes: UTF-8, declared so or not at all. Documents in other encodings go to the general reader.
  static bool reads(std::string_view head);

  // Reads the next piece; `last` marks the end of the document (the piece may then be empty). After a
  // failure the scanner takes no more.
  util::Expected<void> feed(std::string_view piece, bool last);

 private:
  enum class Step { Done, More, Failed };
  Step scan(std::string_view data, bool last, std::size_t& at);
  Step markup(std::string_view data, bool last, std::size_t& at);
  Step start_tag(std::string_view data, std::size_t& at);
  Step end_tag(std::string_view data, std::size_t& at);
  Step text(std::string_view data, bool last, std::size_t& at);
  Step instruction(std::string_view data, std::size_t& at);
  Step declaration(std::string_view body);
  Step fail(std::string what);
  Step handler_stopped();
  std::string_view resolved_value(std::string_view raw, bool& ok);

  XmlEventHandler& handler_;
  std::string carry_;           // the unread end of the pieces so far, when a piece ended inside markup
  std::size_t retry_size_ = 0;  // scan a carried piece again only once it has grown to this size
  std::uint64_t lines_ = 1;     // lines in what was read and dropped
  bool seen_root_ = false, at_document_start_ = true;
  std::optional<util::Error> failure_;
  std::string names_;                  // the open elements' qualified names, one after another
  std::vector<std::uint32_t> starts_;  // where each open element's name begins in `names_`
  std::vector<XmlAttribute> attributes_;
  std::string values_;          // attribute values that needed resolving
  std::string_view failed_at_;  // the data being read when a failure was found, for its line
};

// Reads a whole document held in memory.
util::Expected<void> scan_xml(std::string_view document, XmlEventHandler& handler);

}  // namespace package
