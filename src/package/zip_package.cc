#include "package/zip_package.h"

#include <zip.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

namespace package {

namespace {

std::string error_text(zip_error_t& error) {
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The earliest date a ZIP entry can carry, as the local time that libzip turns back into DOS fields.
std::time_t earliest_zip_time() {
  std::tm when{};
  when.tm_year = 80;
  when.tm_mon = 0;
  when.tm_mday = 1;
  when.tm_isdst = -1;
  return std::mktime(&when);
}

// Deflate cannot expand data more than about 1032 times, so a claimed size beyond that is a lie that
// must not decide how much memory is reserved.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

}  // namespace

void ZipPackage::Discard::operator()(zip* archive) const { zip_discard(archive); }

std::expected<ZipPackage, std::string> ZipPackage::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return std::unexpected(error_text(error));
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    return std::unexpected(error_text(error));
  }
  zip_error_fini(&error);
  ZipPackage out;
  out.archive_.reset(archive);
  out.source_size_ = bytes.size();
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > kMaxEntries)
    return std::unexpected("it holds more than " + std::to_string(kMaxEntries) + " entries");
  return out;
}

std::size_t ZipPackage::entry_count() const {
  return static_cast<std::size_t>(zip_get_num_entries(archive_.get(), 0));
}

std::string ZipPackage::raw_name(std::size_t index) const {
  const char* name = zip_get_name(archive_.get(), index, ZIP_FL_ENC_RAW);
  return name != nullptr ? name : "";
}

std::string ZipPackage::name(std::size_t index) const {
  const char* name = zip_get_name(archive_.get(), index, ZIP_FL_ENC_GUESS);
  return name != nullptr ? name : "";
}

std::optional<std::size_t> ZipPackage::find(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const zip_int64_t index = zip_name_locate(archive_.get(), std::string(name).c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

std::expected<std::optional<std::string>, ReadFailure> ZipPackage::read(std::string_view name,
                                                                        std::uint64_t cap) const {
  const auto index = find(name);
  if (!index) return std::optional<std::string>{};
  auto data = read_at(*index, cap);
  if (!data) return std::unexpected(std::move(data.error()));
  return std::optional<std::string>(std::move(*data));
}

std::expected<std::string, ReadFailure> ZipPackage::read_at(std::size_t index, std::uint64_t cap) const {
  zip_t* archive = archive_.get();
  const std::string label = name(index);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0)
    return std::unexpected(ReadFailure{ReadFailure::Stage::Open, label + ": " + zip_strerror(archive)});
  struct Close {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
  };
  std::unique_ptr<zip_file_t, Close> file(zip_fopen_index(archive, index, 0));
  if (!file) return std::unexpected(ReadFailure{ReadFailure::Stage::Open, label + ": " + zip_strerror(archive)});

  std::string out;
  if ((stat.valid & ZIP_STAT_SIZE) && (stat.valid & ZIP_STAT_COMP_SIZE))
    out.reserve(static_cast<std::size_t>(std::min({stat.size, cap, stat.comp_size * kMaxDeflateRatio + 65536})));
  const auto too_large = [&] {
    return ReadFailure{ReadFailure::Stage::Read,
                       "the part " + label + " inflates beyond " + std::to_string(cap >> 20) + " MiB"};
  };
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0)
      return std::unexpected(ReadFailure{ReadFailure::Stage::Read, label + ": " + zip_file_strerror(file.get())});
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > cap) return std::unexpected(too_large());
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

struct ZipWriter::State {
  zip_source_t* buffer = nullptr;  // kept alive past zip_close so its bytes can be read back
  zip_t* archive = nullptr;
  bool finished = false;

  ~State() {
    if (archive != nullptr) zip_discard(archive);
    if (buffer != nullptr) zip_source_free(buffer);
  }
  std::string failure() const { return zip_strerror(archive); }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

std::expected<ZipWriter, std::string> ZipWriter::create() {
  auto state = std::make_unique<State>();
  zip_error_t error;
  zip_error_init(&error);
  state->buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (state->buffer == nullptr) return std::unexpected(error_text(error));
  zip_source_keep(state->buffer);
  state->archive = zip_open_from_source(state->buffer, ZIP_TRUNCATE, &error);
  if (state->archive == nullptr) return std::unexpected(error_text(error));
  zip_error_fini(&error);
  return ZipWriter(std::move(state));
}

std::expected<void, std::string> ZipWriter::copy_raw(const ZipPackage& source, std::size_t index) {
  zip_t* in = source.archive_.get();
  zip_t* out = state_->archive;
  const char* name = zip_get_name(in, index, ZIP_FL_ENC_RAW);
  if (name == nullptr) return std::unexpected(std::string(zip_strerror(in)));
  zip_source_t* data = zip_source_zip(out, in, index, ZIP_FL_COMPRESSED, 0, -1);
  if (data == nullptr) return std::unexpected(state_->failure());
  const zip_int64_t added = zip_file_add(out, name, data, ZIP_FL_ENC_RAW);
  if (added < 0) {
    zip_source_free(data);
    return std::unexpected(state_->failure());
  }
  const auto at = static_cast<zip_uint64_t>(added);
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(in, index, 0, &system, &attributes) == 0 &&
      zip_file_set_external_attributes(out, at, 0, system, attributes) != 0)
    return std::unexpected(state_->failure());
  zip_uint32_t comment_length = 0;
  const char* comment = zip_file_get_comment(in, index, &comment_length, ZIP_FL_ENC_RAW);
  if (comment != nullptr && comment_length > 0 &&
      zip_file_set_comment(out, at, comment, static_cast<zip_uint16_t>(comment_length), 0) != 0)
    return std::unexpected(state_->failure());
  return {};
}

std::expected<void, std::string> ZipWriter::add(std::string_view name, std::string_view data) {
  zip_t* out = state_->archive;
  zip_source_t* source = zip_source_buffer(out, data.data(), data.size(), 0);
  if (source == nullptr) return std::unexpected(state_->failure());
  const zip_int64_t added = zip_file_add(out, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
  if (added < 0) {
    zip_source_free(source);
    return std::unexpected(state_->failure());
  }
  const auto at = static_cast<zip_uint64_t>(added);
  if (zip_set_file_compression(out, at, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_mtime(out, at, earliest_zip_time(), 0) != 0 ||
      zip_file_set_external_attributes(out, at, 0, ZIP_OPSYS_UNIX, (0100644u) << 16) != 0)
    return std::unexpected(state_->failure());
  return {};
}

std::expected<std::string, std::string> ZipWriter::finish() {
  if (state_->finished) return std::unexpected(std::string("the package was already written"));
  if (zip_close(state_->archive) != 0) return std::unexpected(state_->failure());
  state_->archive = nullptr;
  state_->finished = true;
  zip_source_t* buffer = state_->buffer;
  if (zip_source_open(buffer) != 0) return std::unexpected(std::string("the new package cannot be read back"));
  std::string out;
  zip_source_seek(buffer, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  if (size > 0) {
    out.resize(static_cast<std::size_t>(size));
    if (zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size)) != size) {
      zip_source_close(buffer);
      return std::unexpected(std::string("the new package cannot be read back"));
    }
  }
  zip_source_close(buffer);
  return out;
}

}  // namespace package
