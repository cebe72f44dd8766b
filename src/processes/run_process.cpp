#include "processes/run_process.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "child/child.h"
#include "common/fd_wait.h"
#include "common/text.h"
#include "job_children/child_environment.h"
#include "job_children/process_tree.h"
#include "jobs/results.h"
#include "jobs/text_output.h"
#include "logging/logging.h"
#include "processes/command_limits.h"
#include "processes/handlers.h"
#include "processes/output_capture.h"
#include "security/secrets.h"
#include "security/security_policy.h"

namespace palix::processes {
namespace {

using Clock = std::chrono::steady_clock;
using Pumped = OutputCapture::Pumped;

// Ends a run whose job was dropped: the child, its group and its tree get
// SIGKILL at once; the handle's drop reaps the child in the background.
protocol::JobResult stopped(child::Child& child) {
  job_children::process_tree::kill_now(child);
  return jobs::error_message("process run was stopped");
}

bool holds_secret(const std::string& bytes) {
  return secrets::scan_authentication_secret(text::lossy_utf8(bytes)).has_value();
}

}  // namespace

uint64_t output_limit(uint64_t max_output_bytes) { return std::clamp<uint64_t>(max_output_bytes, 1, kMaxOutputBytes); }

std::chrono::milliseconds run_time_limit(uint64_t timeout_ms) {
  return std::chrono::milliseconds(std::clamp<uint64_t>(timeout_ms, 1, kMaxRunMillis));
}

protocol::JobResult run(const protocol::JobRequest::RunProcess& request, const security::SecurityPolicy& policy,
                        const protocol::JobSecurityPolicy& job, std::stop_token stop) {
  if (auto valid = validate_command(request.program, request.args); !valid) return jobs::error_result(valid.error());
  auto cwd = policy.authorize_existing_path_for(request.cwd, job);
  if (!cwd) return jobs::path_error_result(cwd.error());
  struct stat st;
  if (::stat(cwd->c_str(), &st) != 0) return jobs::error_result(Error::os(errno));
  if (!S_ISDIR(st.st_mode)) {
    return jobs::error_message(fmt::format("process working directory is not a directory: {}", *cwd));
  }
  const uint64_t limit = output_limit(request.max_output_bytes);
  const auto time_limit = run_time_limit(request.timeout_ms);

  const child::Command command = job_children::job_child_command(request.program, request.args, *cwd, job);
  const auto started_at = Clock::now();
  auto spawned = child::spawn(command);
  if (!spawned) return jobs::error_result(spawned.error());
  child::Child& child = *spawned;
  UniqueFd out = child.take_stdout();
  if (!out) return jobs::error_message("process stdout pipe was unavailable");
  UniqueFd err = child.take_stderr();
  if (!err) return jobs::error_message("process stderr pipe was unavailable");

  OutputCapture capture(std::move(out), std::move(err), limit);
  StopFd stop_fd(stop);
  if (stop_fd.error()) return jobs::error_result(*stop_fd.error());

  // The exit is seen through the pidfd without reaping: the group is killed
  // while the child's pid still holds its id, and only then is it reaped.
  auto pumped = capture.pump_until(started_at + time_limit, stop_fd.fd(), child.pidfd());
  if (!pumped) return jobs::error_result(pumped.error());
  if (*pumped == Pumped::stopped) return stopped(child);

  bool timed_out = false;
  std::optional<child::ExitStatus> status;
  if (*pumped == Pumped::exited) {
    job_children::process_tree::terminate(child);
    auto reaped = child.try_reap();
    if (!reaped) return jobs::error_result(reaped.error());
    status = *reaped;
  } else {
    timed_out = true;
    job_children::process_tree::terminate(child);
    (void)child.signal(SIGKILL);
    auto after_kill = capture.pump_until(Clock::now() + kKillGrace, stop_fd.fd(), child.pidfd());
    if (!after_kill) return jobs::error_result(after_kill.error());
    if (*after_kill == Pumped::stopped) return stopped(child);
    if (*after_kill == Pumped::exited) {
      auto reaped = child.try_reap();
      if (!reaped) return jobs::error_result(reaped.error());
      status = *reaped;
    } else {
      logging::event(spdlog::level::warn, "corvane_agent::processes",
                     "timed-out process did not exit promptly after forced termination", {{"root_pid", child.pid()}});
    }
  }

  capture.drain(stop_fd.fd());
  if (stop.stop_requested()) return jobs::error_message("process run was stopped");

  CapturedOutput stdout_capture = capture.stdout_result();
  CapturedOutput stderr_capture = capture.stderr_result();
  if (job.profile != protocol::SecurityProfile::developer) {
    if (holds_secret(stdout_capture.bytes) || holds_secret(stderr_capture.bytes)) {
      return protocol::JobResult::blocked(protocol::SecurityBlockKind::authentication_secret);
    }
  }
  jobs::text_output::truncate_utf8_safe(stdout_capture.bytes, limit);
  jobs::text_output::truncate_utf8_safe(stderr_capture.bytes, limit);

  protocol::ProcessExecution execution;
  if (status && status->code) execution.exit_code = *status->code;
  execution.stdout_text = text::lossy_utf8(stdout_capture.bytes);
  execution.stderr_text = text::lossy_utf8(stderr_capture.bytes);
  execution.timed_out = timed_out;
  execution.stdout_truncated = stdout_capture.truncated;
  execution.stderr_truncated = stderr_capture.truncated;
  return protocol::JobResult::ProcessExecution{std::move(execution)};
}

protocol::JobResult run_process(const protocol::JobRequest::RunProcess& request, const jobs::JobContext& ctx) {
  return run(request, ctx.policy, ctx.job, ctx.stop);
}

}  // namespace palix::processes
