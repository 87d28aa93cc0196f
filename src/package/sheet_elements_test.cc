/*
 * Runs each sample document through SheetElements twice, once driven by the scanner's start and
 * end events and once by XmlTokenizer's tokens, and expects the same log from both. The log lists
 * the recognised elements in document order, so an element missing from it was classed as other.
 * Both routes keep a stack of what each opening returned and compare it with what the matching end
 * returns; a difference puts MISMATCH in the log, which no expected string holds. A document that
 * fails to read yields its error sentence in place of the log.
 */
#include "package/sheet_elements.h"

#include <gtest/gtest.h>

#include "package/xml_events.h"

namespace package {
namespace {

// Gives short words of its own, such as "data" for sheet_data and "is" for inline_string, so a log
// entry shows both the class and the name as written. Callers filter out SheetElement::other
// before asking.
const char* element_word(SheetElement element) {
  switch (element) {
    case SheetElement::worksheet: return "worksheet";
    case SheetElement::sheet_data: return "data";
    case SheetElement::dimension: return "dimension";
    case SheetElement::merge_cells: return "merges";
    case SheetElement::merge_cell: return "merge";
    case SheetElement::row: return "row";
    case SheetElement::cell: return "cell";
    case SheetElement::value: return "value";
    case SheetElement::formula: return "formula";
    case SheetElement::inline_string: return "is";
    case SheetElement::rich_run: return "run";
    case SheetElement::text: return "text";
    default: return "";
  }
}

// Each element the sheet's, as "word(name)", in document order; the ends must match the starts.
class Recorder : public XmlEventHandler {
 public:
  // Prefixes must reach SheetElements: without them s:row and o:row would both arrive as row and
  // their namespaces could not be told apart.
  Recorder() { qualified_names = true; }
  void start(std::string_view name, std::span<const XmlAttribute> attributes) override {
    const SheetElement element = elements.start(name, attributes);
    // Pushed for other as well, since end() pops once for each element, recognised or not.
    opened.push_back(element);
    if (element != SheetElement::other) log += std::string(element_word(element)) + "(" + std::string(name) + ") ";
  }
  void end(std::string_view) override {
    if (elements.end() != opened.back()) log += "MISMATCH ";
    opened.pop_back();
  }
  SheetElements elements;
  std::vector<SheetElement> opened;
  std::string log;
};

std::string scanned(std::string_view document) {
  Recorder recorder;
  if (auto read = scan_xml(document, recorder); !read) return read.error().sentence;
  return recorder.log;
}

std::string tokenized(std::string_view document) {
  SheetElements elements;
  std::vector<SheetElement> opened;
  std::string log;
  XmlTokenizer tokens(document);
  for (;;) {
    auto next = tokens.next();
    if (!next) return next.error().sentence;
    if (!*next) return log;
    const Token& token = **next;
    const SheetElement element = elements.take(token);
    // An empty tag is left off the stack because no end tag token follows it; the scanner instead
    // reports an end for it, so Recorder pushes every start.
    if (token.kind == TokenKind::StartTag) opened.push_back(element);
    if (token.kind == TokenKind::EndTag) {
      if (element != opened.back()) log += "MISMATCH ";
      opened.pop_back();
      continue;
    }
    if (token.kind != TokenKind::StartTag && token.kind != TokenKind::EmptyTag) continue;
    if (element != SheetElement::other)
      log += std::string(element_word(element)) + "(" + std::string(token.name) + ") ";
  }
}

const std::string kMain(kSpreadsheetNamespace);

// Place and namespace both count. In the rebound case, x:c redeclares x as urn:o on itself and so
// leaves the sheet's namespace, a bare c has no default namespace there, yet v is taken because it
// declares the sheet's namespace itself. In the out-of-place case, a c directly under sheetData or
// a row inside a cell is left out.
TEST(SheetElements, RecognisesBySpreadsheetNamespaceAndPlace) {
  struct Case {
    std::string name, document, elements;
  };
  const std::vector<Case> cases = {
      {"plain",
       "<worksheet xmlns=\"" + kMain +
           "\"><dimension ref=\"A1\"/><sheetData><row><c><v>1</v><f>A</f></c>"
           "<c t=\"inlineStr\"><is><t>a</t><r><t>b</t></r><rPh><t>z</t></rPh></is></c></row></sheetData>"
           "<mergeCells><mergeCell ref=\"A1:B1\"/></mergeCells></worksheet>",
       "worksheet(worksheet) dimension(dimension) data(sheetData) row(row) cell(c) value(v) formula(f) cell(c) is(is) "
       "text(t) run(r) text(t) merges(mergeCells) merge(mergeCell) "},
      {"prefixes bound anywhere, strict namespace",
       "<s:worksheet xmlns:s=\"" + std::string(kStrictSpreadsheetNamespace) + "\"><s:sheetData><t:row xmlns:t=\"" +
           std::string(kStrictSpreadsheetNamespace) + "\"><s:c><t:v/></s:c></t:row></s:sheetData></s:worksheet>",
       "worksheet(s:worksheet) data(s:sheetData) row(t:row) cell(s:c) value(t:v) "},
      {"other namespaces, a rebound prefix and default",
       "<x:worksheet xmlns:x=\"" + kMain +
           "\" xmlns:o=\"urn:o\"><o:sheetData/><x:sheetData><o:row/><x:row>"
           "<o:c/><x:c xmlns:x=\"urn:o\"/><c/><x:c><o:v/><x:f/><v xmlns=\"" +
           kMain + "\"/></x:c></x:row><x:row xmlns=\"urn:o\"><row/></x:row></x:sheetData></x:worksheet>",
       "worksheet(x:worksheet) data(x:sheetData) row(x:row) cell(x:c) formula(x:f) value(v) row(x:row) "},
      {"elements out of their place",
       "<worksheet xmlns=\"" + kMain +
           "\"><sheetData><c/><row><v/><c><c/><row/></c></row></sheetData><row/>"
           "<extLst><ext><sheetData><row><c/></row></sheetData></ext></extLst></worksheet>",
       "worksheet(worksheet) data(sheetData) row(row) cell(c) "},
      {"no namespace at all", "<worksheet><sheetData><row><c><v/></c></row></sheetData></worksheet>",
       "worksheet(worksheet) data(sheetData) row(row) cell(c) value(v) "},
      {"a root of another namespace, an undeclared prefix",
       "<worksheet xmlns=\"urn:o\"><sheetData><row/></sheetData></worksheet>", ""},
      {"an undeclared prefix on the root", "<u:worksheet><u:sheetData/></u:worksheet>", ""},
      {"the sheet's namespace written with a reference",
       "<worksheet xmlns=\"http&#58;//schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData/></worksheet>",
       "worksheet(worksheet) data(sheetData) "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanned(c.document), c.elements) << c.name;
    EXPECT_EQ(tokenized(c.document), c.elements) << c.name;
  }
}

}  // namespace
}  // namespace package
