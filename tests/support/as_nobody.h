// Runs the rest of a scope with the file-system identity of an unprivileged user on this thread only, so
// that permission tests mean the same when the suite runs as root (dropping fsuid from 0 also drops the
// capabilities that override file permissions).
#pragma once

#include <sys/fsuid.h>
#include <unistd.h>

namespace test_support {

class AsNobody {
 public:
  AsNobody() : was_root_(::geteuid() == 0) {
    if (was_root_) ::setfsuid(65534);
  }
  ~AsNobody() {
    if (was_root_) ::setfsuid(0);
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;

 private:
  bool was_root_;
};

}  // namespace test_support
