// Terminal sessions are not built yet.

#include "jobs/results.h"
#include "terminals/handlers.h"

namespace palix::terminals {

// Each of the six terminal handlers below ignores its request and job context and answers with
// jobs::not_available, passing its own job name, so a caller learns which terminal job was
// refused.
protocol::JobResult list_terminals(const protocol::JobRequest::ListTerminals&, const jobs::JobContext&) {
  return jobs::not_available("list_terminals");
}

protocol::JobResult start_terminal(const protocol::JobRequest::StartTerminal&, const jobs::JobContext&) {
  return jobs::not_available("start_terminal");
}

protocol::JobResult write_terminal(const protocol::JobRequest::WriteTerminal&, const jobs::JobContext&) {
  return jobs::not_available("write_terminal");
}

protocol::JobResult read_terminal(const protocol::JobRequest::ReadTerminal&, const jobs::JobContext&) {
  return jobs::not_available("read_terminal");
}

protocol::JobResult interact_terminal(const protocol::JobRequest::InteractTerminal&, const jobs::JobContext&) {
  return jobs::not_available("interact_terminal");
}

// The name given here is the same job name used for this handler, matching the pattern of the five
// handlers above it.
protocol::JobResult stop_terminal(const protocol::JobRequest::StopTerminal&, const jobs::JobContext&) {
  return jobs::not_available("stop_terminal");
}

}  // namespace palix::terminals
