#include "util/error.h"

#include <cstring>

namespace util {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::not_found: return "not found";
    case ErrorKind::denied: return "denied";
    case ErrorKind::invalid_argument: return "invalid argument";
    case ErrorKind::too_large: return "too large";
    case ErrorKind::io: return "I/O";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::cancelled: return "cancelled";
  }
  return "I/O";
}

ErrorKind kind_of_errno(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR: return ErrorKind::not_found;
    case EACCES:
    case EPERM:
    case ELOOP:
    case EXDEV: return ErrorKind::denied;
    case EINVAL:
    case ENAMETOOLONG: return ErrorKind::invalid_argument;
    case EFBIG:
    case E2BIG: return ErrorKind::too_large;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOSPC:
    case EAGAIN: return ErrorKind::unavailable;
    case ECANCELED:
    case EINTR:
    case ETIMEDOUT: return ErrorKind::cancelled;
    default: return ErrorKind::io;
  }
}

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

Error Error::from_errno(int error_number, std::string_view lead_in) {
  return Error(kind_of_errno(error_number), std::string(lead_in) + os_error_text(error_number));
}

}  // namespace util
