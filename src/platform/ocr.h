// Reading lines of text out of an encoded image: Leptonica decodes it, Tesseract (LSTM engine, English,
// automatic page segmentation) finds the lines. An engine takes about 150 ms to start, so each thread that
// recognises keeps one and reuses it; one engine is never used by two threads at once.
//
// A recognition has a budget of time and memory. The engine's layout analysis cannot be interrupted from
// inside (its progress monitor only covers the recognition of words), and an image of noise keeps it busy
// for minutes and a gigabyte; so each recognition runs in a child process forked from the thread's engine,
// and the child is stopped when it passes either budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tesseract {
class TessBaseAPI;
}

namespace platform {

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
  // (too_large). A failure inside the child keeps its kind.
  util::Expected<OcrPage> read_within(std::string_view image_bytes, const OcrBudget& budget);

 private:
  explicit OcrEngine(std::unique_ptr<tesseract::TessBaseAPI> api);
  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

// The calling thread's engine, opened on first use and kept for the thread's life, reading within `budget`.
util::Expected<OcrPage> recognize_on_this_thread(std::string_view image_bytes, const OcrBudget& budget = {});

}  // namespace platform
