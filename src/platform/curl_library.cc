// libcurl, taken from where the build found it when the program first sends or fetches something (an
// upload, the update feed): it brings some thirty libraries of its own, and neither the window nor the first
// commands need them. The functions below are all the program calls; a new one is added here.
#include "platform/curl_library.h"

#include <curl/curl.h>

#include <string_view>

#include "platform/lazy_functions.h"
#include "platform/modules.h"

namespace {
constexpr std::string_view kCurlLibrary = DALMET_CURL_LIBRARY;
}

DALMET_LAZY_FUNCTION(kCurlLibrary, curl_global_init)
DALMET_LAZY_FUNCTION(kCurlLibrary, curl_easy_init)
DALMET_LAZY_FUNCTION(kCurlLibrary, curl_easy_setopt)
DALMET_LAZY_FUNCTION(kCurlLibrary, curl_easy_getinfo)
DALMET_LAZY_FUNCTION(kCurlLibrary, curl_easy_perform)
DALMET_LAZY_FUNCTION(kCurlLibrary, curl_easy_strerror)
DALMET_LAZY_FUNCTION(kCurlLibrary, curl_easy_reset)
DALMET_LAZY_FUNCTION(kCurlLibrary, curl_easy_cleanup)
DALMET_LAZY_FUNCTION(kCurlLibrary, curl_slist_append)
DALMET_LAZY_FUNCTION(kCurlLibrary, curl_slist_free_all)

namespace platform::curl_library {

util::Expected<void> load() {
  auto opened = modules::library(kCurlLibrary);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

}  // namespace platform::curl_library
