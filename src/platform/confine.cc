#include "platform/confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/fd.h"

namespace platform::confine {
namespace {

// The kernel's access rights, by the version that brought them; the system headers may predate some.
constexpr std::uint64_t kExecute = 1ull << 0;
constexpr std::uint64_t kReadFile = 1ull << 2;
constexpr std::uint64_t kReadDir = 1ull << 3;
constexpr std::uint64_t kRightsOfVersion1 = (1ull << 13) - 1;
constexpr std::uint64_t kRefer = 1ull << 13;     // version 2
constexpr std::uint64_t kTruncate = 1ull << 14;  // version 3
constexpr std::uint64_t kIoctlDev = 1ull << 15;  // version 5

long version() { return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION); }

std::uint64_t rights_known(long abi) {
  std::uint64_t rights = kRightsOfVersion1;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

// What libraries read to size themselves; none of it is the user's.
constexpr const char* kSystemFiles[] = {"/proc/self/cgroup",       "/proc/stat",     "/sys/fs/cgroup",
                                        "/sys/devices/system/cpu", "/etc/localtime", "/usr/share/zoneinfo"};

bool is_directory(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

// Rights that only make sense on a directory are refused by the kernel on a file.
constexpr std::uint64_t kFileRights = kExecute | (1ull << 1) | kReadFile | kTruncate | kIoctlDev;

int add_rule(int ruleset, int fd, std::uint64_t rights) {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = is_directory(fd) ? rights : rights & kFileRights;
  rule.parent_fd = fd;
  if (rule.allowed_access == 0) return 0;
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0 ? 0 : errno;
}

}  // namespace

bool available() { return version() >= 1; }

util::Expected<void> thread_to(std::span<const int> readable, std::span<const int> writable) {
  const auto refused = [](int error) {
    return std::unexpected(util::Error::from_errno(error, "cannot confine the thread: "));
  };
  const long abi = version();
  if (abi < 1) return refused(errno);
  const std::uint64_t handled = rights_known(abi);
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = handled;
  platform::Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
  if (!ruleset) return refused(errno);

  for (int fd : readable) {
    if (int error = add_rule(ruleset.get(), fd, kReadFile | kReadDir)) return refused(error);
  }
  for (int fd : writable) {
    if (int error = add_rule(ruleset.get(), fd, handled & ~kExecute)) return refused(error);
  }
  for (const char* path : kSystemFiles) {
    platform::Fd system(::open(path, O_PATH | O_CLOEXEC));
    if (system) (void)add_rule(ruleset.get(), system.get(), kReadFile | kReadDir);
  }
  // The kernel confines only a thread that can gain no privileges later; this too holds for the thread
  // and the threads it starts, not for the rest of the process.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return refused(errno);
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return refused(errno);
  return {};
}

}  // namespace platform::confine
