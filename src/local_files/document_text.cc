/*
 * Turns a file into plain text in one or more parts and keeps results in a cache. text_of stamps
 * the open file with its size and modification time, asks the cache, and on a miss picks an
 * extractor by the key's format. Slides and pages become labelled parts, other files a single
 * unlabelled one. The document extractors draw on one budget per call, while plain text files are
 * bounded by size. One mutex guards the cache's entries, byte count and tick, and neither
 * extracting nor folding happens while it is held.
 */
#include "local_files/document_text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "local_files/access.h"
#include "local_files/beneath.h"
#include "package/xml_chars.h"
#include "package/xml_events.h"
#include "platform/fd.h"
#include "util/file_kind.h"
#include "util/text.h"

namespace local_files::document_text {
namespace {

using folder_store::os_error_text;
using util::file_kind::Format;

// Counts bytes of text only; labels are left out.
std::uint64_t text_size(const std::vector<Part>& parts) {
  std::uint64_t total = 0;
  for (const auto& part : parts) total += part.text.size();
  return total;
}

// The whole file; a file of more than `limit` bytes is refused, also one that grows past it while it is read.
util::Expected<std::string> read_whole(const std::string& path, std::uint64_t limit) {
  if (auto refused = documents::too_large_to_extract(path, limit))
    return util::fail(util::ErrorKind::too_large, *refused);
  // O_NONBLOCK keeps the open from waiting when the path names a pipe that nobody writes to.
  platform::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(util::Error::from_errno(errno, "cannot read: "));
  auto bytes = platform::read_all(file.get(), limit);
  if (bytes) return std::move(*bytes);
  // The reader signals the limit with EFBIG. It becomes the same kind of error as the size check
  // above, so callers handle one case.
  if (bytes.error().error == EFBIG)
    return util::fail(util::ErrorKind::too_large, documents::too_large_text(bytes.error().size, limit));
  return std::unexpected(util::Error::from_errno(bytes.error().error, "cannot read: "));
}

// An entry read whole as UTF-8 text; the XML reader would otherwise report bad bytes as malformed XML.
util::Expected<std::string> entry_text(const package::ZipPackage& archive, const std::string& name,
                                       package::InflateBudget& budget) {
  auto bytes = documents::read_document_part(archive, name, budget);
  if (!bytes) return std::unexpected(bytes.error().with_lead_in("cannot read " + name + ": "));
  if (!util::is_valid_utf8(*bytes)) {
    return util::fail(util::ErrorKind::invalid_argument,
                      "cannot read " + name + ": stream did not contain valid UTF-8");
  }
  return std::move(*bytes);
}

// The part without the character references that name no character XML can hold (such as &#0;): they add
// nothing to the text, while the XML reader would refuse the whole part for them. Comments, CDATA sections
// and processing instructions hold no references and are passed over. None when there is nothing to drop.
std::optional<std::string> without_unresolvable_references(std::string_view xml) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  auto skip_to = [&xml](std::size_t at, std::string_view end) {
    // With no closing mark the rest of the part is passed over unchanged, which leaves the fault
    // for the XML reader to report.
    auto found = xml.find(end, at);
    return found == std::string_view::npos ? xml.size() : found + end.size();
  };
  for (std::size_t i = 0; i < xml.size();) {
    auto rest = xml.substr(i);
    if (rest.starts_with("<!--")) {
      // The search starts after the opening mark, so its own two dashes cannot be taken for part
      // of the closing one.
      i = skip_to(i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = skip_to(i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = skip_to(i + 2, "?>");
    } else if (rest.starts_with("&#")) {
      const auto number = package::numeric_reference(rest.substr(2));
      // The number's end is counted from after "&#", so j is where the semicolon must stand within
      // `rest`: for "&#0;" the end is 1 and j is 3. A reference to a character XML allows is also
      // left alone, for the reader to decode.
      const std::size_t j = 2 + number.end;
      // A reference that is not even well formed is left for the reader to report.
      if (number.digits == 0 || j >= rest.size() || rest[j] != ';' || package::is_xml_char(number.code)) {
        i += 2;
        continue;
      }
      // `out` is made at the first drop, so a part with nothing to drop is not copied. For
      // "a&#0;b", i is 1: "a" is appended, i and `copied` move to 5, and the append after the loop
      // adds "b", giving "ab".
      if (!out) out.emplace();
      out->append(xml.substr(copied, i - copied));
      i += j + 1;
      copied = i;
    } else {
      ++i;
    }
  }
  if (out) out->append(xml.substr(copied));
  return out;
}

// One unlabelled part, its text moved in: a list built from braces would copy it.
std::vector<Part> one_part(std::string text) {
  std::vector<Part> parts;
  parts.push_back(Part{std::move(text), std::nullopt});
  return parts;
}

util::Expected<std::vector<Part>> extract_docx(const std::string& path, documents::ExtractionBudget& extraction) {
  auto archive = open_zip(path);
  if (!archive) return std::unexpected(archive.error());
  static const std::string kMain = "word/document.xml";
  auto budget = documents::document_inflate_budget();
  auto xml = entry_text(*archive, kMain, budget);
  // A plain not_found could be taken to mean that the document itself is missing, so it is turned
  // into an invalid file. The test relies on entry_text keeping the error's kind when it adds its
  // lead-in.
  if (!xml && xml.error().kind == util::ErrorKind::not_found)
    return util::fail(util::ErrorKind::invalid_argument, "the file has no " + kMain);
  if (!xml) return std::unexpected(xml.error());
  auto text = office_text(*xml, extraction);
  if (!text) return std::unexpected(text.error());
  return one_part(std::move(*text));
}

util::Expected<std::vector<Part>> extract_pptx(const std::string& path, documents::ExtractionBudget& extraction) {
  auto archive = open_zip(path);
  if (!archive) return std::unexpected(archive.error());
  // Made once for the whole presentation, so the slides share one allowance for unpacking instead
  // of each getting a full one.
  auto budget = documents::document_inflate_budget();
  std::vector<Part> parts;
  for (const auto& [number, name] : pptx_parts(*archive)) {
    auto xml = entry_text(*archive, name, budget);
    if (!xml) return std::unexpected(xml.error());
    auto text = office_text(*xml, extraction);
    if (!text) return std::unexpected(text.error());
    // The number comes from the entry's name and not from its position, so slide1 and slide3
    // without a slide2 stay "slide 1" and "slide 3". One slide that fails makes the whole
    // extraction fail.
    parts.push_back(Part{std::move(*text), "slide " + std::to_string(number)});
  }
  return parts;
}

util::Expected<std::vector<Part>> extract_pdf(const std::string& path, documents::ExtractionBudget& extraction) {
  auto pages = documents::pdf_page_texts(path, extraction);
  if (!pages) return std::unexpected(pages.error());
  std::vector<Part> parts;
  for (std::size_t i = 0; i < pages->size(); ++i) {
    // Pages are labelled by position, counted from 1.
    parts.push_back(Part{util::to_valid_utf8((*pages)[i]), "page " + std::to_string(i + 1)});
  }
  return parts;
}

util::Expected<std::vector<Part>> extract_word_processor(const std::string& path, Format format,
                                                         documents::ExtractionBudget& extraction) {
  util::Expected<std::string> text;
  if (format == Format::doc) {
    text = documents::doc_text(path, extraction);
  } else if (format == Format::odt) {
    text = documents::odt_text(path, extraction);
  } else {
    // The RTF converter takes the bytes themselves, so the file is read here under its own size
    // limit; the other two are given the path.
    auto bytes = read_whole(path, documents::kLargestRtfFile);
    if (!bytes) return std::unexpected(bytes.error());
    text = documents::rtf_text(*bytes, extraction);
  }
  if (!text) return std::unexpected(text.error());
  return one_part(util::to_valid_utf8(*text));
}

util::Expected<std::vector<Part>> extract_text_file(const std::string& path) {
  auto bytes = read_whole(path, kLargestTextFile);
  if (!bytes) return std::unexpected(bytes.error());
  // A zero byte within the sniff window marks the file as binary. One further on does not refuse
  // it.
  auto head = std::string_view(*bytes).substr(0, kSniffWindow);
  if (head.find('\0') != std::string_view::npos)
    return util::fail(util::ErrorKind::invalid_argument, "not a text file");
  auto text = util::to_valid_utf8(*bytes);
  // Clearing alone would keep the memory. Giving it back here means the raw bytes and the
  // converted text are not both held any longer than the conversion needs.
  bytes->clear();
  bytes->shrink_to_fit();
  return one_part(std::move(text));
}

// `key` decides the kind; `path` is where the bytes are read.
util::Expected<std::vector<Part>> extract(const std::string& key, const std::string& path,
                                          std::chrono::steady_clock::duration time_limit) {
  // Created before the format is looked up, so its time limit spans the whole extraction.
  documents::ExtractionBudget extraction(time_limit);
  switch (const auto format = util::file_kind::format(key); format) {
    case Format::pdf: return extract_pdf(path, extraction);
    case Format::doc:
    case Format::rtf:
    case Format::odt: return extract_word_processor(path, format, extraction);
    case Format::docx: return extract_docx(path, extraction);
    case Format::pptx: return extract_pptx(path, extraction);
    // Any other format is tried as plain text, where the zero-byte check turns away most binary
    // files.
    default: return extract_text_file(path);
  }
}

// Word and PowerPoint use different prefixes for the same kinds of element, so "w:t" and "a:t"
// both become "t".
std::string_view local_name(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

bool is_document(std::string_view path) { return util::file_kind::is(path, util::file_kind::document); }

std::optional<Parts> TextCache::find(const std::string& path, const Stamp& stamp) {
  util::Lock lock(mutex_);
  ++tick_;
  auto it = entries_.find(path);
  // A different size or modification time is a miss. The old entry is left in place until keep
  // replaces it or it is evicted.
  if (it == entries_.end() || it->second.stamp != stamp) return std::nullopt;
  // Marks the entry as the latest used, which puts it last in line for eviction.
  it->second.tick = tick_;
  return it->second.parts;
}

void TextCache::keep(const std::string& path, const Stamp& stamp, const Parts& parts) {
  auto size = text_size(*parts);
  // A text above this size is not cached; the caller still has its own parts.
  if (size > kLargestCachedText) return;
  util::Lock lock(mutex_);
  ++tick_;
  auto [it, inserted] = entries_.try_emplace(path);
  // A replaced entry first gives back its bytes, including any folded copy added to its size.
  // Without this the count would only grow, and eviction would throw out entries with room to
  // spare.
  if (!inserted) bytes_ -= it->second.size;
  // The folded copy is reset, since it belongs to the earlier text.
  it->second = Entry{stamp, parts, nullptr, size, tick_};
  bytes_ += size;
  evict_past_capacity();
}

FoldedParts TextCache::folded(const std::string& path, const Parts& parts) {
  // Compares the shared pointers and not the text, so a folded copy is only attached to the very
  // parts it was made from.
  auto holds = [&](const auto& it) REQUIRES(mutex_) { return it != entries_.end() && it->second.parts == parts; };
  {
    util::Lock lock(mutex_);
    auto it = entries_.find(path);
    // Null means these parts are not in the cache, either because they were too large or because
    // they were evicted or replaced; callers must be ready for it.
    if (!holds(it)) return nullptr;
    if (it->second.folded) return it->second.folded;
  }
  // Folded without the lock, like an extraction; two threads may both fold, and the first to finish stays.
  auto made = std::make_shared<std::vector<FoldedText>>();
  made->reserve(parts->size());
  std::uint64_t size = 0;
  for (const auto& part : *parts) size += made->emplace_back(part.text).memory();
  util::Lock lock(mutex_);
  // Looked up again because the entry may have been removed or replaced while the lock was free.
  // In that case the folded copy goes to the caller without being kept.
  auto it = entries_.find(path);
  if (!holds(it)) return made;
  if (it->second.folded) return it->second.folded;
  it->second.folded = std::move(made);
  it->second.size += size;
  bytes_ += size;
  // Taken before evicting: folding does not renew the tick, so this very entry may be the one
  // removed, and `it` with it. The pointer keeps the folded text alive for the caller.
  auto kept = it->second.folded;
  evict_past_capacity();
  return kept;
}

// Callers hold the lock. Each round scans the entries for the lowest tick and removes that one,
// until the count is at or below the capacity.
void TextCache::evict_past_capacity() {
  while (bytes_ > kCacheCapacity && !entries_.empty()) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.tick < b.second.tick; });
    bytes_ -= oldest->second.size;
    entries_.erase(oldest);
  }
}

CacheView TextCache::view() {
  util::Lock lock(mutex_);
  // The byte count includes folded copies as well as the texts.
  return CacheView{bytes_, entries_.size()};
}

bool TextCache::contains(const std::string& path) {
  util::Lock lock(mutex_);
  // Looks at the path alone: a stale entry counts as present, and the tick is not renewed.
  return entries_.contains(path);
}

util::Expected<Parts> text_of(TextCache& cache, const std::string& path,
                              std::chrono::steady_clock::duration time_limit) {
  platform::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    // Kept aside because stat may overwrite errno. If stat fails too, its error is reported;
    // otherwise the file is there and the error from opening it is the useful one.
    int error = errno;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(util::Error::from_errno(errno, "cannot stat: "));
    return std::unexpected(util::Error::from_errno(error, "cannot read: "));
  }
  // `file` stays open until this call returns, as the extraction reads through the descriptor.
  return text_of(cache, path, file.get(), time_limit);
}

util::Expected<Parts> text_of(TextCache& cache, const std::string& key, int file,
                              std::chrono::steady_clock::duration time_limit) {
  struct stat info;
  if (::fstat(file, &info) != 0) return std::unexpected(util::Error::from_errno(errno, "cannot stat: "));
  // A pipe or a device would keep the reader waiting, or reading, for ever.
  if (S_ISDIR(info.st_mode)) return std::unexpected(util::Error::from_errno(EISDIR, "cannot read: "));
  if (!S_ISREG(info.st_mode))
    return util::fail(util::ErrorKind::invalid_argument, "cannot read: it is not a regular file");
  // Taken before the file is read. If it is changed during extraction, the text is kept under the
  // earlier stamp, and a later call that sees a new size or time extracts again.
  TextCache::Stamp stamp{static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  if (auto kept = cache.find(key, stamp)) return *kept;
  // The readers and the converter child reach the open file itself, never the path again.
  auto extracted = extract(key, beneath::fd_path(file, true), time_limit);
  if (!extracted) return std::unexpected(extracted.error());
  Parts parts = std::make_shared<const std::vector<Part>>(std::move(*extracted));
  // The cache may decline or soon evict these parts, so the answer comes from the local pointer
  // and not from a second lookup.
  cache.keep(key, stamp, parts);
  return parts;
}

// Parts "A" and "B" labelled slide 1 and slide 2 give the line "--- slide 1 ---", then A, a blank
// line, "--- slide 2 ---" and B. An unlabelled part is written without a heading line.
std::string joined(const std::vector<Part>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    if (parts[i].label) out += "--- " + *parts[i].label + " ---\n";
    out += parts[i].text;
  }
  return out;
}

util::Expected<std::string> office_text(std::string_view xml) {
  documents::ExtractionBudget extraction;
  return office_text(xml, extraction);
}

util::Expected<std::string> office_text(std::string_view xml, documents::ExtractionBudget& extraction) {
  // Once the budget says stop, the rest of the part is only parsed, not collected.
  struct Collector : package::XmlEvents {
    explicit Collector(documents::ExtractionBudget& budget) : budget(budget) {}
    documents::ExtractionBudget& budget;
    bool stopped = false;
    std::string out;
    // True between the start and end of a text element, so white space that merely lays out the
    // XML is not collected.
    bool in_run = false;
    void add(std::string_view text) {
      if (!stopped && budget.refusal()) stopped = true;
      // The size is charged before the append, so `out` holds only text the budget has granted.
      if (!stopped && budget.take_text(text.size())) out += text;
    }
    void start(std::string_view name, const char**) override {
      auto local = local_name(name);
      // Empty elements are dealt with here in full and ignored by end(). An empty text element
      // therefore cannot leave `in_run` set, and an empty paragraph element adds no line break.
      if (empty_element()) {
        if (local == "tab") add("\t");
        else if (local == "br" || local == "cr")
          add("\n");
        return;
      }
      if (local == "t") in_run = true;
    }
    void end(std::string_view name) override {
      if (empty_element()) return;
      auto local = local_name(name);
      if (local == "t") in_run = false;
      else if (local == "p")
        add("\n");
    }
    void text(std::string_view text) override {
      if (in_run) add(text);
    }
  } collector(extraction);
  auto readable = without_unresolvable_references(xml);
  // `xml` now views the cleaned copy, which has to outlive the parse.
  if (readable) xml = *readable;
  if (auto parsed = package::parse_xml(xml, collector, package::XmlReading::document_text); !parsed) {
    return std::unexpected(parsed.error().with_lead_in("cannot read the document: "));
  }
  // Checked after the parse because collecting may have stopped partway: a cut-off text is refused
  // and not returned as if it were whole. A malformed part is reported as such even when the
  // budget has also run out.
  if (auto refused = extraction.refusal()) return std::unexpected(std::move(*refused));
  return std::move(collector.out);
}

util::Expected<package::ZipPackage> open_zip(const std::string& path) {
  return documents::open_document_zip(path, "cannot read: ", "not a readable Office file: ");
}

std::vector<std::pair<std::uint32_t, std::string>> pptx_parts(const package::ZipPackage& archive) {
  static constexpr std::string_view kPrefix = "ppt/slides/slide";
  static constexpr std::string_view kSuffix = ".xml";
  std::vector<std::pair<std::uint32_t, std::string>> slides;
  for (auto& name : archive.names()) {
    std::string_view n = name;
    // The prefix has 16 characters and the suffix 4, so a longer name leaves at least one between
    // them and the subtraction below cannot wrap. "ppt/slides/slide12.xml" has 22 and leaves "12".
    if (n.size() <= 20 || !n.starts_with(kPrefix) || !n.ends_with(kSuffix)) continue;
    auto digits = n.substr(kPrefix.size(), n.size() - kPrefix.size() - kSuffix.size());
    // One leading plus sign is accepted and dropped here, as from_chars does not take it.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::uint32_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // A number too large for 32 bits ends up here, and its entry is left out.
    if (error != std::errc() || end != digits.data() + digits.size()) continue;
    // `digits` views this name, so the name is moved only after the last use of it.
    slides.emplace_back(number, std::move(name));
  }
  // Sorted by number, so slide 2 comes before slide 10, which the order of names would reverse.
  // Equal numbers, as in slide01 and slide1, go by name.
  std::stable_sort(slides.begin(), slides.end());
  return slides;
}

}  // namespace local_files::document_text
