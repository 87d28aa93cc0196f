// Reading lines of text out of an encoded image: Leptonica decodes it, Tesseract (LSTM engine, English,
// automatic page segmentation) finds the lines.
//
// A recognition has a budget of time and memory. The engine's layout analysis cannot be interrupted from
// inside (its progress monitor only covers the recognition of words), and an image of noise keeps it busy
// for minutes and a gigabyte; so each recognition runs in a child process forked from an engine already
// started (about 150 ms saved per page), and the child is stopped when it passes either budget.
//
// The engine's work runs on the one thread that reads: its own OpenMP teams, one per recognition side by
// side, fought for the cores, and on a busy machine their barriers turned a page of seconds into minutes.
// The number of pages read at once is bounded instead, so a long-running program keeps one bounded set of
// threads however many callers there are.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processors.h"
#include "util/error.h"

namespace tesseract {
class TessBaseAPI;
}

namespace documents {

// Decoding is refused above this many pixels, judged from the header alone, so that a small file cannot
// claim gigabytes.
inline constexpr std::uint64_t kLargestImagePixels = 100'000'000;

// One line with its box in pixels, origin at the top left.
struct OcrLine {
  std::string text;
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

struct OcrPage {
  int width = 0;
  int height = 0;
  std::vector<OcrLine> lines;  // in the engine's order
};

struct ImageSize {
  int width = 0;
  int height = 0;
};

// The format and size an image's header claims, or why it is no image that can be read (invalid_argument),
// or that it claims more than kLargestImagePixels (too_large).
util::Expected<ImageSize> image_size(std::string_view bytes);

inline constexpr std::chrono::seconds kRecognitionTimeLimit{60};
// Address space the recognition may take beyond what the process already holds.
inline constexpr std::uint64_t kRecognitionMemoryLimit = 2ull << 30;

struct OcrBudget {
  std::chrono::milliseconds time = kRecognitionTimeLimit;
  std::uint64_t memory = kRecognitionMemoryLimit;
};

class OcrEngine {
 public:
  // Loads the English data from `data_dir`, or from the system's place when none. Fails (unavailable) with
  // "this computer has no English language data ..." when it is not there.
  static util::Expected<OcrEngine> open(std::optional<std::string> data_dir = std::nullopt);
  OcrEngine(OcrEngine&&) noexcept;
  OcrEngine& operator=(OcrEngine&&) noexcept;
  ~OcrEngine();

  util::Expected<OcrPage> read(std::string_view image_bytes);
  // The same, in a child process that is stopped with "text recognition took longer than {} seconds and
  // was stopped" (cancelled) or "text recognition needed more than {} MB of memory and was stopped"
  // (too_large); a failure inside the child keeps its kind. The engine is
  // used only in the child, so several threads may call this on one engine at once.
  util::Expected<OcrPage> read_within(std::string_view image_bytes, const OcrBudget& budget);

 private:
  explicit OcrEngine(std::unique_ptr<tesseract::TessBaseAPI> api);
  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

// How many recognitions run at once in this process: half the processors it may use, from 1 to 4 (each may
// take its memory budget).
inline unsigned most_recognitions_at_once() {
  static const unsigned most = std::clamp(platform::usable_processors() / 2, 1u, 4u);
  return most;
}

// How many more may wait for their turn. A page of a scan takes seconds and noise up to the time budget, so
// the last of them waits minutes at worst; and each holds its image, up to 50 MiB, while it waits. A
// caller beyond them is told to come back.
inline constexpr unsigned kMostWaitingRecognitions = 16;

// Reads `image_bytes` within `budget` in a child of the process's one engine, opened on first use and kept
// for the process's life. A caller beyond most_recognitions_at_once() waits for its turn; the budget starts
// when its child does.
util::Expected<OcrPage> recognize_image(std::string_view image_bytes, const OcrBudget& budget = {});

}  // namespace documents
