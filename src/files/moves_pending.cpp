// Moves, copies and removals are not built yet.

#include "files/handlers.h"
#include "jobs/results.h"

namespace palix::files {

// Each handler below ignores its request and context and returns the not-available result named
// for its job kind.
protocol::JobResult move_path(const protocol::JobRequest::MovePath&, const jobs::JobContext&) {
  return jobs::not_available("move_path");
}

protocol::JobResult move_path_checked(const protocol::JobRequest::MovePathChecked&, const jobs::JobContext&) {
  return jobs::not_available("move_path_checked");
}

// Copy and removal requests are likewise answered without touching the filesystem.
protocol::JobResult copy_path(const protocol::JobRequest::CopyPath&, const jobs::JobContext&) {
  return jobs::not_available("copy_path");
}

protocol::JobResult remove_path(const protocol::JobRequest::RemovePath&, const jobs::JobContext&) {
  return jobs::not_available("remove_path");
}

}  // namespace palix::files
