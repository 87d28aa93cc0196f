/*
 * Finds, opens and parses the named parts of a zipped workbook package, and follows its
 * relationship files from one part to the next. parse_part() streams a part from open_part() into
 * a handler. relationships_of() uses it with RelationshipReader, which turns each target into a
 * package path through resolve_part(). main_part() and sheet_parts() then pick parts from those
 * lists. Nothing is kept between calls, so a relationship file is parsed again each time it is
 * asked for.
 */
#include "spreadsheet/package_parts.h"

namespace spreadsheet {

namespace {

using package::attribute;

std::string part_too_large(std::string_view part, std::uint64_t) {
  return "the part " + std::string(part) + " is too large";
}

// Appends to a list the caller owns. Both the part name and the list are borrowed, so they must
// outlive the parse.
class RelationshipReader : public package::XmlEvents {
 public:
  RelationshipReader(std::string_view part, std::vector<Relationship>& out) : part_(part), out_(out) {}
  void start(std::string_view name, const char** attributes) override {
    // An external target lies outside the package, so resolving it against the part's folder would
    // yield a path that means nothing.
    if (name != "Relationship" || attribute(attributes, "TargetMode") == "External") return;
    std::string_view type = attribute(attributes, "Type");
    // Only what follows the last slash is kept, so a type ending in "/relationships/worksheet"
    // becomes "worksheet"; a type without a slash stays whole.
    if (const auto slash = type.rfind('/'); slash != std::string_view::npos) type.remove_prefix(slash + 1);
    out_.push_back({std::string(attribute(attributes, "Id")), std::string(type),
                    resolve_part(part_, attribute(attributes, "Target"))});
  }
  void end(std::string_view) override {}

 private:
  std::string_view part_;
  std::vector<Relationship>& out_;
};

}  // namespace

bool has_part(const package::ZipPackage& zip, std::string_view name) { return zip.find_any_case(name).has_value(); }

util::Expected<package::EntryStream> open_part(const package::ZipPackage& zip, std::string_view name,
                                               std::uint64_t cap) {
  const auto index = zip.find_any_case(name);
  if (!index) return util::fail(util::ErrorKind::io, "the package has no part " + std::string(name));
  // The budget bounds the inflated bytes while the part is being read; part_too_large words the
  // failure.
  auto entry = zip.open_entry(*index, package::InflateBudget::for_entry(cap, part_too_large));
  if (!entry) return std::unexpected(entry.error().with_lead_in("the part " + std::string(name) + " cannot be read: "));
  entry->describe(std::string(name), "the part " + std::string(name) + " is damaged: ");
  return entry;
}

namespace {

// One body for both handler interfaces: the handler's static type selects the parse_xml()
// overload. open_part() has already put the part's name in its errors, so only parse errors get
// the "in ..." lead-in.
template <class Handler>
util::Expected<void> parse_part_with(const package::ZipPackage& zip, std::string_view part, Handler& handler) {
  auto entry = open_part(zip, part);
  if (!entry) return std::unexpected(entry.error());
  auto parsed = package::parse_xml(*entry, handler);
  if (!parsed) return std::unexpected(parsed.error().with_lead_in("in " + std::string(part) + ": "));
  return {};
}

}  // namespace

util::Expected<void> parse_part(const package::ZipPackage& zip, std::string_view part, package::XmlEvents& handler) {
  return parse_part_with(zip, part, handler);
}

util::Expected<void> parse_part(const package::ZipPackage& zip, std::string_view part,
                                package::XmlEventHandler& handler) {
  return parse_part_with(zip, part, handler);
}

std::string resolve_part(std::string_view part, std::string_view target) {
  std::vector<std::string> segments;
  // Segments of the part's own folder come first, unless the target is absolute. From
  // "xl/worksheets/sheet1.xml", "../tables/table1.xml" starts with [xl, worksheets]; ".." drops
  // worksheets, giving "xl/tables/table1.xml".
  if (!target.starts_with('/')) {
    const auto slash = part.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : part.substr(0, slash);
    while (!dir.empty()) {
      const auto next = dir.find('/');
      segments.emplace_back(dir.substr(0, next));
      dir = next == std::string_view::npos ? std::string_view() : dir.substr(next + 1);
    }
  }
  while (!target.empty()) {
    const auto next = target.find('/');
    const std::string_view segment = target.substr(0, next);
    if (segment == "..") {
      // At the package root there is nothing left to drop, so surplus ".." segments are ignored
      // and the path cannot climb out.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.emplace_back(segment);
    }
    target = next == std::string_view::npos ? std::string_view() : target.substr(next + 1);
  }
  std::string out;
  for (const auto& segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

std::vector<Relationship> relationships_of(const package::ZipPackage& zip, std::string_view part) {
  // The folder keeps its slash, so "xl/workbook.xml" leads to "xl/_rels/workbook.xml.rels", and
  // the empty part name to the package's root file, "_rels/.rels".
  const auto slash = part.rfind('/');
  const std::string dir(slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1));
  const std::string name(slash == std::string_view::npos ? part : part.substr(slash + 1));
  std::vector<Relationship> out;
  RelationshipReader reader(part, out);
  // A parse that fails midway has already appended entries; clearing them keeps callers from
  // working with half a list.
  if (!parse_part(zip, dir + "_rels/" + name + ".rels", reader)) out.clear();
  return out;
}

std::vector<std::string> sheet_parts(const std::vector<Relationship>& relationships,
                                     const std::vector<std::string>& ids, std::vector<SheetInfo>& sheets) {
  std::vector<std::string> parts;
  // Sheets and ids are matched by index, and the loop stops at the shorter of the two.
  for (std::size_t i = 0; i < sheets.size() && i < ids.size(); ++i) {
    const Relationship* found = nullptr;
    // The search runs to the end, so of several relationships with the same id the last one
    // counts.
    for (const auto& relationship : relationships)
      if (relationship.id == ids[i]) found = &relationship;
    if (found == nullptr) sheets[i].not_worksheet = "the sheet's part is missing from the package";
    else if (found->type == "chartsheet")
      sheets[i].not_worksheet = "the sheet is a chart sheet";
    else if (found->type != "worksheet")
      sheets[i].not_worksheet = "the sheet is a " + found->type + " sheet, not a worksheet";
    // A sheet without a relationship still gets an entry, an empty one, so that parts[i] goes on
    // belonging to sheets[i].
    parts.push_back(found != nullptr ? found->target : std::string());
  }
  return parts;
}

std::string main_part(const package::ZipPackage& zip, std::string_view fallback) {
  // The first main document relationship whose part exists wins; one pointing at an absent part is
  // passed over.
  for (const auto& relationship : relationships_of(zip, ""))
    if (relationship.type == "officeDocument" && has_part(zip, relationship.target)) return relationship.target;
  return std::string(fallback);
}

}  // namespace spreadsheet
