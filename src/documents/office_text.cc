/*
 * Turns PDF, RTF, ODT and Word 97-2003 files into UTF-8 text, or into an error that carries a
 * sentence for the user. PDF pages come from a module loaded at run time, Word text from a child
 * process whose two output streams are captured, ODT text from parser events over one inflated ZIP
 * part, and RTF text from a single pass over its bytes. The four readers share the
 * ExtractionBudget idea: the caller passes one in, the reader reports text to take_text, and
 * refusal then says whether to stop and why. The budget remembers a passed cap, so a reader may go
 * on for a while and ask later.
 */
#include "documents/office_text.h"

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "documents/child.h"
#include "documents/reader_modules.h"
#include "package/xml_events.h"
#include "platform/fd.h"
#include "platform/read_file.h"

// POSIX leaves this declaration to the program. run_captured passes it on, so the child starts
// with this process's environment.
extern char** environ;

namespace documents {
namespace {

// Surrogates and values past U+10FFFF have no UTF-8 form and become U+FFFD, so callers may pass
// unchecked numbers. The lead byte carries the top bits and each later byte six more: 0xE9 gives
// 0xC0|3 = C3, then 0x80|0x29 = A9.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct ChildOutput {
  int status = 0;
  std::string out;
  std::string err;
};

// Applies to each stream separately, not to the two together.
constexpr std::size_t kChildOutputLimit = 64 * 1024 * 1024;

// Runs a program with its output captured. Fails with "cannot run ..." (kind unavailable) when the program
// cannot be started, with the time limit (cancelled) or with the output limit (too_large).
util::Expected<ChildOutput> run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  std::array<int, 2> out_pipe{}, err_pipe{};
  const auto cannot_run = [&](int error) {
    return util::fail(util::ErrorKind::unavailable, "cannot run " + argv[0] + ": " + util::os_error_text(error));
  };
  // Close-on-exec keeps these pipe ends out of other children started at the same moment. A write
  // end held there would delay the end of file that the read loop waits for. The copies made by
  // dup2 below lose the flag, so the child keeps its streams 1 and 2.
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return cannot_run(errno);
  platform::Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return cannot_run(errno);
  platform::Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input gets an immediate end of file instead of waiting on ours.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which outlive the spawn call. The list must end
  // with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and need not set errno, so that value is what
  // gets reported.
  if (spawned != 0) return cannot_run(spawned);
  Child child(pid);
  // A read reports end of file only when no write end is left open. If ours stayed open, the loop
  // below would run until the deadline even after the child had exited.
  out_write.reset();
  err_write.reset();

  ChildOutput result;
  // Fixed once, so the limit covers the whole reading and does not start anew with each piece of
  // output.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<pollfd, 2> fds{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    // Rounds down to whole milliseconds, so less than one left counts as expired. A limit of 0
    // therefore fails on the first pass, although the child has been started.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return util::fail(util::ErrorKind::cancelled,
                        argv[0] + " took longer than " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                            " seconds and was stopped");
    }
    // Both streams are watched together, because a child blocked on a full error pipe would never
    // finish its output. On a timeout no entry has events, the inner loop does nothing, and the
    // next pass reports the deadline.
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return cannot_run(errno);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP counts too: a pipe whose writer is gone and which holds no more data may report
      // only that, and the read is what finds the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        // poll passes over entries with a negative descriptor, so a finished stream stays in the
        // array without waking the loop again.
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      // Checked before the append, so a sink never grows past the limit.
      if (sinks[i]->size() + static_cast<std::size_t>(n) > kChildOutputLimit) {
        return util::fail(util::ErrorKind::too_large, argv[0] + " wrote more than 64 MB of text and was stopped");
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Waiting comes after both streams have ended. Waiting first could hang on a child that is
  // itself blocked writing to a full pipe.
  result.status = child.wait();
  return result;
}

// Bytes of an RTF code page turned into UTF-8. A lead byte of a double-byte code page waits for the byte
// that completes it; the converter is kept open while the code page stays the same.
class CodePageDecoder {
 public:
  ~CodePageDecoder() { close(); }
  // rtf_text asks this because the second byte of a double-byte character can look like ASCII.
  bool pending() const { return !pending_.empty(); }

  // Converts everything pending from its start at each call. In CP932, 0x93 alone is incomplete
  // and stays; when 0xFA follows, the two convert together to U+65E5 and the buffer is emptied.
  void feed(const std::string& code_page, unsigned char byte, std::string& out) {
    if (code_page != code_page_) {
      close();
      code_page_ = code_page;
      converter_ = iconv_open("UTF-8", code_page.c_str());
    }
    // A code page iconv does not know costs one U+FFFD for each byte fed, and the rest of the
    // document is still read.
    if (converter_ == kNone) return put_utf8(out, 0xFFFD);
    pending_.push_back(static_cast<char>(byte));
    char buffer[16];
    char* in = pending_.data();
    char* to = buffer;
    size_t in_left = pending_.size(), out_left = sizeof buffer;
    if (iconv(converter_, &in, &in_left, &to, &out_left) != static_cast<size_t>(-1)) {
      out.append(buffer, static_cast<std::size_t>(to - buffer));
      pending_.clear();
    } else if (errno == EINVAL && pending_.size() < 4) {
      // an incomplete sequence: wait for its next byte
    } else {
      put_utf8(out, 0xFFFD);
      pending_.clear();
      // Null arguments put the converter back into its initial state, so the bad sequence does not
      // affect the next one.
      iconv(converter_, nullptr, nullptr, nullptr, nullptr);
    }
  }

 private:
  // This is also what iconv_open returns on failure, so one value covers both "not open" and
  // "could not be opened".
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  void close() {
    if (converter_ != kNone) iconv_close(converter_);
    converter_ = kNone;
  }
  std::string code_page_;
  iconv_t converter_ = kNone;
  std::string pending_;
};

std::string trimmed(std::string text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && is_space(text[start])) ++start;
  return text.substr(start);
}

}  // namespace

// Passing the cap is permanent: with 100 bytes allowed, 60 leaves 40, then 41 fails, and after
// that even 0 fails. Taking exactly what is left succeeds. Comparing before subtracting keeps the
// unsigned remainder from wrapping round.
bool ExtractionBudget::take_text(std::uint64_t bytes) {
  if (bytes > text_left_) over_text_ = true;
  text_left_ = over_text_ ? 0 : text_left_ - bytes;
  return !over_text_;
}

std::optional<util::Error> ExtractionBudget::refusal() const {
  // The text cap is looked at first, so a document that is both too long and too late is reported
  // as too_large. After take_text has returned false this function has a value, which is why
  // callers dereference it unchecked.
  if (over_text_) {
    return util::Error(util::ErrorKind::too_large, "the document holds more than " +
                                                       std::to_string(text_limit_ / (1024 * 1024)) +
                                                       " MB of text, so it is not read");
  }
  if (out_of_time()) {
    return util::Error(util::ErrorKind::cancelled,
                       "reading the document's text took longer than " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time_).count()) +
                           " seconds and was stopped");
  }
  return std::nullopt;
}

std::string too_large_text(std::uint64_t size, std::uint64_t limit) {
  const std::uint64_t mb = 1024 * 1024;
  // The size rounds up and the limit down, so a file one byte over 256 MB reads as 257 MB and not
  // as equal to its limit.
  return "the file is " + std::to_string((size + mb - 1) / mb) + " MB, too large to read its text (the limit is " +
         std::to_string(limit / mb) + " MB)";
}

std::optional<std::string> too_large_to_extract(const std::string& path, std::uint64_t limit) {
  struct stat info {};
  // A file of exactly `limit` bytes passes.
  if (::stat(path.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) <= limit) return std::nullopt;
  return too_large_text(static_cast<std::uint64_t>(info.st_size), limit);
}

std::string inflate_refusal() {
  return "the document would inflate past " + std::to_string(kInflateLimit / (1024 * 1024)) +
         " MB when unpacked, so it is not read (it may be a zip bomb)";
}

package::InflateBudget document_inflate_budget(std::uint64_t limit) {
  // The callback ignores its arguments, so the sentence is the same whichever part runs past the
  // budget.
  return package::InflateBudget::for_package(limit, [](std::string_view, std::uint64_t) { return inflate_refusal(); });
}

util::Expected<package::ZipPackage> open_document_zip(const std::string& path, std::string_view unreadable,
                                                      std::string_view not_zip) {
  // Opened through our own descriptor first, so that a missing or unreadable file is told apart from a
  // file that is no ZIP archive.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno gives both the system's text and the error's kind; a missing file becomes not_found.
  if (fd < 0) return std::unexpected(util::Error::from_errno(errno, unreadable));
  auto zip = package::ZipPackage::open_file(fd);
  if (!zip) return std::unexpected(zip.error().with_lead_in(not_zip));
  return zip;
}

// The budget is drawn down across calls, so the caller must pass the same one for all parts of a
// document. With 12,388 bytes allowed, three parts of 4,096 are read and a fourth is refused.
util::Expected<std::string> read_document_part(const package::ZipPackage& zip, const std::string& name,
                                               package::InflateBudget& budget) {
  const auto index = zip.find(name);
  if (!index) return util::fail(util::ErrorKind::not_found, "No such file");
  auto entry = zip.open_entry_sharing(*index, budget);
  if (!entry) return std::unexpected(entry.error());
  return entry->read_all();
}

util::Expected<std::vector<std::string>> pdf_page_texts(const std::string& path, ExtractionBudget& budget) {
  if (auto refused = too_large_to_extract(path, kLargestPdfFile))
    return util::fail(util::ErrorKind::too_large, *refused);
  auto pdf = load_pdf_module();
  if (!pdf) return std::unexpected(pdf.error());
  const auto& module = **pdf;
  auto close = [&module](PdfModule::Document* document) { module.close(document); };
  // The module that opened the document also closes it. `pdf` is declared earlier and so destroyed
  // later, which keeps the module reference usable when this deleter runs on any return below.
  std::unique_ptr<PdfModule::Document, decltype(close)> document(module.open(path), close);
  if (!document) return util::fail(util::ErrorKind::io, "not a readable PDF");
  std::vector<std::string> pages;
  const int count = module.pages(document.get());
  for (int i = 0; i < count; ++i) {
    // A page's own layout work cannot be cut short; the time is checked between pages.
    if (auto refused = budget.refusal()) return std::unexpected(*refused);
    std::string text = module.page_text(document.get(), i);
    // Counted before the form feeds are removed, so they weigh on the cap as well.
    if (!budget.take_text(text.size())) return std::unexpected(*budget.refusal());
    // The layout ends each page with a form feed; pages are parts of their own, so the marks carry nothing.
    std::erase(text, '\f');
    pages.push_back(std::move(text));
  }
  return pages;
}

util::Expected<std::string> rtf_text(std::string_view rtf, ExtractionBudget& budget) {
  // Destinations whose text is never shown on the page.
  static const std::set<std::string, std::less<>> hidden = {
      "fonttbl",      "colortbl",  "stylesheet", "info",
      "pict",         "header",    "footer",     "headerl",
      "headerr",      "headerf",   "footerl",    "footerr",
      "footerf",      "fldinst",   "themedata",  "colorschememapping",
      "latentstyles", "datastore", "listtable",  "listoverridetable",
      "rsidtbl",      "generator", "pntext",     "listtext",
      "xmlnstbl",     "object",    "shppict",    "nonshppict",
      "bkmkstart",    "bkmkend",   "filetbl",    "revtbl"};
  // The state that braces scope. '{' saves a copy and the inner group goes on with the same
  // values; '}' brings the saved ones back. That is how a hidden destination ends at its own
  // closing brace and hides the groups nested in it.
  struct Group {
    bool hidden = false;
    int unicode_skip = 1;
  };
  std::vector<Group> stack;
  Group group;
  std::string out;
  // Kept outside Group, so a change holds for the rest of the document and not just to the next
  // '}'.
  std::string code_page = "CP1252";
  int fallback_to_skip = 0;
  std::uint32_t high_surrogate = 0;
  auto emit = [&](std::uint32_t cp) {
    if (!group.hidden) put_utf8(out, cp);
  };
  CodePageDecoder decoder;
  auto emit_byte = [&](unsigned char byte) {
    if (group.hidden) return;
    // ASCII skips the converter unless a lead byte is waiting. In CP932, \'96\'7b is one character
    // although 0x7B alone is '{', so the second byte must reach the decoder.
    if (byte < 0x80 && !decoder.pending()) return put_utf8(out, byte);
    decoder.feed(code_page, byte, out);
  };
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Each step of the loop gives at most a few bytes of text, so the cap and the time are checked now and then.
  constexpr std::size_t kCheckEvery = 1 << 16;
  std::size_t counted = 0, steps = 0;
  std::size_t i = 0;
  while (i < rtf.size()) {
    if (++steps % kCheckEvery == 0) {
      // Only the growth since the last count is taken. The result can be ignored because the
      // budget remembers the overrun and refusal reports it just below.
      budget.take_text(out.size() - counted);
      counted = out.size();
      if (auto refused = budget.refusal()) return std::unexpected(*refused);
    }
    char c = rtf[i];
    if (c == '{') {
      // Each open group costs a saved state; real documents nest a few dozen deep.
      if (stack.size() >= kLargestRtfDepth) {
        return util::fail(util::ErrorKind::too_large, "not a readable document: its groups nest deeper than " +
                                                          std::to_string(kLargestRtfDepth) + " levels");
      }
      stack.push_back(group);
      ++i;
      continue;
    }
    if (c == '}') {
      // A '}' with no open group is passed over and leaves the state as it is.
      if (!stack.empty()) {
        group = stack.back();
        stack.pop_back();
      }
      fallback_to_skip = 0;
      ++i;
      continue;
    }
    // Raw line breaks in the source are not text; breaks on the page come from control words such
    // as \par. They do not use up the skip count either.
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != '\\') {
      if (fallback_to_skip > 0) {
        --fallback_to_skip;
      } else {
        emit_byte(static_cast<unsigned char>(c));
      }
      ++i;
      continue;
    }
    ++i;
    if (i >= rtf.size()) break;
    char d = rtf[i];
    if (d == '\'') {
      int hi = i + 1 < rtf.size() ? hex(rtf[i + 1]) : -1;
      int lo = i + 2 < rtf.size() ? hex(rtf[i + 2]) : -1;
      // Steps over the quote and two digits even when these are bad or cut off. `i` may then pass
      // the end, which the loop condition catches.
      i += 3;
      if (hi < 0 || lo < 0) continue;
      // A whole \'xx escape counts as one character to drop.
      if (fallback_to_skip > 0) {
        --fallback_to_skip;
        continue;
      }
      // For \'e9 this is 14 * 16 + 9 = 233, a byte of the current code page and not yet a code
      // point.
      emit_byte(static_cast<unsigned char>(hi * 16 + lo));
      continue;
    }
    // A backslash before anything but a letter forms a two-character symbol with no number and no
    // closing space. Symbols not listed here give no text.
    if (!std::isalpha(static_cast<unsigned char>(d))) {
      ++i;
      if (d == '*') group.hidden = true;  // an optional destination that we do not know
      else if (d == '~')
        emit(0xA0);
      else if (d == '_')
        emit(0x2011);
      else if (d == '\\' || d == '{' || d == '}')
        emit(static_cast<unsigned char>(d));
      continue;
    }
    std::size_t word_start = i;
    while (i < rtf.size() && std::isalpha(static_cast<unsigned char>(rtf[i]))) ++i;
    std::string_view word = rtf.substr(word_start, i - word_start);
    std::optional<long> number;
    std::size_t number_start = i;
    // The number is at most 11 characters long, sign included, so stol cannot overflow a 64-bit
    // long. Further digits are left to be read as text. A lone '-' counts as no number.
    if (i < rtf.size() && (rtf[i] == '-' || std::isdigit(static_cast<unsigned char>(rtf[i])))) {
      ++i;
      while (i < rtf.size() && i - number_start < 11 && std::isdigit(static_cast<unsigned char>(rtf[i]))) ++i;
      auto digits = rtf.substr(number_start, i - number_start);
      if (digits != "-") number = std::stol(std::string(digits));
    }
    // One space after a control word belongs to the word; a second one would be text.
    if (i < rtf.size() && rtf[i] == ' ') ++i;
    if (word == "bin" && number && *number > 0) {
      // Raw binary data may hold braces and backslashes, so it is jumped over unparsed. A length
      // beyond the end of the input is cut to what remains.
      i += std::min<std::size_t>(static_cast<std::size_t>(*number), rtf.size() - i);
    } else if (hidden.contains(word)) {
      group.hidden = true;
    } else if (word == "fldrslt") {
      group.hidden = false;  // a field's visible result, even inside an optional destination
    } else if (word == "ansicpg" && number) {
      // For example, 932 becomes "CP932", the name handed to iconv. The decoder switches when it
      // is next fed a byte.
      code_page = "CP" + std::to_string(*number);
    } else if (word == "uc" && number) {
      // The bounds keep a negative count out and stop a huge one from swallowing the text that
      // follows.
      group.unicode_skip = static_cast<int>(std::clamp(*number, 0L, 16L));
    } else if (word == "u" && number) {
      // The escape holds a signed 16-bit number, so larger units are written as negatives: -10179
      // is 0xD83D and -8704 is 0xDE00. As a surrogate pair they give 0x10000 + (0x3D << 10) +
      // 0x200 = U+1F600. The first half gives no output by itself.
      auto unit = static_cast<std::uint32_t>(*number < 0 ? *number + 65536 : *number) & 0xFFFF;
      if (unit >= 0xD800 && unit < 0xDC00) {
        high_surrogate = unit;
      } else if (unit >= 0xDC00 && unit < 0xE000 && high_surrogate) {
        emit(0x10000 + ((high_surrogate - 0xD800) << 10) + (unit - 0xDC00));
        high_surrogate = 0;
      } else {
        // A low surrogate with no high one before it also comes here, and put_utf8 makes it
        // U+FFFD.
        emit(unit);
      }
      fallback_to_skip = group.unicode_skip;
    } else if (word == "par" || word == "line" || word == "row" || word == "sect" || word == "page") {
      // With \cell giving a tab below, a table row becomes one line of tab-separated cells.
      emit('\n');
    } else if (word == "tab" || word == "cell") {
      emit('\t');
    } else if (word == "emdash") {
      emit(0x2014);
    } else if (word == "endash") {
      emit(0x2013);
    } else if (word == "lquote") {
      emit(0x2018);
    } else if (word == "rquote") {
      emit(0x2019);
    } else if (word == "ldblquote") {
      emit(0x201C);
    } else if (word == "rdblquote") {
      emit(0x201D);
    } else if (word == "bullet") {
      emit(0x2022);
    }
  }
  // Counts what came after the last periodic check; for an input of fewer than 65,536 steps this
  // is the only count. The refusal that follows also rejects a text that was completed too late.
  budget.take_text(out.size() - counted);
  if (auto refused = budget.refusal()) return std::unexpected(*refused);
  return out;
}

util::Expected<std::string> odt_text(const std::string& path, ExtractionBudget& budget) {
  auto archive =
      open_document_zip(path, "not a readable document: ", "not a readable document: not an OpenDocument file: ");
  if (!archive) return std::unexpected(archive.error());
  // This bounds the XML as it is unpacked, while `budget` bounds the text taken out of it. Both
  // are needed, since a short space element can stand for 1,024 characters.
  auto inflate = document_inflate_budget();
  auto xml = read_document_part(*archive, "content.xml", inflate);
  if (!xml) return std::unexpected(xml.error().with_lead_in("not a readable document: content.xml: "));

  // Once the budget says stop, the rest of the part is only parsed, not collected.
  struct Collector : package::XmlEvents {
    explicit Collector(ExtractionBudget& budget) : budget(budget) {}
    ExtractionBudget& budget;
    bool stopped = false;
    std::string out;
    // Nothing counts as text until office:body has opened.
    int in_body = 0;
    int skipped = 0;  // inside annotations and tracked changes, which are not the document's text
    bool collecting() {
      if (!stopped && budget.refusal()) stopped = true;
      return !stopped;
    }
    void add(std::size_t count, char c) {
      // The cap is asked before the characters are appended, so a refused run of spaces takes no
      // memory.
      if (collecting() && budget.take_text(count)) out.append(count, c);
    }
    void add(std::string_view text) {
      if (collecting() && budget.take_text(text.size())) out += text;
    }
    void start(std::string_view name, const char** attributes) override {
      if (!collecting()) return;
      if (name == "office:body") ++in_body;
      if (!in_body) return;
      // A counter rather than a flag, so that nested elements of these kinds end at the outermost
      // one. A paragraph "x", a note, then "y" comes out as "xy".
      if (name == "office:annotation" || name == "text:tracked-changes") ++skipped;
      if (skipped) return;
      if (name == "text:tab") add(1, '\t');
      else if (name == "text:line-break")
        add(1, '\n');
      else if (name == "text:s") {
        long count = 1;
        // The attributes are names and values in turn, ended by a null name. A count that is not a
        // number reads as 0 and is raised to 1.
        for (auto a = attributes; a && a[0]; a += 2) {
          if (std::string_view(a[0]) == "text:c") count = std::clamp(std::atol(a[1]), 1L, 1024L);
        }
        add(static_cast<std::size_t>(count), ' ');
      }
    }
    void end(std::string_view name) override {
      // The same conditions as in start, so `skipped` goes down only where it could have gone up.
      if (!in_body || !collecting()) return;
      if (name == "office:annotation" || name == "text:tracked-changes") {
        --skipped;
        return;
      }
      if (name == "office:body") --in_body;
      // The newline comes at a paragraph's end, so an empty paragraph still gives an empty line,
      // and paragraphs inside a note give none.
      if (!skipped && (name == "text:p" || name == "text:h")) add(1, '\n');
    }
    void text(std::string_view text) override {
      if (in_body && !skipped) add(text);
    }
  } collector(budget);
  if (auto parsed = package::parse_xml(*xml, collector, package::XmlReading::document_text); !parsed) {
    return std::unexpected(parsed.error().with_lead_in("not a readable document: content.xml: "));
  }
  // Parsing succeeds even when collecting stopped early, so this check keeps a cut-off text from
  // being returned as whole.
  if (auto refused = budget.refusal()) return std::unexpected(*refused);
  return std::move(collector.out);
}

util::Expected<std::string> doc_text(const std::string& path, ExtractionBudget& budget,
                                     std::chrono::milliseconds limit) {
  // antiword is only ever handed a real compound file: other input makes such tools print garbage.
  static constexpr unsigned char kSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  auto head = platform::read_file(path, sizeof kSignature);
  if (!head) return std::unexpected(util::Error::from_errno(errno, "not a readable document: "));
  // The length is compared first, because a file shorter than the signature leaves too few bytes
  // for memcmp.
  if (head->size() != sizeof kSignature || std::memcmp(head->data(), kSignature, sizeof kSignature) != 0)
    return util::fail(util::ErrorKind::invalid_argument, "not a readable document: it is not a Word 97-2003 file");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget.time_left());
  if (left.count() <= 0) return std::unexpected(*budget.refusal());
  // "--" ends the options, so a path that begins with '-' is still taken as a file name. The child
  // gets the shorter of its own limit and the time the budget has left.
  auto ran = run_captured({"antiword", "-w", "0", "-m", "UTF-8.txt", "--", path}, std::min(limit, left));
  if (!ran) {
    if (ran.error().kind == util::ErrorKind::unavailable) return std::unexpected(ran.error());
    return std::unexpected(ran.error().with_lead_in("not a readable document: "));
  }
  // The exit code has meaning only after a normal exit, so WIFEXITED is tested first. A child
  // ended by a signal goes to the failure below, with whatever it wrote to its error stream.
  if (WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0) {
    if (!budget.take_text(ran->out.size())) return std::unexpected(*budget.refusal());
    return std::move(ran->out);
  }
  return util::fail(util::ErrorKind::io, "not a readable document: " + trimmed(ran->err));
}

}  // namespace documents
