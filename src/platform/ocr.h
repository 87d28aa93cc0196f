// Reading lines of text out of an encoded image: Leptonica decodes it, Tesseract (LSTM engine, English,
// automatic page segmentation) finds the lines. An engine takes about 150 ms to start, so each thread that
// recognises keeps one and reuses it; one engine is never used by two threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The format and size an image's header claims, or why it is no image that can be read.
std::expected<ImageSize, std::string> image_size(std::string_view bytes);

class OcrEngine {
 public:
  // Loads the English data from `data_dir`, or from the system's place when none. Fails with "this computer
  // has no English language data ..." when it is not there.
  static std::expected<OcrEngine, std::string> open(std::optional<std::string> data_dir = std::nullopt);
  OcrEngine(OcrEngine&&) noexcept;
  OcrEngine& operator=(OcrEngine&&) noexcept;
  ~OcrEngine();

  std::expected<OcrPage, std::string> read(std::string_view image_bytes);

 private:
  explicit OcrEngine(std::unique_ptr<tesseract::TessBaseAPI> api);
  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

// The calling thread's engine, opened on first use and kept for the thread's life.
std::expected<OcrPage, std::string> recognize_on_this_thread(std::string_view image_bytes);

}  // namespace platform
