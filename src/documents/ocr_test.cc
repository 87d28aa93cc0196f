#include "documents/ocr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/text_image.h"

namespace documents {
namespace {

std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A file header and an info header, and no pixels at all: only the claim.
std::string bmp_claiming(unsigned width, unsigned height) {
  return "BM" + le32(54) + le32(0) + le32(54) + le32(40) + le32(width) + le32(height) + le16(1) + le16(24) +
         std::string(24, '\0');
}

// A 1 x 1 screen whose single frame claims the given size.
std::string gif_claiming(unsigned width, unsigned height) {
  return "GIF89a" + le16(1) + le16(1) + std::string("\0\0\0", 3) + "\x2C" + le16(0) + le16(0) + le16(width) +
         le16(height) + std::string("\0\x02\x02\x4C\x01\0\x3B", 7);
}

TEST(ImageSize, RefusesBeforeDecodingWhatCannotOrMustNotBeRead) {
  struct Case {
    std::string bytes;
    std::string answer;
  };
  const Case cases[] = {
      {bmp_claiming(20000, 20000), "too large: the image is too large to read: 20000 x 20000 pixels"},
      {bmp_claiming(10000, 10000), "10000 x 10000"},  // exactly the limit passes
      {bmp_claiming(10000, 10001), "too large: the image is too large to read: 10000 x 10001 pixels"},
      {gif_claiming(60000, 2000), "too large: the image is too large to read: 60000 x 2000 pixels"},
      {gif_claiming(40, 30), "40 x 30"},
      {"just some words, not a picture",
       "invalid argument: the image could not be read: it is not a PNG, JPEG, TIFF, GIF, BMP or WebP image"},
      {"\x89PNG", "invalid argument: the image could not be read: it is not a PNG, JPEG, TIFF, GIF, BMP or WebP image"},
      {std::string("%PDF-1.7\n") + std::string(40, ' '),
       "invalid argument: the image could not be read: it is not a PNG, JPEG, TIFF, GIF, BMP or WebP image"},
  };
  for (const auto& c : cases) {
    auto size = image_size(c.bytes);
    std::string answer = size ? std::to_string(size->width) + " x " + std::to_string(size->height)
                              : std::string(util::kind_name(size.error().kind)) + ": " + size.error().sentence;
    EXPECT_EQ(answer, c.answer);
  }
}

TEST(OcrEngine, WithoutLanguageDataSaysWhatThisComputerLacks) {
  auto engine = OcrEngine::open("/nonexistent-language-data/");
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().kind, util::ErrorKind::unavailable);
  EXPECT_EQ(engine.error().sentence,
            "this computer has no English language data for text recognition (the package tesseract-ocr-eng)");
}

TEST(OcrEngine, ReadsKnownTextBackLineByLineWithBoxes) {
  const std::vector<test_support::PlacedText> texts = {
      {"Quarterly report for the northern region", 40, 30},
      {"Revenue grew by twelve percent in March", 40, 110},
      {"while costs stayed close to the budget.", 40, 190},
  };
  auto png = test_support::text_png(1400, 300, texts);
  auto engine = OcrEngine::open();
  ASSERT_TRUE(engine) << engine.error().sentence;
  auto page = engine->read(png);
  ASSERT_TRUE(page) << page.error().sentence;
  EXPECT_EQ(page->width, 1400);
  EXPECT_EQ(page->height, 300);
  std::string expected, read;
  for (const auto& t : texts) expected += t.text + "\n";
  int last_top = -1;
  for (const auto& line : page->lines) {
    read += line.text + "\n";
    EXPECT_GT(line.top, last_top) << "lines come top to bottom";
    EXPECT_LT(line.left, line.right);
    EXPECT_LE(line.right, page->width);
    last_top = line.top;
  }
  EXPECT_GE(test_support::word_accuracy(expected, read), 0.95) << read;
  EXPECT_EQ(page->lines.size(), texts.size()) << read;

  // The same engine serves the next image, and a blank one has no lines.
  auto blank = engine->read(test_support::text_png(200, 100, {}));
  ASSERT_TRUE(blank) << blank.error().sentence;
  EXPECT_TRUE(blank->lines.empty());
}

// The image that kept recognition busy for minutes at a gigabyte: noise, inside both size limits.
TEST(OcrEngine, ANoiseImageIsStoppedAtItsBudgetAndTheEngineReadsOn) {
  const auto noise = test_support::noise_png(10000, 10000);
  ASSERT_LT(noise.size(), 13'000'000u);
  auto engine = OcrEngine::open();
  ASSERT_TRUE(engine) << engine.error().sentence;
  struct Case {
    OcrBudget budget;
    std::string answer;
    util::ErrorKind kind;
  };
  const Case cases[] = {
      {{std::chrono::seconds(2), kRecognitionMemoryLimit},
       "text recognition took longer than 2 seconds and was stopped",
       util::ErrorKind::cancelled},
      {{std::chrono::seconds(120), 64u << 20},
       "text recognition needed more than 64 MB of memory and was stopped",
       util::ErrorKind::too_large},
  };
  for (const auto& c : cases) {
    auto page = engine->read_within(noise, c.budget);
    ASSERT_FALSE(page) << c.answer;
    EXPECT_EQ(page.error().sentence, c.answer);
    EXPECT_EQ(page.error().kind, c.kind) << c.answer;
  }
  auto text = engine->read_within(test_support::text_png(900, 120, {{"Budgets hold", 40, 30}}), OcrBudget{});
  ASSERT_TRUE(text) << text.error().sentence;
  ASSERT_EQ(text->lines.size(), 1u);
  EXPECT_EQ(text->lines[0].text, "Budgets hold");
  // What the engine refuses in the child reaches the caller unchanged, its kind with it.
  auto refused = engine->read_within("not an image at all", OcrBudget{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence,
            "the image could not be read: it is not a PNG, JPEG, TIFF, GIF, BMP or WebP image");
  EXPECT_EQ(refused.error().kind, util::ErrorKind::invalid_argument);
}

// What this process's children are doing now: how many there are and the most threads any of them runs.
struct ChildrenNow {
  std::size_t count = 0;
  int most_threads = 0;
};

// The tasks' lists are read one after another, so a child reaped after its task was read may be listed beside
// the one started in its place. Only children still there once every list has been read are counted: each of
// those was alive when the last list was read, so the count is what ran at one moment.
ChildrenNow children_now() {
  std::vector<int> listed;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (int pid; children >> pid;) listed.push_back(pid);
  }
  ChildrenNow now;
  for (int pid : listed) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool there = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("PPid:")) there = std::stoi(line.substr(5)) == ::getpid();
      if (line.starts_with("Threads:") && there)
        now.most_threads = std::max(now.most_threads, std::stoi(line.substr(8)));
    }
    if (there) ++now.count;
  }
  return now;
}

// Many threads asking at once share the process's engine: no more children than the bound at any moment,
// each reading on its one thread, and every caller gets its own page's text.
TEST(RecognizeImage, ManyCallersAtOnceGetABoundedNumberOfSingleThreadedChildren) {
  const std::vector<std::string> words = {"Harbour", "Lantern", "Meadow",  "Orchard", "Pebble",
                                          "Quarry",  "Saddle",  "Thistle", "Willow",  "Falcon"};
  constexpr int kCallers = 10;
  std::atomic<int> finished{0};
  std::vector<std::string> answers(kCallers);
  ChildrenNow most;
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        auto png = test_support::text_png(1400, 300,
                                          {{words[c] + " report for the second quarter", 40, 30},
                                           {"Revenue grew by twelve percent in March", 40, 110}});
        for (int round = 0; round < 2; ++round) {
          auto page = recognize_image(png);
          answers[c] = page ? (page->lines.empty() ? "no lines" : page->lines[0].text) : page.error().sentence;
        }
        ++finished;
      });
    }
    // Bounded: every caller ends within its budget, and the sampling stops when they have.
    while (finished < kCallers) {
      auto now = children_now();
      most.count = std::max(most.count, now.count);
      most.most_threads = std::max(most.most_threads, now.most_threads);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  EXPECT_GE(most.count, 1u);
  EXPECT_LE(most.count, most_recognitions_at_once());
  EXPECT_EQ(most.most_threads, 1);
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(answers[c], words[c] + " report for the second quarter");
}

}  // namespace
}  // namespace documents
