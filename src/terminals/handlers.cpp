// The terminal jobs: each hands its request to the agent's TerminalManager.

#include "terminals/handlers.h"

#include "jobs/results.h"
#include "terminals/terminal_manager.h"

namespace palix::terminals {

protocol::JobResult list_terminals(const protocol::JobRequest::ListTerminals&, const jobs::JobContext& ctx) {
  if (!ctx.managers.terminals) return jobs::not_available("list_terminals");
  return ctx.managers.terminals->list(ctx.job);
}

protocol::JobResult start_terminal(const protocol::JobRequest::StartTerminal& request, const jobs::JobContext& ctx) {
  if (!ctx.managers.terminals) return jobs::not_available("start_terminal");
  return ctx.managers.terminals->start(request, ctx.policy, ctx.job);
}

protocol::JobResult write_terminal(const protocol::JobRequest::WriteTerminal& request, const jobs::JobContext& ctx) {
  if (!ctx.managers.terminals) return jobs::not_available("write_terminal");
  return ctx.managers.terminals->write(request, ctx.job, ctx.stop);
}

protocol::JobResult read_terminal(const protocol::JobRequest::ReadTerminal& request, const jobs::JobContext& ctx) {
  if (!ctx.managers.terminals) return jobs::not_available("read_terminal");
  return ctx.managers.terminals->read(request, ctx.job, ctx.stop);
}

protocol::JobResult interact_terminal(const protocol::JobRequest::InteractTerminal& request,
                                      const jobs::JobContext& ctx) {
  if (!ctx.managers.terminals) return jobs::not_available("interact_terminal");
  return ctx.managers.terminals->interact(request, ctx.job, ctx.stop);
}

protocol::JobResult stop_terminal(const protocol::JobRequest::StopTerminal& request, const jobs::JobContext& ctx) {
  if (!ctx.managers.terminals) return jobs::not_available("stop_terminal");
  return ctx.managers.terminals->stop(request.session_id, ctx.job);
}

}  // namespace palix::terminals
