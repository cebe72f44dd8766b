#pragma once
// File-system facts that differ between the target platform and this host.

#include <sys/types.h>

#include <ctime>
#include <optional>

namespace palix::platform_fs {

/// The process umask, read without changing it (the agent is multi-threaded,
/// so a umask(0)/umask(old) pair could leak 0 into another thread's create).
mode_t process_umask();

/// Renames `from` to `to` (relative to the directory descriptors) only when
/// `to` does not exist. Returns 0, or the errno; EINVAL or ENOSYS when the
/// file system or kernel cannot refuse the replacement in the rename.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

/// Copies every byte of `from` (from its current offset) to `to` with the
/// kernel's in-kernel copy where it can, else through a buffer. Returns 0 or
/// the errno.
int copy_file_contents(int from, int to);

/// Synchronises the file's data and metadata to stable storage (the target
/// platform's full-sync call where it has one). Returns 0 or the errno.
int full_sync(int fd);

/// The creation (birth) time of the open file `fd`, when the file system keeps one.
std::optional<timespec> birth_time(int fd);

/// The creation (birth) time of `path`, following symbolic links.
std::optional<timespec> birth_time(const char* path);

}  // namespace palix::platform_fs
