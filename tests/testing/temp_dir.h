// A real temporary directory for a test, removed with everything in it at the end of its scope.
#pragma once

#include <filesystem>
#include <string>

namespace tavik::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // path() / name, as text.
  [[nodiscard]] std::string Join(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path` (creating parent directories); fails the test on error.
void WriteFile(const std::filesystem::path& path, const std::string& content);
// Reads the whole file; empty when it does not exist.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace tavik::testing
