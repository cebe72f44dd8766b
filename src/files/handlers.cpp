/*
 * Adapts the file read requests to the filesystem functions: each handler unpacks its request and
 * passes the context's policy and job settings, plus its stop token for reads.
 */
#include "files/handlers.h"

#include <vector>

#include "files/filesystem.h"

namespace palix::files {

protocol::JobResult stat_path(const protocol::JobRequest::StatPath& request, const jobs::JobContext& ctx) {
  return stat(request.path, ctx.policy, ctx.job);
}

protocol::JobResult list_directory(const protocol::JobRequest::ListDirectory& request, const jobs::JobContext& ctx) {
  return list(request.path, request.max_entries, request.max_depth, ctx.policy, ctx.job);
}

protocol::JobResult read_file(const protocol::JobRequest::ReadFile& request, const jobs::JobContext& ctx) {
  // The three line fields travel as one line-range value; the call, having more arguments, goes to
  // a different read_file overload, not back into this handler.
  return read_file(request.path, request.max_bytes,
                   {.start_line = request.start_line, .max_lines = request.max_lines, .tail_lines = request.tail_lines},
                   ctx.policy, ctx.job, ctx.stop);
}

protocol::JobResult read_files(const protocol::JobRequest::ReadFiles& request, const jobs::JobContext& ctx) {
  std::vector<ReadSpec> files;
  files.reserve(request.files.size());
  for (const auto& f : request.files) {
    // Each file's line fields are packed into its ReadSpec the same way as a single read.
    files.push_back({.path = f.path,
                     .max_bytes = f.max_bytes,
                     .lines = {.start_line = f.start_line, .max_lines = f.max_lines, .tail_lines = f.tail_lines}});
  }
  // The request-wide max_bytes_each is passed alongside each spec's own max_bytes.
  return read_many(request.paths, files, request.max_bytes_each, ctx.policy, ctx.job, ctx.stop);
}

}  // namespace palix::files
