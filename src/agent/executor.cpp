#include "agent/executor.h"

#include <optional>
#include <string>
#include <utility>

#include "agent/health.h"
#include "files/handlers.h"
#include "jobs/results.h"
#include "logging/logging.h"
#include "processes/handlers.h"
#include "search/handlers.h"
#include "security/protocol_guard.h"
#include "security/security_policy.h"
#include "terminals/handlers.h"
#include "work_context/work_context.h"

namespace palix::agent {

namespace {

using protocol::JobRequest;
using protocol::JobResult;

// Runs the operation of one request kind. Every kind is named here, so a kind
// without an operation is a compile error rather than a silent fallback.
struct Dispatch {
  const jobs::JobContext& ctx;

  JobResult operator()(const JobRequest::Health&) const { return JobResult::Health{executor::agent_health_report()}; }
  JobResult operator()(const JobRequest::StatPath& r) const { return files::stat_path(r, ctx); }
  JobResult operator()(const JobRequest::ListDirectory& r) const { return files::list_directory(r, ctx); }
  JobResult operator()(const JobRequest::ReadFile& r) const { return files::read_file(r, ctx); }
  JobResult operator()(const JobRequest::ReadFiles& r) const { return files::read_files(r, ctx); }
  JobResult operator()(const JobRequest::PatchFile& r) const { return files::patch_file(r, ctx); }
  JobResult operator()(const JobRequest::PatchFiles& r) const { return files::patch_files(r, ctx); }
  JobResult operator()(const JobRequest::SearchPaths& r) const { return search::search_paths(r, ctx); }
  JobResult operator()(const JobRequest::WriteFile& r) const { return files::write_file(r, ctx); }
  JobResult operator()(const JobRequest::WriteFileChecked& r) const { return files::write_file_checked(r, ctx); }
  JobResult operator()(const JobRequest::CreateDirectory& r) const { return files::create_directory(r, ctx); }
  JobResult operator()(const JobRequest::MovePath& r) const { return files::move_path(r, ctx); }
  JobResult operator()(const JobRequest::MovePathChecked& r) const { return files::move_path_checked(r, ctx); }
  JobResult operator()(const JobRequest::CopyPath& r) const { return files::copy_path(r, ctx); }
  JobResult operator()(const JobRequest::RemovePath& r) const { return files::remove_path(r, ctx); }
  JobResult operator()(const JobRequest::WorkContext& r) const { return files::work_context(r, ctx); }
  JobResult operator()(const JobRequest::ListProcesses& r) const { return processes::list_processes(r, ctx); }
  JobResult operator()(const JobRequest::InspectProcess& r) const { return processes::inspect_process(r, ctx); }
  JobResult operator()(const JobRequest::RunProcess& r) const { return processes::run_process(r, ctx); }
  JobResult operator()(const JobRequest::StartProcess& r) const { return processes::start_process(r, ctx); }
  JobResult operator()(const JobRequest::StartProcessBatch& r) const { return processes::start_process_batch(r, ctx); }
  JobResult operator()(const JobRequest::StatusProcessBatch& r) const {
    return processes::status_process_batch(r, ctx);
  }
  JobResult operator()(const JobRequest::WaitProcessBatch& r) const { return processes::wait_process_batch(r, ctx); }
  JobResult operator()(const JobRequest::StopProcessBatch& r) const { return processes::stop_process_batch(r, ctx); }
  JobResult operator()(const JobRequest::StatusProcess& r) const { return processes::status_process(r, ctx); }
  JobResult operator()(const JobRequest::WaitProcess& r) const { return processes::wait_process(r, ctx); }
  JobResult operator()(const JobRequest::ReadProcess& r) const { return processes::read_process(r, ctx); }
  JobResult operator()(const JobRequest::StopProcess& r) const { return processes::stop_process(r, ctx); }
  JobResult operator()(const JobRequest::ListManagedProcesses& r) const {
    return processes::list_managed_processes(r, ctx);
  }
  JobResult operator()(const JobRequest::StartSearch& r) const { return search::start_search(r, ctx); }
  JobResult operator()(const JobRequest::ReadSearch& r) const { return search::read_search(r, ctx); }
  JobResult operator()(const JobRequest::StopSearch& r) const { return search::stop_search(r, ctx); }
  JobResult operator()(const JobRequest::ListSearches& r) const { return search::list_searches(r, ctx); }
  JobResult operator()(const JobRequest::ListTerminals& r) const { return terminals::list_terminals(r, ctx); }
  JobResult operator()(const JobRequest::StartTerminal& r) const { return terminals::start_terminal(r, ctx); }
  JobResult operator()(const JobRequest::WriteTerminal& r) const { return terminals::write_terminal(r, ctx); }
  JobResult operator()(const JobRequest::ReadTerminal& r) const { return terminals::read_terminal(r, ctx); }
  JobResult operator()(const JobRequest::InteractTerminal& r) const { return terminals::interact_terminal(r, ctx); }
  JobResult operator()(const JobRequest::StopTerminal& r) const { return terminals::stop_terminal(r, ctx); }
};

// The gate of a kind, tested before any field of the request is looked at.
std::optional<JobResult> gate(const JobRequest& request, bool allow_mutations, bool allow_execution) {
  switch (request.permission()) {
    case protocol::RequiredPermission::file_changes:
      if (!allow_mutations) return executor::mutation_denied();
      break;
    case protocol::RequiredPermission::processes:
      if (!allow_execution) return executor::execution_denied();
      break;
    case protocol::RequiredPermission::none:
      break;
  }
  return std::nullopt;
}

}  // namespace

namespace executor {

protocol::JobResult mutation_denied() {
  return JobResult::error("filesystem mutations are disabled by the local agent policy");
}

protocol::JobResult execution_denied() {
  return JobResult::error("process and terminal execution are disabled by the local agent policy");
}

protocol::JobResultEnvelope execute(protocol::JobEnvelope envelope, const ExecutionInputs& inputs,
                                    std::stop_token stop) {
  const bool developer = envelope.security.profile == protocol::SecurityProfile::developer;
  const JobRequest& request = envelope.request;
  // A handler may note a text it found clean; the note lives for this job only.
  protocol_guard::forget_clean_scan();
  struct ForgetAtEnd {
    ~ForgetAtEnd() { protocol_guard::forget_clean_scan(); }
  } forget_at_end;

  if (!developer && protocol_guard::request_contains_authentication_secret(request)) {
    return {std::move(envelope.job_id), JobResult::blocked(protocol::SecurityBlockKind::authentication_secret)};
  }

  // The file path a read's content came from, as the request gave it, so the
  // result guard can apply its per-file rules.
  std::optional<std::string> scan_context;
  if (auto read = request.get_if<JobRequest::ReadFile>()) scan_context = read->path;

  std::optional<JobResult> result = gate(request, inputs.allow_mutations, inputs.allow_execution);
  if (!result) {
    const jobs::JobContext ctx{.policy = inputs.policy,
                               .job = envelope.security,
                               .allow_mutations = inputs.allow_mutations,
                               .allow_execution = inputs.allow_execution,
                               .managers = inputs.managers,
                               .stop = std::move(stop),
                               .request_scanned = !developer};
    result = std::visit(Dispatch{ctx}, request.value);
    // A stopped job's answer is never sent: skip scanning what it gathered.
    if (ctx.stop.stop_requested()) return {std::move(envelope.job_id), jobs::job_stopped()};
  }

  if (!developer && protocol_guard::result_contains_authentication_secret(*result, scan_context)) {
    result = JobResult::blocked(protocol::SecurityBlockKind::authentication_secret);
  }
  return {std::move(envelope.job_id), std::move(*result)};
}

}  // namespace executor

namespace {

logging::Field class_field(protocol::JobExecutionClass execution_class) {
  return logging::Field::debug_form("execution_class", protocol::display_name(execution_class));
}

}  // namespace

protocol::JobResultEnvelope execute_job(protocol::JobEnvelope envelope, const ExecutionInputs& inputs,
                                        std::stop_token stop) {
  const auto execution_class = envelope.request.execution_class();
  if (logging::enabled("corvane_agent", spdlog::level::debug)) {  // off by default: skip building its fields
    logging::event(spdlog::level::debug, "corvane_agent", "agent job execution started",
                   {{"correlation_id", envelope.job_id}, class_field(execution_class)});
  }
  auto answer = executor::execute(std::move(envelope), inputs, std::move(stop));
  logging::event(spdlog::level::info, "corvane_agent", "agent job execution completed",
                 {{"correlation_id", answer.job_id}, class_field(execution_class)});
  return answer;
}

}  // namespace palix::agent
