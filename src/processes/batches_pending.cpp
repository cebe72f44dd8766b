// Process batches are not built yet.

#include "jobs/results.h"
#include "processes/handlers.h"

namespace palix::processes {

// Answers not_available whatever the request, so a client learns batches cannot be started.
protocol::JobResult start_process_batch(const protocol::JobRequest::StartProcessBatch&, const jobs::JobContext&) {
  return jobs::not_available("start_process_batch");
}

// Same answer for batch status.
protocol::JobResult status_process_batch(const protocol::JobRequest::StatusProcessBatch&, const jobs::JobContext&) {
  return jobs::not_available("status_process_batch");
}

// Same answer for waiting; nothing blocks.
protocol::JobResult wait_process_batch(const protocol::JobRequest::WaitProcessBatch&, const jobs::JobContext&) {
  return jobs::not_available("wait_process_batch");
}

// Same answer for stopping a batch.
protocol::JobResult stop_process_batch(const protocol::JobRequest::StopProcessBatch&, const jobs::JobContext&) {
  return jobs::not_available("stop_process_batch");
}

}  // namespace palix::processes
