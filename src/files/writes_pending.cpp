// Writes and patches are not built yet.

#include "files/handlers.h"
#include "jobs/results.h"

namespace palix::files {

// Each of the five handlers here ignores its request and context and returns jobs::not_available
// with its own job name, so every job of these kinds gets the same result whatever its arguments.
protocol::JobResult write_file(const protocol::JobRequest::WriteFile&, const jobs::JobContext&) {
  return jobs::not_available("write_file");
}

protocol::JobResult write_file_checked(const protocol::JobRequest::WriteFileChecked&, const jobs::JobContext&) {
  return jobs::not_available("write_file_checked");
}

protocol::JobResult create_directory(const protocol::JobRequest::CreateDirectory&, const jobs::JobContext&) {
  return jobs::not_available("create_directory");
}

protocol::JobResult patch_file(const protocol::JobRequest::PatchFile&, const jobs::JobContext&) {
  return jobs::not_available("patch_file");
}

protocol::JobResult patch_files(const protocol::JobRequest::PatchFiles&, const jobs::JobContext&) {
  return jobs::not_available("patch_files");
}

}  // namespace palix::files
