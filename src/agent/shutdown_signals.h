#pragma once
// SIGINT and SIGTERM as shutdown requests. Once registered, neither signal
// ends the process by its default action: the handler only records the signal
// and makes a descriptor readable, which wakes whatever waits on it. A signal
// that arrives before anyone waits is not lost.
//
//   auto signals = ShutdownSignals::register_handlers();
//   ...
//   // in an Asio loop: wrap signals->wake_fd() in a posix::stream_descriptor
//   // and async_wait(wait_read); never read from it.

#include <chrono>

#include "common/error.h"

namespace palix::agent {

class ShutdownSignals {
 public:
  /// Installs the SIGINT handler, then the SIGTERM handler; they stay
  /// installed for the life of the process. Registering again gives the same
  /// handle.
  static Result<ShutdownSignals> register_handlers();

  /// Becomes readable once a shutdown signal has arrived and stays readable.
  /// Close-on-exec; wait on it, do not read it.
  int wake_fd() const { return read_fd_; }
  /// The first shutdown signal received (SIGINT or SIGTERM), 0 while none.
  int received() const;
  /// Blocks until a shutdown signal has arrived.
  void wait() const;
  /// Waits at most `timeout`; true when a shutdown signal has arrived.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  explicit ShutdownSignals(int read_fd) : read_fd_(read_fd) {}
  int read_fd_;
};

}  // namespace palix::agent
