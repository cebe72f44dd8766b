#pragma once
// The agent's main loop: run a gateway session, and when it ends wait with
// jittered exponential backoff and run the next one, until a shutdown signal
// or a rejection at the welcome step. Either way the runtime's managed work
// is torn down and the agent exits with status 0.
//
//   ReconnectInputs inputs{.session = session_inputs, .shutdown_fd = signals.wake_fd(),
//                          .shutdown_runtime = [&] { runtime.shutdown(); }};
//   return run_reconnect_loop(inputs);

#include <functional>

#include "gateway/session_inputs.h"

namespace palix::agent {

struct ReconnectInputs {
  gateway::SessionInputs session;
  /// A descriptor that becomes readable (and stays so) once SIGINT or
  /// SIGTERM has arrived; it is never read.
  int shutdown_fd = -1;
  /// Tears down the long-lived managers; may run more than once.
  std::function<void()> shutdown_runtime;
  /// Session timing (tests shorten it).
  gateway::SessionTiming timing{};
};

/// Runs the loop on the calling thread until it is told to stop; returns the
/// exit status (0).
int run_reconnect_loop(const ReconnectInputs& inputs);

}  // namespace palix::agent
