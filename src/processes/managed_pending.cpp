// Managed processes are not built yet.

#include "jobs/results.h"
#include "processes/handlers.h"

namespace palix::processes {

// Each handler here rejects its request with not_available, ignoring the request and the context.
protocol::JobResult start_process(const protocol::JobRequest::StartProcess&, const jobs::JobContext&) {
  return jobs::not_available("start_process");
}

// Same answer for status.
protocol::JobResult status_process(const protocol::JobRequest::StatusProcess&, const jobs::JobContext&) {
  return jobs::not_available("status_process");
}

// Same answer for waiting; nothing blocks.
protocol::JobResult wait_process(const protocol::JobRequest::WaitProcess&, const jobs::JobContext&) {
  return jobs::not_available("wait_process");
}

// Same answer for reading output.
protocol::JobResult read_process(const protocol::JobRequest::ReadProcess&, const jobs::JobContext&) {
  return jobs::not_available("read_process");
}

// Same answer for stopping.
protocol::JobResult stop_process(const protocol::JobRequest::StopProcess&, const jobs::JobContext&) {
  return jobs::not_available("stop_process");
}

// Same answer for listing.
protocol::JobResult list_managed_processes(const protocol::JobRequest::ListManagedProcesses&, const jobs::JobContext&) {
  return jobs::not_available("list_managed_processes");
}

}  // namespace palix::processes
