#pragma once
// Opening authorised paths without following symbolic links. An authorised
// path is canonical, so it holds no link; a link found while opening it was
// planted after the authorisation (or is a dangling link the write was aimed
// at), and following it could leave the allowed roots. These helpers refuse
// every link on the way (ELOOP) instead, using openat2 with
// RESOLVE_NO_SYMLINKS where the kernel has it and a walk of O_NOFOLLOW opens
// component by component elsewhere. Every descriptor is close-on-exec.
//
//   auto path = policy.authorize_existing_path_for(request.path, job);
//   auto fd = open_for_read(*path);                 // O_NONBLOCK: a FIFO cannot block
//   struct stat st;
//   if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) ...   // the caller's check
//
// Errors are operating-system errors ("{strerror} (os error {errno})"); a path
// that is not absolute, holds a NUL byte or a ".." component is refused with
// the security policy's text before any system call.

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace palix::security {

/// A directory opened only as the base of *at calls or to walk through it:
/// no read permission is needed (O_PATH where the system has it).
#if defined(O_PATH)
inline constexpr int kDirectoryPathFlags = O_PATH | O_DIRECTORY;
#elif defined(O_SEARCH)
inline constexpr int kDirectoryPathFlags = O_SEARCH | O_DIRECTORY;
#else
inline constexpr int kDirectoryPathFlags = O_RDONLY | O_DIRECTORY;
#endif

/// How links are refused: `automatic` uses openat2 when the kernel has it;
/// `components` always walks component by component (the fallback, also the
/// only way on systems without openat2).
enum class LinkRefusal { automatic, components };

/// Opens an absolute path with `flags` (O_CLOEXEC and O_NOFOLLOW are added)
/// refusing a symbolic link in any component (ELOOP; ENOTDIR where a link
/// stands where a directory is required).
Result<UniqueFd> open_no_follow(std::string_view path, int flags, mode_t mode = 0,
                                LinkRefusal how = LinkRefusal::automatic);

/// Opens `relative` below the directory `dir`, refusing links and any escape
/// from `dir` (RESOLVE_BENEATH where available). For walks that hold a
/// directory descriptor.
Result<UniqueFd> open_beneath(int dir, std::string_view relative, int flags, mode_t mode = 0,
                              LinkRefusal how = LinkRefusal::automatic);

/// Read-only, O_NONBLOCK so that opening a FIFO or device never blocks. The
/// caller checks with fstat that it got a regular file before reading.
Result<UniqueFd> open_for_read(std::string_view path, LinkRefusal how = LinkRefusal::automatic);

/// A directory for reading its entries (fdopendir) or as the base of *at calls.
Result<UniqueFd> open_directory(std::string_view path, LinkRefusal how = LinkRefusal::automatic);

enum class WriteDisposition {
  create_new,      // O_CREAT | O_EXCL: fails with EEXIST when anything (a link too) is there
  open_existing,   // the file must exist
  open_or_create,  // O_CREAT without O_EXCL; a link in the last component is still refused
};

/// Write-only with O_NONBLOCK and without O_TRUNC: the caller checks with fstat
/// that it got a regular file, then truncates if it means to replace content.
/// New files get `mode` under the process umask.
Result<UniqueFd> open_for_write(std::string_view path, WriteDisposition disposition, mode_t mode = 0666,
                                LinkRefusal how = LinkRefusal::automatic);

/// The parent directory of `path`, opened as the base for *at calls
/// (mkdirat, unlinkat, renameat, fstatat with AT_SYMLINK_NOFOLLOW), and the
/// last component's name. For entries that are handled as themselves.
struct ParentDirectory {
  UniqueFd dir;
  std::string name;
};
Result<ParentDirectory> open_parent_directory(std::string_view path, LinkRefusal how = LinkRefusal::automatic);

}  // namespace palix::security
