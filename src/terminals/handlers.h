#pragma once
// The terminal jobs, one function per request kind; the executor dispatches to them.

#include "jobs/job_context.h"
#include "protocol/requests.h"
#include "protocol/results.h"

namespace palix::terminals {

/// The terminal sessions visible to the job.
protocol::JobResult list_terminals(const protocol::JobRequest::ListTerminals& request, const jobs::JobContext& ctx);

/// Starts a shell session.
protocol::JobResult start_terminal(const protocol::JobRequest::StartTerminal& request, const jobs::JobContext& ctx);

/// Writes to a shell's standard input.
protocol::JobResult write_terminal(const protocol::JobRequest::WriteTerminal& request, const jobs::JobContext& ctx);

/// Reads a shell's output from a cursor.
protocol::JobResult read_terminal(const protocol::JobRequest::ReadTerminal& request, const jobs::JobContext& ctx);

/// Writes input, then reads the output it produced.
protocol::JobResult interact_terminal(const protocol::JobRequest::InteractTerminal& request,
                                      const jobs::JobContext& ctx);

/// Stops a shell session and its group.
protocol::JobResult stop_terminal(const protocol::JobRequest::StopTerminal& request, const jobs::JobContext& ctx);

}  // namespace palix::terminals
