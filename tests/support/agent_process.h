#pragma once
// The real palix-agent program started for a test or a benchmark: its own
// temporary directory (identity file, allowed root), its log (standard output
// and error) in a file that can be read while it runs, signals and exit.
//
//   AgentProcess agent(gateway->url());
//   ASSERT_TRUE(agent.wait_for_log("agent authenticated and registered", 5s));
//   agent.signal(SIGTERM);
//   EXPECT_EQ(agent.wait_exit(5s), 0);
//
//   AgentProcess bare(ExactEnvironment{{{"CORVANE_DEVICE_ID", "d"}}});  // nothing added
//   EXPECT_EQ(bare.wait_exit(5s), 1);
//   EXPECT_EQ(bare.errors(), "Error: CORVANE_IDENTITY_FILE is required\n");

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace palix::testing {

/// The whole environment of an agent, with nothing added.
struct ExactEnvironment {
  std::map<std::string, std::string> vars;
};

class AgentProcess {
 public:
  /// Starts `binary` (default: the palix-agent of this build) with a fresh
  /// identity in a temporary directory whose "root" folder is the allowed
  /// root, NO_COLOR=1 and `extra_env` on top (overriding).
  explicit AgentProcess(const std::string& gateway_url, std::map<std::string, std::string> extra_env = {},
                        std::string binary = {});
  /// Starts the agent with exactly `env`; its standard error is kept apart
  /// from its standard output (see `errors`).
  explicit AgentProcess(ExactEnvironment env, std::string binary = {});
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

  /// Everything the agent wrote so far (standard output only when standard
  /// error is kept apart).
  std::string log() const;
  /// Standard error when it is kept apart; empty otherwise.
  std::string errors() const;
  /// CPU time (user and system) the agent has used so far, in milliseconds.
  double cpu_ms() const;
  /// Waits until `needle` appears `count` times in the log.
  bool wait_for_log(std::string_view needle, std::chrono::milliseconds timeout, size_t count = 1) const;
  /// Number of times `needle` appears in the log.
  size_t log_count(std::string_view needle) const;

  /// Resident set size in KiB (VmRSS), 0 when unknown.
  size_t rss_kib() const;
  /// The peak resident set size so far in KiB (VmHWM), 0 when unknown.
  size_t peak_rss_kib() const;

  /// Waits until the agent holds an `flock` lock (its instance lock, taken
  /// once its shutdown handlers are in place); false when it exits first or
  /// the time runs out.
  bool wait_until_locked(std::chrono::milliseconds timeout);

 private:
  bool make_dir();
  void spawn(const std::map<std::string, std::string>& env, std::string binary);

  std::string dir_;
  std::string log_path_;
  std::string errors_path_;  // empty: standard error goes to the log
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = 0;
};

}  // namespace palix::testing
