#pragma once
// The real palix-agent program started for a test or a benchmark: its own
// temporary directory (identity file, allowed root), its log (standard output
// and error) in a file that can be read while it runs, signals and exit.
//
//   AgentProcess agent(gateway->url());
//   ASSERT_TRUE(agent.wait_for_log("agent authenticated and registered", 5s));
//   agent.signal(SIGTERM);
//   EXPECT_EQ(agent.wait_exit(5s), 0);

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace palix::testing {

class AgentProcess {
 public:
  /// Starts `binary` (default: the palix-agent of this build) with a fresh
  /// identity in a temporary directory whose "root" folder is the allowed
  /// root, NO_COLOR=1 and `extra_env` on top (overriding).
  explicit AgentProcess(const std::string& gateway_url, std::map<std::string, std::string> extra_env = {},
                        std::string binary = {});
  ~AgentProcess();  // kills a still running agent and removes the directory
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  /// The temporary directory, its allowed root and the identity file.
  const std::string& dir() const { return dir_; }
  std::string root() const { return dir_ + "/root"; }
  std::string identity_file() const { return dir_ + "/state/device.key"; }

  void signal(int signo) const;
  /// The exit status (128 + signal when killed); nullopt while still running.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  /// Everything the agent wrote so far.
  std::string log() const;
  /// Waits until `needle` appears `count` times in the log.
  bool wait_for_log(std::string_view needle, std::chrono::milliseconds timeout, size_t count = 1) const;
  /// Number of times `needle` appears in the log.
  size_t log_count(std::string_view needle) const;

  /// Resident set size in KiB (VmRSS), 0 when unknown.
  size_t rss_kib() const;

 private:
  std::string dir_;
  std::string log_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace palix::testing
