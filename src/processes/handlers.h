#pragma once
// The process jobs, one function per request kind; the executor dispatches to them.

#include "jobs/job_context.h"
#include "protocol/requests.h"
#include "protocol/results.h"

namespace palix::processes {

/// The process table, filtered and bounded.
protocol::JobResult list_processes(const protocol::JobRequest::ListProcesses& request, const jobs::JobContext& ctx);

/// One process of the process table.
protocol::JobResult inspect_process(const protocol::JobRequest::InspectProcess& request, const jobs::JobContext& ctx);

/// Runs a program to its end with a time limit and captured output.
protocol::JobResult run_process(const protocol::JobRequest::RunProcess& request, const jobs::JobContext& ctx);

/// Starts a managed process.
protocol::JobResult start_process(const protocol::JobRequest::StartProcess& request, const jobs::JobContext& ctx);

/// The record of a managed process.
protocol::JobResult status_process(const protocol::JobRequest::StatusProcess& request, const jobs::JobContext& ctx);

/// Waits for a managed process to exit.
protocol::JobResult wait_process(const protocol::JobRequest::WaitProcess& request, const jobs::JobContext& ctx);

/// Reads a managed process's output from cursors.
protocol::JobResult read_process(const protocol::JobRequest::ReadProcess& request, const jobs::JobContext& ctx);

/// Stops a managed process and its group.
protocol::JobResult stop_process(const protocol::JobRequest::StopProcess& request, const jobs::JobContext& ctx);

/// The managed processes visible to the job.
protocol::JobResult list_managed_processes(const protocol::JobRequest::ListManagedProcesses& request,
                                           const jobs::JobContext& ctx);

/// Starts a batch of commands with bounded concurrency.
protocol::JobResult start_process_batch(const protocol::JobRequest::StartProcessBatch& request,
                                        const jobs::JobContext& ctx);

/// The record of a batch.
protocol::JobResult status_process_batch(const protocol::JobRequest::StatusProcessBatch& request,
                                         const jobs::JobContext& ctx);

/// Waits for a batch to finish.
protocol::JobResult wait_process_batch(const protocol::JobRequest::WaitProcessBatch& request,
                                       const jobs::JobContext& ctx);

/// Stops a batch and every child of it.
protocol::JobResult stop_process_batch(const protocol::JobRequest::StopProcessBatch& request,
                                       const jobs::JobContext& ctx);

}  // namespace palix::processes
