// A fresh directory for the files one test writes: named after the process
// and the running test, emptied when made and removed with the object.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tarsel::testing {

class PerTestScratchDir {
 public:
  explicit PerTestScratchDir(const std::string& prefix)
      : path_(std::filesystem::temp_directory_path() /
              (prefix + "-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  PerTestScratchDir(const PerTestScratchDir&) = delete;
  PerTestScratchDir& operator=(const PerTestScratchDir&) = delete;
  ~PerTestScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarsel::testing
