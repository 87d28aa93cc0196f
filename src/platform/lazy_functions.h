// A C library that the program calls without linking it, so that it is loaded with its first call rather
// than at start: the program defines each of the library's functions itself, as a jump through a slot. A
// slot starts at a function of the very signature of the one it stands for, which loads the library
// through platform::modules, finds the function, keeps its address in the slot for every later call, and
// calls it with the arguments untouched. The calling code stays as it is.
//
// A variadic function of two fixed arguments is forwarded with one more machine word, which is what each
// one used this way takes (libcurl's option setters and getters: a long, a curl_off_t or a pointer).
//
// Use: DALMET_LAZY_FUNCTION(file_constant, function) once per function, in one source file that includes
// the library's header; `file_constant` is an inline constexpr std::string_view naming the library as
// platform::modules::library takes it (a file of the program's folder) or an absolute path.
#pragma once

#include <cstdarg>
#include <string_view>
#include <type_traits>
#include <utility>

namespace platform::lazy_functions {

// The address of `name` in the library, kept in `slot`. A library that cannot be loaded here ends the
// process with the loader's sentence: callers that can fail gracefully load the library first.
void* resolve(std::string_view library, void** slot, const char* name);

template <const std::string_view& Library, class Function>
struct FirstCall;

template <const std::string_view& Library, class R, class... Arguments>
struct FirstCall<Library, R (*)(Arguments...)> {
  template <void** Slot, const char* Name>
  static R call(Arguments... arguments) {
    return reinterpret_cast<R (*)(Arguments...)>(resolve(Library, Slot, Name))(arguments...);
  }
};

// The second fixed argument is taken as the type it is passed as (an enumeration as its integer): va_start
// is defined only after a parameter of such a type, and the jump through the slot passes it unchanged.
template <const std::string_view& Library, class R, class First, class Second>
struct FirstCall<Library, R (*)(First, Second, ...)> {
  using PassedSecond = decltype(+std::declval<Second>());
  static_assert(!std::is_floating_point_v<Second>, "a float is passed as a double");

  template <void** Slot, const char* Name>
  static R call(First first, PassedSecond second, ...) {
    va_list rest;
    va_start(rest, second);
    void* word = va_arg(rest, void*);
    va_end(rest);
    return reinterpret_cast<R (*)(First, Second, ...)>(resolve(Library, Slot, Name))(first, static_cast<Second>(second),
                                                                                     word);
  }
};

}  // namespace platform::lazy_functions

#define DALMET_LAZY_FUNCTION(library, name)                                                                    \
  extern "C" [[gnu::visibility("hidden")]] void* dalmet_lazy_slot_##name;                                      \
  namespace platform::lazy_functions::names {                                                                  \
  inline constexpr char name[] = #name;                                                                        \
  }                                                                                                            \
  [[gnu::used]] void* dalmet_lazy_slot_##name =                                                                \
      reinterpret_cast<void*>(&platform::lazy_functions::FirstCall<library, decltype(&::name)>::template call< \
                              &dalmet_lazy_slot_##name, platform::lazy_functions::names::name>);               \
  asm(".pushsection .text\n"                                                                                   \
      ".globl " #name "\n"                                                                                     \
      ".type " #name ", @function\n" #name ":\n"                                                               \
      "\tjmp *dalmet_lazy_slot_" #name "(%rip)\n"                                                              \
      ".size " #name ", .-" #name "\n"                                                                         \
      ".popsection\n");
