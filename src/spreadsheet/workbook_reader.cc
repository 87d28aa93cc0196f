/*
 * Recognises a workbook by its first bytes and hands it to the reader of its format. A file on
 * disk that begins as a ZIP passes its descriptor on to the package, while any other is read whole
 * under a size limit and goes through `open_workbook_bytes`, which looks at the signature again.
 * Both ways meet in `open_workbook_package`, which picks the format by the parts present. Reading
 * a sheet by name then ends in the format's `read_sheet_at`.
 */
#include "spreadsheet/workbook_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "spreadsheet/ods_reader.h"
#include "spreadsheet/package_parts.h"
#include "spreadsheet/xls_reader.h"
#include "spreadsheet/xlsb_reader.h"
#include "spreadsheet/xlsx_reader.h"

namespace spreadsheet {

namespace {

// Neither signature holds a zero byte, so a view made from a plain literal keeps its full length.
constexpr std::string_view kZipMagic = "PK\x03\x04";
constexpr std::string_view kCompoundFileMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

util::Error too_large_to_read_whole(std::uint64_t size) {
  const std::uint64_t mb = 1024 * 1024;
  // Rounded up, so that a file one byte over the limit reads as 257 MB against 256 and not as the
  // limit itself.
  return {util::ErrorKind::too_large, "the file is " + std::to_string((size + mb - 1) / mb) +
                                          " MB, too large to read as a workbook (the limit is " +
                                          std::to_string(kLargestWholeWorkbook / mb) + " MB)"};
}

}  // namespace

std::optional<Region> TableObject::data_area() const {
  // With `ref` on rows 0 to 4 and one header row this gives 1, so the data is rows 1 to 4; a table
  // of headers alone gives none. Totals rows stay in the area.
  const std::uint64_t first = static_cast<std::uint64_t>(ref.first_row) + header_rows;
  if (first > ref.last_row) return std::nullopt;
  return Region{static_cast<std::uint32_t>(first), ref.first_col, ref.last_row, ref.last_col};
}

std::vector<std::string> Workbook::sheet_names() const {
  std::vector<std::string> out;
  out.reserve(sheets_.size());
  for (const auto& sheet : sheets_) out.push_back(sheet.name);
  return out;
}

util::Expected<SheetContent> Workbook::read_sheet(std::string_view name) {
  for (std::size_t i = 0; i < sheets_.size(); ++i) {
    // Names must match exactly, case included, and the first match decides.
    if (sheets_[i].name != name) continue;
    if (sheets_[i].not_worksheet) return util::fail(util::ErrorKind::invalid_argument, *sheets_[i].not_worksheet);
    return read_sheet_at(i);
  }
  return util::fail(util::ErrorKind::not_found, "the workbook has no sheet named " + std::string(name));
}

util::Expected<std::unique_ptr<Workbook>> open_workbook(const std::filesystem::path& path) {
  // One descriptor serves every look at the file, so what is measured is what is read. Opening a named pipe
  // would wait for a writer for good, and a device may never end: only regular files.
  platform::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(util::Error::from_errno(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(util::Error::from_errno(errno));
  if (!S_ISREG(info.st_mode)) return util::fail(util::ErrorKind::invalid_argument, "it is not a regular file");
  char head[8] = {};
  // `pread` leaves the descriptor's offset alone, so this look does not shift what is read from it
  // later.
  const ssize_t got = ::pread(file.get(), head, sizeof head, 0);
  if (got < 0) return std::unexpected(util::Error::from_errno(errno));
  if (std::string_view(head, static_cast<std::size_t>(got)).starts_with(kZipMagic)) {
    // `release` gives the descriptor up to the package; `file` must not be used after this.
    auto archive = package::ZipPackage::open_file(file.release());
    if (!archive) return std::unexpected(archive.error().with_lead_in("not a readable ZIP package: "));
    return open_workbook_package(std::move(*archive));
  }
  // Other workbooks are read whole: the size is checked first, and no more than the limit is read should
  // the file grow meanwhile.
  auto bytes = platform::read_all(file.get(), kLargestWholeWorkbook);
  if (!bytes && bytes.error().error == EFBIG) return std::unexpected(too_large_to_read_whole(bytes.error().size));
  if (!bytes) return util::fail(util::ErrorKind::io, "the file could not be read");
  return open_workbook_bytes(std::move(*bytes));
}

util::Expected<std::unique_ptr<Workbook>> open_workbook_bytes(std::string bytes) {
  // A view into `bytes`, so it must not be read once `bytes` has been moved. Input shorter than
  // eight bytes can never equal the compound file signature.
  const std::string_view head(bytes.data(), std::min<std::size_t>(bytes.size(), 8));
  if (head == kCompoundFileMagic) return open_xls(std::move(bytes));
  if (!head.starts_with(kZipMagic))
    return util::fail(util::ErrorKind::invalid_argument, "the file is not a workbook this reader knows");
  auto archive = package::ZipPackage::open_owned(std::move(bytes));
  if (!archive) return std::unexpected(archive.error().with_lead_in("not a readable ZIP package: "));
  return open_workbook_package(std::move(*archive));
}

// The ZIP-based formats tell themselves apart by their main part.
util::Expected<std::unique_ptr<Workbook>> open_workbook_package(package::ZipPackage archive) {
  // The order decides for packages that hold several of these parts. The xlsx reader comes last
  // and also gets packages with none of them, so it is the one to refuse those.
  if (has_part(archive, "xl/workbook.bin")) return open_xlsb(std::move(archive));
  if (has_part(archive, "content.xml") && !has_part(archive, "xl/workbook.xml")) return open_ods(std::move(archive));
  return open_xlsx(std::move(archive));
}

}  // namespace spreadsheet
