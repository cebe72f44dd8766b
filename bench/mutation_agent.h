#pragma once
// The real palix-agent with mutations allowed, connected over loopback to the
// test gateway, for benchmarks of mutating file jobs; and reference programs
// run to completion.

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "test_gateway.h"

extern char** environ;

namespace palix::bench {

/// Runs a program (absolute path first) and aborts unless it exits with 0.
inline void run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

struct MutationAgent {
  std::unique_ptr<palix::testing::TestGateway> gateway;
  std::unique_ptr<palix::testing::AgentProcess> process;
  std::shared_ptr<palix::testing::AgentConnection> connection;

  MutationAgent() {
    using namespace std::chrono_literals;
    gateway = palix::testing::TestGateway::start();
    if (!gateway) std::abort();
    process = std::make_unique<palix::testing::AgentProcess>(
        gateway->url(), std::map<std::string, std::string>{{"CORVANE_ALLOW_MUTATIONS", "true"}});
    if (!process->started()) std::abort();
    connection = gateway->wait_connection(10s);
    if (!connection || !connection->wait_authenticated(10s)) std::abort();
  }

  /// Sends one job and waits for its whole result; aborts when it failed.
  void run(const std::string& request) {
    using namespace std::chrono_literals;
    auto id = connection->send_job(request);
    auto result = connection->wait_result(id, 60s);
    if (!result || result->find("\"kind\":\"error\"") != std::string::npos ||
        result->find("\"kind\":\"security_blocked\"") != std::string::npos) {
      std::fprintf(stderr, "job failed: %s\n", result ? result->substr(0, 300).c_str() : "(no result)");
      std::abort();
    }
  }
};

}  // namespace palix::bench
