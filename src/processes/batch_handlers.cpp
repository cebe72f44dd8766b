// The batch jobs: each hands its request to the agent's ProcessManager.

#include "jobs/results.h"
#include "processes/handlers.h"
#include "processes/process_manager.h"

namespace palix::processes {

// Each handler answers not_available when the agent has no ProcessManager, and otherwise forwards
// the request with the job's security policy.
protocol::JobResult start_process_batch(const protocol::JobRequest::StartProcessBatch& r, const jobs::JobContext& ctx) {
  if (!ctx.managers.processes) return jobs::not_available("start_process_batch");
  // Only the start also receives the agent's SecurityPolicy, which it checks the working directory
  // against.
  return ctx.managers.processes->start_batch(r, ctx.policy, ctx.job);
}

protocol::JobResult status_process_batch(const protocol::JobRequest::StatusProcessBatch& r,
                                         const jobs::JobContext& ctx) {
  if (!ctx.managers.processes) return jobs::not_available("status_process_batch");
  return ctx.managers.processes->batch_status(r.batch_id, ctx.job);
}

protocol::JobResult wait_process_batch(const protocol::JobRequest::WaitProcessBatch& r, const jobs::JobContext& ctx) {
  if (!ctx.managers.processes) return jobs::not_available("wait_process_batch");
  // The job's stop token is passed on so that a cancelled job ends the wait early.
  return ctx.managers.processes->batch_wait(r.batch_id, r.wait_ms, ctx.job, ctx.stop);
}

protocol::JobResult stop_process_batch(const protocol::JobRequest::StopProcessBatch& r, const jobs::JobContext& ctx) {
  if (!ctx.managers.processes) return jobs::not_available("stop_process_batch");
  // The stop token likewise cuts short the wait for the batch to leave the running state.
  return ctx.managers.processes->batch_stop(r.batch_id, ctx.job, ctx.stop);
}

}  // namespace palix::processes
