/*
 * Loads shared libraries on demand and looks up functions in them. A plain file name is resolved
 * through a descriptor held on the running executable's folder, an absolute path goes straight to
 * the loader, and both kinds of handle land in one table. That table, the descriptor and the error
 * of a failed hold sit in a single process-wide object behind one mutex. The lazy resolver at the
 * end chains the library and symbol steps, and ends the process when either fails.
 */
#include "platform/modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/fd.h"
#include "util/thread_annotations.h"

namespace platform::modules {
namespace {

struct ProgramFolder {
  util::Mutex mutex;
  Fd fd GUARDED_BY(mutex);
  std::string path GUARDED_BY(mutex);  // for sentences only; loading goes through the descriptor
  util::Error error GUARDED_BY(mutex);
  bool tried GUARDED_BY(mutex) = false;
  std::map<std::string, void*, std::less<>> loaded GUARDED_BY(mutex);
};

ProgramFolder& folder() {
  static ProgramFolder instance;
  return instance;
}

bool hold(ProgramFolder& f) REQUIRES(f.mutex) {
  // The first attempt decides for good: a failure is kept in `error` and handed to every later
  // caller without another try.
  if (f.tried) return static_cast<bool>(f.fd);
  f.tried = true;
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !program.is_absolute()) {
    f.error = util::Error(util::ErrorKind::unavailable,
                          "cannot find the program's folder: " + (error ? error.message() : program.string()));
    return false;
  }
  f.path = program.parent_path().string();
  // O_PATH gives a descriptor that serves only as a starting point for lookups, so the folder
  // itself need not be readable; O_CLOEXEC keeps it out of programs started with exec.
  f.fd = Fd(::open(f.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!f.fd)
    f.error = util::Error(util::kind_of_errno(errno),
                          "cannot open the program's folder " + f.path + ": " + std::strerror(errno));
  return static_cast<bool>(f.fd);
}

}  // namespace

util::Expected<void> hold_program_folder() {
  auto& f = folder();
  util::Lock lock(f.mutex);
  if (!hold(f)) return std::unexpected(f.error);
  return {};
}

util::Expected<void*> library(std::string_view file_name) {
  auto& f = folder();
  util::Lock lock(f.mutex);
  // Only successful loads are entered here, so a library that failed to load is tried again on the
  // next call.
  if (auto known = f.loaded.find(file_name); known != f.loaded.end()) return known->second;
  if (file_name.starts_with('/')) {
    const std::string path(file_name);
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      return util::fail(util::ErrorKind::unavailable, "cannot load " + path + ": " + (why ? why : "unknown reason"));
    }
    f.loaded.emplace(path, handle);
    return handle;
  }
  // A name such as "../x.so" would lead out of the held folder, so anything but a single path
  // component is refused.
  if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." || file_name == "..") {
    return util::fail(util::ErrorKind::invalid_argument, "not a library's file name: " + std::string(file_name));
  }
  if (!hold(f)) return std::unexpected(f.error);
  // The name goes through the held descriptor: the file is looked up in this program's folder and nowhere
  // else, whatever became of the folder's path since.
  const std::string name(file_name);
  // Asked before loading because dlopen reports only text, while errno tells a missing file from
  // an unreadable one.
  if (::faccessat(f.fd.get(), name.c_str(), R_OK, 0) != 0) {
    if (errno == ENOENT) {
      return util::fail(util::ErrorKind::unavailable,
                        name + " is missing from the program's folder (" + f.path + "); install Dalmet again");
    }
    return util::fail(util::kind_of_errno(errno),
                      "cannot read " + name + " in the program's folder (" + f.path + "): " + std::strerror(errno));
  }
  // With descriptor 5 and libx.so this is /proc/self/fd/5/libx.so; the slashes make dlopen take it
  // as a path instead of searching for the name.
  const std::string path = "/proc/self/fd/" + std::to_string(f.fd.get()) + "/" + name;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return util::fail(util::ErrorKind::unavailable, "cannot load " + name + " from the program's folder (" + f.path +
                                                        "): " + (why ? why : "unknown reason"));
  }
  f.loaded.emplace(name, handle);
  return handle;
}

util::Expected<void*> symbol(void* library, std::string_view file_name, const char* symbol) {
  // dlerror's state is per thread; clear what an earlier call left.
  ::dlerror();
  void* address = ::dlsym(library, symbol);
  if (!address) {
    return util::fail(util::ErrorKind::unavailable,
                      std::string(file_name) + " has no " + symbol + "; install Dalmet again");
  }
  return address;
}

}  // namespace platform::modules

namespace platform::lazy_functions {

void* resolve(std::string_view library, void** slot, const char* name) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "dalmet: %s\n", why.c_str());
    std::abort();
  };
  auto opened = modules::library(library);
  if (!opened) fail(opened.error().sentence);
  auto address = modules::symbol(*opened, library, name);
  if (!address) fail(address.error().sentence);
  // Threads racing on one slot store the same address, since they share one library handle;
  // release order pairs with an acquire load of the slot.
  __atomic_store_n(slot, *address, __ATOMIC_RELEASE);
  return *address;
}

}  // namespace platform::lazy_functions
