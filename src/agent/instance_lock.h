#pragma once
// At most one agent per device identity: an exclusive advisory lock on a file
// beside the identity file, held until the process exits.
//
//   auto lock = palix::agent::AgentInstanceLock::acquire(identity_path);
//   if (!lock) return std::unexpected(std::move(lock.error()));
//   // keep `*lock` alive for the life of the process

#include <string>

#include "common/error.h"

namespace palix::agent {

class AgentInstanceLock {
 public:
  /// Takes the lock for the identity file at `identity_path`, without waiting:
  /// fails at once when another open of the lock file holds it (in this or any
  /// other process). The lock file is created (mode 0600) when missing and is
  /// never written or removed.
  static Result<AgentInstanceLock> acquire(const std::string& identity_path);

  /// The lock file of an identity file: the extension of its file name
  /// replaced by "agent.lock", or that extension added when there is none
  /// (device.key -> device.agent.lock, identity -> identity.agent.lock).
  static std::string lock_path_for(const std::string& identity_path);

  AgentInstanceLock(AgentInstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  AgentInstanceLock& operator=(AgentInstanceLock&& other) noexcept;
  AgentInstanceLock(const AgentInstanceLock&) = delete;
  AgentInstanceLock& operator=(const AgentInstanceLock&) = delete;
  /// Closing the descriptor releases the lock.
  ~AgentInstanceLock();

  /// The open lock file (close-on-exec).
  int fd() const { return fd_; }

 private:
  explicit AgentInstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace palix::agent
