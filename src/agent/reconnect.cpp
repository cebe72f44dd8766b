#include "agent/reconnect.h"

#include <chrono>
#include <string>

#include "agent/backoff.h"
#include "gateway/session_driver.h"
#include "logging/logging.h"

namespace palix::agent {
namespace {

using Clock = std::chrono::steady_clock;

void report_shutdown_signal() {
  logging::event(spdlog::level::info, "corvane_agent", "agent shutdown requested; cleaning up managed work");
}

}  // namespace

int run_reconnect_loop(const ReconnectInputs& in) {
  gateway::SessionDriver driver(in.shutdown_fd, [](const std::string& error) {
    logging::event(spdlog::level::warn, "corvane_agent", "failed to listen for shutdown signal", {{"error", error}});
  });
  ReconnectBackoff backoff;
  bool signalled = false;
  for (;;) {
    const auto started = Clock::now();
    const auto end = driver.run_session(in.session, in.timing);
    if (!end) {  // a shutdown signal, before or during the session
      signalled = true;
      break;
    }
    if (end->rejected) {
      logging::event(spdlog::level::err, "corvane_agent", "agent authorization rejected; pairing required",
                     {logging::Field::debug_form("code", protocol::display_name(*end->rejected))});
      if (in.shutdown_runtime) in.shutdown_runtime();
      break;
    }
    logging::event(spdlog::level::warn, "corvane_agent",
                   "agent transport session ended; preserving jobs and reconnecting",
                   {{"error", end->error.message()}});

    const ReconnectWait wait = backoff.after_session(Clock::now() - started, random_u16());
    logging::event(spdlog::level::info, "corvane_agent", "waiting before gateway reconnect",
                   {{"reconnect_base_ms", wait.base_ms}, {"reconnect_in_ms", wait.delay_ms}});
    if (!driver.wait(std::chrono::milliseconds(wait.delay_ms))) {
      signalled = true;
      break;
    }
  }
  if (signalled) report_shutdown_signal();
  if (in.shutdown_runtime) in.shutdown_runtime();
  return 0;
}

}  // namespace palix::agent
