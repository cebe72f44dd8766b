/*
 * Starts the agent program as a child process with a chosen environment, its standard input on the
 * null device and its output in files in a private temporary directory, then watches it from
 * outside. Both constructors make the directory first and spawn second; if either step fails, pid_
 * stays -1, so started() is false and signal and wait_exit do nothing. The child is reaped at most
 * once, by wait_exit or the destructor, and reaped_ stops later calls from signalling or waiting
 * on a pid that may have been reused. The log, lock, memory and CPU readers poll files and /proc
 * while the agent runs.
 */
#include "agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "proc_state.h"

#ifndef PALIX_AGENT_BINARY
#error "PALIX_AGENT_BINARY must name the palix-agent program"
#endif

extern char** environ;

namespace palix::testing {

bool AgentProcess::make_dir() {
  // mkdtemp fills in the six X's in place, so templ holds the real path afterwards.
  std::string templ = (std::filesystem::temp_directory_path() / "palix-agent-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return false;
  dir_ = templ;
  log_path_ = dir_ + "/agent.log";
  return true;
}

AgentProcess::AgentProcess(const std::string& gateway_url, std::map<std::string, std::string> extra_env,
                           std::string binary) {
  if (!make_dir()) return;
  std::filesystem::create_directories(root());
  std::map<std::string, std::string> env = {
      {"CORVANE_GATEWAY_WS", gateway_url},
      {"CORVANE_DEVICE_ID", "test-device"},
      {"CORVANE_IDENTITY_FILE", identity_file()},
      {"CORVANE_ALLOWED_ROOTS", root()},
      {"NO_COLOR", "1"},
      {"PATH", "/usr/bin:/bin"},
  };
  // Entries from extra_env replace the defaults, so a test can override PATH or the device id.
  for (auto& [k, v] : extra_env) env[k] = v;
  spawn(env, std::move(binary));
}

AgentProcess::AgentProcess(ExactEnvironment env, std::string binary) {
  if (!make_dir()) return;
  errors_path_ = dir_ + "/agent.err";
  spawn(env.vars, std::move(binary));
}

void AgentProcess::spawn(const std::map<std::string, std::string>& env, std::string binary) {
  // An empty binary means the agent of this build.
  if (binary.empty()) binary = PALIX_AGENT_BINARY;
  std::vector<std::string> entries;
  // entries must outlive the spawn, because envp points into their buffers; the map hands them
  // over sorted by name.
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC starts a fresh file, and O_APPEND sends every write to its current end, so the log can
  // be read while it grows.
  posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (errors_path_.empty()) {
    // Without a separate errors file, standard error shares the log's open file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errors_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // no test socket or pipe leaks into the agent
  char* argv[] = {binary.data(), nullptr};
  pid_t pid = -1;
  // pid_ is set only when the spawn succeeds.
  if (::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    // Retrying on EINTR makes sure the killed child is reaped and not left as a zombie.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(dir_, ec);
  }
}

void AgentProcess::signal(int signo) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (reaped_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // For example, an agent killed by SIGKILL (9) reports 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    // The deadline is checked only after one waitpid, so a zero timeout still polls once;
    // wait_until_locked relies on this.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

std::string file_text(const std::string& path) {
  // Returns empty for errors() when standard error goes to the log.
  if (path.empty()) return {};
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string AgentProcess::log() const { return file_text(log_path_); }

std::string AgentProcess::errors() const { return file_text(errors_path_); }

bool AgentProcess::wait_until_locked(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string index, type, mode, access, pid;
      // Each /proc/locks line reads like "1: FLOCK ADVISORY WRITE 1234 ...", with the lock class
      // second and the holder's pid fifth.
      fields >> index >> type >> mode >> access >> pid;
      if (type == "FLOCK" && pid == std::to_string(pid_)) return true;
    }
    // Stops waiting as soon as the agent exits.
    if (wait_exit(std::chrono::milliseconds(0)).has_value()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

size_t AgentProcess::log_count(std::string_view needle) const {
  const std::string text = log();
  size_t count = 0;
  // The search resumes past each match, so overlaps are not counted: "aa" appears once in "aaa".
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++count;
  return count;
}

bool AgentProcess::wait_for_log(std::string_view needle, std::chrono::milliseconds timeout, size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rereads the whole log on every pass, every 10 ms.
    if (log_count(needle) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// A "Vm...:" line of /proc/PID/status, in KiB; 0 when missing.
size_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // strtoul skips the spaces after the field name and stops at " kB", so "VmRSS:   1234 kB"
    // gives 1234.
    if (line.starts_with(field)) return std::strtoul(line.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}

}  // namespace

size_t AgentProcess::rss_kib() const { return status_kib(pid_, "VmRSS:"); }

size_t AgentProcess::peak_rss_kib() const { return status_kib(pid_, "VmHWM:"); }

double AgentProcess::cpu_ms() const {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid_) + "/stat").value_or("");
  // Uses the last ')' because the command name itself may contain ')' or spaces.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command name, from the state (field 3): utime is 14, stime 15.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  // Counting starts at field 3, so reading stops after field 15, and only fields 14 and 15 are
  // summed.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoull(field);
  }
  // Converts clock ticks to milliseconds: 250 ticks at 100 ticks per second gives 2500 ms.
  return 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace palix::testing
