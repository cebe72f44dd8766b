#include "files/atomic_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/crypto.h"
#include "common/fd_io.h"
#include "common/text.h"
#include "platform/platform_fs.h"
#include "security/safe_open.h"

namespace palix::files {

namespace {

std::atomic<StepHook> step_hook{nullptr};

std::string_view name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

// The directory of `path`, opened for *at calls and fsync without following
// any link on the way.
Result<UniqueFd> open_parent(const std::string& path) {
  std::string parent = parent_of(path);
  if (parent.empty()) return fail("patch target has no parent directory");
  return security::open_directory(parent);
}

Result<void> sync_dir(int dir) {
  if (int err = platform_fs::full_sync(dir); err != 0) return fail_os(err);
  return {};
}

int unlink_at(int dir, std::string_view name) {
  std::string text(name);
  return ::unlinkat(dir, text.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || path == "/") return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string temp_path_for(const std::string& target) {
  std::string_view name = name_of(target);
  std::string shown = !name.empty() && text::is_valid_utf8(name) ? std::string(name) : std::string("file");
  std::string parent = parent_of(target);
  return fmt::format("{}/.{}.corvane-{}.tmp", parent == "/" ? "" : parent, shown, crypto::uuid_v4());
}

std::string backup_path_for(const std::string& target) {
  std::string parent = parent_of(target);
  return fmt::format("{}/.corvane-{}.bak", parent == "/" ? "" : parent, crypto::uuid_v4());
}

void set_step_hook(StepHook hook) { step_hook.store(hook); }

int step_errno(std::string_view name) {
  StepHook hook = step_hook.load(std::memory_order_relaxed);
  return hook ? hook(name) : 0;
}

Result<void> step(std::string_view name) {
  if (int err = step_errno(name); err != 0) return fail_os(err);
  return {};
}

Result<std::string> write_patch_temp(const std::string& target, std::string_view content, mode_t mode) {
  auto temp = write_patch_temp_after(target, -1, content, mode);
  if (!temp) return std::unexpected(std::move(temp.error()));
  return std::move(temp->path);
}

Result<TempAfter> write_patch_temp_after(const std::string& target, int prefix, std::string_view content, mode_t mode) {
  auto dir = open_parent(target);
  if (!dir) return std::unexpected(std::move(dir.error()));
  TempAfter temp{.path = temp_path_for(target)};
  const std::string name(name_of(temp.path));
  // 0600 while the bytes go in: no other user can open the file before its
  // final mode is set.
  auto fd = security::open_beneath(dir->get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto written = [&]() -> Result<void> {
    if (auto ok = step("temp_created"); !ok) return ok;
    if (prefix >= 0) {
      if (int err = platform_fs::copy_file_contents(prefix, fd->get()); err != 0) return fail_os(err);
      off_t end = ::lseek(fd->get(), 0, SEEK_CUR);
      if (end < 0) return fail_os(errno);
      temp.copied = static_cast<uint64_t>(end);
    }
    if (auto ok = write_all(fd->get(), content); !ok) return ok;
    if (auto ok = step("temp_written"); !ok) return ok;
    if (::fchmod(fd->get(), mode & 07777) != 0) return fail_os(errno);
    if (int err = platform_fs::full_sync(fd->get()); err != 0) return fail_os(err);
    if (::close(fd->release()) != 0 && errno != EINTR) return fail_os(errno);
    return step("temp_synced");
  }();
  if (!written) {
    unlink_at(dir->get(), name);
    return std::unexpected(std::move(written.error()));
  }
  return temp;
}

Result<void> replace_file(const std::string& temp, const std::string& target) {
  auto dir = open_parent(target);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto ok = step("renamed"); !ok) return ok;
  std::string from(name_of(temp)), to(name_of(target));
  if (::renameat(dir->get(), from.c_str(), dir->get(), to.c_str()) != 0) return fail_os(errno);
  // The new content is in place; neither the hook nor a failed directory sync undoes it.
  (void)step("replaced");
  (void)sync_dir(dir->get());
  return {};
}

Result<void> install_new_file(const std::string& temp, const std::string& target) {
  auto dir = open_parent(target);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto ok = step("renamed"); !ok) return ok;
  std::string from(name_of(temp)), to(name_of(target));
  int err = platform_fs::rename_no_replace(dir->get(), from.c_str(), dir->get(), to.c_str());
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // A hard link refuses an existing name just as well; the temporary name goes afterwards.
    err = ::linkat(dir->get(), from.c_str(), dir->get(), to.c_str(), 0) == 0 ? 0 : errno;
    if (err == 0) {
      unlink_at(dir->get(), from);
    } else if (err == EPERM || err == ENOTSUP || err == EMLINK || err == EOPNOTSUPP) {
      struct stat st;
      if (::fstatat(dir->get(), to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail_os(EEXIST);
      err = ::renameat(dir->get(), from.c_str(), dir->get(), to.c_str()) == 0 ? 0 : errno;
    }
  }
  if (err != 0) return fail_os(err);
  (void)step("replaced");
  (void)sync_dir(dir->get());
  return {};
}

void remove_temp(const std::string& path) {
  if (path.find('\0') == std::string::npos) ::unlink(path.c_str());
}

Result<void> sync_parent_directory(const std::string& path) {
  auto dir = open_parent(path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return sync_dir(dir->get());
}

}  // namespace palix::files
