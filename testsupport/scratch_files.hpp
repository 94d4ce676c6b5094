// Files a test program writes: one scratch directory per process under
// GoogleTest's temporary directory, removed when the program ends, and whole
// files read and written as bytes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace tarsel::testing {

inline const std::filesystem::path& scratch_root() {
  static const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("tarsel_scratch_" + std::to_string(::getpid()));
  return dir;
}

class ScratchRootCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(scratch_root(), ec);
  }
};
[[maybe_unused]] inline ::testing::Environment* const kScratchRootCleanup =
    ::testing::AddGlobalTestEnvironment(new ScratchRootCleanup);

// A path for name inside the scratch directory, which is made on first use.
inline std::string temp_path(const std::string& name) {
  std::filesystem::create_directories(scratch_root());
  return (scratch_root() / name).string();
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace tarsel::testing
