#pragma once
// Replacing a file so that its path always holds either the old or the new
// content: the new bytes go to a temporary file beside the target, created
// exclusively with mode 0600, written, given its final mode on the
// descriptor, synchronised to disk, then renamed over the target, and the
// directory synchronised so that the rename itself survives a power loss.
// Every failure removes the temporary file. All opens refuse symbolic links:
// the target's directory is opened once without following any link and every
// later call works relative to it.
//
//   auto temp = files::write_patch_temp(target, content, st.st_mode);
//   if (!temp) return fail(temp.error());
//   if (changed_meanwhile()) { files::remove_temp(*temp); return ...; }
//   if (auto ok = files::replace_file(*temp, target); !ok) { files::remove_temp(*temp); return ...; }

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace palix::files {

/// ".{name}.corvane-{uuid}.tmp" beside `target` ("file" when the name is not UTF-8).
std::string temp_path_for(const std::string& target);
/// ".corvane-{uuid}.bak" beside `target`.
std::string backup_path_for(const std::string& target);

/// Creates, fills and seals a temporary file beside `target`: exclusive, no
/// link followed, mode 0600 while written, then `mode`'s permission bits
/// (set-id and sticky bits included) set on the descriptor before the fsync.
/// Returns its path; on failure nothing is left behind. A target without a
/// parent fails with "patch target has no parent directory".
Result<std::string> write_patch_temp(const std::string& target, std::string_view content, mode_t mode);

/// A temporary file that starts with a copy of an existing file.
struct TempAfter {
  std::string path;
  uint64_t copied = 0;  // bytes taken from the existing file
};
/// As `write_patch_temp`, the temporary file holding every byte of the open
/// file `prefix` (read from its current offset, in the kernel where it can)
/// followed by `content`: an append that replaces the file whole.
Result<TempAfter> write_patch_temp_after(const std::string& target, int prefix, std::string_view content, mode_t mode);

/// Renames the temporary file over `target` (both in one directory), then
/// synchronises the directory.
Result<void> replace_file(const std::string& temp, const std::string& target);

/// Renames the temporary file to `target` only when nothing is there (EEXIST
/// otherwise, a dangling link included), then synchronises the directory.
/// Where the file system cannot refuse the replacement in the rename, a hard
/// link does it; a file system without either gets a plain rename after an
/// existence check.
Result<void> install_new_file(const std::string& temp, const std::string& target);

/// Removes a temporary or backup file; a failure is ignored.
void remove_temp(const std::string& path);

/// Synchronises the directory that holds `path`.
Result<void> sync_parent_directory(const std::string& path);

/// The directory part of an absolute path ("/" for "/a"); empty for "/".
std::string parent_of(const std::string& path);

/// Test seam: called with the name of each step of a replacement or an
/// exchange just before it ("temp_created", "temp_written", "temp_synced",
/// "renamed", "backup_linked", "backup_renamed", "restored", "collected",
/// "backup_removed") and once just after a rename ("replaced", which cannot
/// fail). A hook that returns an errno makes that step fail with it (at
/// "backup_linked" as if the link call had failed); 0 lets it run. Null in the
/// agent; only test programs set it (tests/tools/crash_points.cpp).
using StepHook = int (*)(std::string_view step);
void set_step_hook(StepHook hook);
/// Runs the hook for `step`: the errno it asks for, else 0.
int step_errno(std::string_view name);
/// As `step_errno`, as a result.
Result<void> step(std::string_view name);

}  // namespace palix::files
