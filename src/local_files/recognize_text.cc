/*
 * Turns an image in an attached folder into text lines with boxes given as fractions of the page,
 * sorted for reading. A command checks access, takes a place in the recognition lane, reads the
 * image under a size cap and hands the bytes to a job on that lane. The job loads the OCR module,
 * scales the boxes and groups the lines into rows. Failures of access, the lane, the file or the
 * engine come back as errors in the result.
 */
#include "local_files/recognize_text.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <compare>

#include "documents/ocr.h"
#include "documents/reader_modules.h"
#include "local_files/local_files.h"
#include "util/text.h"

namespace local_files::recognize_text {
namespace {

double centre(const TextLine& line) { return line.y + line.height * 0.5; }

// Gives a total order even for NaN, where a plain `<` would break the ordering `std::stable_sort`
// requires.
bool before(double a, double b) { return std::strong_order(a, b) == std::strong_ordering::less; }

}  // namespace

nlohmann::ordered_json TextLine::to_json() const {
  nlohmann::ordered_json j;
  j["text"] = text;
  j["x"] = x;
  j["y"] = y;
  j["width"] = width;
  j["height"] = height;
  return j;
}

std::vector<TextLine> in_reading_order(std::vector<TextLine> lines) {
  std::stable_sort(lines.begin(), lines.end(),
                   [](const TextLine& a, const TextLine& b) { return before(centre(a), centre(b)); });
  // A line joins the row being built when its centre is within half the smaller height of the centre of
  // any line already in it; a row once left behind takes no more lines.
  std::vector<std::vector<TextLine>> rows;
  // Lines arrive by rising centre, so comparing with the last row is enough to build the rows from
  // top to bottom.
  for (auto& line : lines) {
    // With heights 0.1 and 0.02 the limit is 0.01: centres 0.009 apart share a row, centres 0.015
    // apart do not. The comparison is strict, so a line of height zero joins no row.
    bool joins = !rows.empty() && std::any_of(rows.back().begin(), rows.back().end(), [&](const TextLine& member) {
      return std::abs(centre(line) - centre(member)) < std::min(line.height, member.height) * 0.5;
    });
    if (!joins) rows.emplace_back();
    rows.back().push_back(std::move(line));
  }
  std::vector<TextLine> ordered;
  // The elements were moved out above, but the vector still has its old length.
  ordered.reserve(lines.size());
  for (auto& row : rows) {
    // Stable, so lines with the same left edge keep their order from top to bottom.
    std::stable_sort(row.begin(), row.end(), [](const TextLine& a, const TextLine& b) { return before(a.x, b.x); });
    for (auto& line : row) ordered.push_back(std::move(line));
  }
  return ordered;
}

util::Expected<std::vector<TextLine>> recognize(std::string_view image_bytes, const documents::OcrBudget& budget) {
  auto ocr = documents::load_ocr_module();
  if (!ocr) return util::fail(util::ErrorKind::unavailable, ocr.error().sentence);
  auto page = (*ocr)->recognize(image_bytes, budget);
  if (!page) return std::unexpected(page.error());
  // Kept as double so that the divisions below give fractions: a left edge of 100 on a page 1600
  // wide becomes 0.0625.
  const double width = page->width;
  const double height = page->height;
  std::vector<TextLine> lines;
  lines.reserve(page->lines.size());
  for (const auto& line : page->lines) {
    // The text is made valid UTF-8 here because nlohmann's `dump` throws on invalid bytes by
    // default. The engine gives edges, so width and height are differences.
    lines.push_back(TextLine{util::to_valid_utf8(line.text), line.left / width, line.top / height,
                             (line.right - line.left) / width, (line.bottom - line.top) / height});
  }
  return in_reading_order(std::move(lines));
}

platform::Task<util::Expected<std::vector<TextLine>>> cmd_recognize_text(const local_files::Services& services,
                                                                         std::string scope, std::string path) {
  return recognize_file(services, std::move(scope), std::move(path), documents::OcrBudget{});
}

// `scope` and `path` are taken by value and live in the coroutine across its suspensions;
// `services` is a reference and must outlive the task.
platform::Task<util::Expected<std::vector<TextLine>>> recognize_file(const local_files::Services& services,
                                                                     std::string scope, std::string path,
                                                                     documents::OcrBudget budget) {
  auto access = co_await local_files::checked_access(services, scope, path, approvals::Action::read);
  if (!access) co_return std::unexpected(access.error());
  // The place is taken before the image is read, so that the images held for waiting recognitions are
  // bounded too.
  auto& lane = *services.recognitions;
  auto place = lane.take_place();
  if (!place) {
    co_return util::fail(util::ErrorKind::unavailable, "text recognition is busy with " + std::to_string(lane.most()) +
                                                           " images; try again once some have been read");
  }
  // Read through the folder's descriptor: the image the user allowed, not what its path names later.
  auto image = access->open(O_PATH);
  if (!image) co_return std::unexpected(folder_store::open_failure("cannot stat: ", image.error(), path));
  auto bytes = local_files::read_capped(image->get(), kImageReadCap);
  if (!bytes) co_return std::unexpected(bytes.error());
  // The job owns the bytes and makes its view of them when it runs, so the view points into the
  // job's own copy.
  auto job = [bytes = std::move(*bytes), budget] {
    return recognize(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), budget);
  };
  // Two layers of result: a failure of the lane itself gets the lead-in, while the recognition's
  // own error passes through unchanged in `*done`.
  auto done = co_await lane.run(std::move(*place), std::move(job));
  if (!done) co_return std::unexpected(done.error().with_lead_in("text recognition stopped: "));
  co_return std::move(*done);
}

}  // namespace local_files::recognize_text
