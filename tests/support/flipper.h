// Turns a name over and over between a file and a link that leads elsewhere, on a thread of its own,
// for tests of what must hold while the file system changes under an operation. The flips are bounded,
// and once the flipper goes the name is a plain file again.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace test_support {

class Flipper {
 public:
  // `name` becomes in turn a file holding `content` and a link to `elsewhere`, each put in place whole.
  Flipper(std::filesystem::path name, std::filesystem::path elsewhere, std::string content)
      : name_(std::move(name)), content_(std::move(content)) {
    thread_ = std::thread([this, elsewhere = std::move(elsewhere)] {
      auto next = name_;
      next += ".next";
      for (int i = 0; !done_ && i < kMostFlips; ++i) {
        if (i % 2) {
          std::ofstream(next) << content_;
        } else {
          std::filesystem::create_symlink(elsewhere, next);
        }
        std::filesystem::rename(next, name_);
      }
    });
  }
  ~Flipper() {
    done_ = true;
    thread_.join();
    std::filesystem::remove(name_);
    std::ofstream(name_) << content_;
  }
  Flipper(const Flipper&) = delete;
  Flipper& operator=(const Flipper&) = delete;

 private:
  static constexpr int kMostFlips = 200000;
  std::filesystem::path name_;
  std::string content_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

}  // namespace test_support
