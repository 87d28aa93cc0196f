#include "platform/ocr.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <omp.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "util/platform_words.h"

namespace platform {
namespace {

struct PixRelease {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixRelease>;

constexpr std::string_view kUnreadable = "the image could not be read";

std::string unreadable(std::string_view why) { return std::string(kUnreadable) + ": " + std::string(why); }

void prepare_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Leptonica reports every problem on standard error as well; the sentences we answer say enough.
    setMsgSeverity(L_SEVERITY_NONE);
    // Recognitions already run side by side, one per blocking thread. The engine's own OpenMP teams on
    // top of that oversubscribe the cores, and on a busy machine their spinning threads made a page that
    // takes under a second alone take minutes; so every parallel region runs on the thread that meets it.
    omp_set_max_active_levels(0);
  });
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Leptonica learns a GIF's size only by decoding it whole, and every frame is allocated at the size its
// own descriptor claims; so the sizes are read here, from the logical screen and from every frame.
std::expected<ImageSize, std::string> gif_size(std::string_view b) {
  auto damaged = [] { return std::unexpected(unreadable("its data is damaged")); };
  if (b.size() < 13) return damaged();
  ImageSize size{le16(b, 6), le16(b, 8)};
  auto color_table = [](unsigned char flags) -> std::size_t { return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0; };
  std::size_t at = 13 + color_table(static_cast<unsigned char>(b[10]));
  auto skip_sub_blocks = [&]() -> bool {
    while (at < b.size()) {
      auto length = static_cast<unsigned char>(b[at++]);
      if (length == 0) return true;
      at += length;
    }
    return false;
  };
  while (at < b.size()) {
    auto introducer = static_cast<unsigned char>(b[at++]);
    if (introducer == 0x3B) break;  // trailer
    if (introducer == 0x21) {       // extension: a label, then sub-blocks
      ++at;
      if (!skip_sub_blocks()) break;
    } else if (introducer == 0x2C) {  // a frame
      if (at + 9 > b.size()) break;
      int width = le16(b, at + 4);
      int height = le16(b, at + 6);
      if (static_cast<std::uint64_t>(width) * height > static_cast<std::uint64_t>(size.width) * size.height) {
        size = {width, height};
      }
      at += 9 + color_table(static_cast<unsigned char>(b[at + 8])) + 1;  // descriptor, table, code size
      if (!skip_sub_blocks()) break;
    } else {
      return damaged();
    }
  }
  return size;
}

std::int32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

// Leptonica learns a BMP's size by decoding it, too; its info header says it directly (a negative height
// means the rows run top down).
std::expected<ImageSize, std::string> bmp_size(std::string_view b) {
  if (b.size() < 26) return std::unexpected(unreadable("its header is damaged"));
  if (le32(b, 14) == 12) return ImageSize{le16(b, 18), le16(b, 20)};  // the old core header
  std::int64_t width = le32(b, 18);
  std::int64_t height = std::abs(static_cast<std::int64_t>(le32(b, 22)));
  if (width > INT32_MAX || height > INT32_MAX) return std::unexpected(unreadable("its header is damaged"));
  return ImageSize{static_cast<int>(width), static_cast<int>(height)};
}

bool readable_format(l_int32 format) {
  return format == IFF_BMP || format == IFF_JFIF_JPEG || format == IFF_PNG || L_FORMAT_IS_TIFF(format) ||
         format == IFF_PNM || format == IFF_GIF || format == IFF_WEBP;
}

// Tesseract takes 1, 8 and 32 bits per pixel without a palette; transparent pixels are laid over white,
// as a viewer would show them, rather than read as the black their colour bytes often hold.
PixPtr prepared(PixPtr pix) {
  if (pixGetColormap(pix.get())) pix.reset(pixRemoveColormap(pix.get(), REMOVE_CMAP_BASED_ON_SRC));
  if (!pix) return pix;
  auto depth = pixGetDepth(pix.get());
  if (depth == 32 && pixGetSpp(pix.get()) == 4) {
    pix.reset(pixAlphaBlendUniform(pix.get(), 0xffffff00));
  } else if (depth != 1 && depth != 8 && depth != 32) {
    pix.reset(pixConvertTo8(pix.get(), 0));
  }
  return pix;
}

std::string trimmed_line(const char* text) {
  std::string line(text ? text : "");
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

std::expected<ImageSize, std::string> image_size(std::string_view bytes) {
  prepare_libraries();
  l_int32 format = IFF_UNKNOWN;
  if (bytes.size() < 12 ||
      findFileFormatBuffer(reinterpret_cast<const l_uint8*>(bytes.data()), &format) != 0 ||
      !readable_format(format)) {
    return std::unexpected(unreadable("it is not a PNG, JPEG, TIFF, GIF, BMP or WebP image"));
  }
  ImageSize size;
  if (format == IFF_GIF || format == IFF_BMP) {
    auto claimed = format == IFF_GIF ? gif_size(bytes) : bmp_size(bytes);
    if (!claimed) return claimed;
    size = *claimed;
  } else {
    l_int32 found = 0, bps = 0, spp = 0, colormap = 0;
    if (pixReadHeaderMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size(), &found, &size.width,
                         &size.height, &bps, &spp, &colormap) != 0) {
      return std::unexpected(unreadable("its header is damaged"));
    }
  }
  if (size.width <= 0 || size.height <= 0) return std::unexpected(unreadable("it has no pixels"));
  if (static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) > kLargestImagePixels) {
    return std::unexpected("the image is too large to read: " + std::to_string(size.width) + " x " +
                           std::to_string(size.height) + " pixels");
  }
  return size;
}

OcrEngine::OcrEngine(std::unique_ptr<tesseract::TessBaseAPI> api) : api_(std::move(api)) {}
OcrEngine::OcrEngine(OcrEngine&&) noexcept = default;
OcrEngine& OcrEngine::operator=(OcrEngine&&) noexcept = default;
OcrEngine::~OcrEngine() {
  if (api_) api_->End();
}

std::expected<OcrEngine, std::string> OcrEngine::open(std::optional<std::string> data_dir) {
  prepare_libraries();
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  if (api->Init(data_dir ? data_dir->c_str() : nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
    return std::unexpected("this " + std::string(util::words::kComputer) +
                           " has no English language data for text recognition (the package tesseract-ocr-eng)");
  }
  // The engine's own default reads a page as one block, straight across any columns.
  api->SetPageSegMode(tesseract::PSM_AUTO);
  return OcrEngine(std::move(api));
}

std::expected<OcrPage, std::string> OcrEngine::read(std::string_view image_bytes) {
  auto size = image_size(image_bytes);
  if (!size) return std::unexpected(size.error());
  PixPtr pix(pixReadMem(reinterpret_cast<const l_uint8*>(image_bytes.data()), image_bytes.size()));
  if (!pix) return std::unexpected(unreadable("its data is damaged"));
  pix = prepared(std::move(pix));
  if (!pix) return std::unexpected(unreadable("its pixels could not be converted"));

  OcrPage page{static_cast<int>(pixGetWidth(pix.get())), static_cast<int>(pixGetHeight(pix.get())), {}};
  struct ClearAfter {
    tesseract::TessBaseAPI& api;
    ~ClearAfter() { api.Clear(); }
  } clear_after{*api_};
  api_->SetImage(pix.get());
  // Files that state no resolution are taken as scans at 300 dpi, the engine's own assumption.
  auto resolution = pixGetXRes(pix.get());
  api_->SetSourceResolution(resolution >= 70 && resolution <= 2400 ? resolution : 300);
  if (api_->Recognize(nullptr) != 0) return std::unexpected(std::string(kUnreadable));

  std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
  if (!it) return page;
  do {
    std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
    auto line = trimmed_line(text.get());
    if (line.empty()) continue;
    OcrLine out{std::move(line), 0, 0, 0, 0};
    if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &out.left, &out.top, &out.right, &out.bottom)) continue;
    page.lines.push_back(std::move(out));
  } while (it->Next(tesseract::RIL_TEXTLINE));
  return page;
}

std::expected<OcrPage, std::string> recognize_on_this_thread(std::string_view image_bytes) {
  // A failed start is not kept: the data may be installed while the program runs.
  thread_local std::optional<OcrEngine> engine;
  if (!engine) {
    auto opened = OcrEngine::open();
    if (!opened) return std::unexpected(opened.error());
    engine.emplace(std::move(*opened));
  }
  return engine->read(image_bytes);
}

}  // namespace platform
