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

#ifndef PALIX_AGENT_BINARY
#error "PALIX_AGENT_BINARY must name the palix-agent program"
#endif

extern char** environ;

namespace palix::testing {

AgentProcess::AgentProcess(const std::string& gateway_url, std::map<std::string, std::string> extra_env,
                           std::string binary) {
  if (binary.empty()) binary = PALIX_AGENT_BINARY;
  std::string templ = (std::filesystem::temp_directory_path() / "palix-agent-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return;
  dir_ = templ;
  std::filesystem::create_directories(root());
  log_path_ = dir_ + "/agent.log";

  std::map<std::string, std::string> env = {
      {"CORVANE_GATEWAY_WS", gateway_url},
      {"CORVANE_DEVICE_ID", "test-device"},
      {"CORVANE_IDENTITY_FILE", identity_file()},
      {"CORVANE_ALLOWED_ROOTS", root()},
      {"NO_COLOR", "1"},
      {"PATH", "/usr/bin:/bin"},
  };
  for (auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // no test socket or pipe leaks into the agent
  char* argv[] = {binary.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void AgentProcess::signal(int signo) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string AgentProcess::log() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t AgentProcess::log_count(std::string_view needle) const {
  const std::string text = log();
  size_t count = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++count;
  return count;
}

bool AgentProcess::wait_for_log(std::string_view needle, std::chrono::milliseconds timeout, size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (log_count(needle) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

size_t AgentProcess::rss_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace palix::testing
