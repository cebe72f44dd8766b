#pragma once
// A temporary directory tree for tests, removed afterwards. Paths are given
// relative to its canonical base directory; each helper returns the full path.
//
//   TempTree tree;
//   auto notes = tree.file("r/notes.txt", "hello");
//   tree.link("r/link", notes);            // target text as given
//   EXPECT_TRUE(tree.exists("r/link"));

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace palix::testing {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "palix-tree-XXXXXX").string();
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

  /// A directory and its missing parents.
  std::string dir(std::string_view relative) const {
    std::string full = path(relative);
    std::filesystem::create_directories(full);
    return full;
  }
  /// Writes `content` to `relative`, creating parent directories.
  std::string file(std::string_view relative, std::string_view content = "x") const {
    std::string full = path(relative);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return full;
  }
  /// A link at `relative` whose target text is `target` as given (absolute or
  /// relative); parent directories are created.
  std::string link(std::string_view relative, std::string_view target) const {
    std::string full = path(relative);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::filesystem::create_symlink(std::string(target), full);
    return full;
  }
  std::string fifo(std::string_view relative) const {
    std::string full = path(relative);
    if (::mkfifo(full.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    return full;
  }
  /// True when anything, a dangling link included, exists at `relative`.
  bool exists(std::string_view relative) const {
    struct stat st;
    return ::lstat(path(relative).c_str(), &st) == 0;
  }

 private:
  std::string base_;
};

}  // namespace palix::testing
