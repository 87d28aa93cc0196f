#include "documents/office_text.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "package/xml_events.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::TempDir;

// The budget every extraction of these tests gets: the system's own.
documents::ExtractionBudget fresh() { return documents::ExtractionBudget(); }

TEST(RtfText, ControlWordsCodePagesAndUnicode) {
  struct Case {
    const char* rtf;
    const char* text;
  } cases[] = {
      {R"({\rtf1\ansi Hello\par World})", "Hello\nWorld"},
      {R"({\rtf1{\fonttbl{\f0 Arial;}}{\*\generator Writer;}Body\tab x})", "Body\tx"},
      {R"({\rtf1\ansi\ansicpg1252 caf\'e9})", "caf\xC3\xA9"},
      {R"({\rtf1\ansi\ansicpg1251 \'cf})", "\xD0\x9F"},
      {R"({\rtf1\ansi\ansicpg932 \'93\'fa\'96\'7b})", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {R"({\rtf1\uc1 \u8364?uro \u-10179?\u-8704?})", "\xE2\x82\xAC"
                                                      "uro \xF0\x9F\x98\x80"},
      {R"({\rtf1 a\{b\}c\\d})", "a{b}c\\d"},
      {R"({\rtf1{\field{\*\fldinst HYPERLINK "x"}{\fldrslt shown}}})", "shown"},
      {R"({\rtf1 cut \'})", "cut "},
  };
  for (const auto& c : cases) {
    auto budget = fresh();
    EXPECT_EQ(documents::rtf_text(c.rtf, budget).value(), c.text) << c.rtf;
  }
}

TEST(OdtText, ParagraphsTabsAndSpacesFromContentXml) {
  TempDir dir;
  auto path = dir.str("a.odt");
  test_support::write_zip(
      path, {{"mimetype", "application/vnd.oasis.opendocument.text"},
             {"content.xml", R"(<office:document-content xmlns:office="o" xmlns:text="t"><office:body><office:text>)"
                             R"(<text:h>Title</text:h><text:p>a<text:tab/>b<text:s text:c="3"/>c</text:p>)"
                             R"(<text:p>x<office:annotation><text:p>note</text:p></office:annotation>y</text:p>)"
                             R"(</office:text></office:body></office:document-content>)"}});
  auto budget = fresh();
  EXPECT_EQ(documents::odt_text(path, budget).value(), "Title\na\tb   c\nxy\n");
}

TEST(DocText, RefusesWhatIsNoCompoundFileBeforeRunningAnything) {
  TempDir dir;
  auto plain = dir.write("a.doc", "just text").string();
  auto budget = fresh();
  auto refused = documents::doc_text(plain, budget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence, "not a readable document: it is not a Word 97-2003 file");
  EXPECT_EQ(refused.error().kind, util::ErrorKind::invalid_argument);
  // A file that cannot be opened says why in the system's words, and its kind follows the system's error.
  auto missing = documents::doc_text(dir.str("missing.doc"), budget);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sentence, "not a readable document: " + util::os_error_text(ENOENT));
  EXPECT_EQ(missing.error().kind, util::ErrorKind::not_found);
  // The signature alone is not a Word file: antiword runs and its complaint comes back.
  auto fake = dir.write("b.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, 'x')).string();
  auto text = documents::doc_text(fake, budget);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().sentence.starts_with("not a readable document: ")) << text.error();
  EXPECT_EQ(text.error().kind, util::ErrorKind::io);
  // A child that overruns its time is stopped rather than waited for.
  auto late = documents::doc_text(fake, budget, std::chrono::milliseconds(0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().sentence, "not a readable document: antiword took longer than 0 seconds and was stopped");
  EXPECT_EQ(late.error().kind, util::ErrorKind::cancelled);
}

TEST(XmlReader, RefusesDocumentTypesSoNoEntityBombExpands) {
  struct Events : package::XmlEvents {
    std::string text_seen;
    void start(std::string_view, const char**) override {}
    void end(std::string_view) override {}
    void text(std::string_view t) override { text_seen += t; }
  } events;
  std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa">)";
  for (int i = 1; i < 10; ++i) {
    bomb += "<!ENTITY " + std::string(1, static_cast<char>('a' + i)) + " \"";
    for (int k = 0; k < 10; ++k) bomb += "&" + std::string(1, static_cast<char>('a' + i - 1)) + ";";
    bomb += "\">";
  }
  bomb += "]><r>&j;</r>";
  auto parsed = package::parse_xml(bomb, events, package::XmlReading::document_text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().sentence, "a document type declaration is not allowed here");
  EXPECT_EQ(events.text_seen, "");

  auto external = package::parse_xml(R"(<!DOCTYPE r SYSTEM "file:///etc/passwd"><r>&x;</r>)", events,
                                     package::XmlReading::document_text);
  EXPECT_FALSE(external.has_value());

  Events plain;
  ASSERT_TRUE(package::parse_xml("<r>a&nbsp;b&amp;&#65;</r>", plain, package::XmlReading::document_text).has_value());
  EXPECT_EQ(plain.text_seen, "ab&A");
}

TEST(DocumentZip, ZipBombIsRefusedInsteadOfInflated) {
  TempDir dir;
  auto path = dir.str("bomb.docx");
  test_support::write_zip(path, {{"word/document.xml", std::string(documents::kInflateLimit + 1, ' ')}});
  auto archive = documents::open_document_zip(path, "", "");
  ASSERT_TRUE(archive.has_value());
  auto budget = documents::document_inflate_budget();
  auto read = documents::read_document_part(*archive, "word/document.xml", budget);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().sentence, documents::inflate_refusal());
  EXPECT_EQ(read.error().kind, util::ErrorKind::too_large);

  // Parts that are small one by one still share one budget.
  auto many = dir.str("many.pptx");
  std::string part(4096, ' ');
  test_support::write_zip(many, {{"a", part}, {"b", part}, {"c", part}, {"d", part}});
  auto parts = documents::open_document_zip(many, "", "");
  auto shared = documents::document_inflate_budget(3 * 4096 + 100);
  int read_ok = 0;
  for (auto name : {"a", "b", "c", "d"})
    read_ok += documents::read_document_part(*parts, name, shared).has_value() ? 1 : 0;
  EXPECT_EQ(read_ok, 3);
}

TEST(PdfPageTexts, PagesInOrderAndBrokenFilesRefused) {
  TempDir dir;
  auto pdf = test_support::make_pdf({"First page", "", "Third page"});
  auto path = dir.write("a.pdf", pdf).string();
  auto budget = fresh();
  auto pages = documents::pdf_page_texts(path, budget);
  ASSERT_TRUE(pages.has_value());
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_NE((*pages)[0].find("First page"), std::string::npos);
  EXPECT_EQ((*pages)[1], "");
  for (const auto& page : *pages) EXPECT_EQ(page.find('\f'), std::string::npos) << page;
  EXPECT_NE((*pages)[2].find("Third page"), std::string::npos);

  auto truncated = dir.write("cut.pdf", pdf.substr(0, 40)).string();
  for (const auto& broken : {truncated, dir.str("missing.pdf")}) {
    auto refused = documents::pdf_page_texts(broken, budget);
    ASSERT_FALSE(refused) << broken;
    EXPECT_EQ(refused.error().sentence, "not a readable PDF");
    EXPECT_EQ(refused.error().kind, util::ErrorKind::io);
  }
}

// Stands in for the colour library's maker of the sRGB profile (the test program exports this name, so
// poppler's call comes here): it counts the profiles made, and holds each making long enough that threads
// starting their first pages together all meet it.
std::atomic<int> srgb_profiles_made{0};

}  // namespace

extern "C" void* cmsCreate_sRGBProfile() {
  ++srgb_profiles_made;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The colour library is loaded by now: poppler, which calls this, needs it.
  static void* const library = ::dlopen("liblcms2.so.2", RTLD_NOW | RTLD_NOLOAD);
  static auto* const real =
      library ? reinterpret_cast<void* (*)()>(::dlsym(library, "cmsCreate_sRGBProfile")) : nullptr;
  return real ? real() : nullptr;
}

namespace {

// poppler makes its colour profiles on the first page it lays out, unguarded; pages laid out at the same
// moment on several threads each made them and swapped them in at once, which corrupted the heap. In a
// fresh process, threads that read their first PDFs together make the profile once.
TEST(PdfPageTexts, ThreadsReadingTheFirstPdfsTogetherMakeThePopplerProfilesOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no page laid out yet
  TempDir dir;
  auto path = dir.write("a.pdf", test_support::make_pdf({"First page", "Second page"})).string();
  auto read_together = [&path] {
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::atomic<int> read{0};
    {
      std::vector<std::jthread> readers;
      for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&] {
          start.arrive_and_wait();
          auto budget = fresh();
          if (documents::pdf_page_texts(path, budget)) ++read;
        });
      }
    }
    std::exit(read == kThreads ? srgb_profiles_made.load() : 100);
  };
  EXPECT_EXIT(read_together(), testing::ExitedWithCode(1), "");
}

// A few kilobytes of document never cost gigabytes or minutes: each reader stops at the text cap and at the
// time limit with a sentence, and a file too large to read whole is refused before it is read.
TEST(ExtractionBudget, EveryReaderStopsAtTheTextCapAndTheTimeLimit) {
  TempDir dir;
  // 100,000 space elements of 1,024 spaces each: a 100 MB text from a package of a few kilobytes.
  std::string spaces;
  for (int i = 0; i < 100000; ++i) spaces += R"(<text:s text:c="1024"/>)";
  auto odt = dir.str("spaces.odt");
  test_support::write_zip(
      odt, {{"content.xml", R"(<office:document-content xmlns:office="o" xmlns:text="t">)"
                            R"(<office:body><office:text><text:p>)" +
                                spaces + "</text:p></office:text></office:body></office:document-content>"}});
  EXPECT_LT(std::filesystem::file_size(odt), 64u * 1024);
  const std::string too_much = "the document holds more than 64 MB of text, so it is not read";
  auto budget = fresh();
  auto capped = documents::odt_text(odt, budget);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().sentence, too_much);
  EXPECT_EQ(capped.error().kind, util::ErrorKind::too_large);

  // The cap can be shortened, like every limit: a 2 MB text against a cap of 1 MB.
  std::string rtf = R"({\rtf1 )" + std::string(2u << 20, 'x') + "}";
  documents::ExtractionBudget small(documents::kExtractionTimeLimit, 1u << 20);
  auto shortened = documents::rtf_text(rtf, small);
  ASSERT_FALSE(shortened);
  EXPECT_EQ(shortened.error().sentence, "the document holds more than 1 MB of text, so it is not read");
  EXPECT_EQ(shortened.error().kind, util::ErrorKind::too_large);

  const std::string late = "reading the document's text took longer than 0 seconds and was stopped";
  auto pdf = dir.write("a.pdf", test_support::make_pdf({"one", "two"})).string();
  struct Case {
    const char* what;
    std::function<util::Expected<std::string>(documents::ExtractionBudget&)> read;
  } cases[] = {
      {"odt", [&](auto& b) { return documents::odt_text(odt, b); }},
      {"rtf", [&](auto& b) { return documents::rtf_text(R"({\rtf1 short})", b); }},
      {"pdf",
       [&](auto& b) -> util::Expected<std::string> {
         auto pages = documents::pdf_page_texts(pdf, b);
         if (!pages) return std::unexpected(pages.error());
         return std::string("read");
       }},
  };
  for (const auto& c : cases) {
    documents::ExtractionBudget expired(std::chrono::seconds(0));
    auto stopped = c.read(expired);
    ASSERT_FALSE(stopped) << c.what;
    EXPECT_EQ(stopped.error().sentence, late) << c.what;
    EXPECT_EQ(stopped.error().kind, util::ErrorKind::cancelled) << c.what;
  }

  // A sparse file claims its size without taking the disk.
  auto big_pdf = dir.str("big.pdf");
  std::filesystem::copy_file(pdf, big_pdf);
  std::filesystem::resize_file(big_pdf, documents::kLargestPdfFile + 1);
  budget = fresh();
  auto big = documents::pdf_page_texts(big_pdf, budget);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().sentence, "the file is 257 MB, too large to read its text (the limit is 256 MB)");
  EXPECT_EQ(big.error().kind, util::ErrorKind::too_large);
  EXPECT_EQ(documents::too_large_to_extract(pdf, documents::kLargestPdfFile), std::nullopt);
}

}  // namespace
