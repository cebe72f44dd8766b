#pragma once
// Runs gateway sessions and the waits between them on the calling thread,
// each cut short once a shutdown is requested. The agent's reconnect loop is
// written against this, so Asio stays inside the gateway room.
//
//   SessionDriver driver(signals.wake_fd(), [](const std::string& error) { log_watch_failure(error); });
//   while (!driver.shutdown_requested()) {
//     auto end = driver.run_session(inputs, timing);   // nullopt: a shutdown cut it short
//     if (!end || !driver.wait(delay)) break;
//   }

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gateway/session_inputs.h"

namespace palix::gateway {

class SessionDriver {
 public:
  /// `shutdown_fd` becomes readable (and stays so) once a shutdown has been
  /// requested; it is never read. When it cannot be watched,
  /// `on_watch_failure` is told why and that counts as a request too.
  SessionDriver(int shutdown_fd, std::function<void(const std::string& error)> on_watch_failure);
  ~SessionDriver();
  SessionDriver(const SessionDriver&) = delete;
  SessionDriver& operator=(const SessionDriver&) = delete;

  /// True once a shutdown has been requested, including one that came before
  /// the first wait.
  bool shutdown_requested();

  /// Runs one session to its end. A shutdown request drops the session where
  /// it stands (its pending and running jobs are abandoned) and gives nullopt.
  std::optional<SessionEnd> run_session(const SessionInputs& inputs, const SessionTiming& timing);

  /// Waits for `delay`; false when a shutdown request cut the wait short.
  bool wait(std::chrono::milliseconds delay);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace palix::gateway
