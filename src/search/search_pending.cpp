// Searches are not built yet.

#include "jobs/results.h"
#include "search/handlers.h"

namespace palix::search {

// Each of the five search requests is answered by jobs::not_available with the request's own name.
// The request and the job context go unused.
protocol::JobResult search_paths(const protocol::JobRequest::SearchPaths&, const jobs::JobContext&) {
  return jobs::not_available("search_paths");
}

// No session is created or stored here, so a later read, stop or list finds nothing and gets the
// same answer.
protocol::JobResult start_search(const protocol::JobRequest::StartSearch&, const jobs::JobContext&) {
  return jobs::not_available("start_search");
}

protocol::JobResult read_search(const protocol::JobRequest::ReadSearch&, const jobs::JobContext&) {
  return jobs::not_available("read_search");
}

protocol::JobResult stop_search(const protocol::JobRequest::StopSearch&, const jobs::JobContext&) {
  return jobs::not_available("stop_search");
}

protocol::JobResult list_searches(const protocol::JobRequest::ListSearches&, const jobs::JobContext&) {
  return jobs::not_available("list_searches");
}

}  // namespace palix::search
