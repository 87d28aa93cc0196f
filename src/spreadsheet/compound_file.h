// The compound-file container (OLE2) that holds an xls workbook's "Workbook" stream. Every sector index,
// chain and size in it is checked against the file, since the file may be damaged or made to mislead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace spreadsheet {

class CompoundFile {
 public:
  // `bytes` must outlive the object.
  static util::Expected<CompoundFile> open(std::string_view bytes);
  // The first stream of that name (compared without regard to ASCII case); not_found when there is none.
  util::Expected<std::string> read_stream(std::string_view name) const;

 private:
  struct Entry {
    std::string name;
    std::uint8_t type = 0;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
  };
  util::Expected<std::vector<std::uint32_t>> chain(std::uint32_t start, const std::vector<std::uint32_t>& table) const;
  util::Expected<std::string> read_chain(std::uint32_t start, std::uint64_t size) const;

  std::string_view bytes_;
  std::uint32_t sector_size_ = 512;
  std::uint32_t mini_cutoff_ = 4096;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::string mini_stream_;
  std::vector<Entry> entries_;
};

}  // namespace spreadsheet
