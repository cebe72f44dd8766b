#pragma once
// The file jobs, one function per request kind; the executor dispatches to them.

#include "jobs/job_context.h"
#include "protocol/requests.h"
#include "protocol/results.h"

namespace palix::files {

/// `file_stat` of one path.
protocol::JobResult stat_path(const protocol::JobRequest::StatPath& request, const jobs::JobContext& ctx);

/// `directory`: a bounded breadth-first listing.
protocol::JobResult list_directory(const protocol::JobRequest::ListDirectory& request, const jobs::JobContext& ctx);

/// `file`: a bounded byte or line read.
protocol::JobResult read_file(const protocol::JobRequest::ReadFile& request, const jobs::JobContext& ctx);

/// `files`: up to 32 reads, answers in request order.
protocol::JobResult read_files(const protocol::JobRequest::ReadFiles& request, const jobs::JobContext& ctx);

/// Writes or appends a whole file.
protocol::JobResult write_file(const protocol::JobRequest::WriteFile& request, const jobs::JobContext& ctx);

/// A write with existence and digest preconditions.
protocol::JobResult write_file_checked(const protocol::JobRequest::WriteFileChecked& request,
                                       const jobs::JobContext& ctx);

/// Creates a directory and its missing parents.
protocol::JobResult create_directory(const protocol::JobRequest::CreateDirectory& request, const jobs::JobContext& ctx);

/// Exact text replacements in one file, replaced atomically.
protocol::JobResult patch_file(const protocol::JobRequest::PatchFile& request, const jobs::JobContext& ctx);

/// Patches several files, all or none.
protocol::JobResult patch_files(const protocol::JobRequest::PatchFiles& request, const jobs::JobContext& ctx);

/// Moves a file or directory.
protocol::JobResult move_path(const protocol::JobRequest::MovePath& request, const jobs::JobContext& ctx);

/// A move with kind and digest preconditions.
protocol::JobResult move_path_checked(const protocol::JobRequest::MovePathChecked& request,
                                      const jobs::JobContext& ctx);

/// Copies a file or, recursively, a directory.
protocol::JobResult copy_path(const protocol::JobRequest::CopyPath& request, const jobs::JobContext& ctx);

/// Removes a file or, recursively, a directory.
protocol::JobResult remove_path(const protocol::JobRequest::RemovePath& request, const jobs::JobContext& ctx);

}  // namespace palix::files
