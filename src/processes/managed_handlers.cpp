// The managed-process and batch jobs: each hands its request to the agent's
// ProcessManager.

#include "jobs/results.h"
#include "processes/handlers.h"
#include "processes/process_manager.h"

namespace palix::processes {

// Each handler here answers not_available when the context holds no process manager, and otherwise
// forwards the request with the job's policy.
protocol::JobResult start_process(const protocol::JobRequest::StartProcess& r, const jobs::JobContext& ctx) {
  if (!ctx.managers.processes) return jobs::not_available("start_process");
  // Fields map one to one onto ProcessStartSpec; validation of program, directory and identifiers
  // happens in the manager.
  return ctx.managers.processes->start(ProcessStartSpec{.program = r.program,
                                                        .args = r.args,
                                                        .cwd = r.cwd,
                                                        .process_id = r.process_id,
                                                        .idempotency_key = r.idempotency_key},
                                       ctx.policy, ctx.job);
}

protocol::JobResult status_process(const protocol::JobRequest::StatusProcess& r, const jobs::JobContext& ctx) {
  if (!ctx.managers.processes) return jobs::not_available("status_process");
  return ctx.managers.processes->status(r.process_id, ctx.job);
}

protocol::JobResult wait_process(const protocol::JobRequest::WaitProcess& r, const jobs::JobContext& ctx) {
  if (!ctx.managers.processes) return jobs::not_available("wait_process");
  // ctx.stop lets a cancelled job end the wait early; the manager clamps wait_ms.
  return ctx.managers.processes->wait(r.process_id, r.wait_ms, ctx.job, ctx.stop);
}

protocol::JobResult read_process(const protocol::JobRequest::ReadProcess& r, const jobs::JobContext& ctx) {
  if (!ctx.managers.processes) return jobs::not_available("read_process");
  // The whole request goes through, carrying cursors, byte limit, tail and wait.
  return ctx.managers.processes->read(r, ctx.job, ctx.stop);
}

protocol::JobResult stop_process(const protocol::JobRequest::StopProcess& r, const jobs::JobContext& ctx) {
  if (!ctx.managers.processes) return jobs::not_available("stop_process");
  // A null job would skip the visibility rule; this handler always passes one.
  return ctx.managers.processes->stop(r.process_id, &ctx.job);
}

protocol::JobResult list_managed_processes(const protocol::JobRequest::ListManagedProcesses&,
                                           const jobs::JobContext& ctx) {
  if (!ctx.managers.processes) return jobs::not_available("list_managed_processes");
  // Lists only records visible to the job, oldest first.
  return ctx.managers.processes->list(ctx.job);
}

}  // namespace palix::processes
