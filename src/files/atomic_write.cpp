/*
 * Moves new content onto a target through a held parent-directory descriptor, consulting a
 * process-wide hook before each named step. write_patch_temp runs first and returns the temporary
 * name. replace_file or install_new_file then move that name onto the target, and remove_temp
 * discards it when the caller gives up.
 */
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

namespace palix::files {

namespace {

// Null lets every step run; it is atomic, so one thread can set it while others run steps.
std::atomic<StepHook> step_hook{nullptr};

}  // namespace

// "/a/b" gives "/a", "/a" gives "/" (slash at index 0), and a name with no slash, or "/" itself,
// gives empty.
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || path == "/") return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<TargetAt> open_target_parent(const std::string& target) {
  if (parent_of(target).empty()) return fail("patch target has no parent directory");
  return security::open_parent_directory(target);
}

std::string temp_name_for(std::string_view name) {
  // The UUID keeps concurrent writers of one target apart, and O_EXCL at creation refuses any name
  // that still collides.
  std::string_view shown = !name.empty() && text::is_valid_utf8(name) ? name : std::string_view("file");
  return fmt::format(".{}.corvane-{}.tmp", shown, crypto::uuid_v4());
}

std::string backup_name() { return fmt::format(".corvane-{}.bak", crypto::uuid_v4()); }

void set_step_hook(StepHook hook) { step_hook.store(hook); }

int step_errno(std::string_view name) {
  StepHook hook = step_hook.load(std::memory_order_relaxed);
  return hook ? hook(name) : 0;
}

Result<void> step(std::string_view name) {
  if (int err = step_errno(name); err != 0) return fail_os(err);
  return {};
}

Result<void> sync_directory(int dir) {
  // A directory opened as a path only cannot be synchronised itself: "."
  // below it is the same directory, opened for reading.
  const int fd = retry_eintr([&] { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return fail_os(errno);
  UniqueFd held(fd);
  if (int err = platform_fs::full_sync(held.get()); err != 0) return fail_os(err);
  return {};
}

Result<std::string> write_patch_temp(const TargetAt& at, std::string_view content, mode_t mode) {
  std::string name = temp_name_for(at.name);
  // 0600 while the bytes go in: no other user can open the file before its
  // final mode is set.
  const int raw = retry_eintr(
      [&] { return ::openat(at.dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
  if (raw < 0) return fail_os(errno);
  UniqueFd fd(raw);
  // Every failure after creation falls through to the cleanup below, so no half-written temporary
  // file is left behind.
  auto written = [&]() -> Result<void> {
    if (auto ok = step("temp_created"); !ok) return ok;
    if (auto ok = write_all(fd.get(), content); !ok) return ok;
    if (auto ok = step("temp_written"); !ok) return ok;
    // mode comes from st_mode, and the mask drops its file-type bits.
    if (::fchmod(fd.get(), mode & 07777) != 0) return fail_os(errno);
    if (int err = platform_fs::full_sync(fd.get()); err != 0) return fail_os(err);
    // release() hands the descriptor to close, so UniqueFd does not close it again; EINTR counts
    // as closed.
    if (::close(fd.release()) != 0 && errno != EINTR) return fail_os(errno);
    return step("temp_synced");
  }();
  if (!written) {
    remove_temp(at, name);
    return std::unexpected(std::move(written.error()));
  }
  return name;
}

Result<void> replace_file(const TargetAt& at, const std::string& temp) {
  // A hook failure here leaves the temporary file in place for the caller to remove.
  if (auto ok = step("renamed"); !ok) return ok;
  if (::renameat(at.dir.get(), temp.c_str(), at.dir.get(), at.name.c_str()) != 0) return fail_os(errno);
  // The new content is in place; neither the hook nor a failed directory sync undoes it.
  (void)step("replaced");
  (void)sync_directory(at.dir.get());
  return {};
}

Result<void> install_new_file(const TargetAt& at, const std::string& temp) {
  if (auto ok = step("renamed"); !ok) return ok;
  const int dir = at.dir.get();
  const char* from = temp.c_str();
  const char* to = at.name.c_str();
  int err = platform_fs::rename_no_replace(dir, from, dir, to);
  // These codes are taken to mean the no-replace rename is unavailable here, not that the target
  // exists.
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // A hard link refuses an existing name just as well; the temporary name goes afterwards.
    err = ::linkat(dir, from, dir, to, 0) == 0 ? 0 : errno;
    if (err == 0) {
      remove_temp(dir, temp);
    } else if (err == EPERM || err == ENOTSUP || err == EMLINK || err == EOPNOTSUPP) {
      struct stat st;
      // With neither rename nor link able to refuse, an existing entry refuses the plain rename, a
      // dangling link included because links are not followed.
      if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return fail_os(EEXIST);
      err = ::renameat(dir, from, dir, to) == 0 ? 0 : errno;
    }
  }
  if (err != 0) return fail_os(err);
  (void)step("replaced");
  (void)sync_directory(dir);
  return {};
}

// Flags 0 unlinks only non-directories; the result is discarded.
void remove_temp(int dir, const std::string& name) { ::unlinkat(dir, name.c_str(), 0); }

}  // namespace palix::files
