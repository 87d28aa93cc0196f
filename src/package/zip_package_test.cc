#include "package/zip_package.h"

#include <gtest/gtest.h>

#include "spreadsheet/test_files.h"

namespace package {
namespace {

using spreadsheet::testing::stored_zip;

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
  EXPECT_EQ(capped.error().stage, ReadFailure::Stage::Read);
  EXPECT_NE(capped.error().description.find("inflates beyond 1 MiB"), std::string::npos) << capped.error().description;
  EXPECT_TRUE(zip->read("big.xml"));

  std::vector<std::pair<std::string, std::string>> many;
  for (std::size_t i = 0; i <= kMaxEntries; ++i) many.emplace_back(std::to_string(i), "");
  auto crowded = ZipPackage::open(stored_zip(many));
  ASSERT_FALSE(crowded);
  EXPECT_NE(crowded.error().find("more than 20000 entries"), std::string::npos) << crowded.error();
}

TEST(ZipPackage, RefusesDamagedPackagesAndEntries) {
  EXPECT_FALSE(ZipPackage::open("not a zip at all"));
  std::string bytes = stored_zip({{"x.xml", "<data>payload</data>"}});
  bytes[bytes.find("payload")] = 'P';  // the stored checksum no longer matches
  auto zip = ZipPackage::open(bytes);
  ASSERT_TRUE(zip) << zip.error();
  auto read = zip->read("x.xml");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().stage, ReadFailure::Stage::Read);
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

}  // namespace
}  // namespace package
