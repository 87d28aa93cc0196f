// libcurl opens its connections without close-on-exec; a handle given this opens them close-on-exec from
// the start, so that no program started meanwhile holds them. For every easy handle the program makes.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

namespace platform {

inline curl_socket_t open_curl_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

inline void close_curl_sockets_on_exec(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_curl_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, nullptr);
}

}  // namespace platform
