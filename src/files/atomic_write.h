#pragma once
// Replacing a file so that its path always holds either the old or the new
// content: the new bytes go to a temporary file beside the target, created
// exclusively with mode 0600, written, given its final mode on the
// descriptor, synchronised to disk, then renamed over the target, and the
// directory synchronised so that the rename itself survives a power loss.
// Every failure removes the temporary file.
//
// Every step names its file relative to the target's parent directory, opened
// once without following any link (`open_target_parent`): a directory on the
// way swapped for a link after the authorisation cannot send a creation, a
// rename, a link or a removal out of the allowed roots.
//
//   auto at = files::open_target_parent(target);
//   auto temp = files::write_patch_temp(*at, content, st.st_mode);
//   if (!temp) return fail(temp.error());
//   if (changed_meanwhile()) { files::remove_temp(*at, *temp); return ...; }
//   if (auto ok = files::replace_file(*at, *temp); !ok) { files::remove_temp(*at, *temp); return ...; }

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "security/safe_open.h"

namespace palix::files {

/// A target as its parent directory (opened as a path only, without following
/// a link on the way) and its last component.
using TargetAt = security::ParentDirectory;

/// Opens the parent of the absolute path `target`. A target without a parent
/// fails with "patch target has no parent directory".
Result<TargetAt> open_target_parent(const std::string& target);

/// ".{name}.corvane-{uuid}.tmp" ("file" when `name` is not UTF-8).
std::string temp_name_for(std::string_view name);
/// ".corvane-{uuid}.bak".
std::string backup_name();

/// Creates, fills and seals a temporary file beside the target: exclusive, no
/// link followed, mode 0600 while written, then `mode`'s permission bits
/// (set-id and sticky bits included) set on the descriptor before the fsync.
/// Returns its name in the target's directory; on failure nothing is left.
Result<std::string> write_patch_temp(const TargetAt& at, std::string_view content, mode_t mode);

/// Renames the temporary file `temp` over the target, then synchronises the
/// directory.
Result<void> replace_file(const TargetAt& at, const std::string& temp);

/// Renames the temporary file `temp` to the target only when nothing is there
/// (EEXIST otherwise, a dangling link included), then synchronises the
/// directory. Where the file system cannot refuse the replacement in the
/// rename, a hard link does it; a file system without either gets a plain
/// rename after an existence check.
Result<void> install_new_file(const TargetAt& at, const std::string& temp);

/// Removes `name` (a temporary or backup file) from the directory `dir`; a
/// failure is ignored.
void remove_temp(int dir, const std::string& name);
inline void remove_temp(const TargetAt& at, const std::string& name) { remove_temp(at.dir.get(), name); }

/// Synchronises the directory `dir` (which may be opened as a path only).
Result<void> sync_directory(int dir);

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
