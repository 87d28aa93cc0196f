/*
 * Performs a single blocking GET through libcurl's easy interface and returns the status, reason
 * phrase and body of the final answer. While curl_easy_perform runs, curl hands header lines and
 * body pieces to two callbacks, which share one Transfer on the caller's stack. The body callback
 * can stop the transfer, and the flag it leaves behind decides which error the caller sees. An
 * HTTP error status still counts as an answer here, so callers have to look at the status
 * themselves.
 */
#include "app/updater_http.h"

#include <curl/curl.h>

#include <memory>

#include "platform/curl_library.h"
#include "platform/curl_sockets.h"

namespace app::updater {
namespace {

struct Transfer {
  HttpAnswer answer;
  std::uint64_t max_body = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  // Checked before appending, so the body never grows past the cap: with a cap of 10 and 8 bytes
  // held, a piece of 3 is refused whole.
  if (transfer->answer.body.size() + bytes > transfer->max_body) {
    transfer->too_large = true;
    return 0;  // ends the transfer
  }
  transfer->answer.body.append(data, bytes);
  return bytes;
}

// Keeps the reason phrase of the last status line (a redirect's is replaced by the final answer's).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    auto first = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the spaces at 8 and 12 are found, so the reason starts at 13. A
    // line without a second space gives an empty reason.
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    std::string_view reason = second == std::string_view::npos ? std::string_view() : line.substr(second + 1);
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
    transfer->answer.reason = std::string(reason);
  }
  // Any other count would make curl abort the transfer.
  return size * count;
}

}  // namespace

util::Expected<HttpAnswer> http_get(const HttpClient& client, const std::string& url, const std::string& accept,
                                    const HttpLimits& limits) {
  if (auto loaded = platform::curl_library::load(); !loaded) return std::unexpected(loaded.error());
  // The static runs the global setup once per process, even with several threads calling; a
  // failure is remembered and refuses later requests too.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return util::fail(util::ErrorKind::unavailable, "the HTTP client cannot start");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return util::fail(util::ErrorKind::unavailable, "the HTTP client cannot start");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, ("Accept: " + accept).c_str()), &curl_slist_free_all);

  Transfer transfer;
  transfer.max_body = limits.max_body;
  char error[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  platform::close_curl_sockets_on_exec(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects have their own protocol list; this one makes a redirect to plain http fail.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (client.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, client.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, client.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  // Counted in seconds, unlike the two millisecond timeouts above.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  CURLcode code = curl_easy_perform(c);
  // Tested before the curl code, because curl reports the stopped transfer only as a general write
  // error.
  if (transfer.too_large) {
    return util::fail(util::ErrorKind::too_large,
                      "the answer from " + url + " is larger than " + std::to_string(limits.max_body) + " bytes");
  }
  if (code != CURLE_OK) {
    std::string detail = *error ? error : curl_easy_strerror(code);
    return util::fail(util::ErrorKind::io, "error sending request for url (" + url + "): " + detail);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
  // A member is not moved implicitly on return; the explicit move avoids copying the body.
  return std::move(transfer.answer);
}

}  // namespace app::updater
