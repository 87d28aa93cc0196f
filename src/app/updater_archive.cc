#include "app/updater_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/fd.h"

namespace app::updater {
namespace {

using platform::Fd;

constexpr std::size_t kBlock = 512;

util::Error io_failure(std::string_view what, int error) {
  return {util::kind_of_errno(error), "cannot install the update: " + std::string(what) + ": " + std::strerror(error)};
}

util::Error malformed(std::string_view why) {
  return {util::ErrorKind::invalid_argument,
          "the update archive is not a valid gzip-compressed tar archive: " + std::string(why)};
}

// The archive's bytes inflated on demand, gzip members one after another, never more than the limit.
class Inflater {
 public:
  Inflater(std::string_view input, std::uint64_t limit) : limit_(limit) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    ready_ = input.size() <= UINT32_MAX && inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Fills `out` completely; fails at the end of the data or on damage.
  util::Expected<void> read(char* out, std::size_t size) {
    if (!ready_) return std::unexpected(malformed("cannot read it"));
    total_ += size;
    if (total_ > limit_) {
      return std::unexpected(util::Error(
          util::ErrorKind::too_large, "the update archive unpacks to more than " + std::to_string(limit_) + " bytes"));
    }
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(size);
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0) return std::unexpected(malformed("it ends early"));
      int status = inflate(&stream_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        if (stream_.avail_in > 0 && inflateReset(&stream_) != Z_OK) return std::unexpected(malformed("damaged"));
        continue;
      }
      if (status != Z_OK) return std::unexpected(malformed(stream_.msg ? stream_.msg : "damaged"));
    }
    return {};
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
};

std::string field(const char* block, std::size_t offset, std::size_t size) {
  const char* start = block + offset;
  return std::string(start, strnlen(start, size));
}

std::optional<std::uint64_t> number_field(const char* block, std::size_t offset, std::size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(block + offset);
  if (bytes[0] & 0x80) {  // base-256, for sizes beyond the octal field
    std::uint64_t value = bytes[0] & 0x7f;
    for (std::size_t i = 1; i < size; ++i) {
      if (value >> 56) return std::nullopt;
      value = (value << 8) | bytes[i];
    }
    return value;
  }
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < size && bytes[i] == ' ') ++i;
  bool any = false;
  for (; i < size && bytes[i] >= '0' && bytes[i] <= '7'; ++i, any = true) {
    if (value >> 60) return std::nullopt;
    value = value * 8 + (bytes[i] - '0');
  }
  for (; i < size; ++i) {
    if (bytes[i] != ' ' && bytes[i] != 0) return std::nullopt;
  }
  return any ? std::optional(value) : std::nullopt;
}

bool checksum_holds(const char* block) {
  auto stored = number_field(block, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum == *stored;
}

// Splits an entry's name into folder components; none for the archive's own root ("./").
util::Expected<std::vector<std::string>> components_of(const std::string& name) {
  if (name.starts_with('/'))
    return util::fail(util::ErrorKind::invalid_argument,
                      "the update archive holds an entry with an absolute path: " + name);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..")
      return util::fail(util::ErrorKind::invalid_argument,
                        "the update archive holds an entry outside the program folder: " + name);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// A link's target, read from the folder that holds the link, must stay beneath the program folder when
// read as text. This is only the first look: a component of the target may itself be a link, which the
// text cannot show, so every link is followed through the finished tree as well (see `leads_outside`).
bool link_stays_inside(const std::vector<std::string>& link, const std::string& target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t depth = link.size() - 1;
  std::size_t start = 0;
  while (start <= target.size()) {
    auto end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    std::string_view part(target.data() + start, end - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// As many links as the system itself follows in one path before it gives up.
constexpr int kMostLinkHops = 40;

enum class Found { nothing, link, other, unknown };

std::string joined(const std::vector<std::string>& parts) {
  std::string path;
  for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
  return path;
}

// What lies at `parts` below the program folder; every folder on the way has been checked to be no link.
Found what_is_at(int root, const std::vector<std::string>& parts, std::string* target) {
  struct stat info {};
  if (::fstatat(root, joined(parts).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Found::nothing : Found::unknown;
  }
  if (!S_ISLNK(info.st_mode)) return Found::other;
  std::string text(PATH_MAX, '\0');
  ssize_t length = ::readlinkat(root, joined(parts).c_str(), text.data(), text.size());
  if (length < 0 || static_cast<std::size_t>(length) >= text.size()) return Found::unknown;
  text.resize(static_cast<std::size_t>(length));
  *target = std::move(text);
  return Found::link;
}

enum class Followed { inside, outside, circle };

// Follows `target` from the folder `at` the way the system resolves a path: ".." climbs, and a component
// that is a link is replaced by where that link leads, so `x -> d/b/..` climbs out when `d/b -> ..`.
// What does not exist yet is taken as a plain folder.
Followed follow(int root, std::vector<std::string>& at, std::string_view target, int& hops) {
  if (target.empty() || target.starts_with('/')) return Followed::outside;
  std::size_t start = 0;
  while (start <= target.size()) {
    auto end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string part(target.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return Followed::outside;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    std::string inner;
    switch (what_is_at(root, at, &inner)) {
      case Found::nothing:
      case Found::other: break;
      case Found::unknown: return Followed::outside;
      case Found::link:
        if (++hops > kMostLinkHops) return Followed::circle;
        at.pop_back();
        if (auto followed = follow(root, at, inner, hops); followed != Followed::inside) return followed;
        break;
    }
  }
  return Followed::inside;
}

// Why the link at `parts`, whose target is `target`, may not be installed; none when it leads inside.
std::optional<std::string> link_refusal(int root, const std::vector<std::string>& parts, const std::string& target,
                                        const std::string& name) {
  std::vector<std::string> at(parts.begin(), parts.end() - 1);
  int hops = 0;
  switch (follow(root, at, target, hops)) {
    case Followed::inside: return std::nullopt;
    case Followed::outside: return "the update archive holds a link that leads outside the program folder: " + name;
    case Followed::circle: return "the update archive holds links that lead in a circle: " + name;
  }
  return std::nullopt;
}

// Opens the folder that will hold the last component, creating missing folders; never follows a link.
util::Expected<Fd> open_parent(int root, const std::vector<std::string>& parts, const std::string& name) {
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(io_failure(name, errno));
    }
    Fd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return util::fail(util::ErrorKind::invalid_argument,
                          "the update archive holds an entry that lies behind a link or a file: " + name);
      }
      return std::unexpected(io_failure(name, errno));
    }
    current = std::move(next);
  }
  return current;
}

struct Entry {
  std::string name;
  std::string link;
  char type = '0';
  std::uint64_t size = 0;
  unsigned mode = 0644;
  std::optional<std::uint64_t> pax_size;  // an extended header's size, beyond what the header's field holds
};

// Applies the records of a pax extended header that concern us: the name, the link target and the size.
util::Expected<void> apply_pax(std::string_view records, Entry& next) {
  while (!records.empty()) {
    auto space = records.find(' ');
    if (space == std::string_view::npos) return std::unexpected(malformed("a damaged extended header"));
    std::uint64_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9' || length > records.size()) return std::unexpected(malformed("a damaged extended header"));
      length = length * 10 + (c - '0');
    }
    if (length <= space + 1 || length > records.size() || records[length - 1] != '\n') {
      return std::unexpected(malformed("a damaged extended header"));
    }
    std::string_view record = records.substr(space + 1, length - space - 2);
    auto equals = record.find('=');
    if (equals != std::string_view::npos) {
      auto key = record.substr(0, equals);
      auto value = record.substr(equals + 1);
      if (key == "path") next.name = value;
      if (key == "linkpath") next.link = value;
      if (key == "size") {
        std::uint64_t n = 0;
        for (char c : value) {
          if (c < '0' || c > '9' || n > (UINT64_MAX / 10 - 10)) return std::unexpected(malformed("a damaged size"));
          n = n * 10 + (c - '0');
        }
        next.pax_size = n;
      }
    }
    records.remove_prefix(length);
  }
  return {};
}

util::Expected<std::string> read_data(Inflater& in, std::uint64_t size) {
  if (size > (1u << 20)) return std::unexpected(malformed("an oversized header record"));
  std::string data((size + kBlock - 1) / kBlock * kBlock, '\0');
  if (auto read = in.read(data.data(), data.size()); !read) return std::unexpected(read.error());
  data.resize(size);
  return data;
}

util::Expected<void> write_file(Inflater& in, int folder, const std::string& leaf, const Entry& entry) {
  Fd file(::openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.mode));
  if (!file) {
    if (errno == EEXIST)
      return util::fail(util::ErrorKind::invalid_argument, "the update archive holds the entry twice: " + entry.name);
    return std::unexpected(io_failure(entry.name, errno));
  }
  std::array<char, 64 * kBlock> buffer;
  std::uint64_t left = (entry.size + kBlock - 1) / kBlock * kBlock;
  std::uint64_t data_left = entry.size;
  while (left > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    if (auto read = in.read(buffer.data(), chunk); !read) return read;
    std::size_t useful = static_cast<std::size_t>(std::min<std::uint64_t>(data_left, chunk));
    if (int error = platform::write_all(file.get(), std::string_view(buffer.data(), useful)); error != 0)
      return std::unexpected(io_failure(entry.name, error));
    left -= chunk;
    data_left -= useful;
  }
  // Creation masks the mode with the umask; the archive's execute bits must survive it.
  if (::fchmod(file.get(), entry.mode) != 0 || ::fsync(file.get()) != 0) {
    return std::unexpected(io_failure(entry.name, errno));
  }
  return {};
}

// A link as unpacked: where it is, where it leads, and its name in the archive.
struct Link {
  std::vector<std::string> parts;
  std::string target;
  std::string name;
};

util::Expected<void> place(Inflater& in, int root, const Entry& entry, std::vector<Link>& links) {
  auto parts = components_of(entry.name);
  if (!parts) return std::unexpected(parts.error());
  bool file = entry.type == '0' || entry.type == '\0' || entry.type == '7';
  if (parts->empty()) {
    if (entry.type == '5') return {};
    return util::fail(util::ErrorKind::invalid_argument, "the update archive holds an entry without a name");
  }
  auto folder = open_parent(root, *parts, entry.name);
  if (!folder) return std::unexpected(folder.error());
  const std::string& leaf = parts->back();
  if (file) return write_file(in, folder->get(), leaf, entry);
  if (entry.size > 0) return std::unexpected(malformed("a non-file entry with data"));
  switch (entry.type) {
    case '5':
      if (::mkdirat(folder->get(), leaf.c_str(), 0755) != 0) {
        if (errno != EEXIST) return std::unexpected(io_failure(entry.name, errno));
        // A folder entry may repeat a folder, never turn a link or a file into one.
        struct stat info {};
        if (::fstatat(folder->get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
          return util::fail(util::ErrorKind::invalid_argument,
                            "the update archive holds the entry twice: " + entry.name);
        }
      }
      return {};
    case '2':
      if (!link_stays_inside(*parts, entry.link)) {
        return util::fail(util::ErrorKind::invalid_argument,
                          "the update archive holds a link that leads outside the program folder: " + entry.name);
      }
      if (::symlinkat(entry.link.c_str(), folder->get(), leaf.c_str()) != 0) {
        if (errno == EEXIST)
          return util::fail(util::ErrorKind::invalid_argument,
                            "the update archive holds the entry twice: " + entry.name);
        return std::unexpected(io_failure(entry.name, errno));
      }
      links.push_back(Link{std::move(*parts), entry.link, entry.name});
      return {};
    case '1':
      return util::fail(util::ErrorKind::invalid_argument,
                        "the update archive holds a hard link, which is not installed: " + entry.name);
    case '3':
    case '4':
    case '6':
      return util::fail(util::ErrorKind::invalid_argument,
                        "the update archive holds a device file or a pipe: " + entry.name);
    default:
      return util::fail(util::ErrorKind::invalid_argument,
                        "the update archive holds an entry of an unknown kind: " + entry.name);
  }
}

// Unpacks every entry beneath `root`, noting the links it makes.
util::Expected<void> unpack_entries(Inflater& in, int root, const UnpackLimits& limits, std::vector<Link>& links) {
  std::array<char, kBlock> block;
  Entry next;  // what extended headers say of the entry that follows them
  for (std::uint64_t entries = 0;; ++entries) {
    if (entries > limits.max_entries)
      return std::unexpected(util::Error(util::ErrorKind::too_large, "the update archive holds too many entries"));
    if (auto read = in.read(block.data(), kBlock); !read) return read;
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == 0; })) return {};
    if (!checksum_holds(block.data())) return std::unexpected(malformed("a damaged header"));
    auto size = number_field(block.data(), 124, 12);
    if (!size) return std::unexpected(malformed("a damaged size"));
    char type = block[156];
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      auto data = read_data(in, *size);
      if (!data) return std::unexpected(data.error());
      if (type == 'L') next.name = data->substr(0, data->find('\0'));
      if (type == 'K') next.link = data->substr(0, data->find('\0'));
      if (type == 'x') {
        if (auto applied = apply_pax(*data, next); !applied) return applied;
      }
      continue;
    }
    Entry entry;
    entry.type = type;
    entry.size = next.pax_size ? *next.pax_size : *size;
    entry.mode = static_cast<unsigned>(number_field(block.data(), 100, 8).value_or(0644)) & 0755;
    entry.name = next.name;
    entry.link = next.link;
    if (entry.name.empty()) {
      std::string prefix = std::memcmp(block.data() + 257, "ustar", 5) == 0 ? field(block.data(), 345, 155) : "";
      entry.name = (prefix.empty() ? "" : prefix + "/") + field(block.data(), 0, 100);
    }
    if (entry.link.empty()) entry.link = field(block.data(), 157, 100);
    next = Entry{};
    if (auto placed = place(in, root, entry, links); !placed) return placed;
  }
}

}  // namespace

util::Expected<void> unpack_tar_gz(std::string_view archive, const std::filesystem::path& into,
                                   const UnpackLimits& limits) {
  Fd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(io_failure(into.string(), errno));
  Inflater in(archive, limits.max_unpacked_bytes);
  std::vector<Link> links;
  if (auto unpacked = unpack_entries(in, root.get(), limits, links); !unpacked) return unpacked;
  // Only the whole tree shows where a link leads: an entry later in the archive may turn a component of
  // its target into a link.
  for (const auto& link : links) {
    if (auto refused = link_refusal(root.get(), link.parts, link.target, link.name))
      return util::fail(util::ErrorKind::invalid_argument, *refused);
  }
  return {};
}

util::Expected<void> install_archive(std::string_view archive, const std::filesystem::path& installed,
                                     const UnpackLimits& limits) {
  struct stat info {};
  if (::stat(installed.c_str(), &info) != 0) return std::unexpected(io_failure(installed.string(), errno));
  std::string staging = (installed.parent_path() / ("." + installed.filename().string() + ".update-XXXXXX")).string();
  if (!::mkdtemp(staging.data())) return std::unexpected(io_failure(staging, errno));
  auto discard = [&staging] {
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
  };
  if (auto unpacked = unpack_tar_gz(archive, staging, limits); !unpacked) {
    discard();
    return unpacked;
  }
  if (::chmod(staging.c_str(), info.st_mode & 07777) != 0) {
    int error = errno;
    discard();
    return std::unexpected(io_failure(installed.string(), error));
  }
  // One rename swaps the two folders: the installed program is either the old one or the new one whole.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
    int error = errno;
    discard();
    return std::unexpected(io_failure(installed.string(), error));
  }
  discard();  // now the previous program
  return {};
}

}  // namespace app::updater
