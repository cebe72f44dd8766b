/*
 * Thin job handlers for search requests: each forwards its request fields and the job context to
 * the search manager, or for a one-shot path search to `search_paths_inner`. A failed result
 * becomes the error's job result, and a success is wrapped in the matching result variant. The
 * session handlers first check that a search manager is present.
 */
#include "search/handlers.h"

#include "jobs/results.h"
#include "search/manager.h"
#include "search/path_search.h"

namespace palix::search {

using protocol::JobResult;

JobResult search_paths(const protocol::JobRequest::SearchPaths& request, const jobs::JobContext& ctx) {
  auto found =
      search_paths_inner(ctx.policy, ctx.job, request.root, request.query, request.max_results, request.max_depth);
  if (!found) return found.error().to_result();
  return JobResult::Search{std::move(*found)};
}

JobResult start_search(const protocol::JobRequest::StartSearch& request, const jobs::JobContext& ctx) {
  // Without a search manager the session requests answer as not available instead of reaching a
  // null pointer.
  if (!ctx.managers.searches) return jobs::not_available("start_search");
  auto started = ctx.managers.searches->start(request, ctx.policy, ctx.job, ctx.stop);
  if (!started) return started.error().to_result();
  return JobResult::SearchStarted{std::move(started->search), std::move(started->first_page)};
}

JobResult read_search(const protocol::JobRequest::ReadSearch& request, const jobs::JobContext& ctx) {
  if (!ctx.managers.searches) return jobs::not_available("read_search");
  // `wait_ms`, the job and the stop token are handed on unchanged; how long the read may block is
  // left to the manager.
  auto read = ctx.managers.searches->read(request.search_id, request.offset, request.length, request.wait_ms, ctx.job,
                                          ctx.stop);
  if (!read) return read.error().to_result();
  return JobResult::SearchRead{std::move(*read)};
}

JobResult stop_search(const protocol::JobRequest::StopSearch& request, const jobs::JobContext& ctx) {
  if (!ctx.managers.searches) return jobs::not_available("stop_search");
  auto read = ctx.managers.searches->stop(request.search_id, ctx.job);
  if (!read) return read.error().to_result();
  return JobResult::SearchStopped{std::move(*read)};
}

JobResult list_searches(const protocol::JobRequest::ListSearches&, const jobs::JobContext& ctx) {
  if (!ctx.managers.searches) return jobs::not_available("list_searches");
  auto listed = ctx.managers.searches->list(ctx.job);
  if (!listed) return listed.error().to_result();
  return JobResult::Searches{std::move(*listed)};
}

}  // namespace palix::search
