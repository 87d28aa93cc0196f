/*
 * Checks text search from the folding of single characters up to the whole search command. The
 * first tests call fold, FoldedText, find_in and has_all_words on strings in memory; one fixture
 * then runs search_candidates over files that the test names, and another runs the command with
 * its walk, access checks and time limit. Expected excerpts are spelled out to the character,
 * because matching runs on folded text while excerpts are cut from the unfolded one.
 */
#include "local_files/search_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "local_files/text_bounds.h"
#include "tests/support/files_fixture.h"
#include "tests/support/run_task.h"

namespace local_files::document_text {
namespace {

std::vector<Part> one_part(std::string text) { return {Part{std::move(text), std::nullopt}}; }

// White space before the first visible character folds to nothing, while a run after it, even at
// the end, leaves one space. The lone byte FF is no valid UTF-8 and becomes U+FFFD. Its literals
// are split in two because a hex escape would otherwise swallow the following A or a as one more
// digit.
TEST(Fold, QuotesDashesWhiteSpaceAndLowerCase) {
  struct Case {
    std::string text, folded;
  };
  const Case cases[] = {
      {"  Don\u2019t   Panic  ", "don't panic "},
      {"well\u2013known well\u2014known \u2212 \u2010", "well-known well-known - -"},
      {"\u201CQuoted\u201D \u201Eund\u201F \u2032 \u2033 \u201A\u201B", "\"quoted\" \"und\" ' \" ''"},
      {"A\u00A0\u2003\tB\u3000C\u2028", "a b c "},
      {"\u00C0\u00C9\u03A3 \u0130", "\u00E0\u00E9\u03C3 i\u0307"},  // lower-casing may lengthen the text
      {"\xFF"
       "A",
       "\xEF\xBF\xBD"
       "a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.text).text, c.folded) << c.text;
}

TEST(Fold, EveryFoldedByteKnowsWhereItsCharacterBegan) {
  auto folded = fold("\u0130x  \u2019Y");
  EXPECT_EQ(folded.text, "i\u0307x 'y");
  EXPECT_EQ(folded.offsets, (std::vector<std::uint64_t>{0, 0, 0, 2, 3, 5, 8}));
}

// A text folded whole leads back from the start of every folded character to the same place as the
// offsets of folding piece by piece, whatever lengthens, shortens or collapses on the way.
TEST(FoldedText, LeadsBackAsTheOffsetsDo) {
  // Some pieces change their length when folded: U+1E9E goes from three bytes to two, U+212A from
  // three to one, U+0130 from two to three and the broken byte FF from one to three.
  const std::string pieces[] = {"Plain ", "  \t\n ", "\u00C9t\u00E9 ", "\u0130",  "\u1E9E",      "\u212A",
                                "\u2126", "\uFB01",  "\u00DF",         "\u2019",  "\u2014",      "\u00A0",
                                "\u3000", "\xFF",    "\U0001F600",     "\u03A3x", "Stra\u00DFe", "\n\n"};
  std::vector<std::string> texts = {"", "   ", "x"};
  // A fixed seed and unsigned arithmetic that wraps make the same texts on every run, so a failure
  // can be repeated.
  std::uint32_t state = 7;
  for (int n = 0; n < 200; ++n) {
    std::string text;
    for (int k = n % 9; k >= 0; --k) {
      state = state * 1103515245u + 12345u;
      text += pieces[(state >> 8) % std::size(pieces)];
    }
    texts.push_back(text);
  }
  for (const auto& text : texts) {
    auto expected = fold(text);
    FoldedText whole(text);
    ASSERT_EQ(whole.text(), expected.text) << text;
    for (std::size_t at = 0; at < expected.text.size(); ++at) {
      EXPECT_EQ(whole.source_of(at), expected.offsets[at]) << "byte " << at << " of the folding of " << text;
    }
  }
}

// Folded once and kept, a text gives the answers of folding it at every search: counts, and excerpts cut
// from the text as the user wrote it.
TEST(FindIn, TextsFoldedWholeAnswerAsTextsFoldedPieceByPiece) {
  struct Case {
    const char* what;
    std::string text, query;
    std::uint64_t count;
    std::string first_hit;
  };
  // With 120 dots before the match, the excerpt leaves out the first 39 and shows the other 81
  // behind an ellipsis.
  const std::string far(120, '.');
  const Case cases[] = {
      {"dotted capital I lengthens", "\u0130STANBUL and \u0130stanbul", "\u0130stanbul", 2,
       "\u0130STANBUL and \u0130stanbul"},
      {"a match inside the folding of one character", "\u0130x", "i", 1, "\u0130x"},
      {"capital sharp s shortens", far + "GRO\u1E9EE Stra\u00DFe", "gro\u00DFe stra\u00DFe", 1,
       "\u2026" + far.substr(39) + "GRO\u1E9EE Stra\u00DFe"},
      {"sharp s is lower case already", "STRASSE Stra\u00DFe STRA\u00DFE", "stra\u00DFe", 2,
       "STRASSE Stra\u00DFe STRA\u00DFE"},
      {"a ligature stays itself", "\uFB01le FILE \uFB01LE", "\uFB01le", 2, "\uFB01le FILE \uFB01LE"},
      {"kelvin sign and ohm sign", "20 \u212A, 5 \u2126", "20 k, 5 \u03C9", 1, "20 \u212A, 5 \u2126"},
      {"white space of every kind and length", "one\u00A0\u3000 \n\ttwo   THREE", "one two three", 1, "one two THREE"},
      {"quotes and dashes", "\u201CDon\u2019t\u201D \u2014 PANIC", "\"don't\" - panic", 1,
       "\u201CDon\u2019t\u201D \u2014 PANIC"},
      {"emoji around", "\U0001F600\U0001F600 Caf\u00C9 \U0001F600", "caf\u00E9", 1,
       "\U0001F600\U0001F600 Caf\u00C9 \U0001F600"},
      {"no match", "\u00C9t\u00E9", "ete", 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<Part> parts = {Part{c.text, "page 2"}};
    const std::vector<FoldedText> folded = {FoldedText(c.text)};
    auto needle = fold(c.query).text;
    std::vector<Hit> piece_by_piece, whole;
    EXPECT_EQ(find_in(parts, needle, piece_by_piece), c.count) << c.what;
    EXPECT_EQ(find_in(parts, folded, needle, whole), c.count) << c.what;
    ASSERT_EQ(whole.size(), piece_by_piece.size()) << c.what;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(whole[i].text, piece_by_piece[i].text) << c.what;
      EXPECT_EQ(whole[i].where, "page 2") << c.what;
    }
    if (c.count > 0) {
      EXPECT_EQ(whole[0].text, c.first_hit) << c.what;
    }
  }

  const std::vector<Part> pages = {Part{"Alpha \u0130ST", "page 1"}, Part{"BETA gamma", "page 2"}};
  const std::vector<FoldedText> folded_pages = {FoldedText(pages[0].text), FoldedText(pages[1].text)};
  EXPECT_TRUE(has_all_words(pages, folded_pages, {"alpha", "gamma", "\u0307st"}));
  EXPECT_FALSE(has_all_words(pages, folded_pages, {"alpha", "delta"}));
}

TEST(FindIn, CountsWithoutOverlapAndAcrossFoldingWindows) {
  std::vector<Hit> hits;
  // The matches are at 0 and 2, and the fifth letter is left over; counting overlaps would give
  // four.
  EXPECT_EQ(find_in(one_part("aaaaa"), "aa", hits), 2u);

  // A phrase cut by the window edge, with its white space split between the windows.
  std::string text(kFoldWindow - 6, 'x');
  // The space and DON'T are six bytes, so they fill the text up to exactly kFoldWindow, and Panic
  // lies beyond it. The six white space characters in between must still count as the one space of
  // the query.
  text += " DON'T \n\n   Panic and again: don\u2019t panic";
  hits.clear();
  EXPECT_EQ(find_in(one_part(text), "don't panic", hits), 2u);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_TRUE(hits[0].text.ends_with("x DON'T Panic and again: don\u2019t panic")) << hits[0].text;
  EXPECT_TRUE(hits[1].text.ends_with("again: don\u2019t panic")) << hits[1].text;

  EXPECT_TRUE(has_all_words({Part{"alpha", "page 1"}, Part{"BETA gamma", "page 2"}}, {"alpha", "gamma"}));
  EXPECT_TRUE(has_all_words(one_part("headquarters"), {"quarter", "head"})) << "a word matches inside a longer one";
  EXPECT_FALSE(has_all_words(one_part("alpha beta"), {"alpha", "delta"}));
}

TEST(FindIn, ExcerptsAroundTheFirstThreeMatches) {
  struct Case {
    const char* what;
    std::string text;
    std::string hit;
    std::string needle = "needle";
  };
  const std::string before(200, 'b');
  const std::string after(300, 'a');
  auto times = [](int n, std::string_view piece) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string euro = "\u20AC", face = "\U0001F600";  // three and four bytes
  // In the middle of a text an excerpt reaches back 81 characters, but no more than 320 bytes.
  // Forty e and two accented letters leave room for 39 x. A hundred four-byte faces are cut to 80,
  // which is 320 bytes. Two euro signs and 79 faces are 6 + 316 = 322 bytes, so going back 320
  // lands on byte 2, inside the first euro sign, which is taken whole; with nothing before it, no
  // ellipsis appears.
  const Case cases[] = {
      {"near the start", "0123456789needle and the rest", "0123456789needle and the rest"},
      {"mid paragraph", before + "needle" + after,
       "\u2026" + std::string(81, 'b') + "needle" + std::string(160, 'a') + "\u2026"},
      {"white space collapsed", "one\n\n  two\u00A0needle\tthree  ", "one two needle three"},
      {"context counted in characters", std::string(100, 'x') + std::string(40, 'e') + "\u00E9\u00E9needle",
       "\u2026" + std::string(39, 'x') + std::string(40, 'e') + "\u00E9\u00E9needle"},
      {"no more than 320 bytes back", times(100, face) + "needle", "\u2026" + times(80, face) + "needle"},
      {"a window starting inside a character takes all of it", times(2, euro) + times(79, face) + "needle",
       times(2, euro) + times(79, face) + "needle"},
      {"other letter case and marks", "It is WELL\u2014Known.", "It is WELL\u2014Known.", "well-known"},
  };
  for (const auto& c : cases) {
    std::vector<Hit> hits;
    ASSERT_EQ(find_in(one_part(c.text), c.needle, hits), 1u) << c.what;
    EXPECT_EQ(hits[0].text, c.hit) << c.what;
    EXPECT_EQ(hits[0].to_json().dump(), nlohmann::ordered_json({{"where", nullptr}, {"text", c.hit}}).dump());
  }

  // Five matches on two pages: all counted, three excerpts, each with its page.
  std::vector<Part> pages = {
      {"nothing", "page 1"}, {"x match y match", "page 2"}, {"none", "page 3"}, {"match match match", "page 4"}};
  std::vector<Hit> hits;
  // Counting goes on after the third excerpt: two matches on page 2 and three on page 4 make five,
  // and the last excerpt belongs to the first match of page 4.
  EXPECT_EQ(find_in(pages, "match", hits), 5u);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].where, "page 2");
  EXPECT_EQ(hits[1].where, "page 2");
  EXPECT_EQ(hits[2].where, "page 4");
  EXPECT_EQ(hits[2].text, "match match match");
}

// Runs search_candidates on files picked by the test, so neither the walk through folders nor the
// access checks of the command play a part.
class SearchTest : public ::testing::Test, public test_support::FilesFixture {
 protected:
  // Searches the given files of the attached folder, in that order.
  SearchResult over(const std::vector<std::string>& files, const std::string& query, std::size_t limit = 20) {
    Candidates found;
    found.starts.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& f : files) found.files.push_back(Candidate{0, f.substr(root.size() + 1), f});
    auto needle = fold(query).text;
    // Folding leaves at most one space at the end, so taking off one is enough; leading ones are
    // gone already.
    if (needle.ends_with(' ')) needle.pop_back();
    return search_candidates(*services.text_cache, found, query, needle, limit).value();
  }
};

TEST_F(SearchTest, PhraseThenAllWordsWithExcerptsAroundTheLongestWord) {
  auto phrase = write("b/phrase.txt", "the annual revenue report is here");
  auto twice = write("b/twice.txt", "annual revenue report, and the annual revenue report again");
  auto apart = write("a/apart.md", "annual figures\nrevenue by region\nthe report");
  auto totals = write("a/totals.txt", "annual\nsales up\ntotals down");
  auto one_word = write("a/one.txt", "annual only");
  // The files are handed in out of order to show the ranking: twice has two matches and leads,
  // phrase has one, and apart, which holds the words only scattered, comes last with a count of 0.
  // The other two lack a word and are left out, yet all five count as searched.
  auto result = over({one_word, apart, phrase, totals, twice}, "  annual   Revenue  report ");
  ASSERT_EQ(result.files.size(), 3u);
  EXPECT_EQ(result.files[0].path, twice);
  EXPECT_EQ(result.files[0].count, 2u);
  EXPECT_EQ(result.files[1].path, phrase);
  EXPECT_EQ(result.files[2].path, apart);
  EXPECT_EQ(result.files[2].to_json().dump(),
            nlohmann::ordered_json(
                {{"path", apart},
                 {"name", "apart.md"},
                 {"matched", "all_words"},
                 {"count", 0},
                 {"hits", {{{"where", nullptr}, {"text", "annual figures revenue by region the report"}}}}})
                .dump());
  EXPECT_EQ(result.query, "  annual   Revenue  report ");
  EXPECT_EQ(result.searched, 5u);

  auto sales = over({totals}, "annual sales totals");
  ASSERT_EQ(sales.files.size(), 1u);
  EXPECT_EQ(sales.files[0].hits.size(), 1u);
  EXPECT_EQ(sales.files[0].hits[0].text, "annual sales up totals down")
      << "excerpts around 'totals', the later six-letter word";
  EXPECT_TRUE(over({one_word, totals}, "annual").files.size() == 2);
  EXPECT_TRUE(over({totals}, "down").files.size() == 1);
  EXPECT_TRUE(over({one_word}, "sales").files.empty()) << "a single word never falls back to all words";
}

// The second search takes the text and its folded form from the cache, but only while the file is as it was.
TEST_F(SearchTest, ASearchAgainSeesTheFileAsItIsNow) {
  auto note = write("note.txt", "the Old wording");
  ASSERT_EQ(over({note}, "old wording").files.size(), 1u);
  ASSERT_EQ(over({note}, "OLD WORDING").files.size(), 1u);
  // The cached folding of the old text would give the wrong answer to both searches below.
  write("note.txt", "the NEW \u0130wording, longer");
  EXPECT_TRUE(over({note}, "old wording").files.empty());
  auto again = over({note}, "new i\u0307wording");
  ASSERT_EQ(again.files.size(), 1u);
  ASSERT_EQ(again.files[0].hits.size(), 1u);
  EXPECT_EQ(again.files[0].hits[0].text, "the NEW \u0130wording, longer");
}

TEST_F(SearchTest, LimitsCountersAndUnreadableFiles) {
  std::vector<std::string> files;
  // Numbers from 100 to 124 have equal width, so the order of the paths is the order in which the
  // files were made.
  for (int i = 0; i < 25; ++i) files.push_back(write("f" + std::to_string(100 + i) + ".txt", "match"));
  // The explicit length keeps the zero byte and what follows it; a plain literal would end at the
  // zero.
  files.push_back(write("binary.txt", std::string("match\0match", 11)));
  files.push_back(at("vanished.txt"));
  auto result = over(files, "match");
  // Of 25 matching files the default limit shows 20 and counts 5 more. The two that cannot be read
  // are searched files too: 25 + 2 = 27.
  EXPECT_EQ(result.files.size(), 20u);
  EXPECT_EQ(result.more_files, 5u);
  EXPECT_EQ(result.searched, 27u);
  EXPECT_EQ(result.unreadable, 2u);
  EXPECT_EQ(result.files[0].path, files[0]) << "equal counts come in path order";
  EXPECT_EQ(result.files[19].path, files[19]);

  auto json = result.to_json();
  std::vector<std::string> keys;
  for (auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"query", "files", "searched", "unreadable", "moreFiles", "truncated", "millis"}));
}

}  // namespace
}  // namespace local_files::document_text

namespace local_files::document_text {
namespace {

// Runs the command itself for the chat scope, so the walk, the attached folders, the limits and
// the refusals are all in play.
class SearchCommandTest : public ::testing::Test, public test_support::FilesFixture {
 protected:
  util::Expected<SearchResult> search_text(const std::string& query, std::optional<std::string> path = std::nullopt,
                                           std::optional<std::uint64_t> limit = std::nullopt,
                                           std::optional<std::int64_t> folder_id = std::nullopt) {
    return test_support::run_task(runtime, cmd_search_text(services, "chat", query, folder_id, path, limit));
  }
  static std::vector<std::string> names(const SearchResult& result) {
    std::vector<std::string> out;
    for (const auto& file : result.files) out.push_back(file.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A search of many words through large texts takes seconds per file; it ends at its time limit with a
// sentence, not with the matches of the files it happened to read by then.
TEST_F(SearchCommandTest, ASearchEndsAtItsTimeLimit) {
  std::string words;
  // Each word is eight bytes with its space, so after 512 words the query is exactly 4096 bytes,
  // the full kLargestSearchQuery. None of the words occurs in the text, so looking for one has to
  // go through to the end.
  for (int i = 0; words.size() + 6 <= local_files::kLargestSearchQuery; ++i)
    words += "zq" + std::to_string(10000 + i) + " ";
  std::string text;
  while (text.size() < (32u << 20)) text += "lorem ipsum dolor sit amet ";
  for (int i = 0; i < 4; ++i) write("large-" + std::to_string(i) + ".txt", text);
  auto stopped = test_support::run_task(runtime, search_text_within(services, "chat", words, std::nullopt, std::nullopt,
                                                                    std::nullopt, std::chrono::seconds(1)));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, util::ErrorKind::cancelled);
  EXPECT_EQ(stopped.error().sentence,
            "the search took longer than 1 seconds and was stopped; search fewer folders or for fewer words and try "
            "again");
  // The same search with a short query is answered within the limit.
  auto found =
      test_support::run_task(runtime, search_text_within(services, "chat", "dolor sit", std::nullopt, std::nullopt,
                                                         std::nullopt, std::chrono::seconds(30)));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->files.size(), 4u);
}

TEST_F(SearchCommandTest, TheWalkSkipsHiddenDeepLinkedAndOtherFiles) {
  write("visible.txt", "the needle");
  write(".hidden.txt", "needle");
  write(".git/inside.txt", "needle");
  write("picture.png", "needle");
  write("bad\xFF.md", "needle");
  // Nine folders deep, so a file in them is on the tenth level and is found; the one in d10 is on
  // the eleventh and is not.
  std::string nine = "d1/d2/d3/d4/d5/d6/d7/d8/d9/";
  write(nine + "level10.txt", "needle");
  write(nine + "d10/level11.txt", "needle");
  // Lies outside the attached folder and can be reached only by the two links, so finding it would
  // mean that a link was followed.
  auto outside = dir.write("outside/secret.txt", "needle");
  std::filesystem::create_symlink(outside, at("link.txt"));
  std::filesystem::create_symlink(outside.parent_path(), at("linked-folder"));

  auto result = search_text("NEEDLE");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(names(*result), (std::vector<std::string>{"bad\uFFFD.md", "level10.txt", "visible.txt"}));
  EXPECT_EQ(result->searched, 3u);
  EXPECT_EQ(result->unreadable, 0u);
  EXPECT_FALSE(result->truncated);

  // A hidden file is searched when the path names it outright; only the walk passes it over.
  auto hidden = search_text("needle", at(".hidden.txt"));
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ(names(*hidden), (std::vector<std::string>{".hidden.txt"}));
  auto missing = search_text("needle", at("nowhere/else"));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_TRUE(missing->files.empty());
  EXPECT_EQ(missing->searched, 0u);
}

TEST_F(SearchCommandTest, RefusalsAndLimits) {
  for (int i = 0; i < 3; ++i) write("m" + std::to_string(i) + ".txt", "match");
  struct Case {
    std::string query;
    std::optional<std::uint64_t> limit;
    std::optional<std::int64_t> folder;
    std::string answer;
  };
  // Answers read as files shown of files found. A limit of 0 acts as 1, and 500 is accepted though
  // only three files match. White space alone folds to nothing, which leaves no words to search
  // for.
  const Case cases[] = {
      {" \t\u00A0 ", std::nullopt, std::nullopt, "give some words to search for"},
      {"match", std::nullopt, 424242, "no attached folder to search"},
      {"match", 0, std::nullopt, "1 of 3"},
      {"match", 500, std::nullopt, "3 of 3"},
      {"match", 2, folder.id, "2 of 3"},
  };
  for (const auto& c : cases) {
    auto result = search_text(c.query, std::nullopt, c.limit, c.folder);
    std::string answer = result ? std::to_string(result->files.size()) + " of " +
                                      std::to_string(result->files.size() + result->more_files)
                                : result.error().sentence;
    EXPECT_EQ(answer, c.answer) << c.query;
  }
  auto outside = search_text("match", dir.str("elsewhere"));
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().sentence.starts_with("access denied: ")) << outside.error();

  // An attached folder that has gone contributes nothing and fails nothing.
  std::filesystem::create_directories(dir.str("gone"));
  auto gone = store->attach("chat", dir.str("gone")).value();
  store->set_approval("chat", gone.id, folder_store::ApprovalMode::automatic).value();
  std::filesystem::remove_all(dir.str("gone"));
  auto still = search_text("match");
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(still->searched, 3u);
}

TEST_F(SearchCommandTest, AtMostFiveThousandCandidates) {
  for (int i = 0; i < 5000; ++i) write("many/f" + std::to_string(i) + ".txt", "x");
  // Exactly at the bound nothing is left out, so truncated stays false; one more file sets it
  // while the number searched stays at 5000.
  auto exactly = search_text("needle");
  ASSERT_TRUE(exactly) << exactly.error();
  EXPECT_EQ(exactly->searched, 5000u);
  EXPECT_FALSE(exactly->truncated);
  write("many/one-more.txt", "x");
  auto over = search_text("needle");
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(over->searched, 5000u);
  EXPECT_TRUE(over->truncated);
}

// The texts a search extracts are kept in the cache of the services it ran with: copies of those services
// share it, and services made apart (another test, another driver) neither see nor fill it.
TEST_F(SearchCommandTest, TextsAreKeptInTheCacheOfTheServices) {
  auto note = write("note.txt", "a needle");
  // Made before the search: the copy holds the same shared_ptr, so a text cached later shows up in
  // it. The services made apart get a cache of their own from the member's default.
  const local_files::Services copy = services;
  const local_files::Services apart{*shell, *approval_service, store};
  auto found = search_text("needle");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->files.size(), 1u);
  EXPECT_TRUE(copy.text_cache->contains(note));
  EXPECT_EQ(apart.text_cache->view().entries, 0u);
}

}  // namespace
}  // namespace local_files::document_text
