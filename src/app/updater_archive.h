// Installs a new program from a gzip-compressed tar archive of the program's folder. The archive is
// unpacked into a fresh folder beside the installed one and swapped into place with one rename, so any
// failure leaves the installed program as it was. Only plain files, folders and links that stay inside
// the folder are unpacked: absolute names, "..", links that lead outside (followed through the links
// they pass, as the system would follow them), links in a circle, hard links, device files and an entry
// that turns a link or a file into a folder refuse the whole archive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace app::updater {

struct UnpackLimits {
  std::uint64_t max_unpacked_bytes = 4ull << 30;
  std::uint64_t max_entries = 200'000;
};

// Unpacks `archive` into the empty folder `into` (an open descriptor's path is not trusted: every entry is
// created beneath the folder without following links).
util::Expected<void> unpack_tar_gz(std::string_view archive, const std::filesystem::path& into,
                                   const UnpackLimits& limits = {});

// Replaces the folder `installed` with the archive's content.
util::Expected<void> install_archive(std::string_view archive, const std::filesystem::path& installed,
                                     const UnpackLimits& limits = {});

}  // namespace app::updater
