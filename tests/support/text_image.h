// Images of known text for the recognition tests and benchmark, drawn with Leptonica's built-in bitmap
// font so that no font has to be installed.
#pragma once

#include <leptonica/allheaders.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

struct PlacedText {
  std::string text;
  int x = 0;  // top left of the text, before scaling
  int y = 0;
};

// The picture as a PNG file's bytes, marked as scanned at 300 dpi.
inline std::string png_bytes(Pix* pix) {
  pixSetResolution(pix, 300, 300);
  l_uint8* data = nullptr;
  size_t size = 0;
  if (pixWriteMem(&data, &size, pix, IFF_PNG) != 0) throw std::runtime_error("cannot write the PNG");
  std::string bytes(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  return bytes;
}

// Draws each text at its place on a white canvas of `width` x `height` pixels, in the bitmap font at
// `points` (sized for 300 dpi; 4 to 20 in steps of 2), and answers the PNG file's bytes. Texts wider than
// the canvas wrap.
inline std::string text_png(int width, int height, const std::vector<PlacedText>& texts, int points = 12) {
  std::unique_ptr<L_BMF, void (*)(L_BMF*)> font(bmfCreate(nullptr, points), [](L_BMF* f) { bmfDestroy(&f); });
  auto release = [](Pix* p) { pixDestroy(&p); };
  std::unique_ptr<Pix, decltype(release)> canvas(pixCreate(width, height, 8), release);
  if (!font || !canvas) throw std::runtime_error("cannot draw the text image");
  pixSetAll(canvas.get());
  for (const auto& t : texts) {
    l_int32 overflow = 0;
    // The bitmap font places text by its baseline; move it down so that y is the top.
    pixSetTextblock(canvas.get(), font.get(), t.text.c_str(), 0, t.x, t.y + font->baseline1, width - t.x - 10, 0,
                    &overflow);
  }
  return png_bytes(canvas.get());
}

// A PNG of black and white noise, one bit per pixel: it compresses to nothing, so 10000 x 10000 pixels
// is a file of 12.5 MB, and it keeps the engine's layout analysis busy for minutes.
inline std::string noise_png(int width, int height, unsigned seed = 1) {
  auto release = [](Pix* p) { pixDestroy(&p); };
  std::unique_ptr<Pix, decltype(release)> noise(pixCreate(width, height, 1), release);
  if (!noise) throw std::runtime_error("cannot make the noise image");
  l_uint32* words = pixGetData(noise.get());
  const std::size_t count = static_cast<std::size_t>(pixGetWpl(noise.get())) * static_cast<std::size_t>(height);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < count; ++i) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    words[i] = static_cast<l_uint32>(state);
  }
  return png_bytes(noise.get());
}

// The share of the expected words that were read, each word counted as often as it occurs.
inline double word_accuracy(const std::string& expected, const std::string& read) {
  std::map<std::string, int> have;
  std::istringstream got(read);
  for (std::string w; got >> w;) ++have[w];
  int total = 0, right = 0;
  std::istringstream want(expected);
  for (std::string w; want >> w; ++total) {
    if (have[w] > 0) --have[w], ++right;
  }
  return total ? static_cast<double>(right) / total : 1.0;
}

}  // namespace test_support
