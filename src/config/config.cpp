/*
 * Locates the CLI state under HOME, then reads and saves the configuration. Loading refuses
 * anything but a regular file, checking with lstat and then with an O_NOFOLLOW open and fstat. It
 * also refuses text that is not valid UTF-8 before decoding. Saving prepares a 0700 directory and
 * writes and syncs a uniquely named temporary file. It checks the target again and renames the
 * file over it, calling an optional SaveHook before each step so the hook can fail the save there.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/build_target.h"
#include "common/crypto.h"
#include "common/env_lookup.h"
#include "common/fd_io.h"
#include "common/text.h"
#include "config/output.h"

namespace palix::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotRegular = "CLI configuration must be a regular file, not a symlink or directory";

// Paths need not be UTF-8; invalid bytes show as U+FFFD in messages.
std::string shown(const fs::path& path) { return text::lossy_utf8(path.native()); }

// Creates `path` and its missing ancestors with mode 0777 before the umask. A
// directory that exists is accepted; otherwise the error is the one creating
// `path` gave (so a file in place of an ancestor reports "not a directory").
Result<void> make_directories(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  // Only a missing ancestor leads to recursion. The parent check stops at the root, where
  // parent_path() equals the path.
  if (err == ENOENT && path.has_relative_path() && path.has_parent_path() && path.parent_path() != path) {
    if (auto made = make_directories(path.parent_path()); !made) return made;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
  }
  // A directory that appeared in the meantime, for example one made by another process, counts as
  // success.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail_os(err);
}

Result<std::string> read_config_text(const fs::path& path) {
  const auto read_error = [&](Error cause) {
    return fail(std::move(cause).context(fmt::format("failed to read {}", shown(path))));
  };
  // O_NONBLOCK: a FIFO swapped in after the check must not hang the read.
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return read_error(Error::os(errno));
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return read_error(Error::os(err));
  }
  // A FIFO, device or directory opened here is refused with the same message as a symlink.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(std::string(kNotRegular));
  }
  auto read = read_to_end(fd, content);
  ::close(fd);
  if (!read) return read_error(std::move(read.error()));
  // The content is validated as UTF-8 before decode_config sees it.
  if (!text::is_valid_utf8(content)) return read_error(Error("stream did not contain valid UTF-8"));
  return content;
}

}  // namespace

bool SecurityPreferences::all_off() const {
  return !allow_wsl_windows_drives && !allow_wsl_fstab && !allow_wsl_interop && !allow_wsl_windows_path &&
         !allow_lima_host_mounts && !allow_lima_ssh_agent_forwarding;
}

std::string default_api_origin() { return std::string(build::kDefaultApiOrigin); }
std::string default_app_origin() { return std::string(build::kDefaultAppOrigin); }
std::string default_gateway() { return std::string(build::kDefaultGateway); }

Result<fs::path> home_dir() {
  auto home = process_env()("HOME");
  // An unset or empty HOME is an error rather than a relative path.
  if (!home || home->empty()) return fail("user home directory is required");
  return fs::path(*home);
}

Result<fs::path> config_dir() {
  auto home = home_dir();
  if (!home) return fail(std::move(home.error()));
  return *home / build::kStateDirLibrary / build::kStateDirApplicationSupport / build::kStateDirName;
}

Result<fs::path> config_path() {
  auto dir = config_dir();
  if (!dir) return dir;
  return *dir / "config.json";
}

Result<fs::path> identity_path() {
  auto dir = config_dir();
  if (!dir) return dir;
  return *dir / "device.key";
}

Result<identity::DeviceIdentity> load_device_identity() {
  auto key_path = identity_path();
  if (!key_path) return fail(std::move(key_path.error()));
  auto identity = identity::DeviceIdentity::load_or_generate(key_path->string());
  if (!identity) {
    return fail(
        identity.error().to_error().context("failed to load or create the PALIX Remote Control device identity"));
  }
  return std::move(*identity);
}

Result<void> prepare_private_directory(const fs::path& path) {
  if (auto made = make_directories(path); !made) return made;
  struct stat st {};
  // This uses lstat, not stat, because make_directories accepts a symlink to a directory and this
  // check refuses it.
  if (::lstat(path.c_str(), &st) != 0) return fail_os(errno);
  if (!S_ISDIR(st.st_mode)) return fail("private state directory must not be a symlink");
  // The mode is reset even for a directory that already existed.
  if (::chmod(path.c_str(), 0700) != 0) return fail_os(errno);
  return {};
}

Result<void> require_config_target(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file is fine, since the first save creates it.
    if (errno == ENOENT) return {};
    return fail_os(errno);
  }
  if (S_ISREG(st.st_mode)) return {};
  return fail(std::string(kNotRegular));
}

Result<CliConfig> load_config() {
  auto path = config_path();
  if (!path) return fail(std::move(path.error()));
  if (auto target = require_config_target(*path); !target) return fail(std::move(target.error()));
  auto content = read_config_text(*path);
  if (!content) return fail(std::move(content.error()));
  auto config = decode_config(*content);
  if (!config) return fail(std::move(config.error()).context("PALIX Remote Control CLI config is invalid"));
  return config;
}

Result<void> save_config(const CliConfig& config) { return save_config(config, SaveHook()); }

Result<void> save_config(const CliConfig& config, const SaveHook& hook) {
  auto path_result = config_path();
  if (!path_result) return fail(std::move(path_result.error()));
  const fs::path path = std::move(*path_result);
  if (!path.has_parent_path()) return fail("CLI config has no parent directory");
  const fs::path dir = path.parent_path();
  if (auto prepared = prepare_private_directory(dir); !prepared) {
    return fail(std::move(prepared.error()).context("could not protect the CLI state directory"));
  }
  if (auto target = require_config_target(path); !target) return target;

  std::string document = encode_config(config);
  document += '\n';
  // A random name in the same directory keeps the later rename within one file system. O_EXCL
  // below refuses any existing file of that name.
  const fs::path temp = dir / fmt::format(".config-{}.tmp", crypto::uuid_v4());

  // Each step first asks the hook; without a hook, every step proceeds.
  const auto step = [&](SaveStep s) -> Result<void> { return hook ? hook(s) : Result<void>(); };
  int fd = -1;
  bool temp_created = false;
  // Each step either succeeds or leaves the error; the temporary file is
  // removed on every failure, and the target is touched only by the rename.
  auto result = [&]() -> Result<void> {
    if (auto r = step(SaveStep::CreateTemp); !r) return r;
    fd = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail_os(errno);
    temp_created = true;
    if (auto r = step(SaveStep::Write); !r) return r;
    if (auto r = write_all(fd, document); !r) return r;
    // Sets the mode to exactly 0600, whatever the umask removed when the file was created.
    if (::fchmod(fd, 0600) != 0) return fail_os(errno);
    if (auto r = step(SaveStep::Sync); !r) return r;
    if (::fsync(fd) != 0) return fail_os(errno);
    const int closing = fd;
    // Cleared before closing so the cleanup below never closes it a second time. An EINTR from
    // close is taken as closed.
    fd = -1;
    if (::close(closing) != 0 && errno != EINTR) return fail_os(errno);
    if (auto r = step(SaveStep::Recheck); !r) return r;
    // Checked again just before the rename, in case the target was replaced by a symlink or
    // directory while the file was being written.
    if (auto r = require_config_target(path); !r) return r;
    if (auto r = step(SaveStep::Rename); !r) {
      return fail(std::move(r.error()).context("could not atomically replace CLI configuration"));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      return fail(Error::os(errno).context("could not atomically replace CLI configuration"));
    }
    // After the rename the temporary name no longer exists, so no unlink is attempted.
    temp_created = false;
    return {};
  }();
  // An open descriptor reaches here only when a step before the close failed.
  if (fd >= 0) ::close(fd);
  if (!result) {
    if (temp_created) ::unlink(temp.c_str());
    return result;
  }
  // The rename is durable only once the directory entry is on disk. The new
  // file is in place already, so the save has succeeded whatever the sync
  // gives: a failure here must not report the old file as kept.
  if (step(SaveStep::SyncDirectory)) {
    // Opening or syncing the directory may fail without changing the result.
    const int dir_fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
      (void)::fsync(dir_fd);
      ::close(dir_fd);
    }
  }
  return {};
}

}  // namespace palix::cli
