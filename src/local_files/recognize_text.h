// Reading the text in an image of an attached folder (screenshots, scans, photographed pages): the lines
// with their boxes as fractions of the image, in the order a person reads them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "documents/ocr.h"
#include "local_files/folder_store.h"
#include "local_files/services.h"
#include "platform/shell.h"

namespace local_files::recognize_text {

inline constexpr std::uint64_t kImageReadCap = 52'428'800;

struct TextLine {
  std::string text;
  double x = 0;  // left edge, fraction of the width
  double y = 0;  // top edge, fraction of the height, measured down from the top
  double width = 0;
  double height = 0;

  nlohmann::ordered_json to_json() const;
};

// Top to bottom by rows, left to right within a row.
std::vector<TextLine> in_reading_order(std::vector<TextLine> lines);

// Runs on a thread of the recognition lane (Services::recognitions): decoding and recognition take from a
// tenth of a second to seconds, and are stopped with a sentence once they pass the budget's time or memory.
util::Expected<std::vector<TextLine>> recognize(std::string_view image_bytes, const documents::OcrBudget& budget = {});

// Waits for its turn in the recognition lane, holding no thread of the blocking pool; when the lane is full
// (kMostWaitingRecognitions waiting beside those running) it answers "text recognition is busy with {}
// images; try again once some have been read" (unavailable) before the image is read.
platform::Task<util::Expected<std::vector<TextLine>>> cmd_recognize_text(const local_files::Services& services,
                                                                         std::string scope, std::string path);
// The same command with its budget given, for tests.
platform::Task<util::Expected<std::vector<TextLine>>> recognize_file(const local_files::Services& services,
                                                                     std::string scope, std::string path,
                                                                     documents::OcrBudget budget);

}  // namespace local_files::recognize_text
