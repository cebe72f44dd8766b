/*
 * Creates a uniquely named scratch directory under the system temporary directory when constructed
 * and removes the whole tree when destroyed, so each test works in its own root. The helpers join
 * a relative path onto that root, then create a file, directory, symbolic link or FIFO there and
 * return the full path. Copying is deleted, so only one object ever removes a given tree.
 */
#pragma once
// A scratch directory tree for filesystem tests, removed afterwards.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace palix::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "palix-fs-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer that
    // tmpl.data() gives.
    char* made = ::mkdtemp(tmpl.data());
    if (!made) std::abort();
    // Resolving the root through canonical makes the returned paths match the resolved form other
    // code sees when the temporary directory is reached through a link.
    root_ = std::filesystem::canonical(made).string();
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

  /// Writes `content` to `relative`, creating parent directories.
  std::string write(std::string_view relative, std::string_view content) const {
    std::string full = path(relative);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return full;
  }
  std::string mkdir(std::string_view relative) const {
    std::string full = path(relative);
    std::filesystem::create_directories(full);
    return full;
  }
  std::string symlink(std::string_view target, std::string_view relative) const {
    std::string full = path(relative);
    std::filesystem::create_symlink(std::string(target), full);
    return full;
  }
  std::string fifo(std::string_view relative) const {
    std::string full = path(relative);
    if (::mkfifo(full.c_str(), 0600) != 0) std::abort();
    return full;
  }

 private:
  std::string root_;
};

}  // namespace palix::testing
