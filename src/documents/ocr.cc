#include "documents/ocr.h"

#include <leptonica/allheaders.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "documents/child.h"
#include "platform/fd.h"
#include "platform/processors.h"
#include "util/platform_words.h"
#include "util/thread_annotations.h"

// From the GNU OpenMP runtime the recognition library is built on (linked directly; see CMakeLists.txt). Its
// header ships only with GCC, and this file needs no OpenMP of its own, only this one setting of that runtime.
extern "C" void omp_set_max_active_levels(int max_levels);

namespace documents {
namespace {

struct PixRelease {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixRelease>;

constexpr std::string_view kUnreadable = "the image could not be read";

// An image that cannot be read is the file's fault, not a failure of reading it.
std::unexpected<util::Error> unreadable(std::string_view why) {
  return util::fail(util::ErrorKind::invalid_argument, std::string(kUnreadable) + ": " + std::string(why));
}

void prepare_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Leptonica reports every problem on standard error as well; the sentences we answer say enough.
    setMsgSeverity(L_SEVERITY_NONE);
  });
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Leptonica learns a GIF's size only by decoding it whole, and every frame is allocated at the size its
// own descriptor claims; so the sizes are read here, from the logical screen and from every frame.
util::Expected<ImageSize> gif_size(std::string_view b) {
  auto damaged = [] { return unreadable("its data is damaged"); };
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
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2))
                                                                                 << 16);
}

// Leptonica learns a BMP's size by decoding it, too; its info header says it directly (a negative height
// means the rows run top down).
util::Expected<ImageSize> bmp_size(std::string_view b) {
  if (b.size() < 26) return unreadable("its header is damaged");
  if (le32(b, 14) == 12) return ImageSize{le16(b, 18), le16(b, 20)};  // the old core header
  std::int64_t width = le32(b, 18);
  std::int64_t height = std::abs(static_cast<std::int64_t>(le32(b, 22)));
  if (width > INT32_MAX || height > INT32_MAX) return unreadable("its header is damaged");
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

// ---- the child that recognises ----------------------------------------------------------------------

// How the child ends: with its answer written, or out of the memory its budget allows.
constexpr int kAnswered = 0;
constexpr int kOutOfMemory = 3;
// An answer larger than this is no answer a page of text gives.
constexpr std::size_t kLargestAnswer = 64u << 20;

// Set in the child when Leptonica could not have the memory for an image: its failure is the budget's,
// not the image's.
bool image_memory_refused = false;

void* image_memory(std::size_t size) {
  void* block = std::malloc(size);
  if (!block) image_memory_refused = true;
  return block;
}

void image_memory_free(void* block) { std::free(block); }

// The address space the process holds now, in bytes; 0 when it cannot be read.
std::uint64_t address_space_now() {
  char text[128] = {};
  platform::Fd statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (!statm || ::read(statm.get(), text, sizeof text - 1) <= 0) return 0;
  std::uint64_t pages = 0;
  std::from_chars(text, text + std::strlen(text), pages);
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The answer as the child writes it: "ok" with the page's size and its lines, or "no" with the failure's
// kind and sentence. Sizes come before bytes, so a text holding any byte passes unchanged.
std::string encoded(const util::Expected<OcrPage>& page) {
  if (!page) {
    return "no " + std::to_string(static_cast<int>(page.error().kind)) + " " +
           std::to_string(page.error().sentence.size()) + "\n" + page.error().sentence;
  }
  std::string out = "ok " + std::to_string(page->width) + " " + std::to_string(page->height) + " " +
                    std::to_string(page->lines.size()) + "\n";
  for (const auto& line : page->lines) {
    out += std::to_string(line.left) + " " + std::to_string(line.top) + " " + std::to_string(line.right) + " " +
           std::to_string(line.bottom) + " " + std::to_string(line.text.size()) + "\n" + line.text;
  }
  return out;
}

// Reads the numbers and byte runs of an encoded answer; any damage leaves `failed` set.
struct AnswerReader {
  std::string_view rest;
  bool failed = false;

  template <class Number>
  Number number() {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    Number value{};
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc()) failed = true;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return value;
  }
  std::string bytes(std::size_t count) {
    if (rest.empty() || rest.front() != '\n' || rest.size() - 1 < count) {
      failed = true;
      return {};
    }
    std::string out(rest.substr(1, count));
    rest.remove_prefix(1 + count);
    return out;
  }
};

util::Expected<OcrPage> decoded(std::string_view answer) {
  const auto damaged = util::fail(util::ErrorKind::io, "text recognition stopped: its answer was damaged");
  AnswerReader reader{answer.substr(std::min<std::size_t>(3, answer.size()))};
  if (answer.starts_with("no ")) {
    auto kind = reader.number<int>();
    auto sentence = reader.bytes(reader.number<std::size_t>());
    if (reader.failed || kind < 0 || kind > static_cast<int>(util::ErrorKind::cancelled)) return damaged;
    return util::fail(static_cast<util::ErrorKind>(kind), std::move(sentence));
  }
  if (!answer.starts_with("ok ")) return damaged;
  OcrPage page{reader.number<int>(), reader.number<int>(), {}};
  auto count = reader.number<std::size_t>();
  for (std::size_t i = 0; i < count && !reader.failed; ++i) {
    OcrLine line;
    line.left = reader.number<int>();
    line.top = reader.number<int>();
    line.right = reader.number<int>();
    line.bottom = reader.number<int>();
    line.text = reader.bytes(reader.number<std::size_t>());
    page.lines.push_back(std::move(line));
  }
  if (reader.failed) return damaged;
  return page;
}

std::string seconds_text(std::chrono::milliseconds time) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time).count());
}

}  // namespace

util::Expected<ImageSize> image_size(std::string_view bytes) {
  prepare_libraries();
  l_int32 format = IFF_UNKNOWN;
  if (bytes.size() < 12 || findFileFormatBuffer(reinterpret_cast<const l_uint8*>(bytes.data()), &format) != 0 ||
      !readable_format(format)) {
    return unreadable("it is not a PNG, JPEG, TIFF, GIF, BMP or WebP image");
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
      return unreadable("its header is damaged");
    }
  }
  if (size.width <= 0 || size.height <= 0) return unreadable("it has no pixels");
  if (static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) > kLargestImagePixels) {
    return util::fail(util::ErrorKind::too_large, "the image is too large to read: " + std::to_string(size.width) +
                                                      " x " + std::to_string(size.height) + " pixels");
  }
  return size;
}

OcrEngine::OcrEngine(std::unique_ptr<tesseract::TessBaseAPI> api) : api_(std::move(api)) {}
OcrEngine::OcrEngine(OcrEngine&&) noexcept = default;
OcrEngine& OcrEngine::operator=(OcrEngine&&) noexcept = default;
OcrEngine::~OcrEngine() {
  if (api_) api_->End();
}

util::Expected<OcrEngine> OcrEngine::open(std::optional<std::string> data_dir) {
  prepare_libraries();
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  if (api->Init(data_dir ? data_dir->c_str() : nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
    return util::fail(util::ErrorKind::unavailable,
                      "this " + std::string(util::words::kComputer) +
                          " has no English language data for text recognition (the package tesseract-ocr-eng)");
  }
  // The engine's own default reads a page as one block, straight across any columns.
  api->SetPageSegMode(tesseract::PSM_AUTO);
  return OcrEngine(std::move(api));
}

util::Expected<OcrPage> OcrEngine::read(std::string_view image_bytes) {
  // Every parallel region of the engine runs on the thread that meets it. The limit belongs to the
  // calling thread alone (OpenMP keeps it per thread), so it is set by each thread that reads.
  omp_set_max_active_levels(0);
  auto size = image_size(image_bytes);
  if (!size) return std::unexpected(size.error());
  PixPtr pix(pixReadMem(reinterpret_cast<const l_uint8*>(image_bytes.data()), image_bytes.size()));
  if (!pix) return unreadable("its data is damaged");
  pix = prepared(std::move(pix));
  if (!pix) return unreadable("its pixels could not be converted");

  OcrPage page{static_cast<int>(pixGetWidth(pix.get())), static_cast<int>(pixGetHeight(pix.get())), {}};
  struct ClearAfter {
    tesseract::TessBaseAPI& api;
    ~ClearAfter() { api.Clear(); }
  } clear_after{*api_};
  api_->SetImage(pix.get());
  // Files that state no resolution are taken as scans at 300 dpi, the engine's own assumption.
  auto resolution = pixGetXRes(pix.get());
  api_->SetSourceResolution(resolution >= 70 && resolution <= 2400 ? resolution : 300);
  if (api_->Recognize(nullptr) != 0) return util::fail(util::ErrorKind::invalid_argument, std::string(kUnreadable));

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

util::Expected<OcrPage> OcrEngine::read_within(std::string_view image_bytes, const OcrBudget& budget) {
  const auto refused_start = [](int error) {
    // Out of processes or descriptors. (The module links nothing of util but its header.)
    return util::fail(util::ErrorKind::unavailable,
                      "text recognition could not start: " + std::string(std::strerror(error)));
  };
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return refused_start(errno);
  platform::Fd answer_end(ends[0]), child_end(ends[1]);
  // Known before the fork: the child reads no more of the parent's state than it must.
  const std::uint64_t allowed = address_space_now() + budget.memory;
  pid_t pid = ::fork();
  if (pid < 0) return refused_start(errno);
  if (pid == 0) {
    // The child: only this thread lives on in it, and it ends with _exit, so nothing of the parent's
    // other threads, buffers or destructors runs here. It keeps no descriptor but its answer's.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (child_end.get() != 3 && ::dup2(child_end.get(), 3) != 3) ::_exit(kOutOfMemory);
    ::close_range(4, ~0U, 0);
    rlimit limit{allowed, allowed};
    ::setrlimit(RLIMIT_AS, &limit);
    setPixMemoryManager(&image_memory, &image_memory_free);
    std::string answer;
    try {
      answer = encoded(read(image_bytes));
    } catch (const std::bad_alloc&) {
      ::_exit(kOutOfMemory);
    } catch (...) {
      answer = encoded(util::fail(util::ErrorKind::invalid_argument, std::string(kUnreadable)));
    }
    if (image_memory_refused) ::_exit(kOutOfMemory);
    (void)platform::write_all(3, answer);
    ::_exit(kAnswered);
  }
  Child child(pid);
  child_end.reset();

  const auto deadline = std::chrono::steady_clock::now() + budget.time;
  std::string answer;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return util::fail(util::ErrorKind::cancelled,
                        "text recognition took longer than " + seconds_text(budget.time) + " seconds and was stopped");
    }
    pollfd ready{answer_end.get(), POLLIN, 0};
    int got = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (got < 0 && errno != EINTR) return refused_start(errno);
    if (got <= 0) continue;
    char buffer[65536];
    ssize_t n = ::read(answer_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (answer.size() + static_cast<std::size_t>(n) > kLargestAnswer) {
      return util::fail(util::ErrorKind::too_large, "text recognition stopped: its answer was too large");
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  int status = child.wait();
  if (WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemory) {
    return util::fail(
        util::ErrorKind::too_large,
        "text recognition needed more than " + std::to_string(budget.memory >> 20) + " MB of memory and was stopped");
  }
  if (WIFSIGNALED(status)) {
    return util::fail(util::ErrorKind::io,
                      "text recognition stopped: it ended with signal " + std::to_string(WTERMSIG(status)));
  }
  return decoded(answer);
}

namespace {

// The one engine every recognition shares, and the turns that bound how many run at once.
struct Recognitions {
  util::Mutex engine_mutex;
  std::optional<OcrEngine> engine GUARDED_BY(engine_mutex);  // opened once, then kept and never changed
  util::Mutex turns_mutex;
  util::CondVar turn_free;
  unsigned running GUARDED_BY(turns_mutex) = 0;
};

Recognitions& recognitions() {
  static Recognitions instance;
  return instance;
}

}  // namespace

util::Expected<OcrPage> recognize_image(std::string_view image_bytes, const OcrBudget& budget) {
  auto& r = recognitions();
  OcrEngine* shared = nullptr;
  {
    util::Lock lock(r.engine_mutex);
    // A failed start is not kept: the data may be installed while the program runs.
    if (!r.engine) {
      auto opened = OcrEngine::open();
      if (!opened) return std::unexpected(opened.error());
      r.engine.emplace(std::move(*opened));
      // Closed at exit before the library's own statics go, which it still holds (they were made after
      // this function's, so they would be destroyed first).
      static const bool close_at_exit = std::atexit([] {
                                          auto& r = recognitions();
                                          util::Lock lock(r.engine_mutex);
                                          r.engine.reset();
                                        }) == 0;
      (void)close_at_exit;
    }
    shared = &*r.engine;
  }
  {
    util::Lock lock(r.turns_mutex);
    r.turn_free.wait(r.turns_mutex, [&r]() REQUIRES(r.turns_mutex) { return r.running < most_recognitions_at_once(); });
    ++r.running;
  }
  struct TurnEnds {
    Recognitions& r;
    ~TurnEnds() {
      {
        util::Lock lock(r.turns_mutex);
        --r.running;
      }
      r.turn_free.notify_one();
    }
  } turn_ends{r};
  return shared->read_within(image_bytes, budget);
}

}  // namespace documents
