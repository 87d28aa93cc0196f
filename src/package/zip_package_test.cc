#include "package/zip_package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <array>
#include <optional>

#include "tests/support/test_files.h"

namespace package {
namespace {

using spreadsheet::testing::put16;
using spreadsheet::testing::put32;
using spreadsheet::testing::stored_zip;

// One entry of a package made byte by byte, the way other programs lay them out.
struct Entry {
  std::string name;
  std::string data;  // as it is stored: inflated content for method 0, raw Deflate data for method 8
  std::uint32_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
  std::string local_extra;  // padding some writers put into the local header
  bool descriptor = false;  // sizes and checksum after the data, as streaming writers do
  std::uint32_t dos_time = 0x5A2B, dos_date = 0x5B91;
  std::optional<std::uint32_t> inside;  // where its local record lies within the records written before it
};

Entry stored(std::string name, std::string data, std::string local_extra = "") {
  Entry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
  e.size = static_cast<std::uint32_t>(e.data.size());
  e.local_extra = std::move(local_extra);
  return e;
}

Entry deflated_with_descriptor(std::string name, const std::string& content) {
  Entry e = stored(std::move(name), content);
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(content.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  e.data = out;
  e.method = 8;
  e.descriptor = true;
  return e;
}

// The local header, data and descriptor of an entry: what a raw copy must carry over unchanged.
std::string local_record(const Entry& e) {
  std::string out;
  const bool d = e.descriptor;
  put32(out, 0x04034b50);
  put16(out, 20), put16(out, d ? 0x0808 : 0), put16(out, e.method), put16(out, e.dos_time), put16(out, e.dos_date);
  put32(out, d ? 0 : e.crc), put32(out, d ? 0 : static_cast<std::uint32_t>(e.data.size())), put32(out, d ? 0 : e.size);
  put16(out, static_cast<std::uint32_t>(e.name.size())), put16(out, static_cast<std::uint32_t>(e.local_extra.size()));
  out += e.name + e.local_extra + e.data;
  if (d) {
    put32(out, 0x08074b50);
    put32(out, e.crc), put32(out, static_cast<std::uint32_t>(e.data.size())), put32(out, e.size);
  }
  return out;
}

std::string package_of(const std::vector<Entry>& entries) {
  std::string out, directory;
  for (const Entry& e : entries) {
    const auto offset = e.inside.value_or(static_cast<std::uint32_t>(out.size()));
    if (!e.inside) out += local_record(e);
    put32(directory, 0x02014b50);
    put16(directory, 45), put16(directory, 20), put16(directory, e.descriptor ? 0x0808 : 0), put16(directory, e.method);
    put16(directory, e.dos_time), put16(directory, e.dos_date);
    put32(directory, e.crc), put32(directory, static_cast<std::uint32_t>(e.data.size())), put32(directory, e.size);
    put16(directory, static_cast<std::uint32_t>(e.name.size())), put16(directory, 0), put16(directory, 0);
    put16(directory, 0), put16(directory, 0), put32(directory, 0), put32(directory, offset);
    directory += e.name;
  }
  const auto directory_at = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, static_cast<std::uint32_t>(entries.size())),
      put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size())), put32(out, directory_at);
  put16(out, 0);
  return out;
}

std::string written(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto writer = ZipWriter::create();
  EXPECT_TRUE(writer);
  for (const auto& [name, data] : entries) EXPECT_TRUE(writer->add(name, data));
  auto bytes = writer->finish();
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or("");
}

TEST(ZipPackage, ReadsEntriesByExactNameInStoredOrder) {
  const std::string bytes = written({{"b.xml", "<b/>"}, {"A.xml", "<a/>"}});
  auto zip = ZipPackage::open(bytes);
  ASSERT_TRUE(zip) << zip.error();
  ASSERT_EQ(zip->entry_count(), 2u);
  EXPECT_EQ(zip->name(0), "b.xml");
  EXPECT_EQ(zip->name(1), "A.xml");
  EXPECT_EQ(zip->read("A.xml").value(), std::optional<std::string>("<a/>"));
  EXPECT_EQ(zip->read("a.xml").value(), std::nullopt);  // letter case counts
}

TEST(ZipPackage, RefusesPackagesAndEntriesBeyondTheirBudgets) {
  // A part that inflates far beyond its compressed size is cut off at the cap, not read to the end.
  const std::string bytes = written({{"big.xml", std::string(3 << 20, 'a')}});
  auto zip = ZipPackage::open(bytes);
  ASSERT_TRUE(zip);
  auto capped = zip->read("big.xml", 1 << 20);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, util::ErrorKind::too_large);
  EXPECT_EQ(capped.error().sentence, "the part big.xml inflates beyond 1 MiB");
  EXPECT_TRUE(zip->read("big.xml"));

  // Exactly at the entry cap a package opens; one past it, it is refused.
  std::vector<std::pair<std::string, std::string>> many;
  for (std::size_t i = 0; i < kMaxEntries; ++i) many.emplace_back(std::to_string(i), "");
  auto full = ZipPackage::open(stored_zip(many));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->entry_count(), kMaxEntries);
  many.emplace_back(std::to_string(kMaxEntries), "");
  auto crowded = ZipPackage::open(stored_zip(many));
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().kind, util::ErrorKind::too_large);
  EXPECT_NE(crowded.error().sentence.find("more than 20000 entries"), std::string::npos) << crowded.error();
}

TEST(ZipPackage, RefusesDamagedPackagesAndEntries) {
  EXPECT_FALSE(ZipPackage::open("not a zip at all"));
  std::string bytes = stored_zip({{"x.xml", "<data>payload</data>"}});
  bytes[bytes.find("payload")] = 'P';  // the stored checksum no longer matches
  auto zip = ZipPackage::open(bytes);
  ASSERT_TRUE(zip) << zip.error();
  // The entry opens; its data is what fails.
  auto entry = zip->open_entry(0);
  ASSERT_TRUE(entry) << entry.error();
  auto read = entry->read_all();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, util::ErrorKind::io);
  EXPECT_TRUE(zip->read("x.xml").error().sentence.starts_with("x.xml: ")) << zip->read("x.xml").error();
}

// A budget for a whole package is shared by the reads of its entries, and an entry that claims more than
// is left is refused before any of it is inflated; an entry's own cap counts only what it inflates.
TEST(InflateBudget, APackageBudgetIsSharedAndRefusesEntriesThatClaimTooMuch) {
  const std::string bytes = written({{"a", std::string(4000, 'a')}, {"b", std::string(4000, 'b')}});
  auto zip = ZipPackage::open(bytes);
  ASSERT_TRUE(zip);
  const auto wording = [](std::string_view entry, std::uint64_t limit) {
    return std::string(entry) + " over " + std::to_string(limit);
  };
  auto shared = InflateBudget::for_package(6000, wording);
  auto first = zip->open_entry_sharing(0, shared);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->read_all().value().size(), 4000u);
  EXPECT_EQ(shared.left(), 2000u);
  auto second = zip->open_entry_sharing(1, shared);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, util::ErrorKind::too_large);
  EXPECT_EQ(second.error().sentence, "b over 6000");
  EXPECT_EQ(shared.left(), 2000u);

  // An entry's own cap is not asked about the size the entry claims, only about what it inflates to.
  auto capped = zip->open_entry(1, InflateBudget::for_entry(3000, wording));
  ASSERT_TRUE(capped);
  char buffer[1000];
  std::size_t total = 0;
  util::Expected<std::size_t> n;
  while ((n = capped->read(buffer, sizeof buffer)) && *n > 0) total += *n;
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().sentence, "b over 3000");
  EXPECT_EQ(total, 3000u);
}

// Read from its file, a package holds its descriptor until it goes, and gives the descriptor back to the
// system also when the file is no package.
TEST(ZipPackage, OpensFromADescriptorItTakesOver) {
  const auto open_count = [] {
    std::size_t count = 0;
    for (int fd = 0; fd < 1024; ++fd) count += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return count;
  };
  char path[] = "/tmp/zip_package_testXXXXXX";
  const int made = ::mkstemp(path);
  ASSERT_GE(made, 0);
  const std::string bytes = written({{"x.xml", "<x/>"}});
  ASSERT_EQ(::write(made, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(made);
  const std::size_t before = open_count();
  {
    auto zip = ZipPackage::open_file(::open(path, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(zip) << zip.error();
    EXPECT_EQ(zip->source_size(), bytes.size());
    EXPECT_EQ(zip->read("x.xml").value(), std::optional<std::string>("<x/>"));
    EXPECT_EQ(open_count(), before + 1);
  }
  EXPECT_EQ(open_count(), before);
  ::truncate(path, 10);
  auto broken = ZipPackage::open_file(::open(path, O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(broken);
  EXPECT_EQ(open_count(), before);
  auto pipe_ends = std::array<int, 2>{};
  ASSERT_EQ(::pipe(pipe_ends.data()), 0);
  ::close(pipe_ends[1]);
  EXPECT_FALSE(ZipPackage::open_file(pipe_ends[0]));  // a pipe where a file was
  EXPECT_EQ(open_count(), before);
  ::unlink(path);
}

// A change is read before it is written: the view shows replaced, added and removed entries as the new
// package will hold them, under any letter case a reader asks for, while the package it was made from is
// unchanged and no package is read again.
TEST(ZipPackage, AViewWithPartsReadsTheChangeWithoutReadingThePackageAgain) {
  const std::string bytes =
      written({{"xl/workbook.xml", "<old/>"}, {"xl/calcChain.xml", "<chain/>"}, {"keep.bin", "kept"}});
  auto zip = ZipPackage::open(bytes);
  ASSERT_TRUE(zip) << zip.error();
  const auto counted = read_counts();
  const ZipPackage view =
      zip->with_parts({{"xl/workbook.xml", "<new/>"}, {"xl/added.xml", "<added/>"}}, {"xl/calcChain.xml"});
  const ZipPackage again = view.with_parts({});  // one more handle on the same view
  EXPECT_EQ(read_counts().packages, counted.packages);

  struct Case {
    std::string asked;
    std::optional<std::string> in_view;
    std::optional<std::string> in_source;
  };
  const std::vector<Case> cases = {
      {"xl/workbook.xml", "<new/>", "<old/>"},        {"XL/Workbook.xml", "<new/>", "<old/>"},
      {"xl/added.xml", "<added/>", std::nullopt},     {"xl/ADDED.xml", "<added/>", std::nullopt},
      {"xl/calcChain.xml", std::nullopt, "<chain/>"}, {"keep.bin", "kept", "kept"},
  };
  for (const auto& c : cases) {
    const auto read_from = [&](const ZipPackage& package) -> std::optional<std::string> {
      const auto index = package.find_any_case(c.asked);
      if (!index) return std::nullopt;
      return package.read_at(*index).value();
    };
    EXPECT_EQ(read_from(view), c.in_view) << c.asked;
    EXPECT_EQ(read_from(again), c.in_view) << c.asked;
    EXPECT_EQ(read_from(*zip), c.in_source) << c.asked;
  }
  EXPECT_EQ(view.names(), (std::vector<std::string>{"xl/workbook.xml", "keep.bin", "xl/added.xml"}));
  EXPECT_EQ(view.read("xl/added.xml").value(), std::optional<std::string>("<added/>"));

  // A replaced entry is read within its budget like any other, and has no records of its own to copy.
  auto capped = view.open_entry(*view.find("xl/workbook.xml"), InflateBudget::for_entry(3));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->read_all().error().kind, util::ErrorKind::too_large);
  auto writer = ZipWriter::create();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(writer->copy_raw(view, *view.find("xl/workbook.xml")));
  EXPECT_FALSE(writer->copy_raw(view, *view.find("xl/added.xml")));
  EXPECT_TRUE(writer->copy_raw(view, *view.find("keep.bin")));
}

TEST(ZipPackage, CountsTheFilesAndPackagesItReads) {
  const std::string bytes = written({{"x.xml", "<x/>"}});
  char path[] = "/tmp/zip_package_testXXXXXX";
  const int made = ::mkstemp(path);
  ASSERT_GE(made, 0);
  ASSERT_EQ(::write(made, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(made);
  const auto before = read_counts();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  auto read = read_file(fd, 1 << 20);
  ::close(fd);
  ASSERT_TRUE(read);
  EXPECT_TRUE(ZipPackage::open(*read));
  EXPECT_TRUE(ZipPackage::open_owned(*read));
  EXPECT_TRUE(ZipPackage::open_file(::open(path, O_RDONLY | O_CLOEXEC)));
  EXPECT_FALSE(ZipPackage::open("not a package"));
  const auto after = read_counts();
  EXPECT_EQ(after.files - before.files, 2u);
  EXPECT_EQ(after.packages - before.packages, 3u);
  ::unlink(path);
}

TEST(ZipWriter, CopiesEntriesOfAnotherPackageAlongsideNewOnes) {
  const std::string source = written({{"keep.bin", std::string(1000, 'k')}, {"old.xml", "<old/>"}});
  auto zip = ZipPackage::open(source);
  ASSERT_TRUE(zip);
  auto writer = ZipWriter::create();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->copy_raw(*zip, 0));
  ASSERT_TRUE(writer->add("new.xml", "<new/>"));
  auto bytes = writer->finish();
  ASSERT_TRUE(bytes) << bytes.error();
  auto out = ZipPackage::open(*bytes);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->entry_count(), 2u);
  EXPECT_EQ(out->read("keep.bin").value(), std::optional<std::string>(std::string(1000, 'k')));
  EXPECT_EQ(out->read("new.xml").value(), std::optional<std::string>("<new/>"));
}

// Pictures in real workbooks are stored uncompressed, local headers carry padding, and streaming writers
// put sizes after the data: a copied entry keeps every byte of its local record whatever its kind, and
// its compression method, next to a part that is replaced.
TEST(ZipWriter, CopiesEntriesRecordForRecordWhateverTheirKind) {
  const std::vector<Entry> entries = {
      stored("xl/media/image1.png", std::string("\x89PNG\r\n\x1a\n") + std::string(300, 'p')),
      stored("[Content_Types].xml", "<Types/>", std::string("\xff\xee\x04\x00padd", 8)),
      deflated_with_descriptor("xl/workbook.xml", "<workbook>" + std::string(500, 'w') + "</workbook>"),
      stored("docProps/app.xml", "<Properties/>"),
  };
  const std::string source = package_of(entries);
  auto zip = ZipPackage::open(source);
  ASSERT_TRUE(zip) << zip.error();
  auto writer = ZipWriter::create();
  ASSERT_TRUE(writer);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == "docProps/app.xml")
      ASSERT_TRUE(writer->add(entries[i].name, "<Properties>new</Properties>"));
    else
      ASSERT_TRUE(writer->copy_raw(*zip, i)) << entries[i].name;
  }
  ASSERT_TRUE(writer->add("xl/new.xml", "<new/>"));
  auto bytes = writer->finish();
  ASSERT_TRUE(bytes) << bytes.error();

  auto out = ZipPackage::open(*bytes);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->entry_count(), entries.size() + 1);
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    EXPECT_NE(bytes->find(local_record(entries[i])), std::string::npos) << entries[i].name;
    EXPECT_EQ(out->name(i), entries[i].name);
    EXPECT_TRUE(out->read(entries[i].name)) << entries[i].name;  // checksum verified against the copy
  }
  zip_t* archive = zip_open_from_source(zip_source_buffer_create(bytes->data(), bytes->size(), 0, nullptr),
                                        ZIP_RDONLY | ZIP_CHECKCONS, nullptr);
  ASSERT_NE(archive, nullptr);
  zip_stat_t stat;
  ASSERT_EQ(zip_stat(archive, "xl/media/image1.png", 0, &stat), 0);
  EXPECT_EQ(stat.comp_method, ZIP_CM_STORE);
  ASSERT_EQ(zip_stat(archive, "docProps/app.xml", 0, &stat), 0);
  EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
  zip_discard(archive);
  EXPECT_EQ(out->read("docProps/app.xml").value(), std::optional<std::string>("<Properties>new</Properties>"));
  EXPECT_EQ(out->name(4), "xl/new.xml");

  // Copying the copy changes nothing.
  auto again = ZipWriter::create();
  for (std::size_t i = 0; i < out->entry_count(); ++i) ASSERT_TRUE(again->copy_raw(*out, i));
  EXPECT_EQ(again->finish().value(), *bytes);
}

TEST(ZipWriter, HandsThePackageOverPieceByPieceAsFinishWouldGiveIt) {
  const std::string source = stored_zip({{"keep.bin", std::string(5000, 'k')}, {"old.xml", "<old/>"}});
  auto zip = ZipPackage::open(source);
  ASSERT_TRUE(zip);
  const auto fill = [&](ZipWriter& writer) {
    ASSERT_TRUE(writer.copy_raw(*zip, 0));
    ASSERT_TRUE(writer.add("new.xml", "<new/>"));
  };
  auto whole = ZipWriter::create();
  fill(*whole);
  const std::string expected = whole->finish().value();
  auto pieces = ZipWriter::create();
  fill(*pieces);
  std::string joined;
  std::vector<std::size_t> sizes;
  ASSERT_TRUE(pieces->finish_into([&](std::string_view piece) -> util::Expected<void> {
    joined += piece;
    sizes.push_back(piece.size());
    return {};
  }));
  EXPECT_EQ(joined, expected);
  EXPECT_GE(sizes.size(), 3u);
  // The copied entry came as one piece of its own, straight from the source.
  EXPECT_GT(sizes.front(), 5000u);
  EXPECT_NE(source.find(joined.substr(0, sizes.front())), std::string::npos);
  EXPECT_FALSE(pieces->finish_into([](std::string_view) -> util::Expected<void> { return {}; }));
}

// A package is rewritten by copying records, so a record that carries bytes the directory gives to another
// entry, or that tells a reader walking the local records another story than the directory, is refused:
// a worksheet replaced by a change would live on inside it. Reading such a package goes on.
TEST(ZipWriter, RefusesToCopyFromPackagesWhoseRecordsOverlapOrDisagree) {
  const Entry sheet = stored("xl/worksheets/sheet1.xml", "<c>SSN 078-05-1120</c>");
  // docProps/app.xml is streamed, and its sizes take in the whole record of the worksheet after it.
  Entry swallowing = stored("docProps/app.xml", "<Properties/>" + local_record(sheet));
  swallowing.descriptor = true;
  Entry inner = sheet;
  inner.inside = static_cast<std::uint32_t>(30 + swallowing.name.size() + std::string("<Properties/>").size());

  Entry misnamed = stored("docProps/app.xml", "<Properties/>");
  std::string misnamed_package = package_of({misnamed, sheet});
  misnamed_package.replace(30, misnamed.name.size(), "docProps/abc.xml");

  Entry streamed = deflated_with_descriptor("docProps/app.xml", "<Properties/>");
  std::string lying_descriptor = package_of({streamed, sheet});
  lying_descriptor[local_record(streamed).size() - 4] ^= 0x01;  // the inflated size it states

  struct Case {
    const char* what;
    std::string package;
    std::string refusal;
  };
  const Case cases[] = {
      {"overlapping records", package_of({swallowing, inner}),
       "the entries docProps/app.xml and xl/worksheets/sheet1.xml of the package overlap"},
      {"a local header naming another entry", misnamed_package,
       "the local header of docProps/app.xml disagrees with the package's directory"},
      {"a data descriptor stating another size", lying_descriptor,
       "the data descriptor of docProps/app.xml disagrees with the package's directory"},
  };
  for (const auto& c : cases) {
    auto zip = ZipPackage::open(c.package, Checks::reading);
    ASSERT_TRUE(zip) << c.what << ": " << zip.error();
    EXPECT_TRUE(zip->read("xl/worksheets/sheet1.xml").value()) << c.what;
    auto writer = ZipWriter::create();
    ASSERT_TRUE(writer);
    auto copied = writer->copy_raw(*zip, 1);
    ASSERT_FALSE(copied) << c.what;
    EXPECT_EQ(copied.error().kind, util::ErrorKind::invalid_argument) << c.what;
    EXPECT_EQ(copied.error().sentence, c.refusal + ", so other programs may read what this program does not see there")
        << c.what;
  }
}

TEST(ZipWriter, RefusesANameTwice) {
  const std::string source = stored_zip({{"a.xml", "<a/>"}});
  auto zip = ZipPackage::open(source);
  ASSERT_TRUE(zip);
  auto writer = ZipWriter::create();
  ASSERT_TRUE(writer->copy_raw(*zip, 0));
  // A name given twice, either way in, is the caller's mistake; so is a second finish.
  const util::Expected<void> refusals[] = {writer->add("a.xml", "<b/>"), writer->copy_raw(*zip, 0)};
  for (const auto& refused : refusals) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence, "the package would hold a.xml twice");
    EXPECT_EQ(refused.error().kind, util::ErrorKind::invalid_argument);
  }
  ASSERT_TRUE(writer->finish());
  auto again = writer->finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sentence, "the package was already written");
  EXPECT_EQ(again.error().kind, util::ErrorKind::invalid_argument);
}

}  // namespace
}  // namespace package
