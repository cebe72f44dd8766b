#pragma once
// A temporary directory tree for path tests, removed afterwards. Paths are
// given relative to the canonical base directory.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace palix::testing {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "palix-paths-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    base_ = std::filesystem::canonical(pattern).string();
  }
  ~TempTree() {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& base() const { return base_; }
  std::string path(std::string_view relative) const { return base_ + "/" + std::string(relative); }

  void dir(std::string_view relative) const { std::filesystem::create_directories(path(relative)); }
  void file(std::string_view relative, std::string_view content = "x") const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    std::ofstream(path(relative)) << content;
  }
  /// A link at `relative` whose target text is `target` as given (absolute or relative).
  void link(std::string_view relative, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    std::filesystem::create_symlink(target, path(relative));
  }
  bool exists(std::string_view relative) const {
    struct stat st;
    return ::lstat(path(relative).c_str(), &st) == 0;
  }

 private:
  std::string base_;
};

}  // namespace palix::testing
