#include "local_data/duckdb_library.h"

#include <cstdio>
#include <cstdlib>

#include "duckdb.h"
#include "platform/modules.h"

namespace local_data::duckdb_library {
namespace {

std::expected<void*, std::string> library() { return platform::modules::library(kFileName); }

[[noreturn]] void cannot(const std::string& why) {
  std::fprintf(stderr, "dalmet: %s\n", why.c_str());
  std::abort();
}

// The address of `name` in DuckDB's library, kept in `slot` so that later calls jump straight there.
void* resolve(void** slot, const char* name) {
  auto opened = library();
  if (!opened) cannot(opened.error());
  auto address = platform::modules::symbol(*opened, kFileName, name);
  if (!address) cannot(address.error());
  __atomic_store_n(slot, *address, __ATOMIC_RELEASE);
  return *address;
}

template <class Function>
struct FirstCall;

// Each slot starts out at this function, of the very signature of the function it stands for, so the
// arguments pass through untouched.
template <class R, class... Arguments>
struct FirstCall<R (*)(Arguments...)> {
  template <void** Slot, const char* Name>
  static R call(Arguments... arguments) {
    return reinterpret_cast<R (*)(Arguments...)>(resolve(Slot, Name))(arguments...);
  }
};

}  // namespace

std::expected<void, std::string> load() {
  auto opened = library();
  if (!opened) return std::unexpected(opened.error());
  return {};
}

}  // namespace local_data::duckdb_library

// One slot and one jump per function of DuckDB's C API; the names come from duckdb.h at configure time.
#define DALMET_DUCKDB_FUNCTION(name)                                                                           \
  extern "C" [[gnu::visibility("hidden")]] void* dalmet_duckdb_slot_##name;                                       \
  namespace local_data::duckdb_library {                                                                       \
  namespace {                                                                                                  \
  constexpr char kName_##name[] = #name;                                                                       \
  }                                                                                                            \
  }                                                                                                            \
  [[gnu::used]] void* dalmet_duckdb_slot_##name = reinterpret_cast<void*>(                                                 \
      &local_data::duckdb_library::FirstCall<decltype(&::name)>::call<&dalmet_duckdb_slot_##name,              \
                                                                      local_data::duckdb_library::kName_##name>); \
  asm(".pushsection .text\n"                                                                                   \
      ".globl " #name "\n"                                                                                     \
      ".type " #name ", @function\n" #name ":\n"                                                               \
      "\tjmp *dalmet_duckdb_slot_" #name "(%rip)\n"                                                            \
      ".size " #name ", .-" #name "\n"                                                                         \
      ".popsection\n");
#include "duckdb_functions.inc"
