/*
 * Tests the reading order on hand-made boxes, then the whole command on generated images. The
 * ordering cases need no engine: they build lines from a centre and a height and compare the
 * joined texts. The remaining tests run through a fixture with real files, and cover found lines,
 * refused files, a recognition stopped by its budget, and a full lane. The last two use large
 * noise images, which keep the engine busy long enough to observe other commands being answered
 * meanwhile.
 */
#include "local_files/recognize_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "local_files/local_files.h"
#include "tests/support/files_fixture.h"
#include "tests/support/run_task.h"
#include "tests/support/text_image.h"

namespace local_files::recognize_text {
namespace {

// A line given by its left edge, vertical centre and height.
TextLine at(std::string text, double x, double centre, double height) {
  // The top edge is worked back from the centre, since rows are decided by centres; the width of
  // 0.1 plays no part in the order.
  return TextLine{std::move(text), x, centre - height / 2, 0.1, height};
}

// Joins the texts without a separator, so an expected order can be written as one short string.
std::string order_of(const std::vector<TextLine>& lines) {
  std::string out;
  for (const auto& line : lines) out += line.text;
  return out;
}

TEST(ReadingOrder, RowsTopToBottomAndLeftToRightWithinARow) {
  struct Case {
    const char* what;
    std::vector<TextLine> lines;
    std::string order;
  };
  // In the chain the limit is 0.01: C lies 0.016 from A but 0.008 from B, and being close to one
  // member is enough. In the case after it, L is 0.06 from T with a limit of 0.1 and would join
  // T's row, but S, 0.03 away from both with a limit of 0.01, has already started a newer one.
  const Case cases[] = {
      {"side by side, centres closer than half the height",
       {at("R", 0.6, 0.300, 0.04), at("L", 0.1, 0.310, 0.04)},
       "LR"},
      {"a small line 0.015 below a tall one's centre is its own row",
       {at("T", 0.5, 0.500, 0.1), at("s", 0.1, 0.515, 0.02)},
       "Ts"},
      {"a small line 0.009 below a tall one's centre joins its row",
       {at("T", 0.5, 0.500, 0.1), at("s", 0.1, 0.509, 0.02)},
       "sT"},
      {"a chain: each centre close to the previous one only",
       {at("A", 0.3, 0.100, 0.02), at("B", 0.2, 0.108, 0.02), at("C", 0.1, 0.116, 0.02)},
       "CBA"},
      {"a line close only to a row that is no longer the last starts a row",
       {at("T", 0.5, 0.10, 0.2), at("S", 0.1, 0.13, 0.02), at("L", 0.0, 0.16, 0.2)},
       "TSL"},
      {"top first, whatever order the engine gave",
       {at("3", 0.1, 0.9, 0.05), at("1", 0.1, 0.1, 0.05), at("2", 0.1, 0.5, 0.05)},
       "123"},
      {"equal places keep the engine's order", {at("a", 0.1, 0.5, 0.05), at("b", 0.1, 0.5, 0.05)}, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(order_of(in_reading_order(c.lines)), c.order) << c.what;
}

class RecognizeTest : public ::testing::Test, public test_support::FilesFixture {
 protected:
  util::Expected<std::vector<TextLine>> recognize_at(const std::string& path) {
    return test_support::run_task(runtime, cmd_recognize_text(services, "chat", path));
  }
};

TEST_F(RecognizeTest, AnswersTheLinesOfAnImageWithBoxesAsFractions) {
  auto png = test_support::text_png(1600, 400, {{"Invoice number 4471", 100, 100}, {"Shipping address", 100, 260}});
  auto lines = recognize_at(write("scan.png", png));
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(order_of(*lines), "Invoice number 4471Shipping address");
  const auto& first = (*lines)[0];
  // The text was drawn at 100, 100 on a 1600 by 400 image. The tolerances amount to 16 pixels
  // across and 12 down, leaving room for how tightly the engine draws its boxes.
  EXPECT_NEAR(first.x, 100.0 / 1600, 0.01);
  EXPECT_NEAR(first.y, 100.0 / 400, 0.03);
  EXPECT_GT(first.width, 0.1);
  EXPECT_LT(first.width, 0.4);
  EXPECT_GT(first.height, 0.03);
  EXPECT_LT(first.height, 0.2);
  EXPECT_GT((*lines)[1].y, first.y + first.height);

  // An image without text is a success with no lines, not an error.
  auto blank = recognize_at(write("blank.png", test_support::text_png(300, 200, {})));
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_TRUE(blank->empty());
}

TEST_F(RecognizeTest, RefusesWhatIsNoReadableImage) {
  auto big = at("huge.png");
  { std::ofstream(big) << "x"; }
  // One byte over `kImageReadCap`. The length is set without writing the data, and the size just
  // above 50 MB is reported rounded up, as 51.
  ASSERT_EQ(::truncate(big.c_str(), 52'428'801), 0);
  auto outside = dir.write("elsewhere.png", "x").string();
  struct Case {
    std::string path;
    std::string starts;
  };
  // The cases stop at different steps: the outside file at the access check, the missing one at
  // the open, the huge one at the read, and the words in the engine. A missing path therefore
  // passes the access check.
  const Case cases[] = {
      {write("notes.png", "these are words, not pixels"),
       "the image could not be read: it is not a PNG, JPEG, TIFF, GIF, BMP or WebP image"},
      {big, "the file is 51 MB"},
      {at("missing.png"), "cannot stat: "},
      {outside, "access denied: "},
  };
  for (const auto& c : cases) {
    auto lines = recognize_at(c.path);
    ASSERT_FALSE(lines) << c.path;
    EXPECT_TRUE(lines.error().sentence.starts_with(c.starts)) << lines.error();
  }
}

// A recognition that runs into its budget ends with a sentence, and other commands are answered while it
// runs.
TEST_F(RecognizeTest, ANoiseImageEndsAtItsBudgetWhileOtherCommandsRun) {
  auto noise = write("noise.png", test_support::noise_png(10000, 10000));
  auto notes = write("notes.txt", "still answered");
  // Started without waiting for it, with four seconds and 2 GiB as its budget, so the file read
  // below overlaps with it.
  auto recognising = test_support::start_task(
      runtime, recognize_file(services, "chat", noise, documents::OcrBudget{std::chrono::seconds(4), 2ull << 30}));
  auto read = test_support::run_task(runtime, local_files::cmd_read_file(services, "chat", notes));
  ASSERT_TRUE(read) << read.error();
  // A wait of zero seconds only polls: `timeout` means the recognition has not ended yet.
  EXPECT_EQ(recognising.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the file was read while the image was still being recognised";
  auto lines = recognising.get();
  ASSERT_FALSE(lines);
  // No "text recognition stopped: " in front, because running out of budget is the recognition's
  // own error and not one of the lane.
  EXPECT_EQ(lines.error().sentence, "text recognition took longer than 4 seconds and was stopped");
}

// Recognitions wait for their turn in a lane of their own. While more of them run and wait than the blocking
// pool has threads, a listing (file work on that pool) is answered before any of them ends, and a caller
// beyond the lane's queue is told so at once; every place is given back when its recognition ends.
TEST_F(RecognizeTest, WaitingRecognitionsLeaveTheBlockingPoolToFileCommands) {
  auto lane = std::make_shared<platform::JobLane>(2, 3);  // the fixture's blocking pool has two threads
  // Replaced before any recognition starts, because `recognize_file` looks the lane up when it
  // takes its place.
  services.recognitions = lane;
  auto noise = write("noise.png", test_support::noise_png(10000, 10000));
  for (int i = 0; i < 10; ++i) write("ten/" + std::to_string(i) + ".txt", "x");
  const documents::OcrBudget budget{std::chrono::seconds(3), 1ull << 30};
  std::vector<std::future<util::Expected<std::vector<TextLine>>>> recognising;
  for (unsigned i = 0; i < lane->most(); ++i) {
    recognising.push_back(test_support::start_task(runtime, recognize_file(services, "chat", noise, budget)));
  }
  // A started task may not have taken its place yet. Without this wait the extra call below could
  // get a free one and would not be refused.
  ASSERT_TRUE(test_support::wait_for([&] { return lane->taken() == lane->most(); }));

  auto refused = test_support::run_task(runtime, recognize_file(services, "chat", noise, budget));
  ASSERT_FALSE(refused);
  // The five are the lane's 2 + 3 places, as given by `most()`.
  EXPECT_EQ(refused.error().sentence, "text recognition is busy with 5 images; try again once some have been read");
  EXPECT_EQ(refused.error().kind, util::ErrorKind::unavailable);
  auto list = [&] { return local_files::cmd_list_dir(services, "chat", at("ten"), std::nullopt, std::nullopt); };
  // Goes through the blocking pool on purpose: if recognitions held its two threads, the listing
  // would have to wait for one to end.
  auto listing = test_support::run_task(runtime, runtime.run_blocking(std::move(list)));
  ASSERT_TRUE(listing) << listing.error();
  for (auto& r : recognising) {
    EXPECT_EQ(r.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the listing was answered only after a recognition ended";
  }
  // Waits for every recognition to end, which the count below needs; each ends in an error, so
  // this also covers giving places back after a failure.
  for (auto& r : recognising) {
    auto lines = r.get();
    EXPECT_FALSE(lines) << "noise gives no lines within three seconds";
  }
  EXPECT_EQ(lane->taken(), 0u);
}

}  // namespace
}  // namespace local_files::recognize_text
