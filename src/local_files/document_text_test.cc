/*
 * Checks the extraction of plain text from files by building small documents in a temporary
 * directory and comparing the parts, labels and error sentences that come back. Files go through
 * `text_of` together with a `TextCache` local to the test, so no test depends on what another one
 * cached. The first tests cover kinds, markup and refusals. The middle ones bound time, size and
 * nesting depth, running the heaviest inputs in a forked child to read their peak memory. The last
 * ones compare shared pointers and entry sizes to show when the cache reuses, replaces, folds or
 * evicts a text.
 */
#include "local_files/document_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/as_nobody.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"
#include "util/xml_depth.h"

namespace {

using test_support::TempDir;
using test_support::word_xml;
using test_support::write_zip;

using Labelled = std::vector<std::pair<std::optional<std::string>, std::string>>;

// Turns the parts into label and text pairs, label first, because `Part` declares no equality of
// its own and pairs can be compared with a literal list in one expectation.
Labelled labelled(const local_files::document_text::Parts& parts) {
  std::vector<std::pair<std::optional<std::string>, std::string>> out;
  for (const auto& p : *parts) out.emplace_back(p.label, p.text);
  return out;
}

// The dot counts only inside the last component and not as its first character, so "/a.b/c" and
// "/a/.pdf" have no extension, and "b.tar.gz" gives just "gz". The "ÉPUB" case needs lower-casing
// that goes beyond ASCII.
TEST(DocumentKinds, ExtensionsAreComparedInLowerCase) {
  struct Case {
    const char* path;
    const char* extension;
    bool document;
  } cases[] = {{"/a/REPORT.PDF", "pdf", true}, {"notes.DOCX", "docx", true}, {"/a/b.pptx", "pptx", true},
               {"x.Rtf", "rtf", true},         {"x.odt", "odt", true},       {"x.doc", "doc", true},
               {"/a/.pdf", "", false},         {"/a/README", "", false},     {"/a.b/c", "", false},
               {"/a/b.tar.gz", "gz", false},   {"/a/b.", "", false},         {"/a/ÉTÉ.ÉPUB", "épub", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(local_files::document_text::extension(c.path), c.extension) << c.path;
    EXPECT_EQ(local_files::document_text::is_document(c.path), c.document) << c.path;
  }
}

// Closing a paragraph adds the newline, while the self-closed `<w:p/>` adds nothing. Text counts
// only inside `w:t`, so "outside" is dropped. A self-closed `w:tab` gives a tab even among the
// paragraph's properties, but one written as an opening and a closing tag gives none. `&nbsp;` is
// not one of XML's predefined entities and disappears without an error.
TEST(OfficeText, RunsParagraphsTabsBreaksAndReferences) {
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      {"<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t xml:space=\"preserve\"> world</w:t></w:r></w:p><w:p/>"
       "<w:p><w:r><w:t>Two</w:t></w:r></w:p>",
       "Hello world\nTwo\n"},
      {"<w:p><w:r><w:t>&amp;&#65;&#x42;&nbsp;</w:t></w:r></w:p>", "&AB\n"},
      {"<w:p>outside<w:r><w:t>in</w:t><w:tab/><w:br/><w:t>x</w:t></w:r></w:p>", "in\t\nx\n"},
      {"<w:p><w:pPr><w:tabs><w:tab w:val=\"left\"/></w:tabs></w:pPr><w:r><w:t>a\r\nb</w:t></w:r></w:p>", "\ta\nb\n"},
      {"<w:p><w:r><w:tab></w:tab><w:t><![CDATA[<c>]]></w:t></w:r></w:p>", "<c>\n"},
      // References to no character XML can hold add nothing, wherever they stand; CDATA keeps its text.
      {"<w:p><w:r><w:t>a&#0;b&#x0;c&#xD800;d&#1114112;e&#99999999999999999999;f</w:t></w:r></w:p>", "abcdef\n"},
      {"<w:p w:x=\"&#0;\"><w:r><w:t>&#0;&#65;<![CDATA[&#0;]]></w:t></w:r><!-- &#0; --></w:p>", "A&#0;\n"},
  };
  for (const auto& c : cases) {
    auto text = local_files::document_text::office_text(word_xml(c.body));
    EXPECT_EQ(text.value_or(text.error().sentence), c.text) << c.body;
  }
  // The `w:t` element is still open when the paragraph closes. Such XML must fail as a whole; the
  // "x" already read is not handed out as partial text.
  auto broken = local_files::document_text::office_text("<w:p><w:t>x</w:p>");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().sentence.starts_with("cannot read the document: ")) << broken.error();
}

TEST(TextOf, EachKindGivesItsParts) {
  local_files::document_text::TextCache cache;
  TempDir dir;
  auto docx = dir.str("notes.DOCX");
  write_zip(docx, {{"word/document.xml", word_xml("<w:p><w:r><w:t>Body</w:t></w:r></w:p>")}});
  EXPECT_EQ(labelled(local_files::document_text::text_of(cache, docx).value()), (Labelled{{std::nullopt, "Body\n"}}));

  auto pptx = dir.str("deck.pptx");
  // The entries are stored out of order to show that slides are sorted by number and not as
  // strings, which would put 10 before 2. "slide+1.xml" is read as number 1, while "slideA.xml"
  // and the entry under `_rels` are no slides and are passed over.
  write_zip(pptx, {{"ppt/slides/slide10.xml", test_support::slide_xml("ten")},
                   {"ppt/slides/slide2.xml", test_support::slide_xml("two")},
                   {"ppt/slides/_rels/slide1.xml.rels", "<r/>"},
                   {"ppt/slides/slideA.xml", "<r/>"},
                   {"ppt/slides/slide+1.xml", test_support::slide_xml("one")}});
  auto slides = local_files::document_text::text_of(cache, pptx).value();
  EXPECT_EQ(labelled(slides), (Labelled{{"slide 1", "one\n"}, {"slide 2", "two\n"}, {"slide 10", "ten\n"}}));
  // Each part is its label line followed by its text, with two newlines between parts. "one\n"
  // already ends in a newline, which makes three before the next label; nothing is added after the
  // last part.
  EXPECT_EQ(local_files::document_text::joined(*slides),
            "--- slide 1 ---\none\n\n\n--- slide 2 ---\ntwo\n\n\n--- slide 10 ---\nten\n");

  // A presentation without slides is a success with an empty list, so callers must not take the
  // first part for granted.
  auto empty_deck = dir.str("empty.pptx");
  write_zip(empty_deck, {{"ppt/presentation.xml", "<p/>"}});
  EXPECT_TRUE(local_files::document_text::text_of(cache, empty_deck).value()->empty());

  // The blank middle page must keep its place as an empty part; if it were dropped, the third page
  // would be labelled "page 2".
  auto pdf = dir.write("REPORT.PDF", test_support::make_pdf({"one", "", "three"})).string();
  auto pages = local_files::document_text::text_of(cache, pdf).value();
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ((*pages)[1].label, "page 2");
  auto joined = local_files::document_text::joined(*pages);
  EXPECT_NE(joined.find("--- page 2 ---\n\n\n--- page 3 ---\n"), std::string::npos) << joined;
  // Form feeds must not be left in the page texts, since the label lines already mark where a page
  // begins.
  EXPECT_EQ(joined.find('\f'), std::string::npos) << joined;

  // `\'e9` is one byte given in hexadecimal; under `\ansi` it is é, which comes out as the two
  // UTF-8 bytes C3 A9. `\par` gives the newline.
  auto rtf = dir.write("a.rtf", R"({\rtf1\ansi Caf\'e9\par})").string();
  EXPECT_EQ(labelled(local_files::document_text::text_of(cache, rtf).value()),
            (Labelled{{std::nullopt, "Caf\xC3\xA9\n"}}));

  auto odt = dir.str("a.odt");
  write_zip(odt, {{"content.xml", "<office:document-content><office:body><text:p>odt</text:p></office:body>"
                                  "</office:document-content>"}});
  EXPECT_EQ(labelled(local_files::document_text::text_of(cache, odt).value()), (Labelled{{std::nullopt, "odt\n"}}));

  // In plain text a byte that is not UTF-8 becomes U+FFFD, the bytes EF BF BD, and the file is
  // still read. No newline is added at the end.
  auto text = dir.write("plain.txt", "bad \xFF byte").string();
  EXPECT_EQ(labelled(local_files::document_text::text_of(cache, text).value()),
            (Labelled{{std::nullopt, "bad \xEF\xBF\xBD byte"}}));
}

TEST(TextOf, FailuresNameTheirCause) {
  local_files::document_text::TextCache cache;
  TempDir dir;
  auto no_part = dir.str("a.docx");
  write_zip(no_part, {{"word/other.xml", "<x/>"}});
  auto not_zip = dir.write("b.docx", "plain text, no archive").string();
  // 8191 letters put the zero byte at offset 8191, the last one inside `kSniffWindow`. The last
  // check of this test moves it one byte further, to offset 8192, where it no longer makes the
  // file "not a text file".
  auto zero_at_end = dir.write("c.txt", std::string(8191, 'a') + '\0').string();
  auto truncated_pdf = dir.write("d.pdf", test_support::make_pdf({"x"}).substr(0, 50)).string();
  // The declaration itself is refused, so the nested entities are never expanded, however small or
  // large their result would be.
  auto entity_bomb = dir.str("e.docx");
  write_zip(entity_bomb,
            {{"word/document.xml", R"(<!DOCTYPE d [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;&a;">]><d>&b;</d>)"}});
  // One byte more than may be inflated. A run of spaces compresses to very little, so the size of
  // the archive on disk gives no hint of it.
  auto zip_bomb = dir.str("f.docx");
  write_zip(zip_bomb, {{"word/document.xml", std::string(documents::kInflateLimit + 1, ' ')}});
  // A lone E9 byte is é in Latin-1 but is not valid UTF-8. Inside an Office part this is an error,
  // unlike in a plain text file, where the byte is replaced.
  auto not_utf8_docx = dir.str("i.docx");
  write_zip(not_utf8_docx, {{"word/document.xml", word_xml("<w:p><w:r><w:t>caf\xE9</w:t></w:r></w:p>")}});
  auto not_utf8_pptx = dir.str("j.pptx");
  write_zip(not_utf8_pptx, {{"ppt/slides/slide1.xml", test_support::slide_xml("caf\xE9")}});
  auto unreadable = dir.write("g.txt", "secret").string();
  ::chmod(unreadable.c_str(), 0);
  // Opening a pipe for reading normally blocks until somebody opens it for writing, and nobody
  // does here. The reader has to find out that it is no regular file without waiting, or the test
  // hangs.
  auto pipe = dir.str("h.pdf");
  ::mkfifo(pipe.c_str(), 0600);

  struct Case {
    std::string path;
    // Only the beginning is compared, as some sentences continue with details of the particular
    // failure.
    std::string sentence_start;
  } cases[] = {
      {no_part, "the file has no word/document.xml"},
      {not_zip, "not a readable Office file: "},
      {zero_at_end, "not a text file"},
      {truncated_pdf, "not a readable PDF"},
      {entity_bomb, "cannot read the document: a document type declaration is not allowed here"},
      {zip_bomb, "cannot read word/document.xml: " + documents::inflate_refusal()},
      {not_utf8_docx, "cannot read word/document.xml: stream did not contain valid UTF-8"},
      {not_utf8_pptx, "cannot read ppt/slides/slide1.xml: stream did not contain valid UTF-8"},
      {dir.str("missing.pdf"), "cannot stat: No such file or directory (os error 2)"},
      {pipe, "cannot read: it is not a regular file"},
  };
  for (const auto& c : cases) {
    auto parts = local_files::document_text::text_of(cache, c.path);
    ASSERT_FALSE(parts.has_value()) << c.path;
    EXPECT_TRUE(parts.error().sentence.starts_with(c.sentence_start)) << c.path << ": " << parts.error();
  }
  {
    // Root may read a file whatever its mode, so this case runs apart from the table, under
    // another identity for the length of the block. Asking for the file's status needs no
    // permission on the file itself, which is why the sentence says "cannot read" and not "cannot
    // stat".
    test_support::AsNobody nobody;
    EXPECT_EQ(local_files::document_text::text_of(cache, unreadable).error().sentence,
              "cannot read: Permission denied (os error 13)");
  }
  EXPECT_TRUE(local_files::document_text::text_of(cache, dir.write("h.txt", std::string(8192, 'a') + '\0').string())
                  .has_value());
}

// The peak resident memory, in MB, that `work` adds to a child process of its own.
int peak_megabytes_of(const std::function<void()>& work) {
  // Reads one field of Linux's process status, such as "VmRSS:    1234 kB". `stol` skips the
  // blanks and stops before the unit; a field that is not there counts as 0.
  auto kilobytes = [](const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
    }
    return 0L;
  };
  // The high-water mark belongs to a process, so measuring in a child of its own keeps the peaks
  // of other tests out of the result.
  pid_t child = ::fork();
  if (child == 0) {
    // What the child holds from the start is subtracted, leaving the growth caused by `work`. The
    // result travels as the exit status, which has only eight bits, hence the clamp to 255.
    // `_exit` leaves without running the exit handlers inherited from the test program.
    const long before = kilobytes("VmRSS:");
    work();
    ::_exit(static_cast<int>(std::clamp((kilobytes("VmHWM:") - before) / 1024, 0L, 255L)));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal gives -1. Callers therefore check that the peak is above 0 as well
  // as below their bound.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TextOf, LargeInvalidTextCostsAFewTimesItsSizeAndExtractionsAreTimed) {
  local_files::document_text::TextCache cache;
  TempDir dir;
  // 32 MB of bytes that are no UTF-8 at all: each becomes a three-byte replacement character.
  auto invalid = dir.write("invalid.txt", std::string(32u << 20, '\xFF')).string();
  const int peak = peak_megabytes_of([&] {
    auto parts = local_files::document_text::text_of(cache, invalid);
    // Failed expectations in the child would not reach the parent's test, so a wrong result is
    // reported as exit status 254, which is above every bound used here. The size expected is 32
    // MB times three bytes, 96 MB.
    if (!parts || (*parts)->front().text.size() != 96u << 20) ::_exit(254);
  });
  EXPECT_GT(peak, 0);
  // The 32 MB file and its 96 MB of text make 128 MB, which leaves 32 MB to spare below the bound
  // of 160. Growing the text by doubling and copying would not fit.
  EXPECT_LE(peak, 5 * 32) << "the file and its replacement text, not copies while they grow";

  // Every kind of document is read against the clock, the cache's plain texts aside.
  auto rtf = dir.write("a.rtf", R"({\rtf1 text})").string();
  auto docx = dir.str("a.docx");
  write_zip(docx, {{"word/document.xml", word_xml("<w:p><w:r><w:t>x</w:t></w:r></w:p>")}});
  // A limit of zero has run out before the work begins. Neither path was read before, so no cached
  // text can answer in place of an extraction.
  for (const auto& path : {rtf, docx}) {
    EXPECT_EQ(local_files::document_text::text_of(cache, path, std::chrono::seconds(0)).error().sentence,
              "reading the document's text took longer than 0 seconds and was stopped")
        << path;
  }
  // RTF and plain text files are read whole, so their size is checked first; a sparse file claims it
  // without the disk.
  struct Large {
    const char* name;
    // One byte over each limit. The sentence rounds the size up, so 104,857,601 bytes read as 101
    // MB and never as 100 MB against a limit of 100 MB.
    std::uint64_t size;
    const char* sentence;
  } large[] = {
      {"big.rtf", documents::kLargestRtfFile + 1, "the file is 65 MB, too large to read its text (the limit is 64 MB)"},
      {"big.txt", local_files::document_text::kLargestTextFile + 1,
       "the file is 101 MB, too large to read its text (the limit is 100 MB)"},
  };
  for (const auto& c : large) {
    auto big = dir.write(c.name, R"({\rtf1 text})");
    std::filesystem::resize_file(big, c.size);
    auto refused = local_files::document_text::text_of(cache, big.string());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().sentence, c.sentence) << c.name;
    EXPECT_EQ(refused.error().kind, util::ErrorKind::too_large) << c.name;
  }
}

// `levels` elements opened one inside the other around `inner`, and closed again.
std::string nested(std::size_t levels, const std::string& inner) {
  std::string xml;
  // Each level takes seven characters, three for the opening tag and four for the closing one.
  // Reserving them keeps the string from being copied as it grows to 28 MB for four million
  // levels.
  xml.reserve(levels * 7 + inner.size());
  for (std::size_t i = 0; i < levels; ++i) xml += "<a>";
  xml += inner;
  for (std::size_t i = 0; i < levels; ++i) xml += "</a>";
  return xml;
}

// A few kilobytes of compressed XML can open millions of elements; every reader of documents stops at the
// same depth, so such a file costs little and reads as unreadable.
TEST(TextOf, DeeplyNestedDocumentsAreRefusedCheaply) {
  local_files::document_text::TextCache cache;
  TempDir dir;
  constexpr auto kLimit = util::kLargestXmlDepth;
  const std::string run = "<w:p><w:r><w:t>deep</w:t></w:r></w:p>";  // three levels
  // The document and body elements are two more, so this one nests exactly as deep as allowed.
  auto at_limit = dir.str("limit.docx");
  write_zip(at_limit, {{"word/document.xml", word_xml(nested(kLimit - 5, run))}});
  auto parts = local_files::document_text::text_of(cache, at_limit);
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ((*parts)->front().text, "deep\n");

  auto docx = dir.str("over.docx");
  // One level more than the document above: `kLimit` - 4 and the five around and inside it make
  // `kLimit` + 1.
  write_zip(docx, {{"word/document.xml", word_xml(nested(kLimit - 4, run))}});
  auto pptx = dir.str("deck.pptx");
  // Here the wrapping elements come on top of `kLimit` levels, so the exact depth of the wrapper
  // does not matter.
  write_zip(pptx, {{"ppt/slides/slide1.xml", test_support::slide_xml(nested(kLimit, "x"))}});
  auto odt = dir.str("text.odt");
  write_zip(odt, {{"content.xml", "<office:document-content><office:body>" + nested(kLimit, "<text:p>x</text:p>") +
                                      "</office:body></office:document-content>"}});
  // RTF groups: the document's own group and kLimit - 1 more reach the limit; one more passes it.
  auto rtf_nested = [](std::size_t levels) {
    // The opening `{\rtf1` is itself the first group, so one brace fewer is added before the text
    // than after it. Three levels give `{\rtf1 {{deep}}}`.
    return R"({\rtf1 )" + std::string(levels - 1, '{') + "deep" + std::string(levels, '}');
  };
  auto rtf_at_limit = dir.write("limit.rtf", rtf_nested(kLimit)).string();
  auto rtf_parts = local_files::document_text::text_of(cache, rtf_at_limit);
  ASSERT_TRUE(rtf_parts) << rtf_parts.error();
  EXPECT_EQ((*rtf_parts)->front().text, "deep");
  auto rtf = dir.write("over.rtf", rtf_nested(kLimit + 1)).string();

  const std::string too_deep = "its elements nest deeper than " + std::to_string(kLimit) + " levels";
  struct Case {
    std::string path;
    std::string sentence;
  } cases[] = {
      {docx, "cannot read the document: " + too_deep},
      {pptx, "cannot read the document: " + too_deep},
      {odt, "not a readable document: content.xml: " + too_deep},
      {rtf, "not a readable document: its groups nest deeper than " + std::to_string(kLimit) + " levels"},
  };
  for (const auto& c : cases) {
    auto refused = local_files::document_text::text_of(cache, c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().sentence, c.sentence) << c.path;
  }

  // The file that took seconds and hundreds of megabytes: four million levels in 28 MB of XML.
  auto bomb = dir.str("bomb.docx");
  write_zip(bomb, {{"word/document.xml", word_xml(nested(4'000'000, run))}});
  EXPECT_LT(std::filesystem::file_size(bomb), 200'000u);
  const int peak = peak_megabytes_of([&] {
    auto refused = local_files::document_text::text_of(cache, bomb);
    // `refused` is true when text was returned, so the first half catches a document that was
    // wrongly accepted, and only then is the error looked at.
    if (refused || refused.error().sentence != "cannot read the document: " + too_deep) ::_exit(254);
  });
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 100) << "the inflated part, not a parser state per level";

  // The largest RTF file read, every byte of it an open group: the file itself, not a state per group.
  auto braces = dir.write("braces.rtf", std::string(documents::kLargestRtfFile, '{')).string();
  // The file is exactly `kLargestRtfFile` bytes and not past it, so `too_large` here has to come
  // from the depth of its groups and not from its size.
  const int rtf_peak = peak_megabytes_of([&] {
    auto refused = local_files::document_text::text_of(cache, braces);
    if (refused || refused.error().kind != util::ErrorKind::too_large) ::_exit(254);
  });
  EXPECT_GT(rtf_peak, 0);
  EXPECT_LT(rtf_peak, 200) << "the file's 64 MB, not a saved state per byte";
}

TEST(TextOfCache, HitsUntilTheFileChangesAndKeepsLargeTextsOut) {
  local_files::document_text::TextCache cache;
  TempDir dir;
  auto path = dir.write("a.txt", "first").string();
  auto first = local_files::document_text::text_of(cache, path).value();
  // Comparing the pointers proves more than equal text: a second extraction would have made a new
  // list.
  EXPECT_EQ(local_files::document_text::text_of(cache, path).value().get(), first.get())
      << "an unchanged file is not read again";

  // The text grows from 5 to 14 bytes, so the stamp differs by size even if both writes get the
  // same modification time.
  dir.write("a.txt", "second, longer");
  auto second = local_files::document_text::text_of(cache, path).value();
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ((*second)[0].text, "second, longer");

  // Same size, new modification time: extracted again.
  dir.write("a.txt", "second, LONGER");
  // The time is set by hand because two writes close together may carry the same one, and with
  // equal sizes the stamp could then not tell them apart.
  struct timeval times[2] = {{1000, 0}, {1000, 0}};
  ::utimes(path.c_str(), times);
  EXPECT_EQ((*local_files::document_text::text_of(cache, path).value())[0].text, "second, LONGER");

  auto link = dir.str("link.txt");
  std::filesystem::create_symlink(path, link);
  local_files::document_text::text_of(cache, link).value();
  EXPECT_TRUE(cache.contains(link)) << "another spelling of the path is an entry of its own";

  // Exactly `kLargestCachedText` is still kept and one byte more is not. The larger text is
  // returned to its caller all the same.
  auto at_limit = dir.write("limit.txt", std::string(local_files::document_text::kLargestCachedText, 'a')).string();
  auto over_limit =
      dir.write("over.txt", std::string(local_files::document_text::kLargestCachedText + 1, 'a')).string();
  local_files::document_text::text_of(cache, at_limit).value();
  local_files::document_text::text_of(cache, over_limit).value();
  EXPECT_TRUE(cache.contains(at_limit));
  EXPECT_FALSE(cache.contains(over_limit));
}

// The folded form lives in the entry of its text: made once, counted in the capacity, and gone with the
// text when the file changes.
TEST(TextOfCache, KeepsTheFoldedFormBesideTheTextItWasMadeFrom) {
  local_files::document_text::TextCache cache;
  TempDir dir;
  auto path = dir.write("a.txt", "First TEXT").string();
  auto parts = local_files::document_text::text_of(cache, path).value();
  const auto text_only = cache.view().bytes;
  auto folded = cache.folded(path, parts);
  ASSERT_TRUE(folded);
  EXPECT_EQ((*folded)[0].text(), "first text");
  // The parts must be the very list the entry holds. This works with a second `text_of` because
  // the unchanged file gives back the same shared list.
  EXPECT_EQ(cache.folded(path, local_files::document_text::text_of(cache, path).value()).get(), folded.get())
      << "folded once, then taken from the cache";
  EXPECT_GT(cache.view().bytes, text_only);

  dir.write("a.txt", "Second TEXT");
  auto second = local_files::document_text::text_of(cache, path).value();
  auto refolded = cache.folded(path, second);
  ASSERT_TRUE(refolded);
  EXPECT_EQ((*refolded)[0].text(), "second text");
  // The path still has an entry, but for a newer list. Since `parts` is held here, the old list
  // stays alive and its address cannot be reused by the new one.
  EXPECT_FALSE(cache.folded(path, parts)) << "the parts of the file as it was are no longer held";

  // Texts the cache does not keep are not folded for it either.
  auto over_limit = dir.write("over.txt", std::string(local_files::document_text::kLargestCachedText + 1, 'a')).string();
  EXPECT_FALSE(cache.folded(over_limit, local_files::document_text::text_of(cache, over_limit).value()));
  // These parts are cached, but under another path; the path is looked up first, so nothing is
  // found.
  EXPECT_FALSE(cache.folded(dir.str("elsewhere.txt"), second));

  // Sixteen texts at the largest size fill the cache on their own; folded, half of them go.
  TempDir many;
  std::vector<std::string> paths;
  for (int i = 0; i < 16; ++i) {
    paths.push_back(
        many.write("f" + std::to_string(i) + ".txt", std::string(local_files::document_text::kLargestCachedText, 'X')).string());
  }
  local_files::document_text::TextCache full;
  // Folding directly after each extraction makes every entry grow from 8 MB to 16 MB, so 128 MB
  // hold eight of them. The entry used last must survive the eviction its own folding causes.
  for (const auto& p : paths) full.folded(p, local_files::document_text::text_of(full, p).value());
  EXPECT_LE(full.view().bytes, local_files::document_text::kCacheCapacity);
  EXPECT_LE(full.view().entries, 8u);
  EXPECT_TRUE(full.contains(paths.back()));
}

TEST(TextOfCache, EvictsTheLeastRecentlyUsedPastItsCapacity) {
  local_files::document_text::TextCache cache;
  TempDir dir;
  std::string text(local_files::document_text::kLargestCachedText, 'x');
  std::vector<std::string> paths;
  for (int i = 0; i < 17; ++i) paths.push_back(dir.write("f" + std::to_string(i) + ".txt", text).string());
  // Sixteen texts of 8 MB come to 128 MB, which is the capacity itself and not past it, so nothing
  // has to go yet.
  for (int i = 0; i < 16; ++i) local_files::document_text::text_of(cache, paths[i]).value();
  local_files::document_text::text_of(cache, paths[0]).value();  // used again: now the most recent of the old ones
  // The seventeenth text makes 136 MB, and dropping one is enough. After the renewed use of the
  // first path, the second is the oldest and has to be the one that goes.
  local_files::document_text::text_of(cache, paths[16]).value();
  EXPECT_LE(cache.view().bytes, local_files::document_text::kCacheCapacity);
  EXPECT_TRUE(cache.contains(paths[0]));
  EXPECT_FALSE(cache.contains(paths[1]));
  EXPECT_TRUE(cache.contains(paths[16]));
}

}  // namespace
