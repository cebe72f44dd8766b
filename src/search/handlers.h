#pragma once
// The search jobs, one function per request kind; the executor dispatches to them.

#include "jobs/job_context.h"
#include "protocol/requests.h"
#include "protocol/results.h"

namespace palix::search {

/// Path names under a root that match a query.
protocol::JobResult search_paths(const protocol::JobRequest::SearchPaths& request, const jobs::JobContext& ctx);

/// Starts a search session and returns its first page.
protocol::JobResult start_search(const protocol::JobRequest::StartSearch& request, const jobs::JobContext& ctx);

/// A page of a search session's matches.
protocol::JobResult read_search(const protocol::JobRequest::ReadSearch& request, const jobs::JobContext& ctx);

/// Stops a search session.
protocol::JobResult stop_search(const protocol::JobRequest::StopSearch& request, const jobs::JobContext& ctx);

/// The search sessions visible to the job.
protocol::JobResult list_searches(const protocol::JobRequest::ListSearches& request, const jobs::JobContext& ctx);

}  // namespace palix::search
