#include "agent/executor.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/filesystem.h"
#include "agent/health.h"
#include "agent/logging.h"
#include "security/protocol_guard.h"
#include "security/security_policy.h"

namespace palix::agent {

namespace {

using protocol::JobRequest;
using protocol::JobResult;

// Runs the operation of one request kind. Kinds without an operation in this
// build fall through to the template and answer that they are not available.
struct Dispatch {
  const security::SecurityPolicy& policy;
  const protocol::JobSecurityPolicy& job;
  const JobManagers& managers;
  std::string_view kind;

  JobResult operator()(const JobRequest::Health&) const {
    return JobResult::Health{executor::agent_health_report()};
  }
  JobResult operator()(const JobRequest::StatPath& r) const { return filesystem::stat(r.path, policy, job); }
  JobResult operator()(const JobRequest::ListDirectory& r) const {
    return filesystem::list(r.path, r.max_entries, r.max_depth, policy, job);
  }
  JobResult operator()(const JobRequest::ReadFile& r) const {
    return filesystem::read_file(r.path, r.max_bytes,
                                 {.start_line = r.start_line, .max_lines = r.max_lines, .tail_lines = r.tail_lines},
                                 policy, job);
  }
  JobResult operator()(const JobRequest::ReadFiles& r) const {
    std::vector<filesystem::ReadSpec> files;
    files.reserve(r.files.size());
    for (const auto& f : r.files) {
      files.push_back({.path = f.path,
                       .max_bytes = f.max_bytes,
                       .lines = {.start_line = f.start_line, .max_lines = f.max_lines, .tail_lines = f.tail_lines}});
    }
    return filesystem::read_many(r.paths, files, r.max_bytes_each, policy, job);
  }
  template <class Other>
  JobResult operator()(const Other&) const {
    return executor::not_available(kind);
  }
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

JobResult not_available(std::string_view kind) {
  return JobResult::error(fmt::format("{} is not available in this build", kind));
}

protocol::JobResultEnvelope execute(protocol::JobEnvelope envelope, const security::SecurityPolicy& policy,
                                    const JobManagers& managers, bool allow_mutations, bool allow_execution) {
  const bool developer = envelope.security.profile == protocol::SecurityProfile::developer;
  const JobRequest& request = envelope.request;

  if (!developer && protocol_guard::request_contains_authentication_secret(request)) {
    return {std::move(envelope.job_id), JobResult::blocked(protocol::SecurityBlockKind::authentication_secret)};
  }

  // The file path a read's content came from, as the request gave it, so the
  // result guard can apply its per-file rules.
  std::optional<std::string> scan_context;
  if (auto read = request.get_if<JobRequest::ReadFile>()) scan_context = read->path;

  std::optional<JobResult> result = gate(request, allow_mutations, allow_execution);
  if (!result) {
    result = std::visit(Dispatch{policy, envelope.security, managers, request.kind_name()}, request.value);
  }

  if (!developer && protocol_guard::result_contains_authentication_secret(*result, scan_context)) {
    result = JobResult::blocked(protocol::SecurityBlockKind::authentication_secret);
  }
  return {std::move(envelope.job_id), std::move(*result)};
}

}  // namespace executor

namespace {

// The class in its debug form, unquoted: Shared or Exclusive.
logging::Field class_field(protocol::JobExecutionClass execution_class) {
  logging::Field field("execution_class", protocol::display_name(execution_class));
  field.text = false;
  return field;
}

}  // namespace

protocol::JobResultEnvelope execute_job(protocol::JobEnvelope envelope, const security::SecurityPolicy& policy,
                                        const JobManagers& managers, bool allow_mutations, bool allow_execution) {
  const auto execution_class = envelope.request.execution_class();
  logging::event(spdlog::level::debug, "corvane_agent", "agent job execution started",
                 {{"correlation_id", envelope.job_id}, class_field(execution_class)});
  auto answer = executor::execute(std::move(envelope), policy, managers, allow_mutations, allow_execution);
  logging::event(spdlog::level::info, "corvane_agent", "agent job execution completed",
                 {{"correlation_id", answer.job_id}, class_field(execution_class)});
  return answer;
}

}  // namespace palix::agent
