#include "spreadsheet/zip_archive.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>

namespace spreadsheet {

void ZipArchive::Discard::operator()(zip* archive) const { zip_discard(archive); }
void ZipArchive::Entry::Close::operator()(zip_file* file) const { zip_fclose(file); }

util::Expected<ZipArchive> ZipArchive::open_file(platform::Fd file) {
  std::FILE* stream = ::fdopen(file.get(), "rb");
  if (stream == nullptr) return std::unexpected(util::Error::from_errno(errno));
  file.release();  // the stream owns it now, and the source the stream
  zip_error_t error;
  zip_error_init(&error);
  // Opened through a source, whose error keeps the system's number: running out of memory is then told
  // apart from a damaged package.
  zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
  if (source == nullptr) std::fclose(stream);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive == nullptr) {
    if (source) zip_source_free(source);
    const bool numbered = zip_error_system_type(&error) == ZIP_ET_SYS;
    util::Error failure(numbered ? util::kind_of_errno(zip_error_code_system(&error)) : util::ErrorKind::io,
                        std::string("not a readable ZIP package: ") + zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  ZipArchive out;
  out.archive_.reset(archive);
  return out;
}

std::expected<ZipArchive, std::string> ZipArchive::open(std::string bytes) {
  auto owned = std::make_unique<std::string>(std::move(bytes));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(owned->data(), owned->size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected("not a readable ZIP package: " + text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected("not a readable ZIP package: " + text);
  }
  zip_error_fini(&error);
  ZipArchive out;
  out.bytes_ = std::move(owned);
  out.archive_.reset(archive);
  return out;
}

long long ZipArchive::locate(std::string_view name) const {
  const std::string key(name);
  zip_int64_t index = zip_name_locate(archive_.get(), key.c_str(), 0);
  if (index < 0) index = zip_name_locate(archive_.get(), key.c_str(), ZIP_FL_NOCASE);
  return index;
}

bool ZipArchive::contains(std::string_view name) const { return locate(name) >= 0; }

std::expected<ZipArchive::Entry, std::string> ZipArchive::open_entry(std::string_view name,
                                                                    std::uint64_t cap) const {
  const long long index = locate(name);
  if (index < 0) return std::unexpected("the package has no part " + std::string(name));
  zip_file_t* file = zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr)
    return std::unexpected("the part " + std::string(name) + " cannot be read: " + zip_strerror(archive_.get()));
  Entry entry;
  entry.file_.reset(file);
  entry.name_ = name;
  entry.left_ = cap;
  return entry;
}

std::expected<std::size_t, std::string> ZipArchive::Entry::read(char* out, std::size_t size) {
  const zip_int64_t n = zip_fread(file_.get(), out, size);
  if (n < 0) return std::unexpected("the part " + name_ + " is damaged: " + zip_file_strerror(file_.get()));
  if (static_cast<std::uint64_t>(n) > left_) return std::unexpected("the part " + name_ + " is too large");
  left_ -= static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

std::expected<std::string, std::string> ZipArchive::read_all(std::string_view name, std::size_t limit) const {
  auto entry = open_entry(name);
  if (!entry) return std::unexpected(entry.error());
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    auto n = entry->read(buffer, sizeof buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (out.size() + *n > limit) return std::unexpected("the part " + std::string(name) + " is too large");
    out.append(buffer, *n);
  }
  return out;
}

}  // namespace spreadsheet
