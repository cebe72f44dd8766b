// Process listing, inspection and one-shot runs are not built yet.

#include "jobs/results.h"
#include "processes/handlers.h"

namespace palix::processes {

protocol::JobResult list_processes(const protocol::JobRequest::ListProcesses&, const jobs::JobContext&) {
  return jobs::not_available("list_processes");
}

protocol::JobResult inspect_process(const protocol::JobRequest::InspectProcess&, const jobs::JobContext&) {
  return jobs::not_available("inspect_process");
}

protocol::JobResult run_process(const protocol::JobRequest::RunProcess&, const jobs::JobContext&) {
  return jobs::not_available("run_process");
}

}  // namespace palix::processes
